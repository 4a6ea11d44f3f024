// The connections of krvn-events' HTTP server: one thread accepts them and reads each
// request head under fixed bounds (size, lines, time, connections per address and in
// all), answers what it refuses itself, and hands complete heads to a fixed set of
// workers. Idle and slow clients so cost a little memory each, never a thread.
// Every socket call of the server is in this file's source.
#pragma once
#include <httplib.h>

#include <functional>
#include <string>

enum : unsigned {
    HTTP_HEAD_MAX = 16 * 1024, // the request line and header lines of one request
    HTTP_LINE_MAX = 8 * 1024,  // the request line alone (the URL)
    HTTP_HEADER_LINES_MAX = 100,
    HTTP_WAITING_PER_ADDRESS = 128, // connections waiting for a request, from one address
    HTTP_WAITING_MAX = 512,         // the same from every address
    HTTP_OPEN_MAX = 768,            // every connection; more wait in the system's queue
    HTTP_WORKERS = 48,              // threads that answer requests, streams included
};

struct HttpGate;

// Where the gate listens, as a URL writes it.
struct HttpGateAddress {
    std::string host; // numeric: 127.0.0.1, [::1]
    unsigned port;
    bool loopback;
};

// Answers the one request whose head `stream` reads; true when the connection may
// carry another request. `close` asks for the connection to end after it.
using HttpGateServe = std::function<bool(httplib::Stream& stream, bool close)>;

// Listens on host:port (a name or a numeric address; port 0 takes any free port) and
// starts the gate and its workers. NULL with *error set when it cannot listen.
HttpGate* http_gate_start(const char* host, unsigned port, unsigned write_timeout_seconds,
                          HttpGateServe serve, HttpGateAddress* bound, std::string* error);
// Closes the listener and the connections that wait for a request, lets the workers
// finish what they answer, and frees the gate.
void http_gate_stop(HttpGate* gate);
