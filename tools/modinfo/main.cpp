// modinfo: prints what a module file tells the console's loader, or checks it against
// the module format.
#include <errno.h>

#include "tools/modinfo/module_list.h"

static const char usage[] =
    "usage: modinfo [--check [--complete]] FILE...\n"
    "\n"
    "Without options, prints for each module file its descriptor (key=value), its load\n"
    "entries (replace NAME -> SYMBOL, export NAME -> SYMBOL), its sections with their sizes,\n"
    "its undefined names, its relocation kinds with counts and the bytes it occupies once\n"
    "loaded.\n"
    "\n"
    "  --check     verify every rule of the module format; prints FILE: ok, or one line\n"
    "              FILE: RULE: detail per violation\n"
    "  --complete  with --check (implied): also require the module's complete load table\n"
    "  --help      show this text\n"
    "\n"
    "Exit status: 0 when every file passes (or is listed), 1 when a check fails or a file\n"
    "is unusable, 2 for usage errors.\n";

enum : u32 { MAX_FILE = 64u << 20, MAX_SHOWN_VIOLATIONS = 100 };

// The extra byte reveals an oversized file without asking for its size: a file of exactly 64 MiB
// fills MAX_FILE bytes and passes, while a longer one also fills the last byte and is refused.
static u8 fileBuffer[MAX_FILE + 1];
// Reused for each file and based on fileBuffer, so reading the next file makes the results of the
// previous one invalid. Finish with one file before reading another.
static ModuleView view;

// Reads `path` into fileBuffer; on failure writes the reason to `why`.
static bool readFile(const char* path, u32* size, char* why, u32 whySize) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        snprintf(why, whySize, "cannot open: %s", strerror(errno));
        return false;
    }
    size_t n = fread(fileBuffer, 1, sizeof fileBuffer, f);
    bool failed = ferror(f) != 0;
    // Saved before fclose, which may overwrite errno.
    int err = errno;
    fclose(f);
    if (failed) {
        snprintf(why, whySize, "cannot read: %s", strerror(err));
        return false;
    }
    if (n > MAX_FILE) {
        snprintf(why, whySize, "larger than %u MiB, no module file", MAX_FILE >> 20);
        return false;
    }
    *size = (u32)n;
    return true;
}

struct CheckOutput {
    const char* path;
    u32 shown;
};

// Keeps counting after the limit but stops printing, so a badly broken file cannot flood the
// output.
static void printViolation(void* context, const char* rule, const char* detail) {
    CheckOutput* out = (CheckOutput*)context;
    if (out->shown++ < MAX_SHOWN_VIOLATIONS)
        printf("%s: %s: %s\n", out->path, rule, detail);
}

static bool checkFile(const char* path, bool complete) {
    char why[256];
    u32 size = 0;
    if (!readFile(path, &size, why, sizeof why)) {
        // Goes to standard output in the same FILE: RULE: detail form as a violation, with "file"
        // in place of the rule.
        printf("%s: file: %s\n", path, why);
        return false;
    }
    CheckOutput out = {path, 0};
    Reporter r = {printViolation, &out, 0};
    u32 n = module_inspect(&view, ElfBytes{fileBuffer, size}, complete, &r);
    // n is the full number found, not the number printed: with 130 violations, 100 lines appear
    // and this one reports 30 more.
    if (n > MAX_SHOWN_VIOLATIONS)
        printf("%s: more: %u further violations not shown\n", path, n - MAX_SHOWN_VIOLATIONS);
    if (n == 0)
        printf("%s: ok\n", path);
    return n == 0;
}

struct FirstViolation {
    char text[1100];
};

// An empty text means that nothing was kept yet. The stored text contains at least the colon, so
// later violations leave it unchanged.
static void keepFirst(void* context, const char* rule, const char* detail) {
    FirstViolation* first = (FirstViolation*)context;
    if (!first->text[0])
        snprintf(first->text, sizeof first->text, "%s: %s", rule, detail);
}

static void printLine(void* context, const char* line) {
    printf("%s\n", line);
}

static bool listFile(const char* path, bool separate) {
    char why[256];
    u32 size = 0;
    if (!readFile(path, &size, why, sizeof why)) {
        fprintf(stderr, "modinfo: %s: %s\n", path, why);
        return false;
    }
    FirstViolation first = {};
    Reporter r = {keepFirst, &first, 0};
    module_inspect(&view, ElfBytes{fileBuffer, size}, false, &r);
    // Without usable sections there is nothing to list, and the first violation is given as the
    // reason. Other violations do not prevent a listing.
    if (!view.sectionsUsable) {
        fprintf(stderr, "modinfo: %s: %s\n", path, first.text);
        return false;
    }
    if (separate)
        printf("\n");
    printf("%s:\n", path);
    module_list(&view, printLine, nullptr);
    // Only a notice on standard error: the file still counts as listed, so violations alone leave
    // the exit status at 0 in this mode.
    if (r.count)
        fprintf(stderr, "modinfo: %s: %u violations of the module format (see modinfo --check)\n",
                path, r.count);
    return true;
}

int main(int argc, char** argv) {
    bool check = false;
    bool complete = false;
    // Stays at argc when the words are all options, which the test after the loop takes as no file
    // given.
    int first = argc;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--") == 0) {
            first = i + 1;
            break;
        }
        // The first word that is no option ends the options, so a later --check is taken as a file
        // name. A lone "-" is a file name too.
        if (a[0] != '-' || a[1] == 0) {
            first = i;
            break;
        }
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(usage, stdout);
            return 0;
        } else if (strcmp(a, "--check") == 0) {
            check = true;
        } else if (strcmp(a, "--complete") == 0) {
            check = complete = true;
        } else {
            fprintf(stderr, "modinfo: %s: unknown option\n%s", a, usage);
            return 2;
        }
    }
    if (first >= argc) {
        fprintf(stderr, "modinfo: no module file given\n%s", usage);
        return 2;
    }
    bool ok = true;
    for (int i = first; i < argc; i++) {
        // Stored before it is combined with ok; calling the function on the right of && would skip
        // the remaining files after the first failure.
        bool passed = check ? checkFile(argv[i], complete) : listFile(argv[i], i > first);
        ok = ok && passed;
    }
    fflush(stdout);
    return ok ? 0 : 1;
}
