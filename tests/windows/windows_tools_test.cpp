// The Windows build of fatimg, modinfo and krvn-events under wine against the Linux build
// on the same inputs: what each prints, its exit status, and the images it writes. The
// Windows programs cannot run the tests' own programs (they shell out to mkfs.fat and
// mtools), so they are judged from here.
#include "contracts/event_types.h"
#include "tests/cordvol/fatimage.h"
#include "tests/cordvol/mtoolsview.h"
#include "tests/korvane/net/event_builder.h"
#include "tests/korvane/net/loopback.h"
#include "tests/korvane/net/raw_http.h"
#include "tests/korvane/net/tool_run.h"
#include "tests/support/bytes.h"
#include "tests/windows/wine.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kLinuxBin = KRVN_HOST_BIN;

#define REQUIRE_WINE()                                                                             \
    do {                                                                                           \
        const std::string missing = wineMissing();                                                 \
        if (!missing.empty())                                                                      \
            GTEST_SKIP() << "the Windows tools are not tried: " << missing;                        \
    } while (0)

struct Ran {
    int status; // exit status, or -1 when a signal ended it
    std::string out, err;
};

// Runs `program` (shell words) with `args`, standard input from `input` (/dev/null when
// ""), its output kept in `dir`.
Ran runIn(const std::string& dir, const std::string& program, const std::string& args,
          const std::string& input = "") {
    const std::string o = dir + "/run.out", e = dir + "/run.err";
    const std::string in = input.empty() ? "/dev/null" : input;
    const int rc =
        system((program + " " + args + " <" + shQuote(in) + " >" + shQuote(o) + " 2>" + shQuote(e))
                   .c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(o), slurp(e)};
}

// Runs the Windows build's `name` as runIn does. Our tools never fail without saying why;
// a run under wine that ends non-zero with no output at all is wine failing to run it (seen
// about once in ten loaded test runs, with wine saying nothing), so it is run once more, and
// the second run is the one judged.
Ran runOnWindows(const std::string& dir, const std::string& name, const std::string& args,
                 const std::string& input = "") {
    Ran r = runIn(dir, wineProgram(name), args, input);
    if (r.status != 0 && r.out.empty() && r.err.empty()) {
        fprintf(stderr, "wine ended %s %s with status %d and no output; run again\n", name.c_str(),
                args.c_str(), r.status);
        r = runIn(dir, wineProgram(name), args, input);
    }
    return r;
}

std::string linuxProgram(const std::string& name) {
    return shQuote(kLinuxBin + "/" + name);
}

// Both builds of `name` on the same arguments: equal output, error text and status.
void expectAlike(const std::string& dir, const std::string& name, const std::string& args,
                 const std::string& input = "") {
    const Ran onLinux = runIn(dir, linuxProgram(name), args, input);
    const Ran onWindows = runOnWindows(dir, name, args, input);
    // Every command compared this way prints something: output, or why it failed.
    EXPECT_FALSE(onLinux.out.empty() && onLinux.err.empty()) << name << " " << args;
    EXPECT_EQ(onWindows.status, onLinux.status) << name << " " << args << "\n" << onWindows.err;
    EXPECT_EQ(onWindows.out, onLinux.out) << name << " " << args;
    EXPECT_EQ(onWindows.err, onLinux.err)
        << name << " " << args << " (status " << onWindows.status << ")";
}

u64 fileSize(const std::string& path) {
    return std::stoull(shOutput("stat -c %s " + shQuote(path)));
}

// --- fatimg -------------------------------------------------------------------------------

// The file bytes text handling would change: CR, LF, CR LF, Ctrl-Z, NUL.
const std::vector<u8> kLineEnds = {'a', '\r', '\n', 'b', '\r', 'c', '\n', 0x1A, 'd', 0, 'e', '\r'};
const char kGreek[] = "\xCE\xB1\xCE\xB2\xCE\xB3.txt"; // needs a long name: no 8.3 form

struct Volume {
    const char* name;
    u64 bytes;        // of the image file
    const char* mkfs; // mkfs.fat options
    u64 startSector;  // of the partition; 0 for a bare volume
    u64 volumeKib;    // the partition's size
};

