// Script functions, defines, argument guards and the interned names the modification
// compares against; the custom modifiers and the note-highway hooks.
#pragma once
#include "korvane/core/game.h"

// Indexes into globalSymbols.
enum : u32 {
    SYM_PRINT_DEBUG = 0,
    SYM_FIRST_FUNCTION = 0,
    SCRIPT_FUNCTION_COUNT = 10,
    SYM_MOD_FORCE_HOPOS = 10,
    SYM_MOD_COLOR_SHUFFLE = 11,
    SYM_MOD_MIRROR_MODE = 12,
    SYM_MOD_BLACK_BACKGROUND = 13,
    SYM_MOD_GEM_SHUFFLE = 14,
    SYM_MOD_DOUBLE_BASS = 15,
    SYM_GEM_GREEN = 16,   // 5 normal gems
    SYM_DRUM_RED = 21,    // 4 drum pads
    SYM_CYMBAL_RED = 25,  // 4 cymbals
    SYM_HOPO_GREEN = 29,  // 5 HOPO gems
    SYM_COLOR_GREEN = 34, // 5 slot colours
    SYM_OVERSHELL_GUITAR = 39,
    GLOBAL_SYMBOL_COUNT = 49,
};

// Data node type codes.
enum : u32 {
    NODE_INT = 0,
    NODE_FLOAT = 1,
    NODE_REFERENCE = 2,
    NODE_ARRAY = 16,
    NODE_STRING = 18,
    NODE_REFERENCE_2 = 19,
    // No node of the game has this code: it stands for an argument the call does not have.
    NODE_MISSING = 0xFFFFFFFF,
};

typedef DataNode* (*ScriptHandler)(DataNode* result, void* arguments);

extern "C" {

extern Symbol globalSymbols[GLOBAL_SYMBOL_COUNT];
extern u8 globalSymbolsCreated;
extern u32 KRVN_LoadedSongCount;

void InitGlobalSymbols(void);
void SymbolPreInitHook(void* first, void* second);
void AddDTAFunctions(void);
const char* DefinesHook(void);

DataNode* PrintToDebugger(DataNode* result, void* arguments);
DataNode* ChangeMusicSpeed(DataNode* result, void* arguments);
DataNode* ChangeTrackSpeed(DataNode* result, void* arguments);
DataNode* GetMusicSpeed(DataNode* result, void* arguments);
DataNode* GetTrackSpeed(DataNode* result, void* arguments);
DataNode* DTASetVenue(DataNode* result, void* arguments);
DataNode* DTAIsEmulator(DataNode* result, void* arguments);
DataNode* DTARelaunchGame(DataNode* result, void* arguments);
DataNode* DTAGetSongCount(DataNode* result, void* arguments);
DataNode* DTASendModData(DataNode* result, void* arguments);

DataNode* DataSetHook(DataNode* result, void* arguments);
DataNode* DataSetElemHook(DataNode* result, void* arguments);
DataNode* DataOnElemHook(DataNode* result, void* arguments);

void* ModifierManagerConstructorHook(void* object, void* second);
int WillBeNoStrumHook(void* first, void* second);
int AddGameGemHook(void* object, u8* gem, int third);
void shuffleColors(u8* gem);
void* GetWidgetByNameHook(void* object, Symbol* name);
const char* GetSlotColorHook(void* object, int slot);
int SongParserPitchToSlotHook(void* parser, int pitch, int* out);
int PropAnimSetFrameHook(void* animation, float frame, float second);

// Services of other parts of the modification.
bool KRVN_IsEmulator(void);
int KRVN_RelaunchGame(void);
}

// Script data as the game lays it out: argument i of a call is node i of the argument
// array (node 0 is the function's own name).
static inline DataNode* ScriptArgument(void* arguments, u32 i) {
    return (DataNode*)(*(u32*)arguments + 8 * i);
}
static inline s16 ScriptArrayCount(const void* array) {
    return *(const s16*)((const u8*)array + 8);
}
// Whether a call's argument array holds argument i; nothing past its last node is read.
static inline bool ScriptHasArgument(const void* arguments, u32 i) {
    return arguments && (s32)i < ScriptArrayCount(arguments);
}
// The text of a string node's string object (may be null).
static inline const char* ScriptString(const DataNode* node) {
    return *(const char* const*)node->value;
}
static inline DataNode* SetInt(DataNode* result, s32 value) {
    result->value = (u32)value;
    result->type = NODE_INT;
    return result;
}
// Whether the modifier of globalSymbols[index] is switched on in the game's menus.
bool ModifierOn(u32 index);
