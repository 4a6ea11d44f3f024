// The files a bare-metal program can open: read-only, in memory. The host runner packs
// them (with their host paths, so messages name the same paths as on the host) beside
// the command line; the shipped module files are linked into the program itself. A file
// may also be known by its size alone (the SD card image, which Dolphin holds).
#pragma once
#include "loader/platform.h"

struct MetalFile {
    const char* path;
    const u8* data; // null: known by size only
    u64 size;
    bool folder; // an entry for a folder (which may be empty)
};

enum { METAL_FILES = 4096 };

extern "C" {
// Adds a file; false when the table is full.
bool metal_files_add(const char* path, const u8* data, u64 size);
// The file at `path`, or null.
const MetalFile* metal_file_find(const char* path);
// Whether some file lies below `path` (which then stands for a folder).
bool metal_folder_exists(const char* path);
// The program's command line from the host's payload and its files (into the table).
// False when there is no valid payload.
bool metal_payload_read(int* argc, char*** argv);
// The module files linked into the program.
void metal_add_builtin_files(void);
}
