// The configuration part of console-sim --check-card: which text the module read, every
// line its parser cannot read, and what Korvane's own handler makes of every pair, key
// by key; then the value of every key as --print-config shows it.
#include <string.h>

#include "console/printf.h"
#include "cordvol/file.h"
#include "harness/check_common.h"

namespace check {
namespace {

enum : u32 {
    CONFIG_TEXT_MAX = 8191, // bytes of rb3.ini the module reads
    INI_LINE_MAX = 199,     // characters of one parser line
};

// The two places of rb3.ini, in the order the module tries them: the card's root, then
// the default raw-files directory (RawfilesDir still holds its default at that time).
const char* const kConfigPaths[] = {"sd:/rb3.ini", "sd:/rb3/rb3.ini"};
const char* const kTrueTexts[] = {"true", "TRUE", "True", "1"};
const char* const kFalseTexts[] = {"false", "FALSE", "False", "0"};

FatFile configFile;

template <u32 N> bool isOneOf(const std::string& value, const char* const (&texts)[N]) {
    for (u32 i = 0; i < N; i++)
        if (value == texts[i])
            return true;
    return false;
}

struct Pair {
    std::string section, name, value;
};

int recordPair(void* user, const char* section, const char* name, const char* value) {
    ((std::vector<Pair>*)user)->push_back({section, name, value});
    return 1;
}

// Korvane's ini_parse_string on `text`, with every pair recorded.
int parse(const std::string& text, std::vector<Pair>* pairs) {
    return (s32)boot_call(calls.parse, addr(text.c_str()), addr((const void*)recordPair),
                          addr(pairs));
}

// One line as the parser reads it: up to INI_LINE_MAX characters, its line feed
// included; a longer line of the text goes on as a further parser line.
struct Piece {
    u32 start, length;
    u32 line;          // of the text, from 1
    u32 column;        // of its first character in that line, from 1
    bool continuation; // the rest of a longer line
};

std::vector<Piece> splitLines(const std::string& text) {
    std::vector<Piece> pieces;
    u32 line = 1, lineStart = 0;
    for (u32 at = 0; at < text.size();) {
        u32 n = 0;
        bool lineFeed = false;
        while (n < INI_LINE_MAX && at + n < text.size()) {
            if (text[at + n++] == '\n') {
                lineFeed = true;
                break;
            }
        }
        pieces.push_back({at, n, line, at - lineStart + 1, at != lineStart});
        at += n;
        if (lineFeed) {
            line++;
            lineStart = at;
        }
    }
    return pieces;
}

bool blank(const std::string& text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v')
            return false;
    return true;
}

std::string shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n' || c == '\r')
            continue;
        if (c < 0x20 || c == 0x7F)
            out += format("\\x%02X", c);
        else
            out += (char)c;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    if (out.size() > 60)
        out = out.substr(0, 57) + "...";
    return out;
}

// The known key nearest to an unknown (section, name): the same name in another section
// or another case, or a name a few letters away. Null when none is close.
const ConfigKey* nearestKey(const std::string& section, const std::string& name) {
    const ConfigKey* best = nullptr;
    u32 bestDistance = 0;
    for (u32 i = 0; i < kConfigKeyCount; i++) {
        const ConfigKey* key = &kConfigKeys[i];
        u32 d = editDistance(lower(name), lower(key->name));
        bool sameSection = lower(section) == lower(key->section);
        if (!best || d < bestDistance || (d == bestDistance && sameSection)) {
            best = key;
            bestDistance = d;
        }
    }
    bool close = bestDistance <= 2 || bestDistance * 3 <= name.size();
    return best && close ? best : nullptr;
}

std::string keyText(const std::string& section, const std::string& name) {
    if (section.empty())
        return name + " (before any section)";
    return "[" + section + "] " + name;
}

// What Korvane's handler makes of (section, name, value) alone: the field after the call,
// starting from a marker so that a value the rule refuses shows as untouched. The live
// record is restored afterwards.
std::string applyAlone(const ConfigKey* key, const Pair& pair, bool* untouched) {
    ConfigRecord* record = liveConfig();
    ConfigRecord saved;
    memcpy(&saved, record, sizeof saved);
    u8* field = (u8*)record + key->offset;
    memset(field, 0x01, key->size);
    boot_call(calls.handler, 0, addr(pair.section.c_str()), addr(pair.name.c_str()),
              addr(pair.value.c_str()));
    std::string after((const char*)field, key->size);
    memcpy(record, &saved, sizeof saved);
    *untouched = after == std::string(key->size, '\x01');
    if (key->kind == ConfigKind::Float || key->kind == ConfigKind::Bool)
        return after;
    return std::string(after.c_str());
}

void judgeValue(const ConfigKey* key, const Pair& pair, u32 line, Report* r) {
    bool untouched;
    std::string after = applyAlone(key, pair, &untouched);
    const std::string& v = pair.value;
    std::string what = keyText(pair.section, pair.name) + " = \"" + shown(v) + "\"";
    switch (key->kind) {
    case ConfigKind::Float: {
        float number;
        memcpy(&number, after.data(), sizeof number);
        char* end;
        strtod(v.c_str(), &end);
        if (end == v.c_str())
            warn(r, "config", "bad-number", "", line,
                 what + ": not a number; read as " + format("%g", (double)number));
        else if (*end)
            warn(r, "config", "bad-number", "", line,
                 what + ": read as " + format("%g", (double)number) + "; the text \"" + end +
                     "\" after the number is ignored");
        break;
    }
    case ConfigKind::Bool:
        if (after[0] == 0 && !isOneOf(v, kFalseTexts))
            warn(r, "config", "bad-boolean", "", line,
                 what + ": not a boolean; read as off (on is true, TRUE, True or 1; off is "
                        "false, FALSE, False or 0)");
        break;
    case ConfigKind::Language:
        if (untouched)
            warn(r, "config", "value-refused", "", line,
                 what + format(": %u characters; LanguageOverride takes exactly 3 and stays "
                               "as it was",
                               (u32)v.size()));
        break;
    case ConfigKind::Directory:
        if (untouched) {
            warn(r, "config", "value-refused", "", line,
                 what + ": refused (false, FALSE, False and 0 leave RawfilesDir as it was, "
                        "\"rb3\" by default); raw files cannot be switched off here, "
                        "DisableRawfiles does that");
            break;
        }
        [[fallthrough]];
    case ConfigKind::Venue:
        if (key->kind == ConfigKind::Venue && !untouched && (v == "FALSE" || v == "False"))
            warn(r, "config", "venue-name", "", line,
                 what + ": taken as the venue name \"" + v +
                     "\"; only false (lower case) means no forced venue");
        [[fallthrough]];
    case ConfigKind::Text:
        if (!untouched && after.size() < v.size())
            warn(r, "config", "value-cut", "", line,
                 what +
                     format(": %u characters, cut to the field's %u: \"", (u32)v.size(),
                            (u32)key->size - 1) +
                     shown(after) + "\"");
        break;
    }
}

// Every line the parser cannot read, every pair it reads with what the handler does with
// it. Line numbers are those of the text; a line longer than the parser's is reported
// with its parts.
void checkConfigText(const std::string& text, Report* r) {
    std::vector<Pair> all;
    parse(text, &all);
    std::vector<Piece> pieces = splitLines(text);
    size_t nextPair = 0;
    std::vector<std::pair<const ConfigKey*, u32>> seen;
    for (size_t i = 0; i < pieces.size(); i++) {
        const Piece& piece = pieces[i];
        std::string part = text.substr(piece.start, piece.length);
        if (piece.continuation && !blank(part))
            warn(r, "config", "line-too-long", "", piece.line,
                 format("longer than %u characters: the parser reads its characters from %u "
                        "on (\"%s\") as a line of their own",
                        (u32)INI_LINE_MAX, piece.column, shown(part).c_str()));
        // The parser on this line alone, after an empty line so that a byte-order mark
        // counts only at the very start: malformed, a pair, or neither.
        std::vector<Pair> one;
        int result = parse(i == 0 ? part : "\n" + part, &one);
        if (result != 0) {
            std::string s = shown(part);
            const char* why = s.size() && s[s.find_first_not_of(" \t")] == '['
                                  ? "a section header without \"]\""
                                  : "neither \"=\" nor \":\" between a key and its value";
            warn(r, "config", "malformed-line", "", piece.line,
                 "cannot be read, " + std::string(why) + ": \"" + s + "\"");
            continue;
        }
        if (one.empty())
            continue;
        if (nextPair >= all.size())
            break;
        const Pair& pair = all[nextPair++];
        const ConfigKey* key = FindConfigKey(pair.section.c_str(), pair.name.c_str());
        if (!key) {
            const ConfigKey* near = nearestKey(pair.section, pair.name);
            std::string text = "unknown key " + keyText(pair.section, pair.name) +
                               ", ignored (section and key names match exactly, case "
                               "included)";
            if (near)
                text += "; did you mean " + keyText(near->section, near->name) + "?";
            warn(r, "config", "unknown-key", "", piece.line, text);
            continue;
        }
        for (const auto& [k, firstLine] : seen)
            if (k == key)
                warn(r, "config", "duplicate-key", "", piece.line,
                     keyText(pair.section, pair.name) +
                         format(" is set again (first on line %u): this line wins", firstLine));
        seen.push_back({key, piece.line});
        judgeValue(key, pair, piece.line, r);
    }
}

// How a text saved as UTF-16 shows itself: by its byte-order mark, or by a NUL byte
// beside every ASCII character. Null for any other text.
const char* utf16Kind(const u8* bytes, u32 n) {
    if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE)
        return "little-endian, with a byte-order mark; Notepad's \"Unicode\"";
    if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF)
        return "big-endian, with a byte-order mark";
    if (n < 4)
        return nullptr;
    u32 oddNuls = 0, evenNuls = 0;
    for (u32 i = 0; i + 1 < n && i < 64; i += 2) {
        evenNuls += bytes[i] == 0;
        oddNuls += bytes[i + 1] == 0;
    }
    const u32 pairs = (n < 64 ? n : 64) / 2;
    if (oddNuls * 4 >= pairs * 3 && evenNuls == 0)
        return "little-endian, without a byte-order mark";
    if (evenNuls * 4 >= pairs * 3 && oddNuls == 0)
        return "big-endian, without a byte-order mark";
    return nullptr;
}

