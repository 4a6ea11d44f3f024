// dolphin-run: runs a bare-metal program in Dolphin, headless and unattended. The
// program's command line and the files it may open are packed into one more loadable
// segment of a copy of its ELF file; the SD card image goes to Dolphin's own slot. The
// program's output comes back as [OSREPORT] lines of Dolphin's log ("1|" standard
// output, "2|" standard error, "exit|N" its exit status), with \xNN escapes.
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#ifndef KRVN_BIN_DIR
#define KRVN_BIN_DIR "build/bin"
#endif

namespace {

const char DEFAULT_DOLPHIN[] = "/usr/games/dolphin-emu-nogui";
const uint32_t PAYLOAD_ADDRESS = 0x92000000, PAYLOAD_CAPACITY = 0x01000000;
// Main memory holds the program: a larger file is not one.
const uint64_t PROGRAM_LIMIT = 24u << 20;
// How long Dolphin gets to close the card image after SIGINT, a command beside the run
// to bind its socket before the boot, and to finish after the run.
const double DOLPHIN_GRACE_SECONDS = 10, BESIDE_READY_SECONDS = 3, BESIDE_AFTER_SECONDS = 5;
// These apply only when the program reported no exit status of its own. Mistakes on the command
// line end with 2 instead.
enum { STATUS_TOOL = 125, STATUS_WATCHDOG = 124, STATUS_SILENT = 123 };

const char USAGE[] =
    "usage: dolphin-run [options] PROGRAM [ARG...]\n"
    "       dolphin-run [options] --console-sim [CONSOLE-SIM OPTION...]\n"
    "Boots the bare-metal PROGRAM (an ELF file of the console build) in the Dolphin\n"
    "emulator, headless, in a fresh user folder and a network namespace of its own (empty,\n"
    "or with --net a private network); prints the program's standard output and standard\n"
    "error and exits with its exit status.\n"
    "With --console-sim it runs console-sim's boot inside Dolphin (build/bin/\n"
    "console-sim-dolphin), packing the files its options name (--launcher, --disc,\n"
    "--modules; --sd becomes Dolphin's SD card); --play or --ip there mean --net, and\n"
    "--beside and --timeout among them are taken as the runner's own.\n"
    "\n"
    "options:\n"
    "  --sd IMAGE        SD card image for Dolphin's slot (it must exist; writes are kept)\n"
    "  --file PATH       pack the host file PATH (a folder: every file below it); the\n"
    "                    program opens it under the same path (repeatable; 16 MiB in all)\n"
    "  --net             a private network: the console is 10.0.1.2/24 (console-sim's --ip\n"
    "                    sets it) with its broadcast; every other address of the /24 is\n"
    "                    local too, so a gateway responder binds x.y.z.1. Nothing leaves\n"
    "                    the namespace\n"
    "  --beside COMMAND  start COMMAND (/bin/sh -c) in the run's network before the boot,\n"
    "                    wait until it binds a UDP socket (at most 3 s), give it 5 s after\n"
    "                    the run, then stop it; its standard output follows the run's own\n"
    "                    lines, each prefixed \"beside: \" (repeatable; implies --net)\n"
    "  --timeout S       watchdog in seconds, 1 to 86400 (default 60)\n"
    "  --sd-log FILE     write Dolphin's IOS_SD log lines (every SD request) to FILE\n"
    "  --keep DIR        use DIR as the user folder and keep it (default: a temporary one,\n"
    "                    dolphin-run.PID.XXXXXX in $TMPDIR or /tmp, removed at the end;\n"
    "                    one left by a run that was killed outright is removed by the\n"
    "                    next run)\n"
    "  --emulator PATH   Dolphin's headless program (default /usr/games/dolphin-emu-nogui)\n"
    "  --help            print this text\n"
    "\n"
    "SIGINT, SIGTERM or SIGHUP stop the run: Dolphin gets SIGINT and 10 s to close the\n"
    "card image (then SIGKILL), the commands beside are stopped, the temporary folder is\n"
    "removed, and the exit status is 128 + the signal. When the runner is killed\n"
    "outright, Dolphin still gets SIGINT and, 10 s later, SIGKILL.\n"
    "Exit status: the program's; 123 when it never reported an exit, 124 when the\n"
    "watchdog ended it, 125 when Dolphin or an input is missing or the run failed.\n";

// Kinds of packed entries, as metal/files.cpp reads them.
enum : uint32_t { PACKED_CONTENTS = 0, PACKED_SIZE_ONLY = 1, PACKED_FOLDER = 2 };

// size is kept apart from data because the two differ for PACKED_SIZE_ONLY, which states a length
// but carries no bytes. A folder has neither.
struct Packed {
    std::string path;
    uint32_t kind;
    uint64_t size;
    std::vector<uint8_t> data;
};

// Returns the status so that main can report and leave in a single statement.
int fail(const std::string& what, const std::string& why) {
    fprintf(stderr, "dolphin-run: %s: %s\n", what.c_str(), why.c_str());
    return STATUS_TOOL;
}

bool readAll(const std::string& path, std::vector<uint8_t>* out) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    out->clear();
    uint8_t block[65536];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0)
        out->insert(out->end(), block, block + n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart.
    // After an error, out holds what was read so far.
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool writeAll(const std::string& path, const std::vector<uint8_t>& data) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the expression so that it runs even after a short write. Its result
    // counts too, since buffered bytes may reach the disk only here.
    return fclose(f) == 0 && ok;
}

