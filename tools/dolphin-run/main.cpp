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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#ifndef KRVN_BIN_DIR
#define KRVN_BIN_DIR "build/bin"
#endif

namespace {

const char DEFAULT_DOLPHIN[] = "/usr/games/dolphin-emu-nogui";
// The window runs from 0x92000000 up to 0x93000000, 16 MiB. The program's own segments have to
// stay out of it, and the program must look for the payload at this same address.
const uint32_t PAYLOAD_ADDRESS = 0x92000000, PAYLOAD_CAPACITY = 0x01000000;
// These apply only when the program reported no exit status of its own. Mistakes on the command
// line end with 2 instead.
enum { STATUS_TOOL = 125, STATUS_WATCHDOG = 124, STATUS_SILENT = 123 };

const char USAGE[] =
    "usage: dolphin-run [options] PROGRAM [ARG...]\n"
    "       dolphin-run [options] --console-sim [CONSOLE-SIM OPTION...]\n"
    "Boots the bare-metal PROGRAM (an ELF file of the console build) in the Dolphin\n"
    "emulator, headless, in a fresh user folder and an empty network namespace; prints\n"
    "the program's standard output and standard error and exits with its exit status.\n"
    "With --console-sim it runs console-sim's boot inside Dolphin (build/bin/\n"
    "console-sim-dolphin), packing the files its options name (--launcher, --disc,\n"
    "--modules; --sd becomes Dolphin's SD card).\n"
    "\n"
    "options:\n"
    "  --sd IMAGE        SD card image for Dolphin's slot (it must exist; writes are kept)\n"
    "  --file PATH       pack the host file PATH (a folder: every file below it); the\n"
    "                    program opens it under the same path (repeatable)\n"
    "  --timeout S       watchdog in seconds (default 60)\n"
    "  --sd-log FILE     write Dolphin's IOS_SD log lines (every SD request) to FILE\n"
    "  --keep DIR        use DIR as the user folder and keep it (default: a temporary one)\n"
    "  --emulator PATH   Dolphin's headless program (default /usr/games/dolphin-emu-nogui)\n"
    "  --help            print this text\n"
    "\n"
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

// Adds a file, or every regular file below a folder (in name order).
bool pack(const std::string& path, std::vector<Packed>* files, std::string* error) {
    struct stat st;
    // stat follows symbolic links, so a link is packed as what it points to, under the link's own
    // path.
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
            // Following "." or ".." would recurse without end. After a failure nothing more is
            // packed, but the loop goes on because the remaining names still have to be freed.
            if (ok && name != "." && name != "..")
                ok = pack(path + (path.back() == '/' ? "" : "/") + name, files, error);
            free(list[i]);
        }
        free(list);
        return ok;
    }
    // Devices, sockets and pipes are skipped without an error; reading a pipe could block for
    // good.
    if (!S_ISREG(st.st_mode))
        return true;
    Packed p{path, PACKED_CONTENTS, (uint64_t)st.st_size, {}};
    if (!readAll(path, &p.data)) {
        *error = path + ": cannot read";
        return false;
    }
    files->push_back(std::move(p));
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

// A null card leaves the slot empty. Video and audio go nowhere, and the confirmation and panic
// dialogs are off, since nobody is there to answer them.
std::string settings(const char* card) {
    std::string s = "[Core]\nGFXBackend = Null\nCPUCore = 1\nCPUThread = False\n"
                    "EmulationSpeed = 0\n";
    s += card ? "WiiSDCard = True\n" : "WiiSDCard = False\n";
    s += "WiiSDCardAllowWrites = True\nWiiSDCardEnableFolderSync = False\n";
    s += "[General]\n";
    if (card)
        s += std::string("WiiSDCardPath = ") + card + "\n";
    s += "[DSP]\nBackend = No Audio Output\n[Analytics]\nEnabled = False\nPermissionAsked = True\n"
         "[Interface]\nConfirmStop = False\nUsePanicHandlers = False\n";
    return s;
}

// Runs `argv` and returns its exit status (-1 when it could not start).
int run(const std::vector<std::string>& argv) {
    // The pointers lead into argv's strings, which outlive the call. execvp needs the null pointer
    // added at the end.
    std::vector<char*> a;
    for (const std::string& s : argv)
        a.push_back((char*)s.c_str());
    a.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Dolphin's own output is thrown away; the program's output is taken from the log file
        // afterwards.
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        execvp(a[0], a.data());
        // Reached only when execvp failed. _exit leaves the stdio buffers inherited from the
        // parent unflushed, so nothing is printed twice.
        _exit(127);
    }
    int status;
    // A signal may interrupt the wait; without the retry, status would be read before the child
    // had ended.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

