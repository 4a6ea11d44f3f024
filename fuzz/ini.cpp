// The configuration text steps.
#include "fuzz/ini.h"

#include "korvane/config/config.h"
#include "korvane/ini/ini.h"

// Runs one text through our parser twice and, when it has no indented line, through inih as well.
// The first pass fills the global configuration record, which is then checked; the second replaces
// the configuration handler with a recorder, whose stream of calls is compared with the one
// recorded from inih. The text and both streams are static and reused, so each run resets what it
// is about to fill. A broken rule ends the run before the later passes start.
int inih_parse(const char* text, int (*handler)(void*, const char*, const char*, const char*),
               void* user);

enum : u32 { TEXT_BYTES = 8192, LINE_CHARS = 199, MAX_CALLS = 4096 };

static char text[TEXT_BYTES];

// Handler calls as one stream of (section, name, value) texts, for comparing the parsers.
struct Calls {
    char bytes[3 * TEXT_BYTES + 3 * 64 * MAX_CALLS];
    u32 used;
    u32 count;
    bool full;
};
static Calls ours, theirs;

// The NUL is stored with each text, so the pair "ab", "c" differs from "a", "bc". A text that does
// not fit is left out whole and marks the stream as full.
static void append(Calls* c, const char* s) {
    const u32 n = (u32)strlen(s) + 1;
    if (c->used + n > sizeof c->bytes) {
        c->full = true;
        return;
    }
    memcpy(c->bytes + c->used, s, n);
    c->used += n;
}

// Returning 1 tells the parser that the pair was accepted; 0 would count as an error on that line.
static int record(void* user, const char* section, const char* name, const char* value) {
    Calls* c = (Calls*)user;
    c->count++;
    append(c, section);
    append(c, name);
    append(c, value);
    return 1;
}

// The cast keeps bytes from 0x80 up from becoming negative table indexes where char is signed.
static bool isSpace(char c) {
    return (__ctype[(u8)c] & CTYPE_SPACE) != 0;
}

// A line that begins with white space, as either parser splits the text into lines of at
// most 199 characters. A byte-order mark counts towards the first line's 199: the lines
// after a long first line start 3 bytes earlier than they would without it.
static bool hasIndentedLine(const char* s) {
    bool lineStart = true;
    u32 column = 0;
    if ((u8)s[0] == 0xEF && (u8)s[1] == 0xBB && (u8)s[2] == 0xBF) {
        s += 3;
        column = 3;
    }
    for (; *s; s++) {
        if (lineStart && isSpace(*s))
            return true;
        column++;
        // In 250 characters without a newline, the one at index 199 begins a second line, so a
        // space there counts as indentation.
        lineStart = *s == '\n' || column == LINE_CHARS;
        if (lineStart)
            column = 0;
    }
    return false;
}

static bool terminated(const char* field, u32 size) {
    return memchr(field, 0, size) != nullptr;
}

static const char* checkRecord() {
    const ConfigRecord& c = config;
    if (!terminated(c.ForcedVenue, sizeof c.ForcedVenue) ||
        !terminated(c.LanguageOverride, sizeof c.LanguageOverride) ||
        !terminated(c.RawfilesDir, sizeof c.RawfilesDir) ||
        !terminated(c.BroadcastTarget, sizeof c.BroadcastTarget) ||
        !terminated(c.OrvenetAddress, sizeof c.OrvenetAddress) ||
        !terminated(c.NASServer, sizeof c.NASServer))
        return "a text field lost its NUL";
    const u8 flags[] = {c.GameOriginIcons, c.LogFileAccess, c.UnlockClothing, c.DisableRawfiles,
                        c.EnableEvents,    c.EnableOrvenet, c.EnableNATPMP,   c.LegacySDMode};
    for (u8 f : flags)
        if (f > 1)
            return "a boolean is neither 0 nor 1";
    // strlen relies on the NUL that the checks above have found.
    const u32 language = (u32)strlen(c.LanguageOverride);
    if (language != 0 && language != 3)
        return "the language override is not 3 letters";
    if (strcmp(c.RawfilesDir, "false") == 0 || strcmp(c.RawfilesDir, "FALSE") == 0 ||
        strcmp(c.RawfilesDir, "False") == 0 || strcmp(c.RawfilesDir, "0") == 0)
        return "the raw-file directory was switched off";
    return nullptr;
}

IniReport ini_run(const u8* data, size_t size) {
    IniReport r = {};
    const size_t n = size < TEXT_BYTES - 1 ? size : TEXT_BYTES - 1;
    memcpy(text, data, n);
    text[n] = '\0';

    // Values set by the previous text must not carry over into this one.
    InitDefaultConfig();
    r.result = ini_parse_string(text, ConfigHandler, nullptr);
    // A positive result, in inih the number of the first line in error, is a normal outcome for a
    // bad text; only a negative one breaks the rule.
    if (r.result < 0)
        r.broken = "the parser failed on a text";
    if (!r.broken)
        r.broken = checkRecord();
    if (r.broken)
        return r;

    ours = {};
    const int oursResult = ini_parse_string(text, record, &ours);
    r.pairs = ours.count;
    if (oursResult != r.result)
        return r.broken = "the result depends on the handler", r;
    if (hasIndentedLine(text))
        return r;
    theirs = {};
    const int theirsResult = inih_parse(text, record, &theirs);
    r.compared = true;
    // A full stream has lost texts, so it can't serve for a comparison.
    if (ours.full || theirs.full)
        return r;
    if (theirsResult != oursResult)
        r.broken = "the result differs from inih's";
    else if (ours.count != theirs.count || ours.used != theirs.used ||
             memcmp(ours.bytes, theirs.bytes, ours.used) != 0)
        r.broken = "the pairs differ from inih's";
    return r;
}
