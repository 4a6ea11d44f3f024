// The module's own small file API: the configuration file. (KRVN_IsEmulator lives with
// the network glue, KRVN_RelaunchGame with the script services.)
#include "korvane/rawfiles/rawfiles.h"
#include "tamberl/mount.h"
#include "cordvol/file.h"

namespace {
FatFile configFile;

bool is_config_handle(int handle) {
    return handle != -1 && (u32)handle == (u32)(uintptr_t)&configFile && configFile.isOpen;
}
} // namespace

extern "C" int KRVN_OpenFile(const char* path, int mode) {
    // One record: a file still open is never opened over.
    if (!KRVN_Mounted || configFile.isOpen)
        return -1;
    return (int)FAT_open(&configFile, &sd_partition, path, 0);
}

extern "C" int KRVN_ReadFile(int handle, int offset, void* buffer, int size) {
    if (!KRVN_Mounted || !is_config_handle(handle) || size < 0)
        return -1;
    if (FAT_seek(&configFile, offset, 0) < 0)
        return -1;
    return FAT_read(&configFile, (char*)buffer, (size_t)size);
}

extern "C" int KRVN_CloseFile(int handle) {
    if (!KRVN_Mounted || !is_config_handle(handle))
        return -1;
    return FAT_close(&configFile);
}