// The console-sim options that name host files to pack, and the card.
bool consoleSimFiles(const std::vector<std::string>& args, std::vector<std::string>* files,
                     std::string* card, std::string* error) {
    // Options not named here are passed over, as is a file option without a value; the arguments
    // themselves still reach console-sim for it to judge. --modules names a folder, which stands
    // for four fixed files: "out" gives out/mirrok.mod and so on.
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        bool takesFile = a == "--launcher" || a == "--disc" || a == "--modules";
        if ((takesFile || a == "--sd") && i + 1 < args.size()) {
            if (a == "--sd")
                *card = args[i + 1];
            else if (a == "--modules")
                for (const char* m : {"mirrok", "cordvol", "tamberl", "Korvane"})
                    files->push_back(args[i + 1] + "/" + m + ".mod");
            else
                files->push_back(args[i + 1]);
            // Skips the value, so that a path that looks like an option is not taken for one.
            i++;
        } else if (a == "--play" || a == "--ip") {
            *error = a + ": there is no network in Dolphin's run";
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
    std::vector<std::string> fileArgs;
    // Declared outside the loop because parsing stops at the first word that is not an option;
    // everything from there on belongs to the program.
    int i = 1;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            fputs(USAGE, stdout);
            return 0;
        } else if (a == "--console-sim") {
            consoleSim = true;
            // Steps past --console-sim itself, so that only the words after it are handed on.
            i++;
            break;
        } else if ((a == "--sd" || a == "--file" || a == "--timeout" || a == "--sd-log" ||
                    a == "--keep" || a == "--emulator") &&
                   i + 1 < argc) {
            // The condition above made sure that a value exists. The last branch below is
            // --timeout: strtoul gives 0 for "abc" as well as for "0", so both are refused.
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
            else if ((timeout = (unsigned)strtoul(v, nullptr, 10)) == 0)
                return fail(a, "needs a number of seconds");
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
        // Takes the place of argv[0], which the program expects ahead of its real arguments.
        args.push_back("console-sim");
        for (; i < argc; i++)
            if (strcmp(argv[i], "--dolphin") != 0)
                args.push_back(argv[i]);
        std::string error;
        // Static because card keeps a pointer into this string after the block ends; an ordinary
        // local would leave it dangling.
        static std::string simCard;
        std::vector<std::string> simArgs(args.begin() + 1, args.end());
        // Help needs no emulator: the host's console-sim replaces this process. execl returns only
        // on failure, and the comma expression then yields 125.
        for (const std::string& a : simArgs)
            if (a == "--help" || a == "-h")
                return execl(KRVN_BIN_DIR "/console-sim", "console-sim", "--help", nullptr), 125;
        if (!consoleSimFiles(simArgs, &fileArgs, &simCard, &error)) {
            fprintf(stderr, "console-sim: %s\n", error.c_str());
            return 2;
        }
        // An --sd among console-sim's options wins over one given to dolphin-run before it.
        if (!simCard.empty())
            card = simCard.c_str();
    } else {
        if (i >= argc) {
            fprintf(stderr, "dolphin-run: no program given\ndolphin-run: try --help\n");
            return 2;
        }
        program = argv[i];
        // Starts at the program's own path, so that becomes the first argument, as a shell would
        // pass it.
        for (; i < argc; i++)
            args.push_back(argv[i]);
    }
    // The emulator is taken as a path; a bare name is looked for in the current folder here, not
    // in PATH.
    if (access(emulator, X_OK) != 0)
        return fail(emulator, "not installed (Debian package dolphin-emu)");
    std::string cardPath;
    std::vector<Packed> files;
    if (card) {
        struct stat st;
        if (stat(card, &st) != 0 || !S_ISREG(st.st_mode))
            return fail(card, "no such SD card image (Dolphin would make an empty one)");
        // Dolphin's settings get the absolute path, with the given spelling as the fallback when
        // realpath fails.
        char* real = realpath(card, nullptr);
        cardPath = real ? real : card;
        free(real);
        // The program learns the image's size under the path it was given, while the contents
        // reach it only through the emulated card slot.
        files.push_back({card, PACKED_SIZE_ONLY, (uint64_t)st.st_size, {}});
    }
    for (const std::string& f : fileArgs) {
        std::string error;
        if (!pack(f, &files, &error))
            return fail("--file", error);
    }
    std::vector<uint8_t> elf;
    if (!readAll(program, &elf))
        return fail(program, "cannot read the program");
    std::string error;
    // All inputs have been checked by the end of this step, before a user folder exists, so the
    // failures up to here leave nothing behind.
    if (!addSegment(&elf, payload(args, files), &error))
        return fail(program, error);

    // mkdtemp writes the chosen name over the X's, so this must be a writable array, and dir is
    // copied from it only afterwards.
    char tmpl[] = "/tmp/dolphin-run.XXXXXX";
    std::string dir;
    if (keep) {
        dir = keep;
        // The result is ignored because the folder may well exist already; if it is unusable,
        // writing the settings below fails.
        mkdir(dir.c_str(), 0755);
    } else if (mkdtemp(tmpl)) {
        dir = tmpl;
    } else {
        return fail("/tmp", strerror(errno));
    }
    mkdir((dir + "/Config").c_str(), 0755);
    mkdir((dir + "/Logs").c_str(), 0755);
    std::string log = dir + "/Logs/dolphin.log";
    // A folder kept from an earlier run may still hold its log, whose exit line would otherwise be
    // taken for this run's.
    unlink(log.c_str());
    std::string logger = "[Options]\nWriteToFile = True\nVerbosity = 4\n[Logs]\nOSREPORT = True\n";
    if (sdLog)
        logger += "IOS_SD = True\n";
    std::string image = dir + "/program.elf";
    if (!writeText(dir + "/Config/Dolphin.ini", settings(card ? cardPath.c_str() : nullptr)) ||
        !writeText(dir + "/Config/Logger.ini", logger) || !writeAll(image, elf))
        return fail(dir, "cannot write the user folder");

    // timeout sends SIGINT first, so that Dolphin can close down, and kills it ten seconds later
    // if it is still running. The positions matter: "unshare" and "--net" must stay at 6 and 7,
    // where they are erased below.
    std::vector<std::string> dolphin = {
        "timeout",  "-k",    "10",     "-s", "INT", std::to_string(timeout),
        "unshare",  "--net", emulator, "-u", dir,   "-p",
        "headless", "-v",    "Null",   "-e", image};
    int status = -1;
    // An empty network namespace when the system grants one; otherwise without.
    if (run({"unshare", "--net", "true"}) == 0) {
        status = run(dolphin);
    } else {
        dolphin.erase(dolphin.begin() + 6, dolphin.begin() + 8);
        status = run(dolphin);
    }
    // timeout(1) says 124 when Dolphin stopped at SIGINT, 137 when it had to be killed.
    bool watchdog = status == 124 || status == 137;

    std::vector<uint8_t> text;
    // A missing log is no error here: the text stays empty, no exit status is found, and the
    // messages at the end say how the run ended.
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
        // Whatever precedes the marker is Dolphin's own prefix and is dropped. A line ending in
        // "[OSREPORT]: 1|hello" prints "hello", and one ending in "exit|3" sets the exit status to
        // 3.
        size_t r = line.find(report);
        if (r == std::string::npos)
            continue;
        std::string body = line.substr(r + report.size());
        // A carriage return left at the end would otherwise be printed as part of the program's
        // line.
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
    // Pushes the program's output out ahead of the tool's own messages below, which go to the
    // unbuffered standard error.
    fflush(stdout);
    // Failing to write this log is reported but does not change the exit status.
    if (sdLog && !writeText(sdLog, sdLines))
        fail(sdLog, "cannot write");
    // The log has been read by now, so the temporary folder can go.
    if (!keep)
        run({"rm", "-rf", dir});
    // A reported exit outranks the way Dolphin ended: after "exit|0" the result is 0 even if the
    // watchdog then had to kill the emulator.
    if (exitStatus >= 0)
        return exitStatus;
    if (watchdog) {
        fprintf(stderr, "dolphin-run: %s: no exit within %u s, the watchdog ended Dolphin%s\n",
                program.c_str(), timeout,
                status == 137 ? " (killed: the card image may miss its last writes)" : "");
        return STATUS_WATCHDOG;
    }
    if (status != 0) {
        fprintf(stderr,
                "dolphin-run: %s: Dolphin ended with status %d before the program "
                "reported an exit\n",
                program.c_str(), status);
        return STATUS_TOOL;
    }
    // Dolphin ended normally with status 0, yet no exit line was found in the log.
    fprintf(stderr, "dolphin-run: %s: the program never reported an exit\n", program.c_str());
    return STATUS_SILENT;
}
