// Redirection of the game's online service and of the console's network authentication
// to the servers named in the configuration.
#pragma once
#include "loader/platform.h"

// The texts the host names and the authentication server are compared with, byte for byte.
// The game maker's online service hosts are ten characters followed by this domain.
#define KRVN_SERVICE_DOMAIN_SUFFIX ".harmonixmusic.com"
// The placeholder address the game's online middleware sets when it has no real server.
#define KRVN_SANDBOX_HOST "sandbox.quazal.net"
// The console's standard network-authentication server.
#define KRVN_DEFAULT_AUTH_HOST "naswii.nintendowifi.net"
#define KRVN_AUTH_URL_SCHEME "http://"

enum { KRVN_SERVICE_HOST_PREFIX = 10, KRVN_URL_SIZE = 144 };

extern "C" {
extern char ACURL[KRVN_URL_SIZE];
extern char PRURL[KRVN_URL_SIZE];

int StartDNSLookupHook(void* object, const char* host);
int SetAddressHook(void* object, const char* address);
// The start-up step after the game's constructor: points the game's two authentication
// URLs at config.NASServer when redirection is on and the server is not the default.
void KRVN_RewriteAuthURLs(void);
}

// True when the host is any ten characters followed by the service domain suffix.
bool KRVN_IsServiceHost(const char* host);
