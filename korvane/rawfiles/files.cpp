// The module's own small file API: the configuration file. (KRVN_IsEmulator lives with
// the network glue, KRVN_RelaunchGame with the script services.)
#include "korvane/rawfiles/rawfiles.h"
#include "tamberl/mount.h"
#include "cordvol/file.h"

namespace {
FatFile configFile;

bool isConfigHandle(int handle) {
    return handle != -1 && (u32)handle == (u32)(uintptr_t)&configFile && configFile.isOpen;
}
} // namespace

extern "C" int KRVN_OpenFile(const char* path, int mode) {
    // One record: a file still open is never opened over.
    if (!KRVN_Mounted || configFile.isOpen)
        return -1;
    return (int)FAT_open(&configFile, &sd_partition, path, 0);
}

s32 KRVN_ReadAt(FatFile* file, s32 offset, void* buffer, s32 length) {
    if (length < 0 || FAT_seek(file, offset, 0) < 0)
        return -1;
    // FAT_read cuts a read only at the end of the file without failing; any shorter count
    // is a transfer that failed part-way.
    u32 left = (u32)offset < file->size ? file->size - (u32)offset : 0;
    s32 expected = (u32)length < left ? length : (s32)left;
    return FAT_read(file, (char*)buffer, (size_t)length) == expected ? expected : -1;
}

extern "C" int KRVN_ReadFile(int handle, int offset, void* buffer, int size) {
    if (!KRVN_Mounted || !isConfigHandle(handle))
        return -1;
    return KRVN_ReadAt(&configFile, offset, buffer, size);
}

extern "C" int KRVN_CloseFile(int handle) {
    if (!KRVN_Mounted || !isConfigHandle(handle))
        return -1;
    return FAT_close(&configFile);
}
