// The connections of krvn-events' HTTP server (see http_gate.h).
#include "tools/krvn-events/http_gate.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds IDLE_TIME{5};  // a connection's wait for its next request
constexpr std::chrono::seconds HEAD_TIME{10}; // a begun request head's time to come whole
constexpr std::chrono::seconds DRAIN_TIME{1}; // a refused client's time to read the answer
constexpr int TICK_MS = 20;  // how soon the gate takes back a connection a worker is done with
constexpr int IDLE_MS = 250; // the gate's wait while no worker has a connection
enum : unsigned {
    BACKLOG = 1024,
    SEND_BUFFER = 64 * 1024, // a client that stops reading fills it and is given up
    DRAIN_MAX = 1024 * 1024, // bytes of a refused request read and dropped at most
};
#ifdef MSG_NOSIGNAL
const int SEND_FLAGS = MSG_NOSIGNAL; // a client that went away is an error, not a signal
#else
const int SEND_FLAGS = 0;
#endif

enum ConnState {
    WAITING,  // for (the rest of) a request head: the gate reads it
    QUEUED,   // a whole head came: a worker has it or will take it
    DRAINING, // refused: the answer is sent, what the client still sends is dropped
    CLOSED,   // the gate forgets it
};

struct Conn {
    int fd;
    std::string peer; // numeric address: the connections of one client share it
    int peer_port;
    std::string buffer; // bytes of requests not answered yet
    size_t head;        // while QUEUED: the length of the head at the buffer's start
    ConnState state;
    Clock::time_point since; // of the current state
    bool pending;            // the buffer holds bytes the gate has not looked at
    size_t drained;
};

} // namespace

struct HttpGate {
    HttpGateServe serve;
    HttpGateAddress bound;
    unsigned write_timeout_ms;
    int listener = -1;
    std::mutex mutex;
    std::condition_variable ready_changed;
    std::vector<std::unique_ptr<Conn>> conns; // owned by the gate's thread
    std::deque<Conn*> ready;                  // whole heads for the workers
    bool stopping = false;
    std::thread thread;
    std::vector<std::thread> workers;
};

namespace {

void closeConn(Conn* c) {
    close(c->fd);
    c->fd = -1;
    c->state = CLOSED;
}

const char* reasonOf(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 421:
        return "Misdirected Request";
    default:
        return "Request Header Fields Too Large";
    }
}

// Answers a request the gate does not let through and ends the connection; what the
// client still sends is read and dropped for a moment, so that it gets the answer.
void refuse(Conn* c, int status, const char* why, bool head_only) {
    std::string body = std::string("krvn-events: ") + why + "\n";
    char top[256];
    snprintf(top, sizeof top,
             "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Length: %zu\r\nConnection: close\r\n%s\r\n",
             status, reasonOf(status), body.size(), status == 405 ? "Allow: GET, HEAD\r\n" : "");
    std::string answer = top;
    if (!head_only)
        answer += body;
    // A few hundred bytes into an empty send buffer: one non-blocking send takes them.
    if (send(c->fd, answer.data(), answer.size(), SEND_FLAGS) < 0) {
        closeConn(c);
        return;
    }
    shutdown(c->fd, SHUT_WR);
    c->buffer.clear();
    c->buffer.shrink_to_fit();
    c->state = DRAINING;
    c->since = Clock::now();
    c->drained = 0;
}

bool sameText(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

bool tokenChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("!#$%&'*+-.^_`|~", c);
}

// The names a request may give in Host while the gate listens on loopback: a page of
// another site that has its name point at 127.0.0.1 sends its own name there.
bool hostAllowed(const HttpGate* g, const std::string& host) {
    char port[16];
    snprintf(port, sizeof port, ":%u", g->bound.port);
    for (const std::string& name :
         {std::string("localhost"), std::string("127.0.0.1"), g->bound.host}) {
        if (sameText(host, (name + port).c_str()))
            return true;
        if (g->bound.port == 80 && sameText(host, name.c_str()))
            return true;
    }
    return false;
}

