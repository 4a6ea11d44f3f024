// Online service redirection (see redirect.h).
#include "korvane/net/redirect.h"
#include "korvane/config/config.h"
#include "korvane/core/game.h"
#include "korvane/net/game_memory.h"
#include "korvane/net/text.h"

extern "C" {
char ACURL[KRVN_URL_SIZE] = {};
char PRURL[KRVN_URL_SIZE] = {};
}

// The length test comes first so the offset of ten never passes the text's end. A ten-character
// host leaves an empty rest, which does not match the suffix.
bool KRVN_IsServiceHost(const char* host) {
    return host && strlen(host) >= KRVN_SERVICE_HOST_PREFIX &&
           strcmp(host + KRVN_SERVICE_HOST_PREFIX, KRVN_SERVICE_DOMAIN_SUFFIX) == 0;
}

extern "C" {

int StartDNSLookupHook(void* object, const char* host) {
    if (KRVN_IsServiceHost(host) && config.EnableOrvenet)
        host = config.OrvenetAddress;
    return StartDNSLookup(object, host);
}

int SetAddressHook(void* object, const char* address) {
    // A null address fails both tests and is passed on unchanged, as strcmp is reached only for a
    // non-null one.
    if (config.EnableOrvenet &&
        (KRVN_IsServiceHost(address) || (address && strcmp(address, KRVN_SANDBOX_HOST) == 0)))
        address = config.OrvenetAddress;
    return SetAddress(object, address);
}

void KRVN_RewriteAuthURLs(void) {
    if (!config.EnableOrvenet || strcmp(config.NASServer, KRVN_DEFAULT_AUTH_HOST) == 0)
        return;
    memset(ACURL, 0, sizeof ACURL);
    memset(PRURL, 0, sizeof PRURL);
    // The server text is at most 127 characters (its field keeps a NUL), so the longest
    // URL, scheme and suffix included, is 137 characters.
    strcpy(ACURL, KRVN_AUTH_URL_SCHEME);
    // This copy writes no NUL. The zeros from the memset end the text, and the strcpy and strcat
    // calls below depend on them.
    memcpy(ACURL + strlen(ACURL), config.NASServer,
           net_text_length(config.NASServer, sizeof config.NASServer - 1));
    // Taken before "/ac" is appended, so both URLs share the same scheme and server.
    strcpy(PRURL, ACURL);
    strcat(ACURL, "/ac");
    strcat(PRURL, "/pr");
    game_set_word(GAME_SERVICE_ADDRESS_WORD_1, game_address(ACURL));
    game_set_word(GAME_SERVICE_ADDRESS_WORD_2, game_address(PRURL));
}

} // extern "C"