const Volume kVolumes[] = {
    {"FAT12", 2u << 20, "-F 12", 0, 0},
    {"FAT16", 24u << 20, "-F 16", 0, 0},
    {"FAT32", 48u << 20, "-F 32 -s 1", 0, 0},
    // The partition starts at 4.25 GiB: offsets past 32 bits on every access.
    {"FAT32 past 4 GiB", (4ull << 30) + (400ull << 20), "-F 32 -s 1", 8912896, 48u << 10},
};

// The image of `v` at `image`, with the files the reading commands show, copied in by
// mtools.
void makeVolume(const std::string& dir, const Volume& v, const std::string& image) {
    if (v.startSector == 0) {
        ASSERT_TRUE(mkfsImage(image, v.bytes, v.mkfs)) << v.name;
    } else {
        ASSERT_TRUE(makeSparseFile(image, v.bytes));
        const std::string table = "start=" + std::to_string(v.startSector) +
                                  ", size=" + std::to_string(v.volumeKib * 2) + ", type=c\n";
        ASSERT_TRUE(writeFile(dir + "/table", std::vector<u8>(table.begin(), table.end())));
        ASSERT_TRUE(sh("sfdisk " + shQuote(image) + " < " + shQuote(dir + "/table")));
        ASSERT_TRUE(sh("mkfs.fat " + std::string(v.mkfs) +
                       " --offset=" + std::to_string(v.startSector) + " " + shQuote(image) + " " +
                       std::to_string(v.volumeKib)));
    }
    const std::string i = " -i " + shQuote(image) +
                          (v.startSector ? "@@" + std::to_string(v.startSector * 512) : "") + " ";
    ASSERT_TRUE(writeFile(dir + "/ends", kLineEnds));
    ASSERT_TRUE(writeFile(dir + "/big", scatteredBytes(300000, 34)));
    ASSERT_TRUE(mtool("mmd" + i + "::sub ::sub/deeper"));
    ASSERT_TRUE(mtool("mcopy" + i + shQuote(dir + "/ends") + " ::ENDS.BIN"));
    ASSERT_TRUE(mtool("mcopy" + i + shQuote(dir + "/ends") + " " + shQuote("::A Long Name.txt")));
    ASSERT_TRUE(mtool("mcopy" + i + shQuote(dir + "/big") + " ::sub/big.bin"));
    ASSERT_TRUE(mtool("mcopy" + i + shQuote(dir + "/ends") + " " +
                      shQuote(std::string("::sub/") + kGreek)));
}

// Runs `check` for every volume, all at once, each in a thread of its own: the steps of one
// volume are serial, most of their time is wine starting a program, and one wine server
// serves the programs of every thread.
void eachVolumeAtOnce(const std::function<void(const Volume&)>& check) {
    std::vector<std::thread> threads;
    for (const Volume& v : kVolumes)
        threads.emplace_back([&check, &v] { check(v); });
    for (std::thread& t : threads)
        t.join();
}

TEST(WindowsFatimg, ReadingCommandsPrintWhatLinuxPrints) {
    REQUIRE_WINE();
    eachVolumeAtOnce([&](const Volume& v) {
        SCOPED_TRACE(v.name);
        ScratchDir dir;
        const std::string image = dir.file("card.img");
        ASSERT_NO_FATAL_FAILURE(makeVolume(dir.path, v, image));
        const std::string img = shQuote(image) + " ";
        const std::string greek = shQuote(std::string("/sub/") + kGreek);
        for (const std::string& args : std::vector<std::string>{
                 img + "ls", img + "ls -l /", img + "ls -lR", img + "ls -l " + greek,
                 img + "cat /ENDS.BIN", img + "cat " + shQuote("/A Long Name.txt"),
                 img + "cat " + greek, img + "cat /sub/big.bin", img + "stat " + greek,
                 img + "stat /sub", img + "df", img + "info", "--partition 1 " + img + "info",
                 "--partition 3 " + img + "ls",
                 // Failures: missing paths, a file where a folder is wanted, usage errors,
                 // a missing image and one without a volume.
                 img + "cat /missing.txt", img + "ls /ENDS.BIN/x", img + "cat /sub", img + "stat",
                 img + "frobnicate /", img, shQuote(dir.file("none.img")) + " ls",
                 shQuote(dir.file("ends")) + " ls", "--help"}) {
            expectAlike(dir.path, "fatimg", args);
        }
    });
}

