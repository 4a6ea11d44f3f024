// console-sim --read GAMEPATH.
#include "harness/sim_read.h"
#include "game/game.h"
#include "harness/sha256.h"

namespace {
// Files up to this size are read whole; longer ones are read up to it.
enum : u32 { SIM_READ_MAX = 16u << 20 };
u8 data[SIM_READ_MAX];
} // namespace

bool sim_read(const char* gamePath) {
    char opened[GAME_FILE_PATH_MAX];
    bool fromCard = false;
    s32 n = game_read_file(gamePath, data, SIM_READ_MAX, false, opened, sizeof opened, &fromCard);
    if (n < 0) {
        fprintf(stderr, "console-sim: --read %s: the game opens no such file\n", gamePath);
        return false;
    }
    char hex[SHA256_HEX_SIZE];
    sha256_hex(data, (u32)n, hex);
    printf("sim: read %s from %s %d sha256=%s\n", gamePath, fromCard ? opened : "disc", (int)n,
           hex);
    return true;
}