// The text of the configuration file as the module reads it: its first CONFIG_TEXT_MAX
// bytes, up to a NUL.
bool readCardConfig(const std::string& path, std::string* text, Report* r) {
    s32 handle =
        (s32)boot_call(calls.open, addr(&configFile), calls.partition, addr(path.c_str()), 0);
    if (handle == -1)
        return false;
    static char buffer[CONFIG_TEXT_MAX + 1];
    u32 size = configFile.size;
    s32 n = (s32)boot_call(calls.read, (u32)handle, addr(buffer), CONFIG_TEXT_MAX);
    boot_call(calls.close, (u32)handle);
    if (n < 0)
        return false;
    buffer[n] = 0;
    const char* utf16 = utf16Kind((const u8*)buffer, (u32)n);
    if (utf16) {
        warn(r, "config", "utf16", path, 0,
             std::string("saved as UTF-16 (") + utf16 +
                 "), which the module cannot read: none of its keys apply; save it as UTF-8 (in "
                 "Notepad: "
                 "Save as, Encoding UTF-8)");
        return true;
    }
    *text = buffer;
    if (size > CONFIG_TEXT_MAX)
        warn(r, "config", "config-cut", path, 0,
             format("%u bytes: only the first %u are read", size, (u32)CONFIG_TEXT_MAX));
    if (text->size() < (u32)n)
        warn(r, "config", "config-cut", path, 0,
             format("a NUL byte at offset %u ends the text: the %u bytes after it are not read",
                    (u32)text->size(), (u32)n - (u32)text->size()));
    return true;
}