// The offsets of every byte where two files of one size differ, as cmp -l lists them
// (from 0 here). Ranges where both files are holes read as zeros in both and are
// skipped: an image past 4 GiB is mostly hole, and reading it through costs seconds.
bool differingBytes(const std::string& a, const std::string& b, u64 size, std::vector<u64>* at) {
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    bool ok = fa >= 0 && fb >= 0;
    std::vector<u8> x(1 << 20), y(1 << 20);
    u64 pos = 0;
    while (ok && pos < size) {
        // On from the next byte that is data in either file (-1, ENXIO, from a file
        // with none left): everything before it is hole in both.
        const off_t da = lseek(fa, (off_t)pos, SEEK_DATA), db = lseek(fb, (off_t)pos, SEEK_DATA);
        if (da < 0 && db < 0)
            break;
        pos = (u64)(da < 0 ? db : db < 0 ? da : std::min(da, db));
        const u64 n = std::min<u64>(x.size(), size - pos);
        ok = pread(fa, x.data(), n, (off_t)pos) == (ssize_t)n &&
             pread(fb, y.data(), n, (off_t)pos) == (ssize_t)n;
        for (u64 i = 0; ok && i < n; i++)
            if (x[i] != y[i])
                at->push_back(pos + i);
        pos += n;
    }
    if (fa >= 0)
        close(fa);
    if (fb >= 0)
        close(fb);
    return ok;
}

// Where two images differ beyond time stamps ("" when nowhere): every byte that differs
// must lie in the creation, access or change time of a short directory entry that both
// images hold alike otherwise.
std::string differencesBeyondTimes(const std::string& a, const std::string& b) {
    if (fileSize(a) != fileSize(b))
        return "sizes differ";
    std::vector<u64> differing;
    if (!differingBytes(a, b, fileSize(a), &differing))
        return "cannot read both images";
    for (const u64 at : differing) {
        const u64 slot = at & ~(u64)31;
        const u32 field = (u32)(at & 31);
        const std::vector<u8> x = readBytes(a, slot, 32), y = readBytes(b, slot, 32);
        const bool timeField =
            field == 13 || (field >= 14 && field <= 19) || (field >= 22 && field <= 25);
        const bool sameEntry = x.size() == 32 && y.size() == 32 &&
                               memcmp(x.data(), y.data(), 13) == 0 && x[0] != 0 && x[0] != 0xE5 &&
                               x[11] != 0x0F;
        if (!timeField || !sameEntry)
            return "byte " + std::to_string(at) + " differs";
    }
    return "";
}