bool writeText(const std::string& path, const std::string& text) {
    return writeAll(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Lists a file, or every regular file below a folder (in name order), with its size;
// the contents are read only once the whole payload is known to fit.
bool pack(const std::string& path, std::vector<Packed>* files, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = path + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        // The folder itself, so that an empty one is a folder too.
        files->push_back({path, PACKED_FOLDER, 0, {}});
        struct dirent** list;
        int n = scandir(path.c_str(), &list, nullptr, alphasort);
        if (n < 0) {
            *error = path + ": " + strerror(errno);
            return false;
        }
        bool ok = true;
        for (int i = 0; i < n; i++) {
            std::string name = list[i]->d_name;
            if (ok && name != "." && name != "..")
                ok = pack(path + (path.back() == '/' ? "" : "/") + name, files, error);
            free(list[i]);
        }
        free(list);
        return ok;
    }
    if (S_ISREG(st.st_mode))
        files->push_back({path, PACKED_CONTENTS, (uint64_t)st.st_size, {}});
    return true;
}

void put32(std::vector<uint8_t>* b, uint32_t v) {
    for (int i = 3; i >= 0; i--)
        b->push_back((uint8_t)(v >> (8 * i)));
}

// Pads to a multiple of four counted from the payload's start, so that each 32-bit field lies on a
// word boundary once loaded.
void pad4(std::vector<uint8_t>* b) {
    while (b->size() % 4)
        b->push_back(0);
}

uint64_t padded4(uint64_t n) {
    return (n + 3) & ~(uint64_t)3;
}

// The size payload() makes of these arguments and files, known before any file is read.
uint64_t payloadSize(const std::vector<std::string>& args, const std::vector<Packed>& files) {
    uint64_t n = 16;
    for (const std::string& a : args)
        n += a.size() + 1;
    n = padded4(n) + 4;
    for (const Packed& f : files)
        n += 16 + padded4(f.path.size() + 1) + (f.kind == PACKED_CONTENTS ? padded4(f.size) : 0);
    return n;
}

// The payload the program's files.cpp reads at PAYLOAD_ADDRESS.
std::vector<uint8_t> payload(const std::vector<std::string>& args,
                             const std::vector<Packed>& files) {
    // Eight bytes of signature, then four zero bytes that hold the place of the total length. The
    // argument count and the NUL-terminated arguments follow, then the file count and the file
    // records. With the single argument "ab" the first part takes 12 + 4 + 3 = 19 bytes and is
    // padded to 20.
    std::vector<uint8_t> b = {'K', 'R', 'V', 'N', 'P', 'A', 'Y', '1', 0, 0, 0, 0};
    put32(&b, (uint32_t)args.size());
    for (const std::string& a : args) {
        b.insert(b.end(), a.begin(), a.end());
        b.push_back(0);
    }
    pad4(&b);
    put32(&b, (uint32_t)files.size());
    for (const Packed& f : files) {
        put32(&b, f.kind);
        // The size goes out as two words, high half first, because a card image can exceed 4 GiB.
        put32(&b, (uint32_t)(f.size >> 32));
        put32(&b, (uint32_t)f.size);
        // The length leaves out the NUL that follows the path; a reader has to step over that NUL
        // and the padding as well.
        put32(&b, (uint32_t)f.path.size());
        b.insert(b.end(), f.path.begin(), f.path.end());
        b.push_back(0);
        pad4(&b);
        // Only this kind is followed by bytes. A reader must look at the kind, not the size, to
        // find the next record: a size-only entry has a size but nothing behind it.
        if (f.kind == PACKED_CONTENTS) {
            b.insert(b.end(), f.data.begin(), f.data.end());
            pad4(&b);
        }
    }
    // The length is known only now, so it is written big-endian over the four bytes kept free at
    // offset 8. It counts the whole payload, signature included.
    uint32_t total = (uint32_t)b.size();
    for (int i = 0; i < 4; i++)
        b[8 + i] = (uint8_t)(total >> (24 - 8 * i));
    return b;
}

// The casts come before the shifts: a plain byte would be promoted to int, and a value of 0x80 or
// more shifted by 24 does not fit there. The caller must make sure that four bytes exist at this
// offset.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}
uint16_t be16(const std::vector<uint8_t>& b, size_t at) {
    return (uint16_t)(b[at] << 8 | b[at + 1]);
}
void set32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++)
        (*b)[at + i] = (uint8_t)(v >> (24 - 8 * i));
}
void set16(std::vector<uint8_t>* b, size_t at, uint16_t v) {
    (*b)[at] = (uint8_t)(v >> 8);
    (*b)[at + 1] = (uint8_t)v;
}

