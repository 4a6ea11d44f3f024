// The POSIX stand-ins of tools/compat that the tools do not all call yet, tried on
// Windows (under wine, by windows_tools_test): each check prints "FAIL: what" when it
// does not hold; the exit status is the number of failures. The argument is a folder
// to work in.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

static int failures = 0;

static void check(bool holds, const char* what) {
    if (!holds) {
        printf("FAIL: %s (errno %d)\n", what, errno);
        failures++;
    }
}

static void onSignal(int) {}

int main(int argc, char** argv) {
    if (argc != 2)
        return 100;
    const std::string dir = argv[1];

    std::string pattern = dir + "/tmpXXXXXX";
    char* made = mkdtemp(pattern.data());
    struct stat st;
    check(made && stat(made, &st) == 0 && S_ISDIR(st.st_mode), "mkdtemp makes a folder");
    check(mkdir((dir + "/made").c_str(), 0755) == 0 && lstat((dir + "/made").c_str(), &st) == 0 &&
              S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode),
          "mkdir with a mode, lstat");

    const std::string file = dir + "/locked";
    const int a = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    const int b = open(file.c_str(), O_RDWR);
    check(a >= 0 && b >= 0, "open twice");
    check(flock(a, LOCK_EX | LOCK_NB) == 0, "flock takes a free file");
    check(flock(b, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK, "flock refuses a held file");
    // (Windows bars others from the bytes a lock covers; wine does not, so there only
    // real Windows can fail this.)
    char one = 0;
    check(pwrite(b, "q", 1, 0) == 1 && pread(b, &one, 1, 0) == 1 && one == 'q',
          "a locked file stays readable and writable (advisory locks)");
    check(flock(a, LOCK_UN) == 0 && flock(a, LOCK_UN) == 0, "flock unlocks, twice");
    struct flock whole = {F_WRLCK, SEEK_SET, 0, 0, 0};
    check(fcntl(b, F_SETLK, &whole) == 0, "fcntl locks a free file");
    check(fcntl(a, F_SETLK, &whole) == -1 && errno == EAGAIN, "fcntl refuses a held file");
    check(fcntl(a, F_SETPIPE_SZ, 1 << 20) == -1 && errno == EINVAL, "no pipe size on Windows");

    // Past 4 GiB, bytes as they are, and the end of the file.
    const char bytes[] = "a\r\nb\x1A\n";
    const off_t beyond = (off_t)5 << 30;
    char back[sizeof bytes] = {};
    check(pwrite(a, bytes, sizeof bytes, beyond) == (ssize_t)sizeof bytes, "pwrite past 4 GiB");
    check(pread(b, back, sizeof back, beyond) == (ssize_t)sizeof back &&
              memcmp(back, bytes, sizeof back) == 0,
          "pread past 4 GiB");
    check(pread(a, back, 1, beyond + 100) == 0, "pread at the end reads nothing");
    check(fstat(a, &st) == 0 && st.st_size == beyond + (off_t)sizeof bytes, "64-bit st_size");
    check(fsync(a) == 0, "fsync");
    close(a);
    close(b);
    check(unlink(file.c_str()) == 0, "unlink");

    int ends[2];
    char got[3] = {};
    check(pipe(ends) == 0 && write(ends[1], "\r\n", 2) == 2 && read(ends[0], got, 2) == 2 &&
              strcmp(got, "\r\n") == 0,
          "pipe in binary mode");

    const char text[] = "x.y.z";
    check(memrchr(text, '.', 5) == text + 3 && memrchr(text, 'q', 5) == nullptr, "memrchr");
    time_t t = 86400 * 365;
    struct tm parts;
    check(gmtime_r(&t, &parts) == &parts && parts.tm_year == 71, "gmtime_r");

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    check(sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0,
          "sigaction for SIGINT and SIGTERM");
    check(sigaction(SIGPIPE, &action, nullptr) == 0, "sigaction for a signal Windows never raises");
    check(strcmp(strerror(EADDRINUSE), "Address already in use") == 0,
          "strerror of a socket error");

    if (failures == 0)
        printf("compat: all checks hold\n");
    return failures;
}