// Where the module took its configuration from, by its own start-up lines.
std::string loggedConfigSource(std::string* note) {
    const char* log = console_printf_log();
    std::string source;
    const char loading[] = "[KRVN:MSG] Loading config from ";
    for (const char* at = log; (at = strstr(at, "[KRVN:MSG] ")) != nullptr; at++) {
        if (strncmp(at, loading, sizeof loading - 1) == 0) {
            const char* from = at + sizeof loading - 1;
            const char* end = strstr(from, "...\n");
            if (end)
                source = std::string(from, end);
        } else if (strncmp(at, "[KRVN:MSG] No config file found", 31) == 0) {
            *note = "no rb3.ini on the card: the defaults apply";
        } else if (strncmp(at, "[KRVN:MSG] No drives mounted", 28) == 0) {
            *note = "the card is not mounted: the defaults apply";
        }
    }
    return source;
}

} // namespace

void checkConfig(const SimCheckInput* in, Report* r) {
    r->configSource = loggedConfigSource(&r->configNote);
    if (r->configSource == "launcher" && !in->launcherText)
        r->configSource.clear();
    if (r->mounted) {
        std::vector<std::string> present;
        for (const char* path : kConfigPaths)
            if (cardFileExists(path))
                present.push_back(path);
        for (const std::string& path : present) {
            if (path == r->configSource)
                continue;
            if (r->configSource == "launcher")
                warn(r, "config", "config-ignored", path, 0,
                     "ignored: the launcher's text is the configuration");
            else if (!r->configSource.empty())
                warn(r, "config", "config-ignored", path, 0,
                     "ignored: " + r->configSource + " is read first");
        }
    }
    std::string text;
    if (r->configSource == "launcher")
        text = in->launcherText;
    else if (!r->configSource.empty() && r->mounted && !readCardConfig(r->configSource, &text, r))
        warn(r, "config", "config-unreadable", r->configSource, 0,
             "cannot be opened or read: the defaults apply");
    if (!text.empty())
        checkConfigText(text, r);
    const ConfigRecord* record = liveConfig();
    for (u32 i = 0; i < kConfigKeyCount; i++) {
        char value[300];
        FormatConfigValue(&kConfigKeys[i], record, value, sizeof value);
        r->values.push_back({kConfigKeys[i].name, value});
    }
}

} // namespace check
