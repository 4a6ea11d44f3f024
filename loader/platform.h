// The console platform every module links against by symbol name: the SDK built into
// the game (threads, mutexes, time, text, cache, disc, IOS, sockets, video) and its C
// library. Layouts here are the platform's records as the modules use them; the console
// double (console/) implements the same names.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
typedef s32 BOOL;

extern "C" {

// Threads: the record is the platform's; its 32-bit word at 0x314 is the thread's
// error word (errno of the console's C library).
typedef struct OSThread OSThread;
enum { OS_THREAD_ERROR_OFFSET = 0x314 };
OSThread* OSGetCurrentThread(void);

// Recursive mutex; an all-zero record is an unlocked mutex. `count` says how often the
// owner `thread` holds it.
typedef struct OSThreadQueue {
    OSThread* head;
    OSThread* tail;
} OSThreadQueue;
typedef struct OSMutex {
    OSThreadQueue queue;
    OSThread* thread;
    s32 count;
    struct OSMutex* next;
    struct OSMutex* prev;
} OSMutex;
void OSLockMutex(OSMutex* mutex);
void OSUnlockMutex(OSMutex* mutex);

// Time: signed ticks since 2000-01-01 00:00:00, 60,750,000 per second; -1 without clock.
typedef s64 OSTime;
enum { OS_TIMER_CLOCK = 60750000 };
typedef struct OSCalendarTime {
    s32 sec;  // 0-59
    s32 min;  // 0-59
    s32 hour; // 0-23
    s32 mday; // 1-31
    s32 mon;  // 0-11
    s32 year; // e.g. 2026
    s32 wday; // 0-6, Sunday = 0
    s32 yday; // 0-365
    s32 msec;
    s32 usec;
} OSCalendarTime;
OSTime OSGetTime(void);
void OSTicksToCalendarTime(OSTime ticks, OSCalendarTime* out);

// Text: one UTF-8 character per call (returns the position after it, or NULL when the
// bytes are no valid character); the console's ANSI byte of a code point, or 0.
const u8* OSUTF8to32(const u8* utf8, u32* utf32);
u8 OSUTF32toANSI(u32 utf32);
extern const u8 __lcase[256];
extern const u8 __ucase[256];
extern const u16 __ctype[256];
enum { CTYPE_SPACE = 0x100 };

// The C library's file status record (MSL's struct stat), filled by cordvol and read by
// Korvane. Times are OSTime ticks; the spare word after each holds nanoseconds. The
// host's <sys/stat.h> makes st_atime, st_mtime and st_ctime macros; they are undone here
// so that the fields keep the platform's names (host code reads st_mtim.tv_sec instead).
#include <sys/stat.h>
#undef st_atime
#undef st_mtime
#undef st_ctime
typedef struct MslStat {
    u32 st_dev;
    u32 st_ino;
    u32 st_mode;
    u32 st_nlink;
    u32 st_uid;
    u32 st_gid;
    u32 st_rdev;
    u32 st_size;
    s64 st_atime;
    s32 st_spare1;
    s64 st_mtime;
    s32 st_spare2;
    s64 st_ctime;
    s32 st_spare3;
    u32 st_blksize;
    u32 st_blocks;
    u32 st_spare4[2];
} MslStat;

// The C library's file system status record (MSL's struct statvfs), filled by cordvol.
typedef struct MslStatvfs {
    u32 f_bsize;
    u32 f_frsize;
    u32 f_blocks;
    u32 f_bfree;
    u32 f_bavail;
    u32 f_files;
    u32 f_ffree;
    u32 f_favail;
    u32 f_fsid;
    u32 f_flag;
    u32 f_namemax;
} MslStatvfs;

// Cache.
void DCFlushRange(void* start, u32 length);

// Disc.
typedef struct DVDCommandBlock {
    u8 raw[0x30];
} DVDCommandBlock;
typedef struct DVDFileInfo {
    DVDCommandBlock cb;
    u32 startAddr; // position on the disc
    u32 length;    // bytes
    void* callback;
} DVDFileInfo;
typedef void (*DVDCallback)(s32 result, DVDFileInfo* info);
BOOL DVDOpen(const char* path, DVDFileInfo* info);
s32 DVDConvertPathToEntrynum(const char* path);
BOOL DVDFastOpen(s32 entry, DVDFileInfo* info);
s32 DVDGetCommandBlockStatus(const DVDCommandBlock* block);
s32 DVDReadPrio(DVDFileInfo* info, void* buffer, s32 length, s32 offset, s32 prio);
BOOL DVDReadAsyncPrio(DVDFileInfo* info, void* buffer, s32 length, s32 offset, DVDCallback callback,
                      s32 prio);
BOOL DVDClose(DVDFileInfo* info);

// IOS.
typedef struct IOVector {
    void* data;
    u32 size;
} IOVector;
s32 IOS_Open(const char* path, u32 mode);
s32 IOS_Close(s32 fd);
s32 IOS_Ioctl(s32 fd, s32 request, void* in, u32 inSize, void* out, u32 outSize);
s32 IOS_Ioctlv(s32 fd, s32 request, s32 inCount, s32 outCount, IOVector* vectors);
s32 iosCreateHeap(void* memory, u32 size);
void* iosAllocAligned(s32 heap, u32 size, u32 alignment);

// Sockets. Addresses are the 8-byte record {length 8, family 2, port, address}, both
// big-endian, passed as bytes.
s32 SOSocket(s32 domain, s32 type, s32 protocol);
s32 SOClose(s32 socket);
s32 SOBind(s32 socket, const void* address);
s32 SOFcntl(s32 socket, s32 command, s32 argument);
u32 SOGetHostID(void);
s32 SOiSendTo(s32 unused, s32 socket, const void* data, s32 length, s32 flags, const void* address);
s32 SOiRecvFrom(s32 unused, s32 socket, void* buffer, s32 length, s32 flags, void* address);

// Video.
void VIWaitForRetrace(void);

} // extern "C"

// The calling thread's error word.
static inline s32* OSThreadErrorWord(OSThread* thread) {
    return (s32*)((u8*)thread + OS_THREAD_ERROR_OFFSET);
}
