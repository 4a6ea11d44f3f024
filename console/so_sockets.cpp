// The console's socket functions over the host's sockets, loopback only (see so.h).
#include "console/so.h"
#include "contracts/wire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Gives out socket numbers that index a fixed table of host descriptors, and turns the console's
// calls on them into host socket calls. Those calls take g_lock, run a helper on the shared table
// and return a result or a negative console error. A socket needs a host address before traffic,
// so send and receive bind it on demand through ensureBound and a caller may skip SOBind. Port
// redirects apply to bound and destination ports and are undone on the sender's port of a received
// datagram.
enum { MAX_SOCKETS = 32, MAX_REDIRECTS = 8, SO_NONBLOCK = 0x4 };
enum { SO_DOMAIN_INET = 2, SO_TYPE_STREAM = 1, SO_TYPE_DGRAM = 2 };
enum { SO_F_GETFL = 3, SO_F_SETFL = 4 };

struct ConsoleSocket {
    int fd; // host descriptor, -1 when the slot is free
    // Kept only in this table: SOFcntl never passes it to the host, and a receive turns its
    // SO_NONBLOCK bit into MSG_DONTWAIT.
    s32 flags;
    // Set only after the host's bind succeeds, so a socket whose bind failed can be bound again.
    bool bound;
};

struct PortRedirect {
    // 0 marks an empty row, which is why port 0 itself cannot be redirected.
    u16 from;
    u16 to;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
ConsoleSocket g_sockets[MAX_SOCKETS] = {};
bool g_table_ready = false;
u32 g_host_id = SO_DEFAULT_HOST_ID;
s32 g_fail_error = 0;
// Above 0 it drops by one per SOSocket call, below 0 it never runs out, and 0 turns the forced
// failure off.
s32 g_fail_count = 0;
s32 g_socket_calls = 0;
PortRedirect g_redirects[MAX_REDIRECTS] = {};

bool isLoopback(u32 address) {
    return (address >> 24) == 127;
}

// Static initialisation leaves every fd at 0, a valid host descriptor, so the slots must become -1
// before anything reads them. Runs its loop once; callers hold g_lock.
void prepareTable() {
    if (g_table_ready)
        return;
    for (ConsoleSocket& s : g_sockets)
        s = {-1, 0, false};
    g_table_ready = true;
}

ConsoleSocket* find(s32 socket) {
    prepareTable();
    if (socket < 0 || socket >= MAX_SOCKETS || g_sockets[socket].fd < 0)
        return nullptr;
    return &g_sockets[socket];
}

s32 errorFromErrno(int e) {
    switch (e) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, since equal ones would be duplicate case labels.
    case EWOULDBLOCK:
#endif
        return SO_EAGAIN;
    case EADDRINUSE:
        return SO_EADDRINUSE;
    case EADDRNOTAVAIL:
        return SO_EADDRNOTAVAIL;
    case EBADF:
        return SO_EBADF;
    case EINVAL:
        return SO_EINVAL;
    case EMSGSIZE:
        return SO_EMSGSIZE;
    case ENETUNREACH:
        return SO_ENETUNREACH;
    case ENOBUFS:
        return SO_ENOBUFS;
    case ENOMEM:
        return SO_ENOMEM;
    case EMFILE:
    case ENFILE:
        return SO_EMFILE;
    default:
        return SO_EIO;
    }
}

void setThreadError(s32 error) {
    if (OSThread* thread = OSGetCurrentThread())
        *OSThreadErrorWord(thread) = error;
}

// Reads a console address record; false when it is malformed.
bool readRecord(const void* record, u16* port, u32* address) {
    if (!record)
        return false;
    const u8* r = (const u8*)record;
    // The first two bytes must match before the big-endian port at offset 2 and address at offset
    // 4 are read; on failure the outputs stay unset.
    if (r[0] != SO_ADDR_LENGTH || r[1] != SO_AF_INET)
        return false;
    *port = be16(r + 2);
    *address = be32(r + 4);
    return true;
}

