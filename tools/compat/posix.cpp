// The Windows side of tools/compat/posix.h.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <windows.h>

// The real calls, not the stand-ins of posix.h.
#undef socket
#undef bind
#undef listen
#undef connect
#undef getsockname
#undef recvfrom
#undef sendto
#undef setsockopt
#undef poll
#undef pollfd
#undef strerror

namespace {

// Set before main: files and the standard streams carry bytes as they are (msvcrt would
// turn LF into CR LF and stop reading at Ctrl-Z), and Winsock is started.
struct Startup {
    Startup() {
        // _fmode only governs descriptors opened from here on. Descriptors 0, 1 and 2 are open
        // already, so each has to be switched by hand.
        _fmode = _O_BINARY;
        _setmode(0, _O_BINARY);
        _setmode(1, _O_BINARY);
        _setmode(2, _O_BINARY);
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
// C++ leaves the order of static constructors between source files open, so code run from another
// file's static constructor cannot count on binary mode or Winsock yet.
Startup startup;

// errno for a Windows file or socket error.
int errnoOf(DWORD error) {
    // One table serves GetLastError and WSAGetLastError alike, as Winsock's codes start at 10000,
    // clear of the file errors used here. A code not listed comes out as EINVAL.
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case WSAEACCES:
        return EACCES;
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_PENDING:
    case WSAEWOULDBLOCK:
        return EWOULDBLOCK;
    case ERROR_INVALID_HANDLE:
    case WSAEBADF:
    case WSAENOTSOCK:
        return EBADF;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case WSAEINTR:
        return EINTR;
    case WSAEADDRINUSE:
        return EADDRINUSE;
    case WSAEADDRNOTAVAIL:
        return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT:
        return EAFNOSUPPORT;
    case WSAECONNREFUSED:
        return ECONNREFUSED;
    case WSAECONNRESET:
        return ECONNRESET;
    case WSAEMSGSIZE:
        return EMSGSIZE;
    case WSAENETUNREACH:
        return ENETUNREACH;
    case WSAENOBUFS:
        return ENOBUFS;
    case WSAEMFILE:
        return EMFILE;
    case WSAETIMEDOUT:
        return ETIMEDOUT;
    default:
        return EINVAL;
    }
}

// Call this straight after the failing Winsock call, before another call can replace its error. It
// returns -1 so that a wrapper can fail in one expression.
int failedSocketCall() {
    errno = errnoOf((DWORD)WSAGetLastError());
    return -1;
}

// The handle is borrowed: the descriptor still owns it, so it must not be closed here. A bad
// descriptor gives INVALID_HANDLE_VALUE, which callers test for.
HANDLE handleOf(int fd) {
    return (HANDLE)_get_osfhandle(fd);
}

// Windows takes a file position as two 32-bit halves. Offset 5368709120 (5 GiB, 0x140000000)
// becomes OffsetHigh 1 and Offset 0x40000000.
OVERLAPPED at(off_t offset) {
    OVERLAPPED o = {};
    o.Offset = (DWORD)((uint64_t)offset & 0xFFFFFFFFu);
    o.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
    return o;
}

// The whole-file lock of flock and fcntl: shared or exclusive, waiting or not, or none.
// A lock held elsewhere fails with `held` (flock says EWOULDBLOCK, fcntl EAGAIN).
// Windows' locks bar every other descriptor from the bytes they cover, so the lock is
// taken on one byte far past any data: lockers wait for each other as with POSIX's
// advisory locks, and reads and writes go on. Unlike POSIX, Windows does not let one
// descriptor lock again what it holds already.
int lockWhole(int fd, bool exclusive, bool wait, bool unlock, int held) {
    HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    // Locking and unlocking must name the same byte and length, since Windows releases only a
    // range that matches the locked one exactly. Every caller therefore goes through this one
    // position.
    OVERLAPPED o = at(INT64_MAX - 1);
    if (unlock) {
        UnlockFileEx(h, 0, 1, 0, &o); // nothing held is no failure
        return 0;
    }
    // No flag at all means a shared lock that waits.
    const DWORD flags =
        (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!LockFileEx(h, flags, 0, 1, 0, &o)) {
        const DWORD error = GetLastError();
        // These two codes mean that someone else has the lock, so the caller's own errno is used;
        // errnoOf would give EWOULDBLOCK for fcntl too.
        errno = error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? held : errnoOf(error);
        return -1;
    }
    return 0;
}

} // namespace

extern "C" {

void* memrchr(const void* s, int c, size_t n) {
    const unsigned char* p = (const unsigned char*)s;
    while (n > 0) {
        // n is lowered before the read, so it is always the index of the byte looked at. For
        // "a/b/c" with n = 5 and '/', it tests index 4, then finds index 3. With n = 0 nothing is
        // read.
        if (p[--n] == (unsigned char)c)
            return (void*)(p + n);
    }
    return nullptr;
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    HANDLE h = handleOf(fd);
    // A negative offset has to be refused here, because at() would turn it into a huge unsigned
    // position.
    if (h == INVALID_HANDLE_VALUE || offset < 0) {
        errno = h == INVALID_HANDLE_VALUE ? EBADF : EINVAL;
        return -1;
    }
    OVERLAPPED o = at(offset);
    DWORD done = 0;
    // ReadFile counts in 32 bits, so a plain cast would turn a request of 4 GiB into 0, which
    // looks like end of file. Larger requests are cut to 1 GiB, and the caller must loop on a
    // short read.
    const DWORD n = count > 0x40000000u ? 0x40000000u : (DWORD)count;
    if (!ReadFile(h, buf, n, &done, &o)) {
        // With an explicit position, Windows reports a read starting at or past the end as an
        // error, where POSIX returns 0 bytes.
        if (GetLastError() == ERROR_HANDLE_EOF)
            return 0;
        errno = errnoOf(GetLastError());
        return -1;
    }
    return (ssize_t)done;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    HANDLE h = handleOf(fd);
    if (h == INVALID_HANDLE_VALUE || offset < 0) {
        errno = h == INVALID_HANDLE_VALUE ? EBADF : EINVAL;
        return -1;
    }
    OVERLAPPED o = at(offset);
    DWORD done = 0;
    // Cut to 1 GiB as in pread, so a caller with more to write must go on from the returned count.
    const DWORD n = count > 0x40000000u ? 0x40000000u : (DWORD)count;
    if (!WriteFile(h, buf, n, &done, &o)) {
        errno = errnoOf(GetLastError());
        return -1;
    }
    return (ssize_t)done;
}

char* mkdtemp(char* path_template) {
    const size_t n = strlen(path_template);
    // The six letters are replaced in the caller's own buffer, which must be writable and is also
    // what is returned.
    if (n < 6 || strcmp(path_template + n - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    LARGE_INTEGER seed;
    QueryPerformanceCounter(&seed);
    // The process id goes into the upper half, so that two processes reading the same counter
    // value still try different names.
    uint64_t x = (uint64_t)seed.QuadPart ^ ((uint64_t)GetCurrentProcessId() << 32);
    for (int attempt = 0; attempt < 100; attempt++) {
        for (size_t i = n - 6; i < n; i++) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            // The upper bits are used because the low bits of such a generator repeat after few
            // steps. The -1 leaves out the string's closing zero, giving 36 letters.
            path_template[i] = letters[(x >> 33) % (sizeof letters - 1)];
        }
        // Creating the folder is also the test that the name is free, so no other process can take
        // it in between. Only a name already in use is tried again.
        if (CreateDirectoryA(path_template, nullptr))
            return path_template;
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            errno = errnoOf(GetLastError());
            return nullptr;
        }
    }
    errno = EEXIST;
    return nullptr;
}

int flock(int fd, int operation) {
    if (operation & LOCK_UN)
        return lockWhole(fd, false, false, true, EWOULDBLOCK);
    // Without LOCK_UN, a kind of lock must be named; if both are, the exclusive one wins.
    if (!(operation & (LOCK_SH | LOCK_EX))) {
        errno = EINVAL;
        return -1;
    }
    return lockWhole(fd, (operation & LOCK_EX) != 0, !(operation & LOCK_NB), false, EWOULDBLOCK);
}

int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    int rc = -1;
    if (command == F_SETLK || command == F_SETLKW) {
        const struct flock* l = va_arg(args, const struct flock*);
        // In fcntl a length of 0 means up to the end of the file, however far it grows, so 0 and 0
        // cover the whole file.
        if (l->l_start != 0 || l->l_len != 0) {
            errno = EINVAL; // only whole files are locked here
        } else {
            rc = lockWhole(fd, l->l_type == F_WRLCK, command == F_SETLKW, l->l_type == F_UNLCK,
                           EAGAIN);
        }
    } else if (command == F_GETFL) {
        // The answer is 0 for an open descriptor whatever its mode, so it tells a caller only that
        // the descriptor is open.
        rc = handleOf(fd) == INVALID_HANDLE_VALUE ? (errno = EBADF, -1) : 0;
    } else {
        errno = EINVAL;
    }
    va_end(args);
    return rc;
}

ssize_t splice(int fd_in, loff_t* off_in, int fd_out, loff_t* off_out, size_t len, unsigned flags) {
    // Always refused, with neither offset touched, so a caller needs a read and write path to fall
    // back on.
    errno = EINVAL;
    return -1;
}

char* realpath(const char* path, char* resolved) {
    if (!_fullpath(resolved, path, PATH_MAX))
        return nullptr;
    struct stat st;
    // _fullpath only works on the text of the path, while POSIX's realpath fails for a path that
    // does not exist; stat adds that check. The buffer must hold PATH_MAX bytes.
    if (stat(resolved, &st) != 0)
        return nullptr;
    for (char* c = resolved; *c; c++)
        if (*c == '\\')
            *c = '/';
    return resolved;
}

int lstat(const char* path, struct stat* st) {
    return stat(path, st);
}

int fsync(int fd) {
    return _commit(fd);
}

int fdatasync(int fd) {
    return _commit(fd);
}

int pipe(int fds[2]) {
    // Binary mode keeps the bytes unchanged. Without _O_NOINHERIT a child process could hold the
    // write end open, and the reader would never see the end of the data.
    return _pipe(fds, 64 * 1024, _O_BINARY | _O_NOINHERIT);
}

int sigemptyset(sigset_t* set) {
    *set = 0;
    return 0;
}

int sigaction(int number, const struct sigaction* action, struct sigaction* old) {
    // Windows' signal() does not know these two, so the request is accepted and dropped: the
    // handler is not installed, and the old action reads as zeros.
    if (number == SIGHUP || number == SIGPIPE) {
        if (old)
            *old = {};
        return 0;
    }
    // signal() can only set a handler and return the earlier one, so a mere query sets the default
    // first and puts the earlier handler back below.
    void (*before)(int) = action ? signal(number, action->sa_handler) : signal(number, SIG_DFL);
    if (before == SIG_ERR) {
        errno = EINVAL;
        return -1;
    }
    if (!action)
        signal(number, before); // only asked what it was
    if (old)
        *old = {before, 0, 0};
    return 0;
}

SOCKET compat_socket(int domain, int type, int protocol) {
    SOCKET s = socket(domain, type, protocol);
    // Called only to set errno. SOCKET is unsigned, so a failure must be compared with
    // INVALID_SOCKET, not tested as below 0.
    if (s == INVALID_SOCKET)
        failedSocketCall();
    return s;
}

int compat_bind(SOCKET s, const struct sockaddr* address, socklen_t length) {
    return bind(s, address, length) == 0 ? 0 : failedSocketCall();
}

int compat_listen(SOCKET s, int backlog) {
    return listen(s, backlog) == 0 ? 0 : failedSocketCall();
}

int compat_connect(SOCKET s, const struct sockaddr* address, socklen_t length) {
    return connect(s, address, length) == 0 ? 0 : failedSocketCall();
}

int compat_getsockname(SOCKET s, struct sockaddr* address, socklen_t* length) {
    return getsockname(s, address, length) == 0 ? 0 : failedSocketCall();
}

ssize_t compat_recvfrom(SOCKET s, void* buf, size_t n, int flags, struct sockaddr* from,
                        socklen_t* length) {
    // Winsock takes the length as an int, so a larger buffer is used only up to INT_MAX. A result
    // of 0 is passed on as it is and is no failure.
    const int got = recvfrom(s, (char*)buf, n > INT_MAX ? INT_MAX : (int)n, flags, from, length);
    return got == SOCKET_ERROR ? failedSocketCall() : got;
}

ssize_t compat_sendto(SOCKET s, const void* buf, size_t n, int flags, const struct sockaddr* to,
                      socklen_t length) {
    const int sent = sendto(s, (const char*)buf, n > INT_MAX ? INT_MAX : (int)n, flags, to, length);
    return sent == SOCKET_ERROR ? failedSocketCall() : sent;
}

int compat_setsockopt(SOCKET s, int level, int name, const void* value, socklen_t length) {
    // On Windows SO_REUSEADDR would let a second socket bind a port that is in use. The exclusive
    // option makes that fail, as a POSIX caller expects.
    if (level == SOL_SOCKET && name == SO_REUSEADDR)
        name = SO_EXCLUSIVEADDRUSE;
    return setsockopt(s, level, name, (const char*)value, length) == 0 ? 0 : failedSocketCall();
}

int compat_poll(struct compat_pollfd* fds, unsigned long count, int timeout_ms) {
    enum { MAX_POLLED = 64 };
    // The copies live in a fixed array on the stack, so a longer list is refused before anything
    // is written.
    if (count > MAX_POLLED) {
        errno = EINVAL;
        return -1;
    }
    WSAPOLLFD polled[MAX_POLLED];
    for (unsigned long i = 0; i < count; i++)
        polled[i] = {(SOCKET)fds[i].fd, fds[i].events, 0};
    const int n = WSAPoll(polled, count, timeout_ms);
    if (n == SOCKET_ERROR)
        return failedSocketCall();
    // Only revents goes back to the caller, and only on success; after a failure the caller's
    // entries are as they were.
    for (unsigned long i = 0; i < count; i++)
        fds[i].revents = polled[i].revents;
    return n;
}

char* compat_strerror(int error) {
    // The C runtime's own strerror has no proper text for socket errors, so these are spelled out.
    // They are string literals behind a char*, so callers must not write to the result.
    switch (error) {
    case EADDRINUSE:
        return (char*)"Address already in use";
    case EADDRNOTAVAIL:
        return (char*)"Cannot assign requested address";
    case EAFNOSUPPORT:
        return (char*)"Address family not supported by protocol";
    case ECONNREFUSED:
        return (char*)"Connection refused";
    case ECONNRESET:
        return (char*)"Connection reset by peer";
    case EMSGSIZE:
        return (char*)"Message too long";
    case ENETUNREACH:
        return (char*)"Network is unreachable";
    case ENOBUFS:
        return (char*)"No buffer space available";
    case ENOTSOCK:
        return (char*)"Socket operation on non-socket";
    case ETIMEDOUT:
        return (char*)"Connection timed out";
    case EWOULDBLOCK:
        return (char*)"Resource temporarily unavailable";
    case EOVERFLOW:
        return (char*)"Value too large for defined data type";
    default:
        return strerror(error);
    }
}

} // extern "C"
