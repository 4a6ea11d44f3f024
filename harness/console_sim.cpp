// console-sim: boots the four module files on the console double, runs the game's
// start-up and main-loop frames, and prints the modules' log lines as they come.
// SD card images above 2 GiB on the 32-bit console build.
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <sys/stat.h>

#include "game/game.h"
#include "console/disc.h"
#include "console/ios.h"
#include "console/printf.h"
#include "console/sdio.h"
#include "console/video.h"
#include "harness/boot.h"
#include "harness/loader.h"
#include "harness/sim_check.h"
#include "harness/sim_labels.h"
#include "harness/sim_net.h"
#include "harness/sim_read.h"
#include "harness/sim_script.h"
#include "korvane/config/launcher.h"

#ifndef KRVN_DEFAULT_MODULE_DIR
// A build that sets its own folder must define this as a quoted string literal, because the usage
// text joins it to its neighbours at compile time.
#define KRVN_DEFAULT_MODULE_DIR "build/modules"
#endif

namespace {

// The limits in this text are typed by hand: the 64 reads, the default of one frame and the exit
// statuses must be changed here when the code changes. It also lists --dolphin and --beside, which
// parse() refuses with a hint.
const char USAGE[] =
    "usage: console-sim [options]\n"
    "Boots the module files mirrok, cordvol, tamberl and Korvane (in that order) on the\n"
    "console double, runs the game's start-up and its main loop, and prints the modules'\n"
    "log lines as they are printed. Lines of console-sim itself begin with \"sim: \".\n"
    "\n"
    "options:\n"
    "  --modules DIR     folder with the four .mod files (default " KRVN_DEFAULT_MODULE_DIR ")\n"
    "  --frames N        main-loop frames to run after start-up (default 1)\n"
    "  --sd IMAGE        SD card in the front slot: an image file, or a card reader's block\n"
    "                    device (/dev/sdX, /dev/mmcblkN)\n"
    "  --no-sd           no SD card in the slot\n"
    "  --sd-capacity standard|high\n"
    "                    the card's kind (default: standard up to 2 GiB, high above)\n"
    "  --launcher FILE   INI text a launcher hands to Korvane (KRVN_Launcher_Config, with\n"
    "                    KRVN_Launcher_HasConfig = 0x53443A44) before the game starts\n"
    "  --emulator        run as under the Dolphin emulator (\"/dev/dolphin\" present)\n"
    "  --dolphin         run the same boot inside the Dolphin emulator instead of the\n"
    "                    console double (build/bin/console-sim starts build/bin/dolphin-run;\n"
    "                    the card of --sd is Dolphin's; with --play or --ip Dolphin gets a\n"
    "                    private network of its own, see dolphin-run --help; --check-card\n"
    "                    runs on the console double only)\n"
    "  --beside COMMAND  with --dolphin: start COMMAND in Dolphin's network before the\n"
    "                    boot (a listener or gateway); its lines follow as \"beside: ...\"\n"
    "  --disc DIR        folder that stands for the game disc\n"
    "  --print-config    print Korvane's configuration after start-up\n"
    "  --read GAMEPATH   after start-up the game reads the path through its NewFile and the\n"
    "                    disc functions; prints \"sim: read GAMEPATH from SOURCE BYTES\n"
    "                    sha256=HEX\" (SOURCE: the SD path of a raw file, or disc) for the\n"
    "                    whole file, whatever its size; up to 64 times\n"
    "  --play            play a session (song, band, venue, presence, game state); the\n"
    "                    frames before it run at 60 per second, as on the console\n"
    "  --label SONG      show a song of origin SONG (rb3, gh2, ...) on a band label and\n"
    "                    print \"sim: label TEXT\" (icons need GameOriginIcons = true)\n"
    "  --ip ADDR         the console's own address (default 127.0.0.37, 127.x.y.z only; with\n"
    "                    --dolphin default 10.0.1.2, the gateway is x.y.z.1)\n"
    "  --modifier NAME   switch the game's modifier NAME on after start-up (repeatable)\n"
    "  --dta \"NAME ARG...\"\n"
    "                    after start-up, call the script function NAME as the game's\n"
    "                    interpreter does, with integer, float or string arguments\n"
    "                    (\"double quotes\" keep spaces); prints \"sim: dta NAME -> RESULT\"\n"
    "                    (repeatable, run in order)\n"
    "  --check-card      after start-up, report what the card does in the game instead of\n"
    "                    running it: whether it mounts and its partitions, where the\n"
    "                    module files lie, the configuration it gives, the game path each\n"
    "                    raw file replaces (with --disc, whether that replaces a disc\n"
    "                    file), and the usual mistakes with their fix. Exit status 0 clean\n"
    "                    (the card changes the game), 1 warnings, 2 the card\n"
    "                    cannot be used, 3 the check could not run (reason on stderr).\n"
    "                    The card is opened read-only and never written\n"
    "  --json            with --check-card: the report as one JSON object\n"
    "  --deep            with --check-card: also read every served raw file whole through\n"
    "                    the game's file code, and print the bytes per second\n"
    "  --help            print this text\n"
    "\n"
    "Exit status 0 when every module loaded and the game ran; otherwise non-zero, with the\n"
    "reason on stderr.\n";

// The strings are not copied: the pointers lead into argv or to literals, both of which last for
// the whole run. Null means that an option was not given.
struct Options {
    const char* modules = KRVN_DEFAULT_MODULE_DIR;
    u32 frames = 1;
    const char* sd = nullptr;
    bool noSd = false;
    const char* sdCapacity = nullptr;
    const char* launcher = nullptr;
    bool emulator = false;
    const char* disc = nullptr;
    bool printConfig = false;
    const char* reads[64] = {};
    u32 readCount = 0;
    bool play = false;
    const char* label = nullptr;
    const char* ip = nullptr;
    // One bound serves both lists below. Their entries start out unset, so read only those under
    // the matching count.
    enum { MAX_SCRIPT_OPTIONS = 64 };
    const char* modifiers[MAX_SCRIPT_OPTIONS];
    u32 modifierCount = 0;
    const char* dta[MAX_SCRIPT_OPTIONS];
    u32 dtaCount = 0;
    bool checkCard = false;
    bool json = false;
    bool deep = false;
};

// Returns the exit status instead of ending the program, so that parse() can pass it on in a
// single return.
int usageError(const char* what, const char* why) {
    fprintf(stderr, "console-sim: %s: %s\n", what, why);
    fprintf(stderr, "console-sim: try --help\n");
    return 2;
}

// Accepts plain decimal numbers from 0 to 1000000 and leaves *out untouched on failure.
bool parseCount(const char* text, u32* out) {
    char* end;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    // strtoul is too lenient alone: it gives 0 for empty text, stops quietly at the x of "12x",
    // and turns "-1" into a huge number. An overflow shows only in errno, which is why errno is
    // cleared before the call.
    if (!text[0] || *end || errno || text[0] == '-' || v > 1000000)
        return false;
    *out = (u32)v;
    return true;
}

// Returns -1 when the options are fine, otherwise the exit status.
int parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        // Takes the next argument as the option's value and moves i past it, which works because i
        // is captured by reference. The argument is taken whatever it looks like, so "--sd --json"
        // names an image called "--json".
        auto value = [&](const char** out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(USAGE, stdout);
            // Ends at once with success: later arguments and the combination checks below are not
            // looked at.
            return 0;
        } else if (strcmp(a, "--modules") == 0) {
            if (!value(&o->modules))
                return usageError(a, "needs a folder");
        } else if (strcmp(a, "--frames") == 0) {
            if (!value(&v))
                return usageError(a, "needs a number");
            if (!parseCount(v, &o->frames))
                return usageError(a, "not a frame count from 0 to 1000000");
        } else if (strcmp(a, "--sd") == 0) {
            if (!value(&o->sd))
                return usageError(a, "needs an image file or a block device");
        } else if (strcmp(a, "--sd-capacity") == 0) {
            // The order matters: strcmp runs only once value() has stored a string, since
            // sdCapacity is null until then.
            if (!value(&o->sdCapacity) ||
                (strcmp(o->sdCapacity, "standard") != 0 && strcmp(o->sdCapacity, "high") != 0))
                return usageError(a, "needs standard or high");
        } else if (strcmp(a, "--no-sd") == 0) {
            o->noSd = true;
        } else if (strcmp(a, "--launcher") == 0) {
            if (!value(&o->launcher))
                return usageError(a, "needs a file");
        } else if (strcmp(a, "--emulator") == 0) {
            o->emulator = true;
        } else if (strcmp(a, "--dolphin") == 0) {
            // Refused and not ignored, because the run would otherwise take place on the console
            // double without the user noticing.
            return usageError(a, "start console-sim as build/bin/console-sim, which runs Dolphin");
        } else if (strcmp(a, "--beside") == 0) {
            return usageError(a, "only with --dolphin (a command beside Dolphin's run)");
        } else if (strcmp(a, "--disc") == 0) {
            if (!value(&o->disc))
                return usageError(a, "needs a folder");
        } else if (strcmp(a, "--print-config") == 0) {
            o->printConfig = true;
        } else if (strcmp(a, "--read") == 0) {
            // The full list must be caught before value() runs, since that writes straight into
            // the next slot; a 65th path would land past the end of the array.
            if (o->readCount == sizeof o->reads / sizeof o->reads[0])
                return usageError(a, "given more than 64 times");
            if (!value(&o->reads[o->readCount]))
                return usageError(a, "needs a game path");
            // Counted only after the path is stored, so the entries below readCount are the ones
            // that were given.
            o->readCount++;
        } else if (strcmp(a, "--play") == 0) {
            o->play = true;
        } else if (strcmp(a, "--label") == 0) {
            if (!value(&o->label))
                return usageError(a, "needs a song origin");
        } else if (strcmp(a, "--ip") == 0) {
            if (!value(&o->ip))
                return usageError(a, "needs an IPv4 address");
        } else if (strcmp(a, "--modifier") == 0) {
            // The name goes through v first, so an empty one is turned away before it takes up a
            // slot.
            if (!value(&v) || !v[0])
                return usageError(a, "needs a modifier name");
            if (o->modifierCount == Options::MAX_SCRIPT_OPTIONS)
                return usageError(a, "given too often");
            o->modifiers[o->modifierCount++] = v;
        } else if (strcmp(a, "--dta") == 0) {
            if (!value(&v))
                return usageError(a, "needs \"NAME ARG...\"");
            if (o->dtaCount == Options::MAX_SCRIPT_OPTIONS)
                return usageError(a, "given too often");
            o->dta[o->dtaCount++] = v;
        } else if (strcmp(a, "--check-card") == 0) {
            o->checkCard = true;
        } else if (strcmp(a, "--json") == 0) {
            o->json = true;
        } else if (strcmp(a, "--deep") == 0) {
            o->deep = true;
        } else {
            return usageError(a, "unknown option");
        }
    }
    // Combinations are checked after the loop, when all options are known, so their order on the
    // command line does not matter: "--json --check-card" is as good as the reverse.
    if (o->json && !o->checkCard)
        return usageError("--json", "needs --check-card");
    if (o->deep && !o->checkCard)
        return usageError("--deep", "needs --check-card");
    // main() returns right after the report, so these options would never take effect; they are
    // refused here instead of being dropped silently.
    if (o->checkCard &&
        (o->printConfig || o->readCount || o->play || o->label || o->modifierCount || o->dtaCount))
        return usageError("--check-card", "reports on the card only; run the game without it");
    if (o->sd && o->noSd)
        return usageError("--sd", "cannot be combined with --no-sd");
    if (o->sdCapacity && !o->sd)
        return usageError("--sd-capacity", "needs --sd");
    struct stat st;
    // stat follows symbolic links, so a link to an image or to a block device is accepted as well.
    if (o->sd && (stat(o->sd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))))
        return usageError(o->sd, errno == ENOENT ? "no such SD card image"
                                                 : "neither an image file nor a block device");
    if (o->disc && (stat(o->disc, &st) != 0 || !S_ISDIR(st.st_mode)))
        return usageError(o->disc, "not a folder");
    // -1 cannot be confused with the 0 of --help or the 2 of a usage error; main() goes on only
    // when the status is negative.
    return -1;
}