sockaddr_in hostAddress(u32 address, u16 port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

// With a row {5351, 15351}, port 5351 becomes 15351 and every port without a row passes unchanged.
u16 redirectOut(u16 port) {
    for (const PortRedirect& r : g_redirects)
        if (r.from != 0 && r.from == port)
            return r.to;
    return port;
}

// The reverse of redirectOut: with {5351, 15351}, a datagram from host port 15351 is reported as
// coming from 5351.
u16 redirectIn(u16 port) {
    for (const PortRedirect& r : g_redirects)
        if (r.from != 0 && r.to == port)
            return r.from;
    return port;
}

// A socket is bound to the console's own address before its first datagram, so that the
// host never binds it to a wildcard address.
s32 bindLocked(ConsoleSocket* s, u32 address, u16 port) {
    if (s->bound)
        return SO_EINVAL;
    if (address == 0)
        address = g_host_id;
    if (!isLoopback(address))
        return SO_EADDRNOTAVAIL;
    // Port 0 stays 0, which lets the host pick a free port.
    sockaddr_in a = hostAddress(address, port == 0 ? 0 : redirectOut(port));
    if (bind(s->fd, (const sockaddr*)&a, sizeof a) != 0)
        return errorFromErrno(errno);
    s->bound = true;
    return 0;
}

s32 ensureBound(ConsoleSocket* s) {
    return s->bound ? 0 : bindLocked(s, 0, 0);
}

s32 socketLocked(s32 domain, s32 type, s32 protocol) {
    prepareTable();
    g_socket_calls++;
    s32 error = 0;
    // A forced failure comes before the argument checks, so a call with a bad domain also uses up
    // one of the count. With count 2, two calls fail and the third is judged normally.
    if (g_fail_count != 0) {
        error = g_fail_error;
        if (g_fail_count > 0)
            g_fail_count--;
    } else if (domain != SO_DOMAIN_INET) {
        error = SO_EAFNOSUPPORT;
    } else if (type != SO_TYPE_DGRAM && type != SO_TYPE_STREAM) {
        error = SO_EPROTONOSUPPORT;
    }
    s32 slot = -1;
    if (error == 0) {
        // The slot is found before the host socket is opened, so a full table never leaves a
        // descriptor without an owner.
        for (s32 i = 0; i < MAX_SOCKETS && slot < 0; i++)
            if (g_sockets[i].fd < 0)
                slot = i;
        if (slot < 0)
            error = SO_EMFILE;
    }
    if (error == 0) {
        int fd = socket(AF_INET, type == SO_TYPE_DGRAM ? SOCK_DGRAM : SOCK_STREAM, 0);
        if (fd < 0)
            error = errorFromErrno(errno);
        else
            g_sockets[slot] = {fd, 0, false};
    }
    if (error != 0) {
        setThreadError(error);
        return error;
    }
    return slot;
}

s32 closeLocked(s32 socket) {
    ConsoleSocket* s = find(socket);
    if (!s)
        return SO_EBADF;
    close(s->fd);
    *s = {-1, 0, false};
    return 0;
}

s32 bindRecordLocked(s32 socket, const void* address) {
    ConsoleSocket* s = find(socket);
    if (!s)
        return SO_EBADF;
    u16 port;
    u32 ip;
    if (!readRecord(address, &port, &ip))
        return SO_EINVAL;
    return bindLocked(s, ip, port);
}

s32 fcntlLocked(s32 socket, s32 command, s32 argument) {
    ConsoleSocket* s = find(socket);
    if (!s)
        return SO_EBADF;
    if (command == SO_F_GETFL)
        return s->flags;
    if (command == SO_F_SETFL) {
        s->flags = argument;
        return 0;
    }
    return SO_EINVAL;
}

s32 sendLocked(s32 socket, const void* data, s32 length, const void* address) {
    ConsoleSocket* s = find(socket);
    if (!s)
        return SO_EBADF;
    u16 port;
    u32 ip;
    // A negative length must stop here, as the cast to size_t below would make it huge. Null data
    // passes only with length 0.
    if (!readRecord(address, &port, &ip) || length < 0 || (!data && length > 0))
        return SO_EINVAL;
    if (ip == SO_LIMITED_BROADCAST)
        ip = SO_BROADCAST_DELIVERY;
    if (!isLoopback(ip))
        return SO_ENETUNREACH;
    if (s32 e = ensureBound(s))
        return e;
    sockaddr_in to = hostAddress(ip, redirectOut(port));
    // Sends never wait, whatever the socket's flags say; a full host buffer comes back as an
    // error.
    ssize_t n = sendto(s->fd, data, (size_t)length, MSG_DONTWAIT, (const sockaddr*)&to, sizeof to);
    return n < 0 ? errorFromErrno(errno) : (s32)n;
}

// Looks the socket up for a receive; the receive itself runs without the lock.
s32 recvPrepareLocked(s32 socket, void* buffer, s32 length, int* fd, bool* nonblocking) {
    ConsoleSocket* s = find(socket);
    if (!s)
        return SO_EBADF;
    if (length < 0 || (!buffer && length > 0))
        return SO_EINVAL;
    if (s32 e = ensureBound(s))
        return e;
    *fd = s->fd;
    *nonblocking = (s->flags & SO_NONBLOCK) != 0;
    return 0;
}

void lock() {
    pthread_mutex_lock(&g_lock);
}
void unlock() {
    pthread_mutex_unlock(&g_lock);
}

} // namespace

