// Operations on paths: unlink, rename, mkdir, chdir, stat, volume figures and attributes.
// An operation lives with the record it works on: those on an open file (FatFile) in
// file.h and write.h, listing (FatDirIter) in dirlist.h, and those that name an entry by
// its path and keep no record here.
#pragma once
#include "cordvol/directory.h"

extern "C" {

int FAT_unlink(FatPartition* partition, const char* path);
int FAT_rename(FatPartition* partition, const char* oldPath, const char* newPath);
int FAT_mkdir(FatPartition* partition, const char* path);
int FAT_chdir(FatPartition* partition, const char* path);
int FAT_stat(FatPartition* partition, const char* path, MslStat* st);
// f_flag holding the bytes "SCAN" on entry asks for a fresh free-cluster count.
int FAT_statvfs(FatPartition* partition, const char* path, MslStatvfs* st);
// The entry's attribute byte, or -1 (no error number stored).
int FAT_getAttr(FatPartition* partition, const char* path);
// Sets the read-only, hidden, system and archive bits of an existing entry to those of
// `attr`; the directory and volume bits and the rest stay. Returns the new attribute
// byte, or -1 without an error number when the partition is null or read-only, the path
// is malformed or missing, names the root or a dot entry, or the slot cannot be written.
int FAT_setAttr(FatPartition* partition, const char* path, u8 attr);

// The path after its device prefix, looked up: 0, EINVAL for a missing path or a second
// ':', ENOENT where no entry has it, EIO where a directory on the way cannot be read.
// Stores no error number and takes no lock.
[[nodiscard]] s32 _FAT_paths_findEntry(FatPartition* partition, const char* path, DirEntry* entry);

} // extern "C"
