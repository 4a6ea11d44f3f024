// The HTTP side of `krvn-events --serve`: the page at /, the state at /state, the events
// as Server-Sent Events at /events and the state after every event at /state/stream.
// The server runs on threads of its own; the receiving loop only hands it events.
#pragma once
#include "tools/krvn-events/event_decode.h"
#include "tools/krvn-events/http_gate.h"

#include <string>

enum { EVENT_SERVE_DEFAULT_PORT = 21071 };

struct EventServer;

// Listens on host:port (a name or a numeric address; port 0: any free port) and starts
// serving; *bound says where. NULL with *error set when it cannot listen.
EventServer* event_server_start(const char* host, unsigned port, HttpGateAddress* bound,
                                std::string* error);
// Takes in one decoded event: the state follows it and every stream sends it.
void event_server_publish(EventServer* server, const DecodedEvent* event);
// Lets every stream send what it holds and end (a client that does not read is given
// up after the write timeout), then closes the listener and the connections and frees
// the server.
void event_server_stop(EventServer* server);