TEST(WindowsFatimg, WritingCommandsLeaveTheImagesLinuxLeaves) {
    REQUIRE_WINE();
    eachVolumeAtOnce([&](const Volume& v) {
        SCOPED_TRACE(v.name);
        ScratchDir dir;
        const std::string linuxImage = dir.file("linux.img"),
                          windowsImage = dir.file("windows.img");
        ASSERT_NO_FATAL_FAILURE(makeVolume(dir.path, v, linuxImage));
        ASSERT_TRUE(sh("cp --sparse=always " + shQuote(linuxImage) + " " + shQuote(windowsImage)));
        const std::vector<u8> big = scatteredBytes(700001, 9);
        ASSERT_TRUE(writeFile(dir.file("big.in"), big));
        const std::string greekDir = shQuote("/\xCE\xB1\xCE\xB2\xCE\xB3");
        // Steps with the host file (or standard input) each takes.
        const struct {
            std::string args, input;
        } steps[] = {
            {"put " + shQuote(dir.file("ends")) + " /put.bin", ""},
            {"put - /stdin.bin", dir.file("ends")},
            {"put " + shQuote(dir.file("big.in")) + " /sub/deeper/big.in", ""},
            {"mkdir " + greekDir, ""},
            {"put - " + greekDir + "/" + shQuote("caf\xC3\xA9 au lait.txt"), dir.file("ends")},
            {"touch /sub/empty", ""},
            {"mv /ENDS.BIN /sub/moved.bin", ""},
            {"attr /put.bin +r +h", ""},
            {"rm /sub/big.bin", ""},
            {"mv /sub/deeper " + greekDir + "/deeper", ""},
            // Failures change nothing and say why alike.
            {"mkdir /sub", ""},
            {"rm /missing", ""},
            {"rm /sub", ""},
            {"put - /nowhere/x.bin", dir.file("ends")},
            {"put " + shQuote(dir.file("absent")) + " /x.bin", ""},
            {"mkdir " + shQuote("/bad?name"), ""},
        };
        for (const auto& s : steps) {
            const Ran onLinux = runIn(dir.path, linuxProgram("fatimg"),
                                      shQuote(linuxImage) + " " + s.args, s.input);
            const Ran onWindows =
                runOnWindows(dir.path, "fatimg", shQuote(windowsImage) + " " + s.args, s.input);
            EXPECT_EQ(onWindows.status, onLinux.status) << s.args << "\n" << onWindows.err;
            EXPECT_EQ(onWindows.out, onLinux.out) << s.args;
            EXPECT_EQ(onWindows.err, onLinux.err)
                << s.args << " (status " << onWindows.status << ")";
        }
        EXPECT_EQ(differencesBeyondTimes(linuxImage, windowsImage), "");
        // The Windows build's image read by the oracles. mtools sees a partition through
        // its offset, fsck.fat a bare volume, so the partition is cut out for it.
        std::string volume = windowsImage, at;
        if (v.startSector) {
            volume = dir.file("volume.img");
            ASSERT_TRUE(sh("dd if=" + shQuote(windowsImage) + " of=" + shQuote(volume) +
                           " bs=512 skip=" + std::to_string(v.startSector) +
                           " count=" + std::to_string(v.volumeKib * 2) + " status=none"));
        }
        EXPECT_TRUE(fsckClean(volume));
        std::vector<u8> bytes;
        ASSERT_TRUE(mtoolsRead(volume, "/put.bin", &bytes));
        EXPECT_EQ(bytes, kLineEnds);
        ASSERT_TRUE(mtoolsRead(volume, "/stdin.bin", &bytes));
        EXPECT_EQ(bytes, kLineEnds);
        ASSERT_TRUE(mtoolsRead(volume, "/\xCE\xB1\xCE\xB2\xCE\xB3/deeper/big.in", &bytes));
        EXPECT_EQ(bytes, big);
        ASSERT_TRUE(
            mtoolsRead(volume, "/\xCE\xB1\xCE\xB2\xCE\xB3/caf\xC3\xA9 au lait.txt", &bytes));
        EXPECT_EQ(bytes, kLineEnds);
    });
}

// A Windows path separates its names with '\\' as well as '/': a put into a folder takes
// the name after the last one, as the Linux build takes the name after the last '/'.
TEST(WindowsFatimg, BackslashPathsNameWhatTheyCopy) {
    REQUIRE_WINE();
    ScratchDir dir;
    const std::string image = dir.file("w.img");
    ASSERT_TRUE(mkfsImage(image, 2u << 20, "-F 12"));
    ASSERT_TRUE(sh("mkdir -p " + shQuote(dir.file("tree/inner"))));
    ASSERT_TRUE(writeFile(dir.file("tree/inner/song.mid"), kLineEnds));
    // The scratch folder as wine's Z: drive names it.
    std::string windowsDir = "Z:" + dir.path;
    for (char& c : windowsDir)
        if (c == '/')
            c = '\\';
    for (const std::string& args :
         {std::string("mkdir /one"), std::string("mkdir /two"),
          "put " + shQuote(windowsDir + "\\tree\\inner\\song.mid") + " /one",
          "put -r " + shQuote(windowsDir + "\\tree\\") + " /two"}) {
        const Ran r = runOnWindows(dir.path, "fatimg", shQuote(image) + " " + args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    }
    std::vector<u8> bytes;
    ASSERT_TRUE(mtoolsRead(image, "/one/song.mid", &bytes));
    EXPECT_EQ(bytes, kLineEnds);
    ASSERT_TRUE(mtoolsRead(image, "/two/tree/inner/song.mid", &bytes));
    EXPECT_EQ(bytes, kLineEnds);
    EXPECT_TRUE(fsckClean(image));
}

// --- the POSIX stand-ins ----------------------------------------------------------------

TEST(WindowsCompat, StandInsHoldUnderWine) {
    REQUIRE_WINE();
    ScratchDir dir;
    const Ran r = runOnWindows(dir.path, "compat_check", shQuote(dir.path));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "compat: all checks hold\n");
}

// --- modinfo ------------------------------------------------------------------------------

