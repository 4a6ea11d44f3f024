// Names apart from any volume: short names and their text, long-name slots, comparison,
// the checks of a new name, and the alias built for it.
#include "cordvol/names.h"

#include "loader/bytes.h"

// Byte offsets of the 13 UTF-16 units of a long-name slot.
static const u8 lfnUnitOffsets[LFN_SLOT_UNITS] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

enum : u32 { REPLACEMENT_CHARACTER = 0xFFFD };

static const char refusedChars[] = "\\/:*?\"<>|";
static const char replacedChars[] = "\\/:;*?\"<>|&+,=[] ";

bool _FAT_name_isDotName(const char* name, u32 length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

u8 _FAT_name_checksum(const u8* name11) {
    u8 sum = 0;
    for (u32 i = 0; i < 11; i++)
        sum = (u8)(((sum & 1) << 7) + (sum >> 1) + name11[i]);
    return sum;
}

// Code points of the console's ANSI bytes 0x80-0xFF. The platform converts only the
// other way, so the table is found once, the first time a short name holds such a
// byte, by asking it for every code point of the basic plane. A byte the code page
// leaves undefined reads as the code point of its own number, as PC systems read it, so
// that every short name has a text and different bytes never read alike.
static u16 ansiCodes[128];
static bool ansiCodesKnown;

// A function of its own: the table it builds on its stack would otherwise be set up on
// every call of codeOfAnsi under the sanitizers.
static void findAnsiCodes() {
    u16 codes[128];
    memset(codes, 0, sizeof codes);
    for (u32 code = 0x80; code <= 0xFFFF; code++) {
        if (code >= 0xD800 && code <= 0xDFFF)
            continue;
        const u8 b = OSUTF32toANSI(code);
        if (b >= 0x80 && codes[b - 0x80] == 0)
            codes[b - 0x80] = (u16)code;
    }
    for (u32 i = 0; i < 128; i++)
        if (codes[i] == 0)
            codes[i] = (u16)(0x80 + i);
    memcpy(ansiCodes, codes, sizeof codes);
    ansiCodesKnown = true;
}

static u32 codeOfAnsi(u8 byte) {
    if (byte < 0x80)
        return byte;
    if (!ansiCodesKnown)
        findAnsiCodes();
    return ansiCodes[byte - 0x80];
}

// Writes `code` as 1 to 4 UTF-8 bytes; returns their number.
static u32 putUtf8(char* out, u32 code) {
    if (code < 0x80) {
        out[0] = (char)code;
        return 1;
    }
    if (code < 0x800) {
        out[0] = (char)(0xC0 | (code >> 6));
        out[1] = (char)(0x80 | (code & 0x3F));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = (char)(0xE0 | (code >> 12));
        out[1] = (char)(0x80 | ((code >> 6) & 0x3F));
        out[2] = (char)(0x80 | (code & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (code >> 18));
    out[1] = (char)(0x80 | ((code >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((code >> 6) & 0x3F));
    out[3] = (char)(0x80 | (code & 0x3F));
    return 4;
}

u32 _FAT_name_ansiToUtf8(const u8* bytes, u32 count, char* out) {
    u32 n = 0;
    // ASCII bytes are their own UTF-8: every lookup converts every short name it passes.
    for (u32 i = 0; i < count; i++) {
        if (bytes[i] < 0x80)
            out[n++] = (char)bytes[i];
        else
            n += putUtf8(out + n, codeOfAnsi(bytes[i]));
    }
    out[n] = 0;
    return n;
}

bool _FAT_name_shortNameText(const u8* entryData, char* text) {
    if (entryData[0] == SLOT_DELETED) {
        text[0] = 0;
        return false;
    }
    if (entryData[0] == '.') {
        text[0] = '.';
        text[1] = entryData[1] == '.' ? '.' : 0;
        text[2] = 0;
        return true;
    }
    // The case flags lower the letters the case table knows, in the code page's bytes.
    const u8 flags = entryData[DIRENT_CASE];
    u8 bytes[12];
    u32 n = 0;
    for (u32 i = 0; i < 8 && entryData[i] != ' '; i++)
        bytes[n++] = flags & CASE_LOWER_BASE ? __lcase[entryData[i]] : entryData[i];
    if (entryData[8] != ' ') {
        bytes[n++] = '.';
        for (u32 i = 8; i < 11 && entryData[i] != ' '; i++)
            bytes[n++] = flags & CASE_LOWER_EXT ? __lcase[entryData[i]] : entryData[i];
    }
    _FAT_name_ansiToUtf8(bytes, n, text);
    return n > 0;
}

u32 _FAT_name_lfnToUtf8(char* out768, const u16* units) {
    u32 n = 0;
    for (u32 i = 0; i < LFN_UNITS; i++) {
        u32 c = units[i];
        if (c == 0 || c == 0xFFFE || c == 0xFFFF)
            break;
        // A half of a surrogate pair without its other half is no character: it reads as
        // U+FFFD, as PC systems show it, and the rest of the name follows.
        if (c >= 0xDC00 && c <= 0xDFFF) {
            c = REPLACEMENT_CHARACTER;
        } else if (c >= 0xD800 && c <= 0xDBFF) {
            const u32 low = i + 1 < LFN_UNITS ? units[i + 1] : 0;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i++;
            } else {
                c = REPLACEMENT_CHARACTER;
            }
        }
        const u32 bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (n + bytes > DIR_NAME_MAX - 1)
            break;
        n += putUtf8(out768 + n, c);
    }
    out768[n] = 0;
    return n;
}

u32 _FAT_name_toUnits(const char* name, u16* units) {
    const u8* p = (const u8*)name;
    u32 i = 0;
    while (i < LFN_NAME_UNITS && *p) {
        u32 code;
        p = OSUTF8to32(p, &code);
        if (!p)
            break;
        if (code >= 0x10000) {
            if (i + 2 > LFN_NAME_UNITS)
                break;
            units[i++] = (u16)(0xD800 + ((code - 0x10000) >> 10));
            units[i++] = (u16)(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            units[i++] = (u16)code;
        }
    }
    return i;
}

void _FAT_name_packSlot(u8* slot, const u16* units, u32 number, bool last, u8 checksum) {
    memset(slot, 0, DIR_ENTRY_SIZE);
    slot[0] = (u8)(number | (last ? LFN_LAST : 0));
    const u32 first = (number - 1) * LFN_SLOT_UNITS;
    for (u32 j = 0; j < LFN_SLOT_UNITS; j++) {
        u16 unit = units[first + j];
        if (unit == 0 && j >= 2 && units[first + j - 1] == 0)
            unit = 0xFFFF;
        putLe16(slot + lfnUnitOffsets[j], unit);
    }
    slot[DIRENT_ATTR] = ATTR_LFN;
    slot[LFN_CHECKSUM] = checksum;
}

void _FAT_name_unpackSlot(const u8* slot, u16* units) {
    for (u32 i = 0; i < LFN_SLOT_UNITS; i++)
        units[i] = le16(slot + lfnUnitOffsets[i]);
}

// Letters beyond ASCII that have one letter of the other case: Latin-1 and Latin
// Extended-A, the letters of the European code pages short names are written in. `upper`
// chooses the direction; a code without such a partner stays. (The platform's case tables
// cover ASCII.)
static u32 otherCaseLetter(u32 code, bool upper) {
    if (code >= 0xC0 && code <= 0xDE && code != 0xD7)
        return upper ? code : code + 0x20;
    if (code >= 0xE0 && code <= 0xFE && code != 0xF7)
        return upper ? code - 0x20 : code;
    if (code == 0xFF || code == 0x178)
        return upper ? 0x178 : 0xFF;
    // Pairs, the upper-case letter first on an even code, or on an odd one.
    const bool evenFirst = (code >= 0x100 && code <= 0x12F) || (code >= 0x132 && code <= 0x137) ||
                           (code >= 0x14A && code <= 0x177);
    const bool oddFirst = (code >= 0x139 && code <= 0x148) || (code >= 0x179 && code <= 0x17E);
    if (!evenFirst && !oddFirst)
        return code;
    const bool isUpper = (code % 2 == 0) == evenFirst;
    if (isUpper == upper)
        return code;
    return upper ? code - 1 : code + 1;
}

static bool inCodePage(u32 code) {
    return code < 0x80 || OSUTF32toANSI(code) != 0;
}

// `code` in the case `upper` asks for, where the code page holds both letters: ASCII
// through the platform's tables, the code page's other letters by their pairs.
static u32 caseInCodePage(u32 code, bool upper) {
    if (code < 0x80)
        return upper ? __ucase[code] : __lcase[code];
    const u32 other = otherCaseLetter(code, upper);
    return other != code && inCodePage(other) && inCodePage(code) ? other : code;
}

static u32 foldCase(u32 code) {
    return caseInCodePage(code, false);
}

s32 _FAT_name_compare(const char* a, const char* b, u32 countA) {
    if (countA == 0)
        return 0;
    const u8* pa = (const u8*)a;
    const u8* pb = (const u8*)b;
    s32 remain = (s32)countA;
    u32 ca = 0;
    u32 cb = 0;
    do {
        u32 ua = 0;
        u32 ub = 0;
        const u8* na = OSUTF8to32(pa, &ua);
        const u8* nb = OSUTF8to32(pb, &ub);
        if (!na || !nb) {
            // Bytes that are no UTF-8 character compare as bytes, so that two different
            // undecodable names never look equal.
            ua = *pa;
            ub = *pb;
            na = pa + 1;
            nb = pb + 1;
        }
        // Whole code points: two characters beyond the basic plane never fold together.
        ca = foldCase(ua);
        cb = foldCase(ub);
        remain -= (s32)(na - pa);
        pa = na;
        pb = nb;
    } while (remain > 0 && ca == cb && ca != 0);
    return (s32)ca - (s32)cb;
}

u32 _FAT_name_span(const char* name, u32 length, u32* start) {
    *start = 0;
    if (_FAT_name_isDotName(name, length))
        return length;
    while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '.'))
        length--;
    u32 lead = 0;
    while (lead < length && name[lead] == ' ')
        lead++;
    *start = lead;
    return length - lead;
}

bool _FAT_name_sameText(const char* a, u32 lengthA, const char* b, u32 lengthB) {
    return lengthA == lengthB && _FAT_name_compare(a, b, lengthA) == 0;
}

bool _FAT_name_matches(const char* longName, const u8* entryData, const char* name, u32 length) {
    u32 start;
    length = _FAT_name_span(name, length, &start);
    if (length == 0)
        return false;
    name += start;
    u32 at;
    const u32 own = _FAT_name_span(longName, (u32)strlen(longName), &at);
    if (_FAT_name_sameText(name, length, longName + at, own))
        return true;
    char text[SHORT_TEXT_MAX];
    if (!entryData || !_FAT_name_shortNameText(entryData, text))
        return false;
    return _FAT_name_sameText(name, length, text, (u32)strlen(text));
}

// The first problem of the span's bytes (refused characters, then control bytes, then
// the decoding) and the offset of the byte at fault.
static u32 spanProblem(const u8* span, u32 length, u32* where) {
    for (u32 i = 0; i < length; i++) {
        if (strchr(refusedChars, span[i])) {
            *where = i;
            return NAME_REFUSED;
        }
    }
    for (u32 i = 0; i < length; i++) {
        if (span[i] < 0x20) {
            *where = i;
            return NAME_CONTROL;
        }
    }
    u32 units = 0;
    for (u32 i = 0; i < length;) {
        u32 code;
        const u8* next = OSUTF8to32(span + i, &code);
        *where = i;
        if (!next || (u32)(next - span) > length)
            return NAME_NOT_UTF8;
        if (code == 0xFFFE || code == 0xFFFF)
            return NAME_UNSTORABLE;
        units += code >= 0x10000 ? 2 : 1;
        if (units > LFN_NAME_UNITS)
            return NAME_TOO_MANY;
        i = (u32)(next - span);
    }
    *where = 0;
    return NAME_OK;
}

u32 _FAT_name_check(const char* name, u32* at) {
    const u32 total = (u32)strnlen(name, DIR_NAME_MAX);
    u32 start = 0;
    u32 where = 0;
    u32 problem = NAME_TOO_LONG;
    if (total < DIR_NAME_MAX) {
        const u32 length = _FAT_name_span(name, total, &start);
        problem = length == 0 ? NAME_EMPTY : spanProblem((const u8*)name + start, length, &where);
    }
    if (at)
        *at = problem == NAME_OK || problem == NAME_TOO_LONG || problem == NAME_EMPTY
                  ? 0
                  : start + where;
    return problem;
}

void _FAT_name_aliasText(const char* alias, char* text) {
    _FAT_name_ansiToUtf8((const u8*)alias, (u32)strlen(alias), text);
}

bool _FAT_name_aliasReadsAs(const char* alias, const char* name) {
    char text[SHORT_TEXT_MAX];
    _FAT_name_aliasText(alias, text);
    return _FAT_name_sameText(text, (u32)strlen(text), name, (u32)strlen(name));
}

bool _FAT_name_hasHighByte(const char* text) {
    for (; *text; text++)
        if ((u8)*text >= 0x80)
            return true;
    return false;
}

// Appends the alias form of characters from `p` up to `end` (at most `limit` of them,
// counted as `countDropped` says); returns where it stopped.
static const u8* convertChars(const u8* p, const u8* end, u32 limit, bool countDropped, char* alias,
                              u32* aliasLength, bool* lossy) {
    u32 taken = 0;
    while (p < end && taken < limit) {
        u32 code;
        const u8* next = OSUTF8to32(p, &code);
        if (!next)
            next = p + 1; // names were validated; a stray byte is just lost
        // Short names hold no lower-case letter, of ASCII or of the code page.
        const u32 upper = caseInCodePage(code, true);
        const u8 a = OSUTF32toANSI(upper);
        const u8 b = OSUTF32toANSI(code);
        if (a != b)
            *lossy = true;
        if (a == ' ') {
            *lossy = true;
            if (countDropped)
                taken++;
        } else if (strchr(replacedChars, a)) {
            alias[(*aliasLength)++] = '_';
            *lossy = true;
            taken++;
        } else {
            alias[(*aliasLength)++] = (char)a;
            taken++;
        }
        p = next;
    }
    return p;
}

bool _FAT_name_buildAlias(const char* name, char* alias, bool* lossy) {
    const u8* p = (const u8*)name;
    const u8* end = p + strlen(name);
    memset(alias, 0, ALIAS_SIZE);
    u32 n = 0;
    *lossy = false;
    while (*p == '.') {
        p++;
        *lossy = true;
    }
    const u8* baseEnd = (const u8*)strchr((const char*)p, '.');
    if (!baseEnd)
        baseEnd = end;
    const u8* stop = convertChars(p, baseEnd, 8, false, alias, &n, lossy);
    if (stop < baseEnd)
        *lossy = true;
    if (n == 0 || (u8)alias[0] == SLOT_DELETED) {
        // A blank short name cannot be written; 0xE5 in front would read as deleted.
        if (n == 0)
            return false;
        alias[0] = '_';
        *lossy = true;
    }
    const u8* lastDot = (const u8*)memrchr(name, '.', (size_t)(end - (const u8*)name));
    const u8* firstDot = (const u8*)strchr(name, '.');
    if (!lastDot)
        return true;
    if (lastDot + 1 == end) {
        if (lastDot != firstDot)
            *lossy = true;
        return true;
    }
    if (lastDot != firstDot)
        *lossy = true;
    alias[n++] = '.';
    stop = convertChars(lastDot + 1, end, 3, true, alias, &n, lossy);
    if (stop < end)
        *lossy = true;
    if (alias[n - 1] == '.')
        alias[--n] = 0; // the extension was only spaces
    return true;
}

void _FAT_name_tailBase(char* alias) {
    s32 dot = -1;
    for (s32 i = 7; i >= 1; i--) {
        if (alias[i] == '.') {
            dot = i;
            break;
        }
    }
    if (dot > 0) {
        const u32 extLength = (u32)strlen(alias + dot);
        memmove(alias + 8, alias + dot, extLength + 1);
        for (u32 i = (u32)dot; i < 8; i++)
            alias[i] = '_';
    } else if (strlen(alias) < 8) {
        for (u32 i = (u32)strlen(alias); i < 8; i++)
            alias[i] = '_';
        alias[8] = 0;
    }
}

void _FAT_name_setTail(char* alias, u32 tail) {
    u32 digits = 0;
    for (u32 v = tail; v > 0; v /= 10)
        digits++;
    u32 v = tail;
    for (u32 i = 0; i < digits; i++, v /= 10)
        alias[7 - i] = (char)('0' + v % 10);
    alias[7 - digits] = '~';
}

u32 _FAT_name_tailOf(const char* text, const char* alias) {
    const u32 length = (u32)strnlen(text, ALIAS_SIZE);
    if (length < 8 || length == ALIAS_SIZE || text[8] != alias[8])
        return 0;
    u32 digits = 0;
    u32 tail = 0;
    u32 scale = 1;
    for (s32 i = 7; i >= 1 && text[i] >= '0' && text[i] <= '9'; i--, digits++) {
        tail += (u32)(text[i] - '0') * scale;
        scale *= 10;
    }
    if (digits == 0 || digits > 6 || text[7 - digits] != '~' || tail == 0 || tail >= TAIL_LIMIT)
        return 0;
    char candidate[ALIAS_SIZE];
    memcpy(candidate, alias, sizeof candidate);
    _FAT_name_setTail(candidate, tail);
    return _FAT_name_aliasReadsAs(candidate, text) ? tail : 0;
}

void _FAT_name_storeShortName(u8* entryData, const char* alias) {
    memset(entryData, ' ', 11);
    u32 i = 0;
    for (; alias[i] && alias[i] != '.' && i < 8; i++)
        entryData[i] = (u8)alias[i];
    if (alias[i] == '.') {
        i++;
        for (u32 j = 0; j < 3 && alias[i + j]; j++)
            entryData[8 + j] = (u8)alias[i + j];
    }
}
