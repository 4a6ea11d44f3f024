// Game path to raw-file path: the card's raw-file directory probed with FAT_stat.
#include "korvane/config/config.h"
#include "korvane/core/game.h"
#include "korvane/rawfiles/rawfiles.h"
#include "tamberl/mount.h"
#include "cordvol/file.h"
#include "cordvol/paths.h"

namespace {

char resultRing[RAW_RESULT_RING][RAW_PATH_SIZE];
u32 resultNext;

// A file or directory at the path; with `fileOnly` a regular file.
bool exists(const char* sdPath, bool fileOnly) {
    MslStat st;
    if (!KRVN_Mounted || FAT_stat(&sd_partition, sdPath, &st) != 0)
        return false;
    return !fileOnly || (st.st_mode & RAW_MODE_TYPE) == RAW_MODE_REGULAR;
}

} // namespace

extern "C" const char* KRVN_GetRawfilePathInto(const char* path, int allowRoot, char* out) {
    if (!KRVN_Mounted || !path || strlen(path) > RAW_GAME_PATH_MAX)
        return nullptr;
    // Downloadable content and console-memory files are never replaced.
    if (strncmp(path, "dlc/", 4) == 0 || strncmp(path, "nand/", 5) == 0)
        return nullptr;
    // A dot before a dot or a slash becomes "x", so no raw path steps out of its
    // directory: ../ is xx/, ./ is x/; dots inside names stay.
    char work[RAW_WORK_SIZE];
    u32 n = 0;
    for (; path[n]; n++)
        work[n] = path[n] == '.' && (path[n + 1] == '.' || path[n + 1] == '/') ? 'x' : path[n];
    work[n] = '\0';
    // The module's own files (rb3.ini) are files only: a directory of that name in the
    // root must not hide the file in the raw-file directory.
    if (allowRoot) {
        sprintf(out, "%s%s", RAW_SD_PREFIX, work);
        if (exists(out, true))
            return out;
    }
    sprintf(out, "%s%s/%s", RAW_SD_PREFIX, config.RawfilesDir, work);
    return exists(out, allowRoot != 0) ? out : nullptr;
}

extern "C" const char* KRVN_GetRawfilePath(const char* path, int allowRoot) {
    u32 slot = __atomic_fetch_add(&resultNext, 1, __ATOMIC_RELAXED) % RAW_RESULT_RING;
    return KRVN_GetRawfilePathInto(path, allowRoot, resultRing[slot]);
}

extern "C" void* NewFileHook(const char* path, int mode) {
    if (path && strlen(path) > NEWFILE_PATH_MAX)
        return nullptr;
    // The game takes its own copy of the path, so the lookup's buffer can be this call's.
    char raw[RAW_PATH_SIZE];
    if (path && !config.DisableRawfiles && KRVN_GetRawfilePathInto(path, 0, raw)) {
        path = raw;
        mode = RAW_FILE_MODE;
    }
    if (path && config.LogFileAccess)
        printf("[KRVN:MSG] File: %s (%s)\n", path, mode & RAW_MODE_OUTSIDE_ARCHIVE ? "Raw" : "ARK");
    return NewFile(path, mode);
}
