// The file table and the host's payload: "KRVNPAY1", then big-endian words: total size,
// argument count, the arguments (NUL-terminated), entry count, and per entry its kind (0 a
// file whose contents follow, 1 a file known by its size only, 2 a folder), 64-bit size,
// path length, the path with its NUL, then padding to 4 bytes, then the contents padded to
// 4 bytes.
#include "metal/files.h"
#include "loader/bytes.h"
#include "metal/runtime.h"

namespace {

MetalFile files[METAL_FILES];
u32 fileCount;
enum { MAX_ARGS = 256 };
char* args[MAX_ARGS + 1];

u32 align4(u32 v) {
    return (v + 3) & ~3u;
}

} // namespace

namespace {

bool add(const char* path, const u8* data, u64 size, bool folder) {
    if (fileCount == METAL_FILES)
        return false;
    files[fileCount++] = {path, data, size, folder};
    return true;
}

} // namespace

extern "C" bool metal_files_add(const char* path, const u8* data, u64 size) {
    return add(path, data, size, false);
}

extern "C" const MetalFile* metal_file_find(const char* path) {
    // Later entries win: the payload's files come after the built-in ones.
    for (u32 i = fileCount; i-- > 0;)
        if (!files[i].folder && strcmp(files[i].path, path) == 0)
            return &files[i];
    return nullptr;
}

extern "C" bool metal_folder_exists(const char* path) {
    u32 n = strlen(path);
    while (n > 1 && path[n - 1] == '/')
        n--;
    for (u32 i = 0; i < fileCount; i++) {
        const char* p = files[i].path;
        if (strncmp(p, path, n) == 0 && (p[n] == '/' || (files[i].folder && p[n] == 0)))
            return true;
    }
    return false;
}

extern "C" bool metal_payload_read(int* argc, char*** argv) {
    const u8* p = (const u8*)(uintptr_t)METAL_PAYLOAD;
    if (memcmp(p, "KRVNPAY1", 8) != 0)
        return false;
    u32 total = be32(p + 8);
    if (total > METAL_PAYLOAD_END - METAL_PAYLOAD)
        return false;
    const u8* end = p + total;
    const u8* at = p + 12;
    u32 count = be32(at);
    at += 4;
    if (count > MAX_ARGS)
        return false;
    for (u32 i = 0; i < count; i++) {
        const u8* nul = (const u8*)memchr(at, 0, end - at);
        if (!nul)
            return false;
        args[i] = (char*)at;
        at = nul + 1;
    }
    args[count] = nullptr;
    at = p + align4(at - p);
    u32 fileTotal = be32(at);
    at += 4;
    for (u32 i = 0; i < fileTotal; i++) {
        if (end - at < 16)
            return false;
        u32 kind = be32(at);
        u64 size = ((u64)be32(at + 4) << 32) | be32(at + 8);
        u32 pathLength = be32(at + 12);
        at += 16;
        const char* path = (const char*)at;
        at = p + align4(at + pathLength + 1 - p);
        const u8* data = nullptr;
        if (kind == 0) {
            data = at;
            at = p + align4(at + size - p);
        }
        if (kind > 2 || at > end || !add(path, data, size, kind == 2))
            return false;
    }
    *argc = (int)count;
    *argv = args;
    return true;
}

#define KRVN_BUILTIN_MODULE(name)                                                                  \
    extern "C" const u8 metal_module_##name[];                                                     \
    extern "C" const u32 metal_module_##name##_size;
KRVN_BUILTIN_MODULE(mirrok)
KRVN_BUILTIN_MODULE(cordvol)
KRVN_BUILTIN_MODULE(tamberl)
KRVN_BUILTIN_MODULE(Korvane)

extern "C" void metal_add_builtin_files(void) {
    metal_files_add(KRVN_DEFAULT_MODULE_DIR "/mirrok.mod", metal_module_mirrok,
                    metal_module_mirrok_size);
    metal_files_add(KRVN_DEFAULT_MODULE_DIR "/cordvol.mod", metal_module_cordvol,
                    metal_module_cordvol_size);
    metal_files_add(KRVN_DEFAULT_MODULE_DIR "/tamberl.mod", metal_module_tamberl,
                    metal_module_tamberl_size);
    metal_files_add(KRVN_DEFAULT_MODULE_DIR "/Korvane.mod", metal_module_Korvane,
                    metal_module_Korvane_size);
}