TEST(WindowsModinfo, ModuleFilesAndBrokenCopiesReadAlike) {
    REQUIRE_WINE();
    ScratchDir dir;
    std::vector<std::string> files;
    for (const char* name : {"Korvane", "cordvol", "mirrok", "tamberl"})
        files.push_back(std::string(KRVN_MODULE_DIR) + "/" + name + ".mod");
    const std::string korvane = files[0];
    const u64 size = fileSize(korvane);
    const std::vector<u8> whole = readBytes(korvane, 0, (u32)size);
    ASSERT_EQ(whole.size(), size);
    // Broken copies: cut short, wrong magic, section headers past the end, a damaged
    // middle, nothing at all.
    const struct {
        const char* name;
        u64 keep;
        u32 at;
        std::vector<u8> bytes;
    } broken[] = {
        {"short-header.mod", 40, 0, {}},
        {"half.mod", size / 2, 0, {}},
        {"magic.mod", size, 1, {'X'}},
        {"shoff.mod", size, 32, {0x7F, 0xFF, 0xFF, 0xF0}},
        {"middle.mod", size, (u32)(size / 3), std::vector<u8>(64, 0xA5)},
        {"empty.mod", 0, 0, {}},
    };
    for (const auto& b : broken) {
        std::vector<u8> copy(whole.begin(), whole.begin() + (long)b.keep);
        std::copy(b.bytes.begin(), b.bytes.end(), copy.begin() + b.at);
        ASSERT_TRUE(writeFile(dir.file(b.name), copy));
        files.push_back(dir.file(b.name));
    }
    files.push_back(dir.file("absent.mod"));
    for (const std::string& f : files) {
        expectAlike(dir.path, "modinfo", shQuote(f));
        expectAlike(dir.path, "modinfo", "--check --complete " + shQuote(f));
    }
    expectAlike(dir.path, "modinfo", "--bogus");
}

// --- krvn-events --------------------------------------------------------------------------

std::vector<std::vector<u8>> sampleDatagrams() {
    std::vector<u8> badMagic = make_event(EVENT_PRESENCE, 2, text_bytes("x"));
    badMagic[0] = 'Q';
    return {make_event(EVENT_VERSION, 2, {'0', '.', '7', 0}),
            make_event(EVENT_SONG_SHORTNAME, 2, text_bytes("krvnsong")),
            make_event(EVENT_SONG_FIELD_A, 2, text_bytes("Caf\xC3\xA9 \"Song\"")),
            make_event(EVENT_BAND_SLOTS, 2, {1, 1, 0, 1, 0x00, 0x01, 0, 0x03, 0x03, 0x02, 0, 0xFF}),
            badMagic,
            make_event(EVENT_GAME_STATE, 3, {1}),
            make_event(EVENT_VENUE, 2, text_bytes("a \\ b")),
            make_event(EVENT_MOD_DATA, 2, mod_data_payload("id", "data")),
            make_event(EVENT_PRESENCE, 2, text_bytes("Playing"))};
}
const unsigned kGoodDatagrams = 8;

bool eventually(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        usleep(20000);
    }
    return done();
}

// The port a sender's datagram came from differs between runs.
std::string withoutSenderPorts(const std::string& text) {
    return std::regex_replace(text, std::regex("from 127\\.0\\.0\\.1:[0-9]+"), "from 127.0.0.1:P");
}

std::vector<std::string> programOf(bool windows) {
    if (windows)
        return {"/usr/lib/wine/wine64", std::string(KRVN_OUT_DIR) + "/windows/bin/krvn-events.exe"};
    return {kLinuxBin + "/krvn-events"};
}

struct Listening {
    ToolRun run;
    u16 udp;
    int http = 0;
};

// krvn-events of one build on a free port of 127.0.0.1, with `extra` options; with
// --serve among them, `http` is the port it serves once it says so.
bool startListening(Listening* l, bool windows, const std::vector<std::string>& extra) {
    l->udp = loopback_free_port();
    std::vector<std::string> argv = programOf(windows);
    for (const char* a : {"--bind", "127.0.0.1", "--port"})
        argv.push_back(a);
    argv.push_back(std::to_string(l->udp));
    argv.insert(argv.end(), extra.begin(), extra.end());
    l->run = tool_start(argv, makeScratchDir());
    const bool serving = std::find(extra.begin(), extra.end(), "--serve") != extra.end();
    const std::string ready = "krvn-events: serving http://127.0.0.1:";
    return eventually(
        [&] {
            if (serving) {
                const std::string err = slurp(l->run.err_path);
                const size_t k = err.find(ready);
                if (k == std::string::npos || err.find("/\n", k) == std::string::npos)
                    return false;
                l->http = atoi(err.c_str() + k + ready.size());
                return true;
            }
            Listener probe; // listening once the port can no longer be bound
            if (!listener_open(&probe, l->udp))
                return true;
            listener_close(&probe);
            return false;
        },
        20);
}

