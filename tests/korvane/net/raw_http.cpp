// HTTP as raw bytes over loopback TCP (see raw_http.h).
#include "tests/korvane/net/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

int tcp_connect_from(const char* from, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, from, &a.sin_addr);
    if (bind(fd, (const sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, (const sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool tcp_send_all(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
        // With MSG_NOSIGNAL a write to a closed connection returns an error; otherwise SIGPIPE
        // would end the test program. send may take part of the bytes, so `at` moves on by what it
        // took.
        ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += (size_t)n;
    }
    return true;
}

std::string tcp_read_all(int fd, double seconds) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // The time left is worked out again before each wait, so a peer that sends byte by byte
        // cannot stretch the total past the deadline.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       end - std::chrono::steady_clock::now())
                       .count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return got;
        char buffer[65536];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.append(buffer, (size_t)n);
    }
}

std::string http_raw_request(int port, const std::string& request, const char* from,
                             bool end_sending) {
    int fd = tcp_connect_from(from, port);
    if (fd < 0)
        return "(connection refused)";
    // Shutting down earlier would cut the request off; the half-closed socket can still receive
    // the answer.
    bool sent = tcp_send_all(fd, request) && (!end_sending || shutdown(fd, SHUT_WR) == 0);
    std::string answer = sent ? tcp_read_all(fd, 5) : "(not sent)";
    close(fd);
    return answer;
}
