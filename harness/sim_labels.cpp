// console-sim's --label and the venue line (see sim_labels.h).
#include "harness/sim_labels.h"
#include "game/labels.h"

bool sim_label(const char* origin) {
    u32 label = game_label_new("");
    u32 song = game_song_new("Korvane Test Song", "The Doubles", origin);
    if (!label || !song) {
        fprintf(stderr, "console-sim: --label %s: the game has no room for the label or song\n",
                origin);
        return false;
    }
    // The text is read back only after this call, because the game's function and its hooks decide
    // it here.
    game_song_label(label, song);
    printf("sim: label %s\n", game_label_text(label));
    return true;
}

void sim_print_venue(void) {
    GameVenueCall v = game_venue();
    // The call count decides, so a venue set to empty text still counts as set.
    if (v.calls)
        printf("sim: venue %s\n", v.venue);
    else
        printf("sim: venue: not set\n");
}