// A copy of the program with the payload as one more PT_LOAD segment: the payload and a
// new program header table (the old entries plus one) are appended to the file.
bool addSegment(std::vector<uint8_t>* elf, const std::vector<uint8_t>& data, std::string* error) {
    static const uint8_t magic[6] = {0x7F, 'E', 'L', 'F', 1, 2};
    // 52 bytes is the size of a 32-bit ELF header, so once this test passes the header fields read
    // below exist. The magic ends in 1 for 32-bit and 2 for big-endian; type 2 is an executable
    // and machine 20 is PowerPC.
    if (elf->size() < 52 || memcmp(elf->data(), magic, 6) != 0 || be16(*elf, 16) != 2 ||
        be16(*elf, 18) != 20) {
        *error = "not a 32-bit big-endian PowerPC executable";
        return false;
    }
    uint32_t phoff = be32(*elf, 28);
    uint16_t phentsize = be16(*elf, 42), phnum = be16(*elf, 44);
    // phoff is compared with the file size first, so the subtraction after it cannot wrap around.
    // Comparing the table's length with what remains also avoids a sum that could overflow.
    if (phentsize != 32 || phoff > elf->size() || (size_t)phnum * 32 > elf->size() - phoff) {
        *error = "malformed program headers";
        return false;
    }
    if (data.size() > PAYLOAD_CAPACITY) {
        *error = "the packed files and arguments take " + std::to_string(data.size()) +
                 " bytes, more than " + std::to_string(PAYLOAD_CAPACITY);
        return false;
    }
    // The old entries are copied out because a vector must not be given its own elements to
    // insert, and because the new entry has to follow them directly.
    std::vector<uint8_t> headers(elf->begin() + phoff, elf->begin() + phoff + phnum * 32);
    // A loadable segment's file offset and address must agree modulo its alignment.
    // PAYLOAD_ADDRESS is a multiple of 0x10000, so the offset must be one too: a file of 0x23456
    // bytes is padded to 0x30000.
    while (elf->size() % 0x10000)
        elf->push_back(0);
    uint32_t dataAt = (uint32_t)elf->size();
    elf->insert(elf->end(), data.begin(), data.end());
    while (elf->size() % 4)
        elf->push_back(0);
    uint32_t newPhoff = (uint32_t)elf->size();
    // In order: type PT_LOAD, file offset, virtual and physical address, size in the file, size in
    // memory, flags for read and write, alignment. The two sizes are equal, so there is no
    // zero-filled tail.
    uint32_t entry[8] = {
        1, dataAt, PAYLOAD_ADDRESS, PAYLOAD_ADDRESS, (uint32_t)data.size(), (uint32_t)data.size(),
        6, 0x10000};
    for (uint32_t w : entry)
        put32(&headers, w);
    elf->insert(elf->end(), headers.begin(), headers.end());
    // Only these two header fields change: the table's offset and its entry count. The old table
    // stays where it was, unused. The bytes of the other segments have not moved, so their copied
    // entries remain valid.
    set32(elf, 28, newPhoff);
    set16(elf, 44, (uint16_t)(phnum + 1));
    return true;
}

// With a network, the emulator runs at the console's own speed (EmulationSpeed 1): the
// peers beside it answer in real time, and the module gives a gateway as many polls as
// it would on a console, so an unthrottled run would give them a fraction of the time.
std::string settings(const char* card, bool net) {
    std::string s = "[Core]\nGFXBackend = Null\nCPUCore = 1\nCPUThread = False\n";
    s += net ? "EmulationSpeed = 1\n" : "EmulationSpeed = 0\n";
    s += card ? "WiiSDCard = True\n" : "WiiSDCard = False\n";
    s += "WiiSDCardAllowWrites = True\nWiiSDCardEnableFolderSync = False\n";
    s += "[General]\n";
    if (card)
        s += std::string("WiiSDCardPath = ") + card + "\n";
    s += "[DSP]\nBackend = No Audio Output\n[Analytics]\nEnabled = False\nPermissionAsked = True\n"
         "[Interface]\nConfirmStop = False\nUsePanicHandlers = False\n";
    return s;
}

// The signals that stop a run: blocked from the moment the run has anything to clean up,
// and taken with sigtimedwait, so that a signal always finds the runner in a known place.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

sigset_t originalMask;

// What the kernel does with a process of the run when the runner is killed outright
// and cannot stop it: SIGKILL; for Dolphin, a guard process that sends SIGINT (Dolphin
// closes the card image) and SIGKILL after the grace, as a SIGINT that comes while Dolphin
// is still starting can go unanswered; for a command beside the run, which may be a shell
// with children of its own, a guard process that ends the whole process group.
enum Orphaned { ORPHAN_KILL, ORPHAN_INTERRUPT, ORPHAN_GROUP };