// Looks at a whole head of `length` bytes at the buffer's start: true when it goes on to
// a worker, false when it was refused.
bool checkHead(HttpGate* g, Conn* c, size_t length) {
    std::string head = c->buffer.substr(0, length - 4);
    std::vector<std::string> lines;
    std::vector<size_t> starts; // of each line in the buffer
    for (size_t at = 0;;) {
        size_t end = head.find("\r\n", at);
        starts.push_back(at);
        lines.push_back(head.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 2;
    }
    for (const std::string& line : lines) {
        if (line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            refuse(c, 400, "a request line holds a lone CR, LF or NUL", false);
            return false;
        }
    }
    // METHOD SP TARGET SP HTTP/1.x
    const std::string& first = lines[0];
    size_t sp1 = first.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : first.find(' ', sp1 + 1);
    std::string method = first.substr(0, sp1);
    bool method_ok = !method.empty();
    for (unsigned char ch : method)
        method_ok = method_ok && tokenChar(ch);
    if (!method_ok || sp2 == std::string::npos || sp2 == sp1 + 1 ||
        first.find(' ', sp2 + 1) != std::string::npos ||
        (first.compare(sp2 + 1, std::string::npos, "HTTP/1.1") != 0 &&
         first.compare(sp2 + 1, std::string::npos, "HTTP/1.0") != 0)) {
        refuse(c, 400, "not an HTTP/1.x request line", false);
        return false;
    }
    bool head_only = method == "HEAD";
    if (method != "GET" && !head_only) {
        refuse(c, 405, "only GET and HEAD are served", false);
        return false;
    }
    unsigned hosts = 0;
    std::string host;
    for (size_t i = 1; i < lines.size(); i++) {
        const std::string& line = lines[i];
        size_t colon = line.find(':');
        bool name_ok = colon != std::string::npos && colon > 0;
        for (size_t k = 0; name_ok && k < colon; k++)
            name_ok = tokenChar((unsigned char)line[k]);
        if (!name_ok) {
            refuse(c, 400, "a header line is not NAME: VALUE", head_only);
            return false;
        }
        std::string name = line.substr(0, colon);
        size_t from = line.find_first_not_of(" \t", colon + 1);
        size_t to = line.find_last_not_of(" \t");
        std::string value =
            from == std::string::npos ? std::string() : line.substr(from, to - from + 1);
        if (sameText(name, "Host")) {
            hosts++;
            host = value;
        } else if (sameText(name, "Range")) {
            // Ranges are not served (a server may ignore them): many overlapping ranges
            // would make one small request a large answer. The library sees another name.
            c->buffer.replace(starts[i], colon, "X-Rng");
        } else if ((sameText(name, "Content-Length") && value != "0") ||
                   sameText(name, "Transfer-Encoding")) {
            refuse(c, 413, "no request here takes a body", head_only);
            return false;
        }
    }
    if (g->bound.loopback && (hosts != 1 || !hostAllowed(g, host))) {
        refuse(c, 421, "this server answers only to its own address (Host)", head_only);
        return false;
    }
    return true;
}

// Looks at what a waiting connection has received so far.
void examine(HttpGate* g, Conn* c) {
    c->pending = false;
    // Empty lines before a request are allowed and skipped.
    size_t skip = 0;
    while (c->buffer.compare(skip, 2, "\r\n") == 0)
        skip += 2;
    c->buffer.erase(0, skip);
    size_t end = c->buffer.find("\r\n\r\n");
    size_t seen = end == std::string::npos ? c->buffer.size() : end + 2;
    size_t first = c->buffer.find("\r\n");
    if ((first == std::string::npos && c->buffer.size() > HTTP_LINE_MAX) ||
        (first != std::string::npos && first > HTTP_LINE_MAX)) {
        refuse(c, 414, "request line longer than 8 KiB", false);
        return;
    }
    unsigned lines = 0;
    size_t longest = 0;
    for (size_t k = 0, start = 0; k < seen; k++) {
        if (c->buffer[k] == '\n') {
            lines++;
            start = k + 1;
        }
        if (k + 1 - start > longest)
            longest = k + 1 - start;
    }
    if (lines > HTTP_HEADER_LINES_MAX + 1) {
        refuse(c, 431, "more than 100 header lines", false);
        return;
    }
    if (longest > HTTP_LINE_MAX) {
        refuse(c, 431, "header line longer than 8 KiB", false);
        return;
    }
    if (end == std::string::npos) {
        if (c->buffer.size() > HTTP_HEAD_MAX)
            refuse(c, 431, "request head longer than 16 KiB", false);
        return;
    }
    if (end + 4 > HTTP_HEAD_MAX) {
        refuse(c, 431, "request head longer than 16 KiB", false);
        return;
    }
    if (!checkHead(g, c, end + 4))
        return;
    c->head = end + 4;
    c->state = QUEUED;
    g->ready.push_back(c);
    g->ready_changed.notify_one();
}

// Reads what a waiting or draining connection has sent.
void readSome(HttpGate* g, Conn* c) {
    char data[4096];
    size_t room = sizeof data;
    if (c->state == WAITING && HTTP_HEAD_MAX + 1 - c->buffer.size() < room)
        room = HTTP_HEAD_MAX + 1 - c->buffer.size();
    ssize_t n = recv(c->fd, data, room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        closeConn(c);
        return;
    }
    if (c->state == DRAINING) {
        c->drained += (size_t)n;
        if (c->drained > DRAIN_MAX)
            closeConn(c);
        return;
    }
    if (c->buffer.empty()) {
        c->since = Clock::now();              // the head's time runs from its first byte
        c->buffer.reserve(HTTP_HEAD_MAX + 1); // at once, so it never grows past the bound
    }
    c->buffer.append(data, (size_t)n);
    examine(g, c);
}

// Makes room for one more waiting connection from `peer`: beyond the limits, the
// connection that has waited longest (of that address, or of the address that has the
// most) is closed first.
void makeRoom(HttpGate* g, const std::string& peer) {
    Conn* oldest_same = nullptr;
    unsigned same = 0, waiting = 0;
    for (const auto& c : g->conns) {
        if (c->state != WAITING)
            continue;
        waiting++;
        if (c->peer == peer) {
            same++;
            if (!oldest_same || c->since < oldest_same->since)
                oldest_same = c.get();
        }
    }
    if (same >= HTTP_WAITING_PER_ADDRESS) {
        closeConn(oldest_same);
        return;
    }
    if (waiting < HTTP_WAITING_MAX)
        return;
    std::map<std::string, unsigned> counts;
    const std::string* most = nullptr;
    for (const auto& c : g->conns) {
        if (c->state != WAITING)
            continue;
        unsigned n = ++counts[c->peer];
        if (!most || n > counts[*most])
            most = &c->peer;
    }
    Conn* oldest = nullptr;
    for (const auto& c : g->conns) {
        if (c->state == WAITING && c->peer == *most && (!oldest || c->since < oldest->since))
            oldest = c.get();
    }
    closeConn(oldest);
}

bool setNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

void numericName(const sockaddr* a, socklen_t size, std::string* host, int* port) {
    char h[NI_MAXHOST] = "", p[NI_MAXSERV] = "";
    getnameinfo(a, size, h, sizeof h, p, sizeof p, NI_NUMERICHOST | NI_NUMERICSERV);
    *host = h;
    *port = atoi(p);
}

void acceptSome(HttpGate* g) {
    while (g->conns.size() < HTTP_OPEN_MAX) {
        sockaddr_storage a;
        socklen_t size = sizeof a;
        int fd = accept(g->listener, (sockaddr*)&a, &size);
        if (fd < 0)
            return; // none left, or no descriptor to spare: the rest wait in the queue
        int yes = 1;
        if (!setNonBlocking(fd) ||
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, (const char*)&yes, sizeof yes) != 0) {
            close(fd);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        numericName((const sockaddr*)&a, size, &c->peer, &c->peer_port);
        makeRoom(g, c->peer);
        c->head = 0;
        c->state = WAITING;
        c->since = Clock::now();
        c->pending = false;
        c->drained = 0;
        Conn* conn = c.get();
        g->conns.push_back(std::move(c));
        readSome(g, conn); // a client usually sends its request with the connection
    }
}

// The gate's thread: one poll over the listener and every connection it reads.
void gateRun(HttpGate* g) {
    std::vector<pollfd> fds;
    std::vector<Conn*> polled;
    std::unique_lock<std::mutex> lock(g->mutex);
    while (!g->stopping) {
        auto now = Clock::now();
        for (const auto& c : g->conns) {
            if (c->state == WAITING && c->pending)
                examine(g, c.get());
            if (c->state == WAITING &&
                now - c->since >= (c->buffer.empty() ? IDLE_TIME : HEAD_TIME))
                closeConn(c.get());
            if (c->state == DRAINING && now - c->since >= DRAIN_TIME)
                closeConn(c.get());
        }
        std::erase_if(g->conns, [](const std::unique_ptr<Conn>& c) { return c->state == CLOSED; });
        fds.clear();
        polled.clear();
        short accepting = g->conns.size() < HTTP_OPEN_MAX ? POLLIN : 0;
        fds.push_back({g->listener, accepting, 0});
        bool queued = false;
        for (const auto& c : g->conns) {
            if (c->state == WAITING || c->state == DRAINING) {
                fds.push_back({c->fd, POLLIN, 0});
                polled.push_back(c.get());
            }
            queued = queued || c->state == QUEUED;
        }
        lock.unlock();
        int n = poll(fds.data(), (nfds_t)fds.size(), queued ? TICK_MS : IDLE_MS);
        lock.lock();
        if (n <= 0 || g->stopping)
            continue;
        for (size_t i = 0; i < polled.size(); i++) {
            if (fds[i + 1].revents && polled[i]->state != CLOSED)
                readSome(g, polled[i]);
        }
        if (fds[0].revents & POLLIN)
            acceptSome(g);
    }
    for (const auto& c : g->conns) {
        if (c->state == WAITING || c->state == DRAINING)
            closeConn(c.get());
    }
}

// One request's head out of the gate's buffer, and the connection's socket for the
// answer, as the HTTP library reads and writes them.
struct ConnStream : httplib::Stream {
    HttpGate* g;
    Conn* c;
    size_t at = 0;
    bool failed = false;

    ConnStream(HttpGate* gate, Conn* conn) : g(gate), c(conn) {}

    bool is_readable() const override { return at < c->head; }
    ssize_t read(char* ptr, size_t size) override {
        size_t n = c->head - at < size ? c->head - at : size;
        memcpy(ptr, c->buffer.data() + at, n);
        at += n;
        return (ssize_t)n;
    }
    // Whether the client is still there: a closed connection reads as its end at once.
    bool clientGone() const {
        pollfd p = {c->fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        if (p.revents & (POLLERR | POLLNVAL))
            return true;
        char byte;
        ssize_t n = recv(c->fd, &byte, 1, MSG_PEEK);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
    bool waitWritable() const {
        pollfd p = {c->fd, POLLOUT, 0};
        return poll(&p, 1, (int)g->write_timeout_ms) > 0 && !(p.revents & (POLLERR | POLLHUP));
    }
    bool is_writable() const override { return !clientGone() && waitWritable(); }
    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (failed || !waitWritable()) {
                failed = true;
                return -1;
            }
            ssize_t n = send(c->fd, ptr, size, SEND_FLAGS);
            if (n >= 0)
                return n;
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                failed = true;
                return -1;
            }
        }
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = c->peer;
        port = c->peer_port;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = g->bound.host;
        port = (int)g->bound.port;
    }
    socket_t socket() const override { return c->fd; }
};