TEST(WindowsKrvnEvents, PrintsTheLinesLinuxPrints) {
    REQUIRE_WINE();
    for (const char* format : {"", "--json"}) {
        SCOPED_TRACE(format);
        std::string out[2], err[2];
        int status[2];
        for (int windows = 0; windows < 2; windows++) {
            Listening l;
            std::vector<std::string> extra = {"--count", std::to_string(kGoodDatagrams),
                                              "--timeout", "20"};
            if (*format)
                extra.push_back(format);
            ASSERT_TRUE(startListening(&l, windows, extra));
            for (const std::vector<u8>& d : sampleDatagrams()) {
                ASSERT_TRUE(loopback_send(l.udp, d.data(), (s32)d.size()));
                usleep(20000); // in order, as the game sends them
            }
            status[windows] = tool_finish(&l.run, 30);
            out[windows] = slurp(l.run.out_path);
            err[windows] = withoutSenderPorts(slurp(l.run.err_path));
            removeTree(l.run.dir);
        }
        EXPECT_EQ(status[0], 0);
        EXPECT_EQ(status[1], status[0]);
        EXPECT_EQ(text_lines(out[0]).size(), kGoodDatagrams);
        EXPECT_EQ(out[1], out[0]);
        EXPECT_EQ(err[1], err[0]);
    }
}

// What a client reads from `path`: status, type and body, or for an event stream what
// has come once it holds events 1 to `ids`.
std::string fetch(int port, const std::string& path, unsigned ids = 0) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    if (ids == 0) {
        httplib::Result r = c.Get(path);
        return r ? std::to_string(r->status) + " " + r->get_header_value("Content-Type") + "\n" +
                       r->body
                 : "no answer";
    }
    std::string body;
    const std::string last = "id: " + std::to_string(ids) + "\n";
    size_t end = std::string::npos;
    // Every event from the first on, not only those after connecting; read until the
    // last one's message is whole.
    c.Get(path, {{"Last-Event-ID", "0"}}, [&](const char* data, size_t n) {
        body.append(data, n);
        const size_t at = body.find(last);
        end = at == std::string::npos ? at : body.find("\n\n", at);
        return end == std::string::npos;
    });
    return end == std::string::npos ? "incomplete: " + body : body.substr(0, end + 2);
}

TEST(WindowsKrvnEvents, ServesWhatLinuxServes) {
    REQUIRE_WINE();
    std::string answers[2];
    for (int windows = 0; windows < 2; windows++) {
        Listening l;
        ASSERT_TRUE(startListening(&l, windows, {"--json", "--serve", "127.0.0.1:0"}))
            << slurp(l.run.err_path);
        for (const std::vector<u8>& d : sampleDatagrams()) {
            ASSERT_TRUE(loopback_send(l.udp, d.data(), (s32)d.size()));
            usleep(20000);
        }
        EXPECT_TRUE(eventually(
            [&] { return text_lines(slurp(l.run.out_path)).size() == kGoodDatagrams; }, 10));
        // One after the other: a stream still closing counts among the state's clients.
        for (const char* path : {"/", "/state", "/nothing"})
            answers[windows] += fetch(l.http, path) + "\n--\n";
        answers[windows] += fetch(l.http, "/events", kGoodDatagrams);
        tool_kill(&l.run);
        removeTree(l.run.dir);
    }
    EXPECT_NE(answers[0].find("\"shortname\":\"krvnsong\""), std::string::npos) << answers[0];
    EXPECT_NE(answers[0].find("\nid: 8\ndata: {\"type\":\"presence\""), std::string::npos);
    EXPECT_EQ(answers[1], answers[0]);
}

