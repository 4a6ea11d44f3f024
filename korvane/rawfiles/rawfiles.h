// Raw files: loose files on the SD card that the game opens in place of its own. The
// card's volume is mounted once at start-up; a game path P names the raw file
// "sd:/" RawfilesDir "/" P (after the dot rule), and the game's file factory NewFile is
// handed that SD path, which the disc replacements (disc.h) then serve from the card.
#pragma once
#include "loader/platform.h"

enum : u32 {
    RAW_PATH_SIZE = 300,     // the longest SD path and its NUL
    RAW_WORK_SIZE = 256,     // a game path after the dot rule, NUL included
    RAW_GAME_PATH_MAX = 255, // longer game paths are never looked up
    NEWFILE_PATH_MAX = 250,  // longer paths make NewFile fail
    RAW_FILE_MODE = 0x10002, // the game's "outside the archive" flag 0x10000, with 0x2
    RAW_MODE_OUTSIDE_ARCHIVE = 0x10000,
    RAW_RESULT_RING = 8,       // KRVN_GetRawfilePath results alive at once
    RAW_MODE_TYPE = 0xF000,    // the file-type bits of a status record's st_mode
    RAW_MODE_REGULAR = 0x8000, // ... of a regular file
};

// The device prefix of every SD path the lookup hands out; the disc replacements serve
// exactly the paths that begin with it.
inline constexpr char RAW_SD_PREFIX[] = "sd:/";
inline constexpr u32 RAW_SD_PREFIX_LENGTH = sizeof RAW_SD_PREFIX - 1;

struct FatFile;
// Seeks an open file to `offset` and reads `length` bytes into `buffer`: the count, short
// only where the file ends, or -1 when the read ends early for any other reason (a device
// error, a chain cut short; good bytes before the failure do not count) or cannot start.
s32 KRVN_ReadAt(FatFile* file, s32 offset, void* buffer, s32 length);

extern "C" {
// 1 while the card's volume is mounted and usable through sd_partition.
extern s32 KRVN_Mounted;

// Mounts the card unless LegacySDMode is on.
void KRVN_MountFileSystems(void);
// Gives the card back (unmount, then the device's shutdown) when LegacySDMode is on and
// it is mounted; afterwards no file system call is made again.
void KRVN_ReleaseFileSystems(void);

// The SD path of the raw file for a game path, or null. With allowRoot (a file of the
// module's own) the card's root is tried first and only regular files count. The result
// lives in a ring of RAW_RESULT_RING buffers claimed without a lock, so it stays valid until
// that many later calls.
const char* KRVN_GetRawfilePath(const char* path, int allowRoot);
// The same into the caller's buffer of RAW_PATH_SIZE bytes; null when there is none.
const char* KRVN_GetRawfilePathInto(const char* path, int allowRoot, char* out);

// The module's own small file API over one static open-file record: a handle or -1.
int KRVN_OpenFile(const char* path, int mode);
int KRVN_ReadFile(int handle, int offset, void* buffer, int size);
int KRVN_CloseFile(int handle);

// Installed over the game's NewFile.
void* NewFileHook(const char* path, int mode);
}
