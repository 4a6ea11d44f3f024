// krvn-events: listens for the game's event datagrams and prints one line per event.
#include "contracts/event_types.h"
#include "tools/krvn-events/event_decode.h"
#include "tools/krvn-events/event_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

const char USAGE[] =
    "usage: krvn-events [--bind ADDR] [--port N] [--json] [--count N] [--timeout S]\n"
    "                   [--serve [HOST:PORT]]\n"
    "\n"
    "Listens for the UDP event datagrams that Korvane sends while the game runs and\n"
    "prints one line per event.\n"
    "\n"
    "  --bind ADDR   IPv4 address to listen on (default 0.0.0.0, every interface)\n"
    "  --port N      UDP port to listen on (default 21070)\n"
    "  --json        print one JSON object per line instead of a readable line\n"
    "  --count N     exit after N events\n"
    "  --timeout S   exit after S seconds without any datagram\n"
    "  --serve [HOST:PORT]\n"
    "                also serve over HTTP (default 127.0.0.1:21071; HOST is an address,\n"
    "                [an IPv6 address] or a name such as localhost; HOST alone or :PORT\n"
    "                keep the other default; port 0 picks a free port): / a \"now\n"
    "                playing\" page for a streaming program's browser source, /state the\n"
    "                current state as JSON, /events every event as Server-Sent Events\n"
    "                (the objects of --json), /state/stream the state after each event\n"
    "  --help        show this text\n"
    "\n"
    "Malformed datagrams are reported on standard error and skipped; with --serve the\n"
    "address served is printed there when the server listens. SIGINT and SIGTERM end\n"
    "it in order (streams get the events they are owed). Exit status 0 when the\n"
    "listener ended as asked (after --count events, on SIGINT or SIGTERM, or silent for\n"
    "--timeout seconds when no --count was given), 1 on any error or when --timeout\n"
    "ends it before --count events arrived.\n";

struct Options {
    in_addr bind;
    unsigned port;
    bool json;
    unsigned long count; // 0 = no limit
    double timeout;      // seconds; 0 = none
    bool serve;
    std::string serve_host; // a name or a numeric address
    unsigned serve_port;    // 0 = any free port
};

// Accepts a whole decimal word up to max and leaves *out alone on failure. Signs are refused up
// front because strtoul takes "-1" and wraps it to a huge value; an empty word would otherwise
// pass as 0.
bool parseUnsigned(const char* s, unsigned long max, unsigned long* out) {
    if (!*s || *s == '-' || *s == '+')
        return false;
    char* end;
    // strtoul sets errno on overflow but does not clear it on success, so an older error would
    // look like a bad number.
    errno = 0;
    unsigned long v = strtoul(s, &end, 10);
    if (*end || errno || v > max)
        return false;
    *out = v;
    return true;
}

bool parseSeconds(const char* s, double* out) {
    if (!*s)
        return false;
    char* end;
    errno = 0;
    double v = strtod(s, &end);
    // Written as !(v > 0) so that NaN, which fails every comparison, is refused as well. The upper
    // bound also refuses infinity and keeps the later conversion to milliseconds, at most about
    // 1e9, within an int.
    if (*end || errno || !(v > 0) || v > 1e6)
        return false;
    *out = v;
    return true;
}

// The result is 1 so that a caller can report and leave in one statement; it serves both as the
// parse error of parseOptions and as the exit status of main.
int fail(const char* what, const char* why) {
    fprintf(stderr, "krvn-events: %s: %s\n", what, why);
    return 1;
}

// "HOST:PORT", "HOST" or ":PORT", HOST being a name, an IPv4 address or an IPv6 address
// in brackets; what is left out keeps its default.
bool parseServe(const char* v, Options* o) {
    std::string text = v, host, port;
    bool has_port;
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close == 1)
            return false;
        host = text.substr(1, close - 1);
        has_port = close + 1 < text.size();
        if (has_port && text[close + 1] != ':')
            return false;
        port = has_port ? text.substr(close + 2) : "";
        if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos)
            return false;
    } else {
        size_t colon = text.find(':');
        if (colon != text.rfind(':')) // an IPv6 address needs its brackets
            return false;
        has_port = colon != std::string::npos;
        host = text.substr(0, colon);
        port = has_port ? text.substr(colon + 1) : "";
        if (host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                   "0123456789.-") != std::string::npos)
            return false;
        // Digits alone are a port without its colon, not the address they would resolve to.
        if (!host.empty() && host.find_first_not_of("0123456789") == std::string::npos)
            return false;
    }
    if (has_port) {
        unsigned long n;
        if (!parseUnsigned(port.c_str(), 65535, &n))
            return false;
        o->serve_port = (unsigned)n;
    }
    if (!host.empty())
        o->serve_host = host;
    return !host.empty() || has_port;
}

