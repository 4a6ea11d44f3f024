// console-sim's --ip and --play (see sim_net.h).
#include "harness/sim_net.h"
#include "console/so.h"
#include "game/session.h"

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
    GameSession s = game_session_default();
    snprintf(s.modId, sizeof s.modId, "sim");
    snprintf(s.modData, sizeof s.modData, "score=123456");
    printf("sim: play: song \"%s\" (\"%s\" by \"%s\"), venue \"%s\", presence \"%s\", "
           "mod data \"%s\" \"%s\"\n",
           s.shortname, s.title, s.artist, s.venue, s.presence, s.modId, s.modData);
    game_session_play(&s);
    printf("sim: play: session over\n");
}