extern "C" {

// The public calls hold g_lock around their helper. The mutex is not recursive, so a helper must
// never call one of these functions.
s32 SOSocket(s32 domain, s32 type, s32 protocol) {
    lock();
    s32 r = socketLocked(domain, type, protocol);
    unlock();
    return r;
}

s32 SOClose(s32 socket) {
    lock();
    s32 r = closeLocked(socket);
    unlock();
    return r;
}

s32 SOBind(s32 socket, const void* address) {
    lock();
    s32 r = bindRecordLocked(socket, address);
    unlock();
    return r;
}

s32 SOFcntl(s32 socket, s32 command, s32 argument) {
    lock();
    s32 r = fcntlLocked(socket, command, argument);
    unlock();
    return r;
}

u32 SOGetHostID(void) {
    lock();
    u32 r = g_host_id;
    unlock();
    return r;
}

s32 SOiSendTo(s32 unused, s32 socket, const void* data, s32 length, s32 flags,
              const void* address) {
    lock();
    s32 r = sendLocked(socket, data, length, address);
    unlock();
    return r;
}

s32 SOiRecvFrom(s32 unused, s32 socket, void* buffer, s32 length, s32 flags, void* address) {
    int fd = -1;
    bool nonblocking = false;
    lock();
    s32 r = recvPrepareLocked(socket, buffer, length, &fd, &nonblocking);
    unlock();
    if (r != 0)
        return r;
    sockaddr_in from = {};
    socklen_t size = sizeof from;
    // A blocking receive can wait indefinitely, and the send from another thread that would end
    // the wait needs the lock, so it is not held here.
    ssize_t n = recvfrom(fd, buffer, (size_t)length, nonblocking ? MSG_DONTWAIT : 0,
                         (sockaddr*)&from, &size);
    if (n < 0)
        return errorFromErrno(errno);
    if (address) {
        // Taken again because redirectIn reads the redirect table.
        lock();
        wire_put_sockaddr((u8*)address, redirectIn(ntohs(from.sin_port)),
                          ntohl(from.sin_addr.s_addr));
        unlock();
    }
    return (s32)n;
}

void console_so_set_host_id(u32 address) {
    lock();
    g_host_id = address;
    unlock();
}

void console_so_fail_sockets(s32 error, s32 count) {
    lock();
    g_fail_error = error;
    g_fail_count = count;
    unlock();
}

void console_so_redirect_port(u16 from, u16 to) {
    lock();
    // A row already holding `from` wins over an empty one, even when the empty one comes first, so
    // a port never gets two rows.
    PortRedirect* free_slot = nullptr;
    for (PortRedirect& r : g_redirects) {
        if (from == 0)
            r = {0, 0};
        else if (r.from == from)
            free_slot = &r;
        else if (r.from == 0 && !free_slot)
            free_slot = &r;
    }
    if (from != 0 && free_slot)
        *free_slot = {from, to};
    unlock();
}

void console_so_reset(void) {
    lock();
    // Without this, a reset before any other call would see fd 0 in every slot and close the
    // process's descriptor 0.
    prepareTable();
    for (ConsoleSocket& s : g_sockets) {
        if (s.fd >= 0)
            close(s.fd);
        s = {-1, 0, false};
    }
    for (PortRedirect& r : g_redirects)
        r = {0, 0};
    g_host_id = SO_DEFAULT_HOST_ID;
    g_fail_error = 0;
    g_fail_count = 0;
    g_socket_calls = 0;
    unlock();
}

s32 console_so_socket_calls(void) {
    lock();
    s32 r = g_socket_calls;
    unlock();
    return r;
}

s32 console_so_open_sockets(void) {
    lock();
    // An unprepared table would count all 32 slots as open.
    prepareTable();
    s32 n = 0;
    for (const ConsoleSocket& s : g_sockets)
        n += s.fd >= 0;
    unlock();
    return n;
}

} // extern "C"
