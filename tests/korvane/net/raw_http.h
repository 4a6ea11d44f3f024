// HTTP as raw bytes over loopback TCP, for the tests of krvn-events' server: requests
// that no well-behaved client library sends, and the server's answer as it is on the wire.
#pragma once
#include <string>

// A TCP connection to 127.0.0.1:port from the loopback address `from`; -1 when refused.
int tcp_connect_from(const char* from, int port);
// All of `bytes`, or false when the peer stopped taking them.
bool tcp_send_all(int fd, const std::string& bytes);
// Everything the peer sends until it closes the connection (or `seconds` pass).
std::string tcp_read_all(int fd, double seconds);
// One request as raw bytes from `from`, and the whole answer; with `end_sending` the
// client shuts its sending down once the request is out (shutdown SHUT_WR).
std::string http_raw_request(int port, const std::string& request, const char* from = "127.0.0.1",
                             bool end_sending = false);