// The buffer must hold KRVN_LAUNCHER_CONFIG_SIZE bytes. *length is set only on success, and each
// failure prints its own reason, so the caller just has to return.
bool readLauncher(const char* path, char* text, u32* length) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        fprintf(stderr, "console-sim: %s: %s\n", path, strerror(errno));
        return false;
    }
    // Asks for the full buffer size to detect a file that is too long: a read that fills the
    // buffer is refused below, so the longest text accepted is one byte shorter than the buffer.
    size_t n = fread(text, 1, KRVN_LAUNCHER_CONFIG_SIZE, f);
    // A short read can mean the end of the file or an error. The error flag has to be fetched
    // before fclose, after which the stream may no longer be used.
    bool bad = ferror(f);
    fclose(f);
    if (bad) {
        fprintf(stderr, "console-sim: %s: cannot read\n", path);
        return false;
    }
    if (n >= KRVN_LAUNCHER_CONFIG_SIZE) {
        fprintf(stderr, "console-sim: %s: longer than %u bytes\n", path,
                (u32)KRVN_LAUNCHER_CONFIG_SIZE - 1);
        return false;
    }
    *length = (u32)n;
    return true;
}

} // namespace

// Pieces that later work links into console-sim (harness/*.cmake) define these; without
// them the option has no effect yet.
bool sim_print_config(void) __attribute__((weak));
// The card check needs host files and containers; the bare-metal build has neither.
int sim_check_card(const SimCheckInput* input) __attribute__((weak));

