// The game double: the game's functions at their fixed addresses, the instruction words
// the modification patches, and the game's start-up path. Every function entry begins
// with a position-independent instruction (lis r12) followed by an absolute jump to the
// double's C code, so a branch written over the first word hooks the function and a
// trampoline [first word, branch to entry + 4] still reaches the game's behaviour.
#pragma once
#include "loader/platform.h"

enum GameBinding : u8 {
    GAME_CALL,          // called by the module through a stub
    GAME_HOOK,          // hooked inline; the module reaches it through a trampoline
    GAME_REPLACED_WHOLE // a plain branch written at the entry replaces it
};

struct GameFunction {
    const char* name;
    u32 address;
    GameBinding binding;
};

enum { GAME_ENTRY_WORDS = 4 };

u32 game_function_count(void);
const GameFunction* game_function(u32 index);
const GameFunction* game_function_at(u32 address);
// How often the game's own code behind the entry at `address` ran.
u32 game_calls(u32 address);

// A stretch of main memory holding the double's game words (entries and routines).
struct GameRegion {
    u32 start;
    u32 words;
};
u32 game_region_count(void);
GameRegion game_region(u32 index);

// Patch sites: each lies inside a small routine whose result shows what the word at the
// site does. 0 when `site` is no patch site of the double.
u32 game_site_routine(u32 site);
u32 game_site_count(void);
u32 game_site(u32 index);

// Fixed routines of the start-up path and the main loop.
enum : u32 {
    GAME_SYMBOL_SETUP_END = 0x8037A3D4,  // last word of the symbol set-up
    GAME_DTA_FUNCTIONS_END = 0x80321B7C, // last word of the script-function set-up
    GAME_DEFINES_SITE = 0x8030E418,      // the defines loop takes r3 from here
    GAME_MAIN_LOOP_SITE = 0x8000F740,    // passed once per main-loop frame
    GAME_CLOTHING_ROUTINE = 0x802607BC,  // returns whether clothing is unlocked
    GAME_MODIFIER_MANAGER_CONSTRUCTOR = 0x8022C1B4,
    GAME_APP_OBJECT = 0x80920000, // the application object under construction
    GAME_APP_ARG1 = 1,            // the two further words handed to AppConstructor
    GAME_APP_ARG2 = 2,
};

// Writes every entry and routine into main memory, flushes the instruction cache and
// adds the veneers of the game's replaceable names (_start, AppConstructor and the disc
// functions). Main memory must be mapped. False when a veneer cannot be added.
bool game_install(void);

// Frames `_start` runs its main loop for.
void game_set_frames(u32 frames);
// Paced, every frame of the main loop ends in VIWaitForRetrace, as the game's does on the
// console; otherwise the frames follow each other at once.
void game_set_frames_paced(bool paced);
u32 game_frames_run(void);
// Whether the game's own AppConstructor ran, and with which arguments.
bool game_constructed(u32* object, u32* arg1, u32* arg2);

// The names the defines loop collected (in order) when the game's constructor ran.
enum { GAME_MAX_DEFINES = 16 };
u32 game_define_count(void);
const char* game_define(u32 index);

// Interned name texts (SymbolConstruct): the stored copy of `text`, or 0 when the game
// has not interned it.
u32 game_symbol_lookup(const char* text);
u32 game_symbol_count(void);

// The handler stored in the script-function table slot of `name` (HmxFactoryFuncAt), or
// 0 when there is none.
u32 game_script_handler(const char* name);
// Switches the modifier `name` on or off (the byte at offset 4 of the record
// ModifierActive returns). False when the modifier table is full.
bool game_set_modifier(const char* name, bool on);

// The game's file factory (hooked by the modification): NewFile(path, mode) returns a
// file object opened with DVDOpen on the path, or 0. The object keeps its own copy of the
// path. Objects live in main memory at GAME_FILES_BASE.
enum : u32 { GAME_NEW_FILE = 0x802F9ED0, GAME_FILES_BASE = 0x809D0000, GAME_FILE_PATH_MAX = 300 };
// The path a file object was opened with, its disc file-info record and the mode NewFile
// was given; null (0) for no open object.
const char* game_file_path(u32 file);
DVDFileInfo* game_file_info(u32 file);
u32 game_file_mode(u32 file);
// DVDClose on the object's record, then the object is free again; DVDClose's result.
bool game_close_file(u32 file);

// Reads a game path as the game's file code does: NewFile at its game address (so a hook
// there is taken), then DVDReadPrio (or DVDReadAsyncPrio, waited for by polling
// DVDGetCommandBlockStatus) in chunks from offset 0, then DVDClose, all through the
// veneers. Reads min(size, file length) bytes; returns the bytes read or -1. `opened`
// receives the path the file object holds (the SD path when the hook replaced it);
// `fromCard`, whether the disc record held an SD handle (start word above 0x80000000),
// that is, whether the card served the bytes rather than the disc.
s32 game_read_file(const char* path, void* buffer, s32 size, bool async = false,
                   char* opened = nullptr, u32 openedSize = 0, bool* fromCard = nullptr);
// The same read handed over piece by piece (at most 64 KiB each, in file order) instead of
// into one buffer, so a file of any size can be read: `limit` bytes at most (negative: the
// whole file). A sink that returns false ends the read. Returns the bytes read or -1 (no
// such file, or a read that failed). `fileLength` receives the opened file's length, or -1
// when nothing opened, so that a failed read can be told from a missing file.
typedef bool (*GameReadSink)(void* user, const u8* bytes, u32 length);
s64 game_read_file_stream(const char* path, s64 limit, bool async, GameReadSink sink, void* user,
                          char* opened = nullptr, u32 openedSize = 0, bool* fromCard = nullptr,
                          s64* fileLength = nullptr);
// Completions the game's asynchronous-read callback has seen since the game was installed.
u32 game_async_callbacks(void);