void workerRun(HttpGate* g) {
    std::unique_lock<std::mutex> lock(g->mutex);
    for (;;) {
        g->ready_changed.wait(lock, [g] { return g->stopping || !g->ready.empty(); });
        if (g->ready.empty())
            return;
        Conn* c = g->ready.front();
        g->ready.pop_front();
        bool closing = g->stopping;
        lock.unlock();
        ConnStream stream(g, c);
        bool keep = g->serve(stream, closing) && !stream.failed;
        lock.lock();
        if (keep && !g->stopping) {
            c->buffer.erase(0, c->head);
            c->head = 0;
            c->state = WAITING;
            c->since = Clock::now();
            c->pending = !c->buffer.empty();
        } else {
            closeConn(c);
        }
    }
}

// A listening socket on host:port; -1 with *error set when there is none.
int listenOn(const char* host, unsigned port, HttpGateAddress* bound, std::string* error) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    char service[16];
    snprintf(service, sizeof service, "%u", port);
    addrinfo* found = nullptr;
    int r = getaddrinfo(host, service, &hints, &found);
    if (r != 0) {
        *error = std::string("cannot resolve the name: ") + gai_strerror(r);
        return -1;
    }
    int fd = -1;
    // A name's IPv4 address first: a page at http://127.0.0.1:PORT/ reaches it as well.
    std::vector<addrinfo*> order;
    for (int family : {AF_INET, AF_INET6}) {
        for (addrinfo* a = found; a; a = a->ai_next) {
            if (a->ai_family == family)
                order.push_back(a);
        }
    }
    for (addrinfo* a : order) {
        if (fd >= 0)
            break;
        fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            *error = a->ai_family == AF_INET6 && errno == EAFNOSUPPORT
                         ? "IPv6 is not available on this machine"
                         : strerror(errno);
            continue;
        }
        // Not SO_REUSEPORT: a second server on the same port must fail, not take half
        // of the connections.
        int yes = 1, size = SEND_BUFFER;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, (const char*)&yes, sizeof yes);
        if (a->ai_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, (const char*)&yes, sizeof yes);
        // Connections inherit this: a client that stops reading fills a small buffer,
        // its writes time out and it is given up.
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, (const char*)&size, sizeof size);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, BACKLOG) != 0 ||
            !setNonBlocking(fd)) {
            *error = a->ai_family == AF_INET6 && errno == EADDRNOTAVAIL
                         ? "IPv6 is not available on this machine"
                         : strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0)
        return -1;
    sockaddr_storage a;
    socklen_t size = sizeof a;
    getsockname(fd, (sockaddr*)&a, &size);
    int bound_port;
    numericName((const sockaddr*)&a, size, &bound->host, &bound_port);
    bound->port = (unsigned)bound_port;
    if (a.ss_family == AF_INET6) {
        const in6_addr* v6 = &((const sockaddr_in6*)&a)->sin6_addr;
        bound->loopback =
            IN6_IS_ADDR_LOOPBACK(v6) || (IN6_IS_ADDR_V4MAPPED(v6) && v6->s6_addr[12] == 127);
        bound->host = "[" + bound->host + "]";
    } else {
        bound->loopback = (ntohl(((const sockaddr_in*)&a)->sin_addr.s_addr) >> 24) == 127;
    }
    return fd;
}

} // namespace

HttpGate* http_gate_start(const char* host, unsigned port, unsigned write_timeout_seconds,
                          HttpGateServe serve, HttpGateAddress* bound, std::string* error) {
    HttpGate* g = new HttpGate;
    g->serve = std::move(serve);
    g->write_timeout_ms = write_timeout_seconds * 1000;
    g->listener = listenOn(host, port, &g->bound, error);
    if (g->listener < 0) {
        delete g;
        return nullptr;
    }
    *bound = g->bound;
    for (unsigned i = 0; i < HTTP_WORKERS; i++)
        g->workers.emplace_back(workerRun, g);
    g->thread = std::thread(gateRun, g);
    return g;
}

void http_gate_stop(HttpGate* g) {
    {
        std::lock_guard<std::mutex> lock(g->mutex);
        g->stopping = true;
        g->ready_changed.notify_all();
    }
    g->thread.join();
    close(g->listener);
    for (std::thread& t : g->workers)
        t.join();
    // Heads that no worker took: their connections end unanswered.
    for (Conn* c : g->ready)
        closeConn(c);
    delete g;
}
