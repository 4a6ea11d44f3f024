// console-sim --read GAMEPATH: the whole file, read piece by piece as the game reads it,
// is hashed as it comes, so a file of any size gives its own size and digest.
#include "harness/sim_read.h"
#include "game/game.h"
#include "harness/sha256.h"

namespace {

struct Hashed {
    Sha256 hash;
    u64 bytes;
};

bool hashPiece(void* user, const u8* bytes, u32 length) {
    Hashed* h = (Hashed*)user;
    sha256_add(&h->hash, bytes, length);
    h->bytes += length;
    return true;
}

} // namespace

bool sim_read(const char* gamePath) {
    char opened[GAME_FILE_PATH_MAX];
    bool fromCard = false;
    Hashed h = {};
    sha256_start(&h.hash);
    s64 length = -1;
    s64 n = game_read_file_stream(gamePath, -1, false, hashPiece, &h, opened, sizeof opened,
                                  &fromCard, &length);
    if (length < 0) {
        fprintf(stderr, "console-sim: --read %s: the game opens no such file\n", gamePath);
        return false;
    }
    // A read that fails or comes up short is no whole file: no digest of a part is printed.
    if (n != length) {
        fprintf(
            stderr,
            "console-sim: --read %s: the game's read of %s stops after %llu of its %lld bytes\n",
            gamePath, fromCard ? opened : "the disc file", (unsigned long long)h.bytes,
            (long long)length);
        return false;
    }
    char hex[SHA256_HEX_SIZE];
    sha256_finish_hex(&h.hash, hex);
    printf("sim: read %s from %s %lld sha256=%s\n", gamePath, fromCard ? opened : "disc",
           (long long)n, hex);
    return true;
}