// What the server's gate answers by itself to requests it does not let through, as the
// bytes on the wire: the same from both builds, and what each row expects.
TEST(WindowsKrvnEvents, GateAnswersWhatLinuxAnswers) {
    REQUIRE_WINE();
    // PORT stands for the port each build serves on.
    auto request = [](const std::string& line, const std::string& headers) {
        return line + "\r\nHost: 127.0.0.1:PORT\r\n" + headers + "Connection: close\r\n\r\n";
    };
    const std::string state = "GET /state HTTP/1.1";
    std::string many_lines, flood;
    for (int i = 0; i < 101; i++)
        many_lines += "X-" + std::to_string(i) + ": y\r\n";
    for (int i = 0; i < 20000; i++) // 160 KB: read and dropped once the head is refused
        flood += "X-A: b\r\n";
    struct Case {
        const char* what;
        std::string request;
        const char* status;       // the answer's first line
        const char* also;         // in the answer too, or nullptr
        bool end_sending = false; // the client shuts its sending down after the request
    };
    const Case cases[] = {
        {"a good request", request(state, ""), "200 OK", "\"playing\":false"},
        // Some clients end their sending once the request is out; they still read.
        {"a good request, then the client's end of sending", request(state, ""), "200 OK",
         "\"playing\":false", true},
        {"Host of another name", "GET /state HTTP/1.1\r\nHost: evil.test:PORT\r\n\r\n",
         "421 Misdirected Request", "answers only to its own address"},
        {"no Host", "GET /state HTTP/1.0\r\n\r\n", "421 Misdirected Request", nullptr},
        {"POST", request("POST /state HTTP/1.1", "Content-Length: 0\r\n"), "405 Method Not Allowed",
         "Allow: GET, HEAD\r\n"},
        {"a method no one knows", request("BREW /events HTTP/1.1", ""), "405 Method Not Allowed",
         "Allow: GET, HEAD\r\n"},
        {"101 header lines", request(state, many_lines), "431 Request Header Fields Too Large",
         "more than 100 header lines"},
        {"a flood of 20000 header lines", request(state, flood),
         "431 Request Header Fields Too Large", "more than 100 header lines"},
        {"17 KiB of headers", request(state, "X-A: " + std::string(17 * 1024, 'b') + "\r\n"),
         "431 Request Header Fields Too Large", "longer than 8 KiB"},
        {"URL of 9000 bytes", request("GET /" + std::string(9000, 'a') + " HTTP/1.1", ""),
         "414 URI Too Long", nullptr},
        {"a body", request(state, "Content-Length: 5\r\n") + "hello", "413 Content Too Large",
         nullptr},
    };
    auto requestOf = [](const Case& c, int port) {
        return std::regex_replace(c.request, std::regex("PORT"), std::to_string(port));
    };
    std::vector<std::string> answers[2];
    for (int windows = 0; windows < 2; windows++) {
        Listening l;
        ASSERT_TRUE(startListening(&l, windows, {"--serve", "127.0.0.1:0", "--timeout", "120"}))
            << slurp(l.run.err_path);
        for (const Case& c : cases)
            answers[windows].push_back(
                http_raw_request(l.http, requestOf(c, l.http), "127.0.0.1", c.end_sending));
        // Still serving after all of them.
        EXPECT_EQ(fetch(l.http, "/state").substr(0, 4), "200 ") << windows;
        tool_kill(&l.run);
        removeTree(l.run.dir);
    }
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string& onLinux = answers[0][i];
        EXPECT_EQ(onLinux.substr(0, onLinux.find("\r\n")), std::string("HTTP/1.1 ") + c.status)
            << onLinux.substr(0, 300);
        if (c.also) {
            EXPECT_NE(onLinux.find(c.also), std::string::npos) << onLinux.substr(0, 300);
        }
        EXPECT_EQ(answers[1][i], onLinux);
    }
}

