// What fatimg's command files share: the mounted volume and the way failures are told.
#pragma once
#include "cordvol/directory.h"

// Bytes per FAT_read of cat and per FAT_write of put: each whole run of clusters in a chunk
// is one device call, so a larger chunk means fewer system calls; 256 KiB measured about
// 10% faster than 64 KiB for a 64 MiB cat, and more no faster.
enum : u32 { FATIMG_CHUNK = 256 * 1024 };

extern FatPartition partition;
extern const char* imagePath;
// --partition N: the volume of partition N; 0 for the one the console mounts.
extern u32 partitionNumber;
extern char readBuffer[FATIMG_CHUNK];

int usage();
s32 errorWord();
void clearErrorWord();
const char* reasonOf(s32 error);
// Prints "fatimg: what: why" on stderr; returns 1.
int fail(const char* what, const char* why);
// As fail, the reason from the error word.
int failErrno(const char* what);
// Mounts the image; 0, or the exit status after reporting why not.
int mount(bool writable);
// Unmounts a volume that was only read.
void unmount();
// Looks `path` up under the lock; on failure the error word says why.
bool lookUp(const char* path, DirEntry* entry);
// Unmounts a volume that was changed: entries written back, FS information saved, cache
// flushed. Returns `rc`, or 1 when rc was 0 and something could not be written.
int unmountChanged(int rc);

// Reports why creating `path` failed with cordvol's `error`, looking closer than the
// error number: a parent directory that is missing or is a file, named by its own path;
// a name that cannot be stored, and why. Returns 1.
int failCreate(const char* path, s32 error);
// Prints df's figures; 0, or the exit status after reporting why not.
int printSpace();

// The write commands (write.cpp); each takes the arguments after its name.
int commandPut(int argc, char** argv);
int commandMkdir(int argc, char** argv);
int commandRm(int argc, char** argv);
int commandMv(int argc, char** argv);
int commandAttr(int argc, char** argv);
int commandDf(int argc, char** argv);
