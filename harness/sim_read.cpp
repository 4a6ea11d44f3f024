// console-sim --read GAMEPATH: the whole file, read piece by piece as the game reads it,
// is hashed as it comes, so a file of any size gives its own size and digest.
#include "harness/sim_read.h"
#include "game/game.h"
#include "harness/sha256.h"

namespace {

bool hashPiece(void* user, const u8* bytes, u32 length) {
    sha256_add((Sha256*)user, bytes, length);
    return true;
}

} // namespace

bool sim_read(const char* gamePath) {
    char opened[GAME_FILE_PATH_MAX];
    bool fromCard = false;
    Sha256 hash;
    sha256_start(&hash);
    s64 n = game_read_file_stream(gamePath, -1, false, hashPiece, &hash, opened, sizeof opened,
                                  &fromCard);
    if (n < 0) {
        fprintf(stderr, "console-sim: --read %s: the game opens no such file\n", gamePath);
        return false;
    }
    char hex[SHA256_HEX_SIZE];
    sha256_finish_hex(&hash, hex);
    printf("sim: read %s from %s %lld sha256=%s\n", gamePath, fromCard ? opened : "disc",
           (long long)n, hex);
    return true;
}