namespace {

// The run goes on afterwards and the exit status does not change, so this line on stdout is the
// one sign that the option did nothing.
void noteUnavailable(const char* option) {
    printf("sim: %s: not available in this console double yet; ignored\n", option);
}

} // namespace

// The order of the steps is part of the contract: the emulator switch, the SD slot, the address,
// the modules, the launcher's text, the disc and the pacing must all be in place before
// boot_start, which runs the game. After it, either the card check reports and ends the run, or
// the remaining options act on the started game.
int main(int argc, char** argv) {
    // Flushes stdout at each line end even when it is a pipe or a file, so log lines appear as
    // they are printed and keep their place among messages on stderr. It has to come before the
    // first output.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    int status = parse(argc, argv, &o);
    if (status >= 0)
        return status;
    // A check that cannot run must not read as a card with warnings (status 1).
    const int failed = o.checkCard ? CHECK_FAILED : 1;
    // Static storage starts out as zeros, and readLauncher fills at most all but the last byte, so
    // the text always ends in a zero byte. The card check relies on this, as it gets the pointer
    // without a length.
    static char launcher[KRVN_LAUNCHER_CONFIG_SIZE];
    u32 launcherLength = 0;
    if (o.launcher && !readLauncher(o.launcher, launcher, &launcherLength))
        return failed;

    // Before the modules start: Korvane asks for the device during start-up.
    console_ios_set_emulator(o.emulator);
    // The front SD slot, with the card of --sd or empty.
    if (!sd_model_register()) {
        fprintf(stderr, "console-sim: /dev/sdio/slot0: the IOS registry is full\n");
        return failed;
    }
    // Stays false when no card is given; the check receives it in either case.
    bool highCapacity = false;
    if (o.sd) {
        SdCardSwitches sw;
        // The image gives the starting switches. --sd-capacity then overrides the capacity alone,
        // and only if the image could be examined.
        bool ok = sd_model_switches_for_image(o.sd, &sw);
        if (ok && o.sdCapacity)
            sw.highCapacity = strcmp(o.sdCapacity, "high") == 0;
        // The check tells what the card does without changing it: a write-protected card,
        // opened read-only, so not even the FS information sector is written.
        if (o.checkCard)
            sw.readOnly = true;
        // When the image could not be examined, the insert is skipped: the switches may be unset,
        // and errno still belongs to the first failure when the message prints it.
        if (!ok || !sd_model_insert(o.sd, &sw)) {
            fprintf(stderr, "console-sim: %s: cannot open the SD card image: %s\n", o.sd,
                    strerror(errno));
            return failed;
        }
        highCapacity = sw.highCapacity;
        // Kept quiet during a check, because with --json stdout must hold nothing but the one
        // object.
        if (!o.checkCard)
            printf("sim: SD card %s (%s capacity)\n", o.sd, sw.highCapacity ? "high" : "standard");
    }
    // One buffer serves the address, boot and launcher calls in turn; this works because each
    // failure is printed and returned before the next call can reuse it.
    char error[BOOT_ERROR_SIZE];
    if (o.ip && !sim_set_console_ip(o.ip, error, sizeof error)) {
        fprintf(stderr, "console-sim: --ip: %s\n", error);
        return 2;
    }
    // The modules are loaded only after a successful reset, and either failure leaves its reason
    // in the same buffer.
    if (!boot_reset(error, sizeof error) || !boot_load_modules(o.modules, error, sizeof error)) {
        fprintf(stderr, "console-sim: %s\n", error);
        return failed;
    }
    // The report alone: the modules' log is kept for the check but not echoed.
    console_printf_set_echo(!o.checkCard);
    // The check is tested in the loop condition, so a card check prints none of these lines and
    // its report stays alone on stdout.
    for (u32 i = 0; i < loader_module_count() && !o.checkCard; i++) {
        const LoadedModule* m = loader_module(i);
        printf("sim: loaded %s (%s) at 0x%08X-0x%08X\n", m->name, m->path, m->start, m->end);
    }
    // The text can be handed over only once the modules are loaded, and it must be there before
    // boot_start, or start-up would run without it.
    if (o.launcher && !boot_hand_launcher_text(launcher, launcherLength, error, sizeof error)) {
        fprintf(stderr, "console-sim: --launcher: %s\n", error);
        return failed;
    }
    // This is called without --disc too, with a null folder, so null has to be accepted for an
    // ordinary run to continue.
    if (!console_disc_set_root(o.disc)) {
        fprintf(stderr, "console-sim: %s: cannot use as the disc\n", o.disc);
        return failed;
    }
    // A session's peers (a listener, a gateway) get the console's time between frames:
    // 60 a second, each ending at a retrace.
    if (o.play) {
        // Set before boot_start so that the frames of --frames are paced as well: 600 frames then
        // take about 10 seconds instead of running as fast as the host can.
        console_video_set_paced(true);
        game_set_frames_paced(true);
    }
    // The check needs this run too, since it reports on the state that start-up leaves behind.
    boot_start(o.frames);
    if (o.checkCard) {
        // The values are matched to the members by position, so their order must follow
        // SimCheckInput; swapping the two flags at the end would compile without complaint. A null
        // launcher tells "no launcher" from a launcher with an empty text.
        SimCheckInput check = {o.sd,   highCapacity, o.launcher ? launcher : nullptr,
                               o.disc, o.json,       o.deep};
        // The function is a weak symbol, so its address is null when nothing linked in defines it,
        // and calling it then would crash.
        if (!sim_check_card) {
            fprintf(stderr, "console-sim: --check-card: runs on the console double; drop "
                            "--dolphin\n");
            return CHECK_FAILED;
        }
        // The report's status becomes the exit status unchanged. Refused requests add only a line
        // on stderr, which keeps a JSON report on stdout parseable.
        int status = sim_check_card(&check);
        // The strict SD slot refused requests of the driver: the report is not to be trusted.
        if (sd_model_refusal_total() != 0)
            fprintf(stderr, "console-sim: --check-card: the SD slot refused %u requests\n",
                    sd_model_refusal_total());
        return status;
    }
    // Prints the game's own count of frames, not the number that was asked for.
    printf("sim: start-up done, %u frame%s run\n", game_frames_run(),
           game_frames_run() == 1 ? "" : "s");
    if (o.printConfig) {
        // Without the weak function the option is merely noted and the run continues; with it, a
        // failed print ends the run with status 1.
        if (!sim_print_config)
            noteUnavailable("--print-config");
        else if (!sim_print_config())
            return 1;
    }
    // Failures are collected so that one bad path does not hide the results of the others; the
    // status is decided after the loop.
    bool allRead = true;
    // sim_read must stay on the left of &&: with allRead first, the paths after the first failure
    // would be skipped.
    for (u32 i = 0; i < o.readCount; i++)
        allRead = sim_read(o.reads[i]) && allRead;
    if (!allRead)
        return 1;
    // Modifiers come before the script calls, so the scripts run with them switched on. Unlike the
    // reads, the first failure here ends the run.
    for (u32 i = 0; i < o.modifierCount; i++)
        if (!sim_modifier_on(o.modifiers[i]))
            return 1;
    // The calls run in the order given, as the usage text promises, so a later one can build on
    // what an earlier one did; a failure stops those after it.
    for (u32 i = 0; i < o.dtaCount; i++)
        if (!sim_dta(o.dta[i]))
            return 1;
    // The session follows the modifiers and script calls and so plays with their effects. It gives
    // no result to test, so it cannot change the exit status.
    if (o.play) {
        sim_play();
        sim_print_venue();
    }
    if (o.label && !sim_label(o.label))
        return 1;
    // The strict SD slot refused requests of the driver (console/sdio.h): tests look for
    // this line.
    if (sd_model_refusal_total() != 0)
        printf("sim: SD slot refused %u requests\n", sd_model_refusal_total());
    // Refused requests do not make the run fail, so a test has to look for the line above and not
    // at the status.
    return 0;
}
