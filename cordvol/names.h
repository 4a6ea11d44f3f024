// Names in directory slots, apart from any volume: the slot layout, short names and the
// aliases made for long names (with their "~N" tails), long-name slots, the checks a new
// name passes, and comparing names with letters folded as lookups do. Nothing here reads
// or writes a device.
#pragma once
#include "loader/platform.h"

extern "C" {

enum : u32 {
    DIR_ENTRY_SIZE = 32,
    DIR_NAME_MAX = 768, // bytes of DirEntry.filename, NUL included
    LFN_UNITS = 260,    // long-name buffer: 255 units, terminator, room for a slot at 20
    LFN_SLOT_UNITS = 13,
    LFN_SLOTS_MAX = 20, // slots of a name of 255 units
    LFN_NAME_UNITS = 255,
    // A short name's text as UTF-8: 12 code-page characters of up to 3 bytes, and a NUL.
    SHORT_TEXT_MAX = 37,
    // An alias as code-page text: 8 + '.' + 3 and a NUL.
    ALIAS_SIZE = 13,
    // "~1" to "~999999".
    TAIL_LIMIT = 1000000,
};

enum : u8 {
    ATTR_READONLY = 0x01,
    ATTR_HIDDEN = 0x02,
    ATTR_SYSTEM = 0x04,
    ATTR_VOLUME = 0x08,
    ATTR_DIRECTORY = 0x10,
    ATTR_ARCHIVE = 0x20,
    ATTR_LFN = 0x0F,
    SLOT_DELETED = 0xE5,
    CASE_LOWER_BASE = 0x08,
    CASE_LOWER_EXT = 0x10,
    LFN_LAST = 0x40,
    LFN_IGNORE = 0x80,
};

// Offsets inside a 32-byte short slot.
enum : u32 {
    DIRENT_ATTR = 11,
    DIRENT_CASE = 12,
    DIRENT_CTIME_CS = 13,
    DIRENT_CTIME = 14,
    DIRENT_CDATE = 16,
    DIRENT_ADATE = 18,
    DIRENT_CLUSTER_HIGH = 20,
    DIRENT_MTIME = 22,
    DIRENT_MDATE = 24,
    DIRENT_CLUSTER = 26,
    DIRENT_SIZE = 28,
    LFN_CHECKSUM = 13,
};

// The name (`length` bytes) is "." or "..".
bool _FAT_name_isDotName(const char* name, u32 length);

// Short names.
// The checksum of the 11 bytes of a short name that its long-name slots carry.
u8 _FAT_name_checksum(const u8* name11);
// The short name of a slot as UTF-8 (SHORT_TEXT_MAX bytes): its bytes are characters of
// the console's ANSI code page, the one the alias builder encodes with.
bool _FAT_name_shortNameText(const u8* entryData, char* text);
// `count` code-page bytes as UTF-8 text with its NUL (3 bytes per character at most);
// returns the text's length.
u32 _FAT_name_ansiToUtf8(const u8* bytes, u32 count, char* out);

// Long names.
// UTF-16 units of a long name as UTF-8: a surrogate pair gives one 4-byte character, an
// unpaired surrogate U+FFFD.
u32 _FAT_name_lfnToUtf8(char* out768, const u16* units);
// The UTF-16 units of a UTF-8 name, at most LFN_NAME_UNITS (a character beyond the
// basic plane becomes a surrogate pair; one that does not fit, or a byte that is no
// character, ends the units); returns their number. `units` holds LFN_UNITS and is not
// cleared past them.
u32 _FAT_name_toUnits(const char* name, u16* units);
// Long-name slot `number` (1 for the name's first 13 units) of the name's `units`
// (LFN_UNITS of them, zero past the name): the units after the name are a 0 terminator,
// then 0xFFFF. `last` marks the name's last slot.
void _FAT_name_packSlot(u8* slot, const u16* units, u32 number, bool last, u8 checksum);
// The 13 units of a long-name slot, as stored, into `units`.
void _FAT_name_unpackSlot(const u8* slot, u16* units);

// Comparison.
s32 _FAT_name_compare(const char* a, const char* b, u32 countA);
// The part of a name (`length` bytes) that names an entry, for creation and lookup
// alike: without leading spaces and without trailing spaces and dots, which PC systems
// drop as well; "." and ".." stay as they are. Returns its length, `*start` its offset.
u32 _FAT_name_span(const char* name, u32 length, u32* start);
// Two texts of these byte lengths hold the same characters, letters folded.
bool _FAT_name_sameText(const char* a, u32 lengthA, const char* b, u32 lengthB);
// An entry whose name reads `longName` (its long name, or its short name's text) and
// whose short slot is `entryData` bears the name (`length` bytes): by either name,
// letters folded, both taken by their spans. A null `entryData` says `longName` is
// already the short name's text.
bool _FAT_name_matches(const char* longName, const u8* entryData, const char* name, u32 length);

// Why a name cannot be given to a new entry (`_FAT_name_check`).
enum : u32 {
    NAME_OK = 0,
    NAME_EMPTY,      // nothing left once spaces and trailing dots are dropped
    NAME_TOO_LONG,   // 768 bytes or more
    NAME_TOO_MANY,   // more than 255 UTF-16 units
    NAME_REFUSED,    // a character of "\\/:*?\"<>|"
    NAME_CONTROL,    // a byte below 0x20
    NAME_NOT_UTF8,   // bytes that are no UTF-8 character
    NAME_UNSTORABLE, // U+FFFE or U+FFFF, at which reading a long name stops
};
// NAME_OK, or the first problem of the name's span; `*at` (when given) receives the
// offset in `name` of the byte at fault.
u32 _FAT_name_check(const char* name, u32* at);

// Aliases: the short name of a new entry, as code-page text ("BASE.EXT", ALIAS_SIZE).
// Builds the alias of a checked name's span; false when the name has no base. `*lossy`:
// the alias does not hold the whole name, which then needs long-name slots.
bool _FAT_name_buildAlias(const char* name, char* alias, bool* lossy);
// The alias as its short name reads back (SHORT_TEXT_MAX bytes).
void _FAT_name_aliasText(const char* alias, char* text);
// The alias reads back as `name`, letters folded.
bool _FAT_name_aliasReadsAs(const char* alias, const char* name);
// The text holds a byte above 0x7F.
bool _FAT_name_hasHighByte(const char* text);
// Widens the alias's base to 8 characters with '_' (a shorter base, or one cut at a
// dot), the room a "~N" tail takes at its end.
void _FAT_name_tailBase(char* alias);
// Writes "~N" at the end of the alias's 8-character base.
void _FAT_name_setTail(char* alias, u32 tail);
// The tail N when `text` (NUL-terminated within ALIAS_SIZE bytes) is the alias (a tail
// base, in its buffer of ALIAS_SIZE bytes) with tail N, letters folded; 0 otherwise.
u32 _FAT_name_tailOf(const char* text, const char* alias);
// The alias as the 11 name bytes of a short slot.
void _FAT_name_storeShortName(u8* entryData, const char* alias);

} // extern "C"
