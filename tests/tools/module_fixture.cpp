/*
 * Supplies module source text and one ready-built module that tests can share. The descriptor text
 * has to come before a module's body, because the includes at its head serve the body too.
 * rich_module joins the two, builds them in a scratch folder and keeps only the bytes.
 */
#include "tests/tools/module_fixture.h"

#include <cstdlib>

std::string module_descriptor_source(const char* name, const char* version, const char* game) {
    return std::string("#include \"loader/trelk.h\"\n#include \"loader/platform.h\"\n"
                       "TRELK_META(license, \"MIT\");\n"
                       "TRELK_META(author, \"Test\");\n"
                       "TRELK_META(version, \"") +
           version + "\");\nTRELK_META(trelk, \"0.1\");\nTRELK_META(name, \"" + name +
           "\");\nTRELK_META(game, \"" + game + "\");\n";
}

static const char* const richBody = R"(
struct Device { u32 tag; s32 (*read)(u32 sector, void* buffer); s32 (*mode)(u32 m); };
static u32 calls;
static u8 scratch[64];
static s32 readSector(u32 sector, void* buffer) {
    calls++;
    memcpy(buffer, scratch + (sector & 31), 4);
    return 1;
}
__attribute__((noinline)) static s32 pick(u32 m) {
    switch (m) {
    case 0: return 11; case 1: return 27; case 2: return 35; case 3: return 48;
    case 4: return 52; case 5: return 63; case 6: return 71; case 7: return 89;
    default: return -1;
    }
}
extern "C" const Device __io_wiisd = {0x57494953, readSector, pick};
TRELK_EXPORT(__io_wiisd);
)";

const Bytes& rich_module() {
    static Bytes bytes;
    static bool built;
    // The flag is set before the attempt, so a failed build is not tried again: later callers get
    // the same empty bytes at once.
    if (!built) {
        built = true;
        std::string dir = makeScratchDir();
        std::string path = build_module(
            dir, "mirrok", module_descriptor_source("mirrok", "v1.0", "????") + richBody);
        if (!path.empty())
            bytes = read_bytes(path);
        std::string cmd = "rm -rf " + dir;
        (void)!system(cmd.c_str());
    }
    return bytes;
}