// 1 on a parse error (already reported), 2 when --help was asked, 0 otherwise.
int parseOptions(int argc, char** argv, Options* o) {
    o->bind.s_addr = htonl(INADDR_ANY);
    o->port = EVENT_DEFAULT_PORT;
    o->json = false;
    o->count = 0;
    o->timeout = 0;
    o->serve = false;
    o->serve_host = "127.0.0.1";
    o->serve_port = EVENT_SERVE_DEFAULT_PORT;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!strcmp(a, "--help") || !strcmp(a, "-h"))
            return 2;
        if (!strcmp(a, "--json")) {
            o->json = true;
            continue;
        }
        if (!strcmp(a, "--serve")) {
            o->serve = true;
            // The address is optional: a following word that is no option is it.
            if (i + 1 < argc && argv[i + 1][0] != '-' && !parseServe(argv[++i], o))
                return fail(argv[i], "not HOST:PORT (a name, an IPv4 address or an [IPv6] "
                                     "address; a port from 0 to 65535)");
            continue;
        }
        bool takes_value = !strcmp(a, "--bind") || !strcmp(a, "--port") || !strcmp(a, "--count") ||
                           !strcmp(a, "--timeout");
        if (!takes_value)
            return fail(a, "unknown option (see --help)");
        if (i + 1 >= argc)
            return fail(a, "needs a value");
        const char* v = argv[++i];
        unsigned long n;
        if (!strcmp(a, "--bind")) {
            if (inet_pton(AF_INET, v, &o->bind) != 1)
                return fail(v, "not an IPv4 address");
        } else if (!strcmp(a, "--port")) {
            if (!parseUnsigned(v, 65535, &n) || n == 0)
                return fail(v, "port must be a number from 1 to 65535");
            o->port = (unsigned)n;
        } else if (!strcmp(a, "--count")) {
            if (!parseUnsigned(v, 1000000000UL, &n) || n == 0)
                return fail(v, "count must be a positive number");
            o->count = n;
        } else if (!parseSeconds(v, &o->timeout)) {
            return fail(v, "timeout must be a positive number of seconds");
        }
    }
    return 0;
}

// Set by SIGINT and SIGTERM: the loop ends as if it had been asked to.
volatile sig_atomic_t g_signalled = 0;

void onSignal(int) {
    g_signalled = 1;
}

double nowSeconds() {
    // The monotonic clock does not jump when the system time is set, so such a change neither cuts
    // a timeout short nor stretches it.
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    int parsed = parseOptions(argc, argv, &o);
    if (parsed == 2) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (parsed != 0)
        return 1;

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return fail("socket", strerror(errno));
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)o.port);
    a.sin_addr = o.bind;
    if (bind(fd, (const sockaddr*)&a, sizeof a) != 0) {
        char what[64];
        char address[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &o.bind, address, sizeof address);
        snprintf(what, sizeof what, "bind %s:%u", address, o.port);
        return fail(what, strerror(errno));
    }

    EventServer* server = nullptr;
    if (o.serve) {
        // A client that goes away must not end the program.
        signal(SIGPIPE, SIG_IGN);
        HttpGateAddress bound;
        std::string why;
        server = event_server_start(o.serve_host.c_str(), o.serve_port, &bound, &why);
        if (!server) {
            bool v6 = o.serve_host.find(':') != std::string::npos;
            std::string what = "serve " + std::string(v6 ? "[" : "") + o.serve_host +
                               (v6 ? "]" : "") + ":" + std::to_string(o.serve_port);
            return fail(what.c_str(), why.c_str());
        }
        fprintf(stderr, "krvn-events: serving http://%s:%u/%s\n", bound.host.c_str(), bound.port,
                bound.loopback ? "" : " (open to other machines)");
    }
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);

    int status = 0;
    unsigned long events = 0;
    double last = nowSeconds();
    static uint8_t datagram[65536];
    static char line[EVENT_LINE_MAX];
    while ((o.count == 0 || events < o.count) && !g_signalled) {
        // A signal that comes just before the wait is seen at its end.
        int wait_ms = 250;
        if (o.timeout > 0) {
            double left = last + o.timeout - nowSeconds();
            if (left <= 0) {
                if (o.count == 0)
                    break;
                fprintf(stderr, "krvn-events: timeout: %lu of %lu events received\n", events,
                        o.count);
                status = 1;
                break;
            }
            if (left * 1000 < wait_ms)
                wait_ms = (int)(left * 1000) + 1;
        }
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, wait_ms);
        if (r < 0 && errno != EINTR) {
            status = fail("poll", strerror(errno));
            break;
        }
        if (r <= 0)
            continue;
        sockaddr_in from = {};
        socklen_t size = sizeof from;
        ssize_t n = recvfrom(fd, datagram, sizeof datagram, MSG_DONTWAIT, (sockaddr*)&from, &size);
        if (n < 0)
            continue;
        last = nowSeconds();
        DecodedEvent e;
        EventDecodeStatus decoded = event_decode(datagram, (size_t)n, &e);
        if (decoded != EVENT_DECODE_OK) {
            char address[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
            fprintf(stderr, "krvn-events: datagram of %zd bytes from %s:%u skipped: %s\n", n,
                    address, ntohs(from.sin_port), event_decode_reason(decoded));
            continue;
        }
        if (o.json)
            event_format_json(&e, line, sizeof line);
        else
            event_format_text(&e, line, sizeof line);
        puts(line);
        fflush(stdout);
        if (server)
            event_server_publish(server, &e);
        events++;
    }
    if (server)
        event_server_stop(server);
    return status;
}
