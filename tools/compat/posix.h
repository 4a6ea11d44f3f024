// The POSIX names the PC tools use, supplied on Windows (mingw-w64, msvcrt) so that the
// tools' sources stay the same on both systems. The Windows build includes this file
// first in every source (-include); the POSIX headers mingw lacks (sys/socket.h,
// netinet/in.h, arpa/inet.h, poll.h) are empty stand-ins in include/, as everything is
// declared here. Nothing here is used on Linux.
#pragma once
#ifndef _WIN32
#error "tools/compat is the Windows side of the PC tools"
#endif

// 64-bit off_t, lseek and st_size: without them a partition past 4 GiB is out of reach.
#define _FILE_OFFSET_BITS 64
// gmtime_r and localtime_r from mingw's time.h.
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#define NOGDI

#include <winsock2.h>
#include <ws2tcpip.h>

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#ifdef __cplusplus
// <cstring> takes back a strerror macro when it is first included; included here, before
// the macro below, it is already done when a source includes it.
#include <cstring>
#endif

#ifdef __cplusplus
extern "C" {
#endif

// --- memory and files -------------------------------------------------------------------

void* memrchr(const void* s, int c, size_t n);

// Reads and writes at an offset (ReadFile and WriteFile with an OVERLAPPED offset); -1
// and errno on failure. Unlike POSIX they move the descriptor's position, which no tool
// relies on: the tools read and write images only at offsets.
ssize_t pread(int fd, void* buf, size_t count, off_t offset);
ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);

// A new folder from TEMPLATE (ending in XXXXXX), as on POSIX.
char* mkdtemp(char* path_template);

// Whole-file advisory locks: flock, and fcntl's F_SETLK and F_SETLKW (LockFileEx on a
// byte past the data, so that reading and writing stay open to every descriptor). fcntl
// also takes F_GETFL and F_SETPIPE_SZ; Windows pipes keep the size they were made with,
// so the latter fails with EINVAL, as Linux does where a size is refused.
#define LOCK_SH 1
#define LOCK_EX 2
#define LOCK_NB 4
#define LOCK_UN 8
int flock(int fd, int operation);

#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETPIPE_SZ 1031
#define F_RDLCK 0
#define F_WRLCK 1
#define F_UNLCK 2
struct flock {
    short l_type;
    short l_whence;
    off_t l_start;
    off_t l_len;
    int l_pid;
};
int fcntl(int fd, int command, ...);

// No splice on Windows: it fails with EINVAL, as Linux's does for files it cannot move,
// and the caller copies through its buffer instead.
#define SPLICE_F_MOVE 1
#define SPLICE_F_NONBLOCK 2
#define SPLICE_F_MORE 4
typedef int64_t loff_t;
ssize_t splice(int fd_in, loff_t* off_in, int fd_out, loff_t* off_out, size_t len, unsigned flags);

// Host files and folders. msvcrt's stat sees through no POSIX symbolic link, so lstat is
// stat and nothing is a link; fsync is msvcrt's _commit; pipe is _pipe in binary mode.
#define S_ISLNK(mode) 0
#define O_NOFOLLOW 0
#define O_CLOEXEC _O_NOINHERIT
int lstat(const char* path, struct stat* st);
// realpath through _fullpath, with '/' between the names as the tools expect; PATH_MAX
// bytes at RESOLVED.
char* realpath(const char* path, char* resolved);
// Windows paths separate their names with '\' as well as '/'.
#define KRVN_HOST_SEPARATORS "/\\"
int fsync(int fd);
int fdatasync(int fd);
int pipe(int fds[2]);

// Signals: Windows raises SIGINT, SIGTERM (and SIGABRT, SIGSEGV...) but none on a closed
// connection or a hang-up, so a handler for SIGPIPE or SIGHUP is taken and never called.
// sigaction installs the handler with signal().
#define SIGHUP 1
#define SIGPIPE 13
#define SA_RESTART 0
typedef _sigset_t sigset_t;
struct sigaction {
    void (*sa_handler)(int);
    sigset_t sa_mask;
    int sa_flags;
};
int sigemptyset(sigset_t* set);
int sigaction(int number, const struct sigaction* action, struct sigaction* old);

// --- sockets ----------------------------------------------------------------------------
// Winsock under the POSIX names: Winsock is started before the first socket, and each
// failure is told in errno (Windows sockets leave errno alone and keep the error for
// WSAGetLastError, which stays as it was), so that strerror(errno) names it.

// Windows has no per-call non-blocking flag. Programs here receive only after poll
// reported a datagram, so that the receive does not wait.
#define MSG_DONTWAIT 0

SOCKET compat_socket(int domain, int type, int protocol);
int compat_bind(SOCKET s, const struct sockaddr* address, socklen_t length);
int compat_listen(SOCKET s, int backlog);
int compat_connect(SOCKET s, const struct sockaddr* address, socklen_t length);
int compat_getsockname(SOCKET s, struct sockaddr* address, socklen_t* length);
ssize_t compat_recvfrom(SOCKET s, void* buf, size_t n, int flags, struct sockaddr* from,
                        socklen_t* length);
ssize_t compat_sendto(SOCKET s, const void* buf, size_t n, int flags, const struct sockaddr* to,
                      socklen_t length);
// SO_REUSEADDR becomes SO_EXCLUSIVEADDRUSE: on Linux the first lets a restarted server
// bind while old connections linger and a second listener on the port still fails; on
// Windows it would let a second listener take the port, which SO_EXCLUSIVEADDRUSE
// forbids (Windows rebinds over lingering connections without any option).
int compat_setsockopt(SOCKET s, int level, int name, const void* value, socklen_t length);
// POSIX's pollfd, with an int descriptor as the tools keep their sockets (Windows socket
// handles fit in 32 bits); poll hands them to WSAPoll.
struct compat_pollfd {
    int fd;
    short events;
    short revents;
};
int compat_poll(struct compat_pollfd* fds, unsigned long count, int timeout_ms);
// strerror that also names the socket errors (msvcrt knows only the C library's), in the
// words of glibc so that messages read the same on both systems.
char* compat_strerror(int error);

// Object-like names, so that a member or variable of the same name (cpp-httplib's
// socket(), a struct's bind) is renamed alike wherever it appears and still fits.
#define socket compat_socket
#define bind compat_bind
#define listen compat_listen
#define connect compat_connect
#define getsockname compat_getsockname
#define recvfrom compat_recvfrom
#define sendto compat_sendto
#define setsockopt compat_setsockopt
#define poll compat_poll
#define pollfd compat_pollfd
#define strerror compat_strerror

#ifdef __cplusplus
}

// mkdir with POSIX's mode, which Windows folders have no use for.
inline int mkdir(const char* path, mode_t mode) {
    (void)mode;
    return mkdir(path);
}
#endif