int statusOf(int raw) {
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// The guard between the runner and a process of the run: it passes the worker's status on
// when it ends. A SIGTERM (from the runner, or from the kernel when the runner died) ends
// the worker as its kind needs: the whole process group at once, or SIGINT to Dolphin and
// SIGKILL when it has not ended within the grace. The runner's own SIGINT reaches Dolphin
// through the process group; the guard keeps the runner's stop signals blocked.
int guard(pid_t worker, Orphaned orphaned) {
    if (worker < 0)
        return 127;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    const timespec slice = {0, 20 * 1000 * 1000};
    int raw = 0;
    for (;;) {
        pid_t r = waitpid(worker, &raw, WNOHANG);
        if (r == worker)
            return statusOf(raw);
        if (r < 0 && errno != EINTR)
            return 127;
        if (sigtimedwait(&term, nullptr, &slice) == SIGTERM)
            break;
    }
    if (orphaned == ORPHAN_GROUP) {
        kill(0, SIGTERM);
        return 128 + SIGTERM;
    }
    kill(worker, SIGINT);
    for (int i = 0; i < (int)(DOLPHIN_GRACE_SECONDS * 50); i++) {
        if (waitpid(worker, &raw, WNOHANG) == worker)
            return 128 + SIGTERM;
        nanosleep(&slice, nullptr);
    }
    kill(worker, SIGKILL);
    while (waitpid(worker, &raw, 0) < 0 && errno == EINTR) {
    }
    return 128 + SIGTERM;
}

// Starts `argv` in a process group of its own (so that stopping it reaches whatever it
// starts), standard input from /dev/null, standard output to `out` (/dev/null when
// empty), standard error kept or to /dev/null. Returns the process, or -1.
pid_t start(const std::vector<std::string>& argv, const std::string& out, bool keepStderr,
            Orphaned orphaned = ORPHAN_KILL) {
    std::vector<char*> a;
    for (const std::string& s : argv)
        a.push_back((char*)s.c_str());
    a.push_back(nullptr);
    pid_t runner = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, orphaned == ORPHAN_KILL ? SIGKILL : SIGTERM);
    if (getppid() != runner)
        _exit(127);
    int null = open("/dev/null", O_RDWR);
    int to = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || to < 0)
        _exit(127);
    dup2(null, 0);
    dup2(to, 1);
    if (!keepStderr)
        dup2(null, 2);
    if (orphaned != ORPHAN_KILL) {
        sigset_t stops = stopSignals();
        sigprocmask(SIG_BLOCK, &stops, nullptr);
        pid_t guardPid = getpid();
        pid_t worker = fork();
        if (worker == 0) {
            // Dolphin ends with its guard; a group's shell gets its SIGTERM and its time.
            if (orphaned == ORPHAN_INTERRUPT) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != guardPid)
                    _exit(127);
            }
            sigprocmask(SIG_SETMASK, &originalMask, nullptr);
            execvp(a[0], a.data());
            _exit(127);
        }
        _exit(guard(worker, orphaned));
    }
    sigprocmask(SIG_SETMASK, &originalMask, nullptr);
    execvp(a[0], a.data());
    _exit(127);
}

// Runs `argv` to its end and returns its exit status (-1 when it could not start).
int run(const std::vector<std::string>& argv) {
    pid_t pid = start(argv, "", false);
    if (pid < 0)
        return -1;
    int raw;
    while (waitpid(pid, &raw, 0) < 0)
        if (errno != EINTR)
            return -1;
    return statusOf(raw);
}

double now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// Waits up to `seconds` for `pid` to end (its status in *raw); a stop signal that comes
// meanwhile is stored in *signal and ends the wait early when `interruptible`. False when
// the process is still running.
bool waitFor(pid_t pid, double seconds, int* raw, int* signal, bool interruptible) {
    sigset_t stops = stopSignals();
    double until = now() + seconds;
    for (;;) {
        pid_t r = waitpid(pid, raw, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD))
            return true;
        double left = until - now();
        if (left <= 0)
            return false;
        // Child ends are not signalled to us here (SIGCHLD stays unblocked and ignored by
        // default), so the wait looks again every 20 ms.
        double slice = left < 0.02 ? left : 0.02;
        timespec ts = {(time_t)slice, (long)((slice - (double)(time_t)slice) * 1e9)};
        int got = sigtimedwait(&stops, nullptr, &ts);
        if (got > 0) {
            if (!*signal)
                *signal = got;
            if (interruptible)
                return false;
        }
    }
}