// Ctrl-C (SIGINT; wine hands a Unix SIGINT to the program as Windows hands it Ctrl-C)
// ends the server in order on either build: the stream gets every event and its end,
// and the exit status is 0.
TEST(WindowsKrvnEvents, CtrlCEndsItInOrder) {
    REQUIRE_WINE();
    std::string streams[2];
    for (int windows = 0; windows < 2; windows++) {
        Listening l;
        ASSERT_TRUE(startListening(&l, windows, {"--json", "--serve", "127.0.0.1:0"}))
            << slurp(l.run.err_path);
        std::atomic<bool> started{false};
        std::string body, ending;
        std::thread reader([&] {
            httplib::Client c("127.0.0.1", l.http);
            c.set_connection_timeout(5);
            c.set_read_timeout(10);
            httplib::Result r = c.Get("/events", [&](const char* data, size_t n) {
                body.append(data, n);
                started = true;
                return true;
            });
            ending = r ? "ended with status " + std::to_string(r->status)
                       : "cut: " + httplib::to_string(r.error());
        });
        EXPECT_TRUE(eventually([&] { return started.load(); }, 10));
        for (const std::vector<u8>& d : sampleDatagrams()) {
            ASSERT_TRUE(loopback_send(l.udp, d.data(), (s32)d.size()));
            usleep(20000);
        }
        EXPECT_TRUE(eventually(
            [&] { return text_lines(slurp(l.run.out_path)).size() == kGoodDatagrams; }, 10));
        ASSERT_EQ(kill(l.run.pid, SIGINT), 0);
        EXPECT_EQ(tool_finish(&l.run, 15), 0) << windows << "\n" << slurp(l.run.err_path);
        reader.join();
        streams[windows] = body + ending;
        removeTree(l.run.dir);
    }
    EXPECT_NE(streams[0].find("\nid: 8\ndata: {\"type\":\"presence\""), std::string::npos)
        << streams[0];
    EXPECT_NE(streams[0].find("ended with status 200"), std::string::npos) << streams[0];
    EXPECT_EQ(streams[1], streams[0]);
}

// Many connections that send nothing (more than Winsock's fixed socket sets hold) leave
// the server answering others at once, on either build.
TEST(WindowsKrvnEvents, IdleConnectionsLeaveOthersServed) {
    REQUIRE_WINE();
    std::string answers[2];
    for (int windows = 0; windows < 2; windows++) {
        Listening l;
        ASSERT_TRUE(startListening(&l, windows, {"--serve", "127.0.0.1:0", "--timeout", "120"}))
            << slurp(l.run.err_path);
        std::vector<int> idle;
        for (int i = 0; i < 200; i++) {
            const int fd = tcp_connect_from("127.0.0.1", l.http);
            ASSERT_GE(fd, 0) << i;
            idle.push_back(fd);
        }
        // The server takes them in first (well within its 5 s wait for a request).
        usleep(500000);
        const auto asked = std::chrono::steady_clock::now();
        answers[windows] = fetch(l.http, "/state");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2)) << windows;
        for (int fd : idle)
            close(fd);
        tool_kill(&l.run);
        removeTree(l.run.dir);
    }
    EXPECT_EQ(answers[0].substr(0, 4), "200 ");
    EXPECT_EQ(answers[1], answers[0]);
}

// A second server on a port in use fails, on either build, for UDP and for HTTP alike.
TEST(WindowsKrvnEvents, SecondServerOnTheSamePortFails) {
    REQUIRE_WINE();
    std::string messages[2];
    for (int windows = 0; windows < 2; windows++) {
        Listening first;
        ASSERT_TRUE(startListening(&first, windows, {"--serve", "127.0.0.1:0"}));
        const std::string udp = std::to_string(first.udp), http = std::to_string(first.http);
        for (const std::vector<std::string>& extra :
             {std::vector<std::string>{"--port", udp},
              std::vector<std::string>{"--port", std::to_string(loopback_free_port()), "--serve",
                                       "127.0.0.1:" + http}}) {
            std::vector<std::string> argv = programOf(windows);
            argv.insert(argv.end(), {"--bind", "127.0.0.1", "--timeout", "2"});
            argv.insert(argv.end(), extra.begin(), extra.end());
            ToolRun second = tool_start(argv, makeScratchDir());
            EXPECT_EQ(tool_finish(&second, 20), 1) << windows;
            messages[windows] += slurp(second.err_path);
            removeTree(second.dir);
        }
        // The first still serves.
        EXPECT_EQ(fetch(first.http, "/state").substr(0, 4), "200 ");
        tool_kill(&first.run);
        removeTree(first.run.dir);
        const std::string ports = "127.0.0.1:" + udp + ":|127.0.0.1:" + http + ":";
        messages[windows] =
            std::regex_replace(messages[windows], std::regex(ports), "127.0.0.1:P:");
    }
    EXPECT_NE(messages[0].find("Address already in use"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1], messages[0]);
}

} // namespace
