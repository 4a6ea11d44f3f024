// What fatimg's command files share: the mounted volume and the way failures are told.
#pragma once
#include "cordvol/directory.h"

#include <string>

// The characters that separate the names of a host path; the Windows build adds '\\'.
#ifndef KRVN_HOST_SEPARATORS
#define KRVN_HOST_SEPARATORS "/"
#endif
#include <vector>

// Bytes per FAT_read of cat and per FAT_write of put: each whole run of clusters in a chunk
// is one device call, so a larger chunk means fewer system calls; 256 KiB measured about
// 10% faster than 64 KiB for a 64 MiB cat, and more no faster.
enum : u32 { FATIMG_CHUNK = 256 * 1024 };

extern FatPartition partition;
extern const char* imagePath;
// --partition N: the volume of partition N; 0 for the one the console mounts.
extern u32 partitionNumber;
extern char readBuffer[FATIMG_CHUNK];

// Prints "fatimg: COMMAND: WHY 'WORD'" (no quoted word when `word` is null), the command's
// usage line (the general one for a null command) and "see fatimg --help"; returns 2.
int usageError(const char* command, const char* why, const char* word);

// The words after a command's name: option letters (each once, "-rv" as "-r -v"; "--"
// ends the options; "-" is an operand) and operands.
struct CommandArgs {
    std::string flags;
    std::vector<char*> operands;
    bool has(char letter) const { return flags.find(letter) != std::string::npos; }
};
// Splits a command's words, allowing the option letters in `letters` and `least` to `most`
// operands (`names` names them for "missing NAME"); 0, or 2 after the usage error.
int parseCommandArgs(const char* command, int argc, char** argv, const char* letters,
                     const char* const* names, u32 least, u32 most, CommandArgs* out);

// Seconds to wait for another program's lock on the image (--wait).
extern u32 lockWaitSeconds;
// Locks the image file for the rest of the process: exclusively for a command that may
// write, shared for one that reads, waiting up to lockWaitSeconds; 0, or the exit status
// after reporting why not.
int lockImage(const char* path, bool exclusive);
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

// A path as given on the command line in the form cordvol reads: mtools' "::PATH" is
// "/PATH"; any other form is left to cordvol.
std::string imagePathArg(const char* word);
// `dir` with `name` below it.
std::string joinPath(const std::string& dir, const std::string& name);
// The last name of an image path, "" for the root.
std::string imageBaseName(const std::string& path);
// The last name of a host path ("" for a root); "." and ".." are named as they resolve.
std::string hostBaseName(const char* path);
// The entry `path` names, or false; the lock is taken here.
bool findEntry(const char* path, DirEntry* entry);
bool isDirectoryEntry(const DirEntry* entry);
// Both name one entry on the volume.
bool sameEntry(const DirEntry* a, const DirEntry* b);
// A directory whose first cluster is `cluster` lies on the way to `path` (the path itself
// included): what a directory cannot be moved or copied into.
bool withinDirectory(const std::string& path, u32 cluster);
// The message for cordvol's EROFS where the volume is writable: the file is read-only.
const char* reasonOnVolume(s32 error);

// Bytes and files of one command's copy: -v lines on standard output, a progress line on a
// terminal's standard error.
struct Transfer {
    u64 totalBytes = 0;
    u64 doneBytes = 0;
    u32 totalFiles = 0;
    u32 doneFiles = 0;
    bool verbose = false;
    bool progress = false; // a line is kept up to date
    bool shown = false;    // the line is on the screen
    double startedAt = 0;
    double shownAt = 0;
};
// Starts a transfer of `bytes` in `files` files.
void transferBegin(Transfer* t, u64 bytes, u32 files, bool verbose);
// `bytes` more were moved.
void transferAdvance(Transfer* t, u64 bytes);
// A file was copied from `from` to `to` (or removed, with `to` null).
void transferFileDone(Transfer* t, const std::string& from, const char* to);
// Ends the progress line; when `rc` is not 0 and the transfer held more than one file,
// says what was copied before the failure. Returns rc.
int transferEnd(Transfer* t, const char* command, int rc);

// Copies host file `src` (- for standard input) to the image's `path`; 0, or 1 after
// reporting why not (write.cpp). `name`, when given, is what the volume opens: the file's
// name within the current directory, which is `path`'s (messages still name `path`).
// Removes the partial copy a write that ran out of room (or, `tooLarge`, out of FAT's
// file size) left at `opened`, and reports it under `path`; the exit status.
int removePartialCopy(const char* path, const char* opened, bool tooLarge);
int putFile(const char* src, const std::string& path, Transfer* t, const char* name = nullptr);

// The commands of tree.cpp: copies in and out and within the image, trees made and removed.
int commandGet(int argc, char** argv);
int commandCp(int argc, char** argv);
// put -r SRC PATH, on a mounted volume; 0 or 1.
int putTree(const char* src, const std::string& path, Transfer* t);
// mkdir -p PATH, on a mounted volume; 0 or 1.
int makeDirectories(const std::string& path);
// rm -r PATH, on a mounted volume; 0 or 1.
int removeTree(const std::string& path, bool verbose);

// The write commands (write.cpp); each takes the arguments after its name.
int commandPut(int argc, char** argv);
int commandMkdir(int argc, char** argv);
int commandRm(int argc, char** argv);
int commandMv(int argc, char** argv);
int commandAttr(int argc, char** argv);
int commandDf(int argc, char** argv);
