#include "tests/korvane/net/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
sockaddr_in loopback(u16 port, u32 address = INADDR_LOOPBACK) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}
} // namespace

bool listener_open(Listener* l, u16 port) {
    return listener_open_at(l, INADDR_LOOPBACK, port);
}

bool listener_open_at(Listener* l, u32 address, u16 port) {
    l->fd = -1;
    if ((address >> 24) != 127)
        return false;
    l->fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(port, address);
    socklen_t size = sizeof a;
    if (l->fd < 0 || bind(l->fd, (const sockaddr*)&a, sizeof a) != 0 ||
        getsockname(l->fd, (sockaddr*)&a, &size) != 0) {
        listener_close(l);
        return false;
    }
    l->port = ntohs(a.sin_port);
    return true;
}

void listener_close(Listener* l) {
    if (l->fd >= 0)
        close(l->fd);
    l->fd = -1;
}

bool listener_receive(Listener* l, Datagram* d, s32 milliseconds) {
    pollfd p = {l->fd, POLLIN, 0};
    if (poll(&p, 1, milliseconds) <= 0)
        return false;
    sockaddr_in from = {};
    socklen_t size = sizeof from;
    ssize_t n = recvfrom(l->fd, d->bytes, sizeof d->bytes, MSG_DONTWAIT, (sockaddr*)&from, &size);
    if (n < 0)
        return false;
    d->length = (s32)n;
    d->from_address = ntohl(from.sin_addr.s_addr);
    d->from_port = ntohs(from.sin_port);
    return true;
}

s32 listener_drain(Listener* l) {
    s32 n = 0;
    Datagram d;
    while (listener_receive(l, &d, 0))
        n++;
    return n;
}

bool loopback_wait_listening(u16 port) {
    for (int i = 0; i < 500; i++) {
        Listener probe;
        if (!listener_open(&probe, port))
            return true;
        listener_close(&probe);
        usleep(10000);
    }
    return false;
}

u16 loopback_free_port(void) {
    Listener l;
    if (!listener_open(&l, 0))
        return 0;
    u16 port = l.port;
    listener_close(&l);
    return port;
}

bool loopback_send(u16 port, const void* data, s32 length) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in to = loopback(port);
    ssize_t n = sendto(fd, data, (size_t)length, 0, (const sockaddr*)&to, sizeof to);
    close(fd);
    return n == length;
}