// Ends a process group the way Dolphin needs: `first` (SIGINT lets Dolphin write the
// card image and close it), up to `grace` seconds, then SIGKILL. True when it had to be
// killed. A stop signal that comes meanwhile cuts the grace short.
bool stop(pid_t pid, int first, double grace, int* raw, int* signal) {
    kill(-pid, first);
    if (waitFor(pid, grace, raw, signal, true))
        return false;
    kill(-pid, SIGKILL);
    while (waitpid(pid, raw, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// A process's start time (field 22 of /proc/PID/stat), or empty when there is none.
std::string startTime(pid_t pid) {
    std::vector<uint8_t> stat;
    if (!readAll("/proc/" + std::to_string(pid) + "/stat", &stat))
        return "";
    std::string text(stat.begin(), stat.end());
    size_t at = text.rfind(')');
    if (at == std::string::npos)
        return "";
    int field = 2;
    for (size_t i = at + 1; i < text.size(); i++) {
        if (text[i] == ' ' && ++field == 22) {
            size_t end = text.find(' ', i + 1);
            return text.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
        }
    }
    return "";
}

const char TEMP_PREFIX[] = "dolphin-run.";

// Where the temporary folders go: $TMPDIR when it names an absolute path, else /tmp.
std::string tempRoot() {
    const char* dir = getenv("TMPDIR");
    return dir && dir[0] == '/' ? std::string(dir) : std::string("/tmp");
}

// Removes what runs that were killed outright left in tempRoot(): folders named
// dolphin-run.PID.XXXXXX whose "owner" file names a process that is gone (or a
// different process under the same number). A folder without its owner file is left
// alone while its process lives, as it may be a run that is just starting.
void removeStaleFolders() {
    const std::string root = tempRoot();
    DIR* tmp = opendir(root.c_str());
    if (!tmp)
        return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(tmp)) {
        std::string name = e->d_name;
        if (name.compare(0, sizeof TEMP_PREFIX - 1, TEMP_PREFIX) != 0)
            continue;
        char* end;
        long pid = strtol(name.c_str() + sizeof TEMP_PREFIX - 1, &end, 10);
        if (pid <= 0 || *end != '.' || strlen(end) != 7)
            continue;
        std::string path = root + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
            continue;
        // A run writes its owner line just after it makes its folder: until the whole line
        // is there (no file, or no newline yet) the folder is a live run's, not stale.
        std::vector<uint8_t> owner;
        bool known = readAll(path + "/owner", &owner) && !owner.empty() && owner.back() == '\n';
        std::string recorded(owner.begin(), owner.end());
        std::string running = startTime((pid_t)pid);
        bool alive = !running.empty();
        if (!alive || (known && recorded != std::to_string(pid) + " " + running + "\n"))
            stale.push_back(path);
    }
    closedir(tmp);
    for (const std::string& path : stale)
        run({"rm", "-rf", "--", path});
}

// Bound UDP sockets in our network namespace (the lines of /proc/self/net/udp after its
// header).
int udpSockets() {
    std::vector<uint8_t> table;
    if (!readAll("/proc/self/net/udp", &table))
        return 0;
    return (int)std::count(table.begin(), table.end(), '\n') - 1;
}

// Dolphin shows the program's bytes as Shift-JIS text, in which the byte 0x5C is the yen
// sign: that is the escape's backslash (the program escapes every other such byte).
std::string decode(const std::string& shown) {
    // Two passes: the first turns each yen sign (bytes C2 A5) into a backslash, the second
    // resolves the escapes. A yen sign followed by "x41" becomes "\x41" and then "A". Decoded
    // bytes are not scanned again, so an escaped backslash cannot start a new escape.
    std::string text, out;
    for (size_t i = 0; i < shown.size(); i++) {
        if (shown.compare(i, 2, "\xC2\xA5") == 0) {
            text.push_back('\\');
            i++;
        } else {
            text.push_back(shown[i]);
        }
    }
    for (size_t i = 0; i < text.size(); i++) {
        // An escape cut short at the end of the line, or one without two hex digits, is copied as
        // it stands.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            isxdigit((unsigned char)text[i + 2]) && isxdigit((unsigned char)text[i + 3])) {
            out.push_back((char)strtoul(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// What dolphin-run takes from console-sim's options: the host files to pack, the card,
// and the network (--play or --ip need it; --ip is the console's address there). The
// runner's own --beside and --timeout are taken out of `args`.
struct SimNeeds {
    std::string card;
    bool net = false;
    std::string ip;
};

bool consoleSimOptions(std::vector<std::string>* args, std::vector<std::string>* files,
                       SimNeeds* needs, std::vector<std::string>* beside, std::string* timeout,
                       std::string* error) {
    std::vector<std::string> kept;
    for (size_t i = 0; i < args->size(); i++) {
        const std::string& a = (*args)[i];
        bool takesValue = a == "--launcher" || a == "--disc" || a == "--modules" || a == "--sd" ||
                          a == "--ip" || a == "--beside" || a == "--timeout";
        if (takesValue && i + 1 >= args->size()) {
            *error = a + ": needs a value";
            return false;
        }
        const std::string v = takesValue ? (*args)[i + 1] : "";
        if (a == "--beside" || a == "--timeout") {
            if (a == "--beside")
                beside->push_back(v);
            else
                *timeout = v;
            i++;
            continue;
        }
        kept.push_back(a);
        if (!takesValue) {
            needs->net = needs->net || a == "--play";
            continue;
        }
        kept.push_back(v);
        i++;
        if (a == "--sd") {
            needs->card = v;
        } else if (a == "--ip") {
            needs->ip = v;
            needs->net = true;
        } else if (a == "--modules") {
            for (const char* m : {"mirrok", "cordvol", "tamberl", "Korvane"})
                files->push_back(v + "/" + m + ".mod");
        } else {
            files->push_back(v);
        }
    }
    *args = kept;
    return true;
}

// The console's address of a private network: dotted IPv4 in a /24 whose .1 is the
// gateway, so neither .0, .1 nor .255, and none of loopback, multicast or 0.x.
bool privateAddress(const std::string& text, uint32_t* address) {
    unsigned a, b, c, d;
    char end;
    if (sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &a, &b, &c, &d, &end) != 4 || a > 255 ||
        b > 255 || c > 255 || d > 255)
        return false;
    if (a == 0 || a == 127 || a >= 224 || d == 0 || d == 1 || d == 255)
        return false;
    *address = a << 24 | b << 16 | c << 8 | d;
    return true;
}

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

// Seconds from 1 to 86400, decimal digits only.
bool parseSeconds(const std::string& text, unsigned* out) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = strtoul(text.c_str(), nullptr, 10);
    if (v < 1 || v > 86400)
        return false;
    *out = (unsigned)v;
    return true;
}

// Prints a file's lines on standard output, each after `prefix`.
void printPrefixed(const std::string& path, const char* prefix) {
    std::vector<uint8_t> bytes;
    if (!readAll(path, &bytes) || bytes.empty())
        return;
    std::string text(bytes.begin(), bytes.end());
    if (text.back() != '\n')
        text.push_back('\n');
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        printf("%s%s\n", prefix, text.substr(at, end - at).c_str());
        at = end + 1;
    }
}

struct Beside {
    std::string command;
    pid_t pid;
    std::string out;
    int raw;
    bool ended;
};

// Sets up the private network of a --net run in our own (new) namespace: the console at
// `address`/24 with its broadcast, every other address of the /24 (the gateway .1 too)
// local as well, and a default route, which the emulator needs to find its address.
bool privateNetwork(uint32_t address, std::string* error) {
    const std::string a = dotted(address);
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "addr", "add", a + "/24", "brd", "+", "dev", "lo"},
        {"ip", "route", "add", "default", "dev", "lo", "src", a}};
    for (const std::vector<std::string>& step : steps) {
        if (run(step) != 0) {
            *error = "ip " + step[1] + " " + step[2] + " failed (is iproute2 installed?)";
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const char* card = nullptr;
    const char* sdLog = nullptr;
    const char* keep = nullptr;
    const char* emulator = DEFAULT_DOLPHIN;
    unsigned timeout = 60;
    bool consoleSim = false;
    bool net = false;
    uint32_t address = 0x0A000102; // 10.0.1.2
    std::vector<std::string> fileArgs, besideCommands;
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return 0;
        } else if (a == "--console-sim") {
            consoleSim = true;
            i++;
            break;
        } else if (a == "--net") {
            net = true;
        } else if ((a == "--sd" || a == "--file" || a == "--timeout" || a == "--sd-log" ||
                    a == "--keep" || a == "--emulator" || a == "--beside") &&
                   i + 1 < argc) {
            const char* v = argv[++i];
            if (a == "--sd")
                card = v;
            else if (a == "--file")
                fileArgs.push_back(v);
            else if (a == "--sd-log")
                sdLog = v;
            else if (a == "--keep")
                keep = v;
            else if (a == "--emulator")
                emulator = v;
            else if (a == "--beside")
                besideCommands.push_back(v);
            else if (!parseSeconds(v, &timeout))
                return fail(a + " " + v, "needs a whole number of seconds from 1 to 86400");
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "dolphin-run: %s: unknown option or missing value\n", a.c_str());
            fprintf(stderr, "dolphin-run: try --help\n");
            return 2;
        } else {
            break;
        }
    }
    std::string program;
    std::vector<std::string> args;
    if (consoleSim) {
        program = KRVN_BIN_DIR "/console-sim-dolphin";
        std::vector<std::string> simArgs;
        for (; i < argc; i++)
            if (strcmp(argv[i], "--dolphin") != 0)
                simArgs.push_back(argv[i]);
        for (const std::string& a : simArgs)
            if (a == "--help" || a == "-h")
                return execl(KRVN_BIN_DIR "/console-sim", "console-sim", "--help", nullptr), 125;
        std::string error, simTimeout;
        static SimNeeds needs;
        if (!consoleSimOptions(&simArgs, &fileArgs, &needs, &besideCommands, &simTimeout, &error)) {
            fprintf(stderr, "console-sim: %s\nconsole-sim: try --help\n", error.c_str());
            return 2;
        }
        if (!simTimeout.empty() && !parseSeconds(simTimeout, &timeout)) {
            fprintf(stderr,
                    "console-sim: --timeout %s: needs a whole number of seconds from 1 "
                    "to 86400\n",
                    simTimeout.c_str());
            return 2;
        }
        if (!needs.ip.empty() && !privateAddress(needs.ip, &address)) {
            fprintf(stderr,
                    "console-sim: --ip %s: not an address for Dolphin's own network (a.b.c.d "
                    "with d from 2 to 254; not 0.x, loopback or multicast)\n",
                    needs.ip.c_str());
            return 2;
        }
        net = net || needs.net;
        if (!needs.card.empty())
            card = needs.card.c_str();
        args.push_back("console-sim");
        args.insert(args.end(), simArgs.begin(), simArgs.end());
    } else {
        if (i >= argc) {
            fprintf(stderr, "dolphin-run: no program given\ndolphin-run: try --help\n");
            return 2;
        }
        program = argv[i];
        for (; i < argc; i++)
            args.push_back(argv[i]);
    }
    if (!besideCommands.empty())
        net = true;
    if (access(emulator, X_OK) != 0)
        return fail(emulator, "not installed (Debian package dolphin-emu)");
    std::string cardPath;
    std::vector<Packed> files;
    if (card) {
        struct stat st;
        if (stat(card, &st) != 0 || !S_ISREG(st.st_mode))
            return fail(card, "no such SD card image (Dolphin would make an empty one)");
        char* real = realpath(card, nullptr);
        cardPath = real ? real : card;
        free(real);
        files.push_back({card, PACKED_SIZE_ONLY, (uint64_t)st.st_size, {}});
    }
    for (const std::string& f : fileArgs) {
        std::string error;
        if (!pack(f, &files, &error))
            return fail("--file", error);
    }
    // Sizes first: a file too large is refused before anything is read.
    uint64_t size = payloadSize(args, files);
    if (size > PAYLOAD_CAPACITY)
        return fail("--file", "the packed files and arguments take " + std::to_string(size) +
                                  " bytes, more than " + std::to_string(PAYLOAD_CAPACITY));
    for (Packed& f : files)
        if (f.kind == PACKED_CONTENTS && (!readAll(f.path, &f.data) || f.data.size() != f.size))
            return fail("--file", f.path + ": cannot read (or it changed size)");
    struct stat programStat;
    if (stat(program.c_str(), &programStat) != 0 || !S_ISREG(programStat.st_mode) ||
        programStat.st_size > (off_t)PROGRAM_LIMIT)
        return fail(program, "not a program file (or larger than main memory)");
    std::vector<uint8_t> elf;
    if (!readAll(program, &elf))
        return fail(program, "cannot read the program");
    std::string error;
    if (!addSegment(&elf, payload(args, files), &error))
        return fail(program, error);

    // From here on the run has something to clean up: the stop signals wait for us.
    sigset_t stops = stopSignals();
    sigprocmask(SIG_BLOCK, &stops, &originalMask);
    removeStaleFolders();
    const std::string root = tempRoot();
    std::string tmpl = root + "/" + TEMP_PREFIX + std::to_string(getpid()) + ".XXXXXX";
    std::string dir;
    if (keep) {
        dir = keep;
        mkdir(dir.c_str(), 0755);
    } else if (mkdtemp(&tmpl[0])) {
        dir = tmpl;
        writeText(dir + "/owner", std::to_string(getpid()) + " " + startTime(getpid()) + "\n");
    } else {
        return fail(root.c_str(), strerror(errno));
    }
    int status = STATUS_TOOL;
    int signal = 0;
    std::vector<Beside> besides;
    auto cleanUp = [&] {
        if (!keep)
            run({"rm", "-rf", "--", dir});
    };
    mkdir((dir + "/Config").c_str(), 0755);
    mkdir((dir + "/Logs").c_str(), 0755);
    std::string log = dir + "/Logs/dolphin.log";
    unlink(log.c_str());
    std::string logger = "[Options]\nWriteToFile = True\nVerbosity = 4\n[Logs]\nOSREPORT = True\n";
    if (sdLog)
        logger += "IOS_SD = True\n";
    std::string image = dir + "/program.elf";
    if (!writeText(dir + "/Config/Dolphin.ini", settings(card ? cardPath.c_str() : nullptr, net)) ||
        !writeText(dir + "/Config/Logger.ini", logger) || !writeAll(image, elf)) {
        cleanUp();
        return fail(dir, "cannot write the user folder");
    }

    // The emulator must never reach a network: this process moves into a network
    // namespace of its own, which everything it starts shares and which ends with the
    // last of them. With --net it gets the private network; otherwise it stays empty
    // (and without the right to make one, the run goes on in ours, unless --net).
    if (unshare(CLONE_NEWNET) != 0) {
        if (net) {
            cleanUp();
            return fail("--net",
                        std::string("no network namespace: ") + strerror(errno) + " (needs root)");
        }
    } else if (net && !privateNetwork(address, &error)) {
        cleanUp();
        return fail("--net", error);
    }

    // The commands beside the run, each ready (a UDP socket bound in the namespace, or
    // ended) before the emulator starts.
    for (size_t b = 0; b < besideCommands.size() && !signal; b++) {
        Beside s{besideCommands[b], -1, dir + "/beside" + std::to_string(b) + ".out", 0, false};
        int before = udpSockets();
        s.pid = start({"/bin/sh", "-c", s.command}, s.out, true, ORPHAN_GROUP);
        if (s.pid < 0) {
            cleanUp();
            return fail("--beside", s.command + ": cannot start");
        }
        double until = now() + BESIDE_READY_SECONDS;
        while (!s.ended && udpSockets() <= before && now() < until)
            s.ended = waitFor(s.pid, 0.02, &s.raw, &signal, true);
        besides.push_back(s);
    }

    bool watchdog = false, killed = false;
    pid_t dolphin = signal
                        ? -1
                        : start({emulator, "-u", dir, "-p", "headless", "-v", "Null", "-e", image},
                                "", false, ORPHAN_INTERRUPT);
    int raw = 0;
    if (dolphin > 0) {
        if (!waitFor(dolphin, timeout, &raw, &signal, true)) {
            watchdog = !signal;
            killed = stop(dolphin, SIGINT, DOLPHIN_GRACE_SECONDS, &raw, &signal);
        }
        status = statusOf(raw);
    }
    // The commands beside get their time after the run, then are stopped.
    for (Beside& s : besides) {
        if (!s.ended && !signal)
            s.ended = waitFor(s.pid, BESIDE_AFTER_SECONDS, &s.raw, &signal, true);
        if (!s.ended) {
            stop(s.pid, SIGTERM, 1, &s.raw, &signal);
            fprintf(stderr, "dolphin-run: --beside %s: still running after the run, stopped\n",
                    s.command.c_str());
        } else if (statusOf(s.raw) != 0) {
            fprintf(stderr, "dolphin-run: --beside %s: exit status %d\n", s.command.c_str(),
                    statusOf(s.raw));
        }
    }

    std::vector<uint8_t> text;
    readAll(log, &text);
    std::string all(text.begin(), text.end());
    int exitStatus = -1;
    std::string sdLines;
    size_t at = 0;
    const std::string report = "[OSREPORT]: ";
    // console-sim's own line that names where it ran, the one line that differs.
    if (consoleSim)
        printf("sim: target dolphin\n");
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos)
            end = all.size();
        std::string line = all.substr(at, end - at);
        at = end + 1;
        if (line.find("[IOS_SD]") != std::string::npos)
            sdLines += line + "\n";
        size_t r = line.find(report);
        if (r == std::string::npos)
            continue;
        std::string body = line.substr(r + report.size());
        while (!body.empty() && body.back() == '\r')
            body.pop_back();
        if (body.compare(0, 2, "1|") == 0) {
            printf("%s\n", decode(body.substr(2)).c_str());
        } else if (body.compare(0, 2, "2|") == 0) {
            fprintf(stderr, "%s\n", decode(body.substr(2)).c_str());
        } else if (body.compare(0, 5, "exit|") == 0) {
            exitStatus = atoi(body.c_str() + 5);
        }
    }
    for (const Beside& s : besides)
        printPrefixed(s.out, "beside: ");
    fflush(stdout);
    // A stop signal that came while nothing was waited for still counts.
    sigset_t pending;
    sigpending(&pending);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (!signal && sigismember(&pending, sig))
            signal = sig;
    if (sdLog && !writeText(sdLog, sdLines))
        fail(sdLog, "cannot write");
    cleanUp();
    if (signal) {
        fprintf(stderr, "dolphin-run: %s: stopped by signal %d%s\n", program.c_str(), signal,
                killed ? " (Dolphin killed: the card image may miss its last writes)" : "");
        return 128 + signal;
    }
    if (exitStatus >= 0)
        return exitStatus;
    if (watchdog) {
        fprintf(stderr, "dolphin-run: %s: no exit within %u s, the watchdog ended Dolphin%s\n",
                program.c_str(), timeout,
                killed ? " (killed: the card image may miss its last writes)" : "");
        return STATUS_WATCHDOG;
    }
    if (dolphin < 0)
        return fail(emulator, "cannot start");
    if (status != 0) {
        fprintf(stderr,
                "dolphin-run: %s: Dolphin ended with status %d before the program "
                "reported an exit\n",
                program.c_str(), status);
        return STATUS_TOOL;
    }
    fprintf(stderr, "dolphin-run: %s: the program never reported an exit\n", program.c_str());
    return STATUS_SILENT;
}
