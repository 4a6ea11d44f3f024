// console-sim's --ip and --play (see sim_net.h).
#include "harness/sim_net.h"
#include "console/so.h"
#include "game/session.h"
#include "harness/loader.h"

#include <arpa/inet.h>

bool sim_set_console_ip(const char* text, char* error, u32 errorSize) {
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) {
        snprintf(error, errorSize, "%s: not an IPv4 address", text);
        return false;
    }
    u32 address = ntohl(a.s_addr);
#ifdef KRVN_METAL
    // In Dolphin the address is the emulated network's, which the runner set up from
    // this option: the console must report it.
    u32 reported = SOGetHostID();
    if (reported != address) {
        snprintf(error, errorSize, "%s: the console's network gives it %u.%u.%u.%u", text,
                 reported >> 24, (reported >> 16) & 255, (reported >> 8) & 255, reported & 255);
        return false;
    }
#else
    if ((address >> 24) != 127) {
        snprintf(error, errorSize, "%s: the console double's network is loopback only (127.x.y.z)",
                 text);
        return false;
    }
#endif
    console_so_set_host_id(address);
    return true;
}

void sim_play(void) {
    // What the port mapper of the start-up frames reached (EnableNATPMP).
    u32 success = loader_symbol("Korvane", "NATPMP_Success");
    u32 port = loader_symbol("Korvane", "NATPMP_ExternalPort");
    u32 ip = loader_symbol("Korvane", "NATPMP_ExternalIP");
    if (success && port && ip) {
        u32 a = *(const u32*)(uintptr_t)ip;
        printf("sim: play: port mapping %s, external %u.%u.%u.%u port %u\n",
               *(const bool*)(uintptr_t)success ? "granted" : "not granted", a >> 24,
               (a >> 16) & 255, (a >> 8) & 255, a & 255, *(const u16*)(uintptr_t)port);
    }
    GameSession s = game_session_default();
    snprintf(s.modId, sizeof s.modId, "sim");
    snprintf(s.modData, sizeof s.modData, "score=123456");
    printf("sim: play: song \"%s\" (\"%s\" by \"%s\"), venue \"%s\", presence \"%s\", "
           "mod data \"%s\" \"%s\"\n",
           s.shortname, s.title, s.artist, s.venue, s.presence, s.modId, s.modData);
    game_session_play(&s);
    // A host of the online service, as the game's middleware resolves it: the modification
    // may replace it (EnableOrvenet).
    const char* host = "rb3-wii-ps.harmonixmusic.com";
    printf("sim: play: lookup %s resolves %s\n", host, game_session_lookup(host));
    printf("sim: play: session over\n");
}
