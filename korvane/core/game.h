// The game's internal functions the modification reaches, by the stubs of the same names
// (stubs.cpp), and the game's data addresses. Each stub is bound to its game address at
// start-up (binding.cpp): call-only stubs branch to the game function, the stub of a
// hooked function is its trampoline. Calling a stub runs the game's own function.
#pragma once
#include "loader/platform.h"

// Name handle: one word holding the address of the game's interned copy of a name.
struct Symbol {
    const char* text;
};

// Script data node: a value word and a type word.
struct DataNode {
    u32 value;
    u32 type;
};

// Game data the modification reads, in the game build the descriptor's pattern matches.
enum : u32 {
    GAME_MODIFIER_MANAGER_WORD = 0x808FDA68, // word: the modifier manager
    GAME_DTA_EXECUTOR = 0x80900870,          // first argument of ExecuteDTA
    GAME_SCRIPT_FUNCTION_TABLE = 0x8091A528, // first argument of HmxFactoryFuncAt
    GAME_SONG_SHORTNAME_OWNER_WORD = 0x808FD6F8,
    GAME_SONG_MANAGER = 0x808FBDA4,
    GAME_BAND_USER_OWNER_WORD = 0x808F9350,
    GAME_PRESENCE_CHAIN = 0x808FC2B0,
    GAME_SERVICE_ADDRESS_WORD_1 = 0x808E2310,
    GAME_SERVICE_ADDRESS_WORD_2 = 0x808E2390,
};

// The game's SymbolConstruct: bound with the other game calls, and bound early as well,
// at the entry point, because the game's symbol set-up needs it first.
enum : u32 { GAME_SYMBOL_CONSTRUCT = 0x80363F60 };

// Every stub with its placeholder number (the constant the unbound stub loads, distinct
// per stub). The order is the binding order: the call-only stubs, then the trampolines
// of the hooked functions (SetAddress, bound call-only first, is hooked too).
#define KRVN_GAME_STUBS(X)                                                                         \
    X(GetSongIDFromShortname, 1)                                                                   \
    X(SomeVectorPushBackMaybe, 2)                                                                  \
    X(PrepareSomeVectorMaybe, 3)                                                                   \
    X(GetSongShortname, 4)                                                                         \
    X(ModifierActive, 5)                                                                           \
    X(DataNodeEvaluate, 6)                                                                         \
    X(HmxFactoryFuncAt, 7)                                                                         \
    X(GetBandUserFromSlot, 8)                                                                      \
    X(ExecuteDTA, 9)                                                                               \
    X(BandLabelSetDisplayText, 10)                                                                 \
    X(SymbolConstruct, 11)                                                                         \
    X(RandomInt, 12)                                                                               \
    X(SetAddress, 13)                                                                              \
    X(GetMetadata, 14)                                                                             \
    X(Localize, 15)                                                                                \
    X(WillBeNoStrum, 16)                                                                           \
    X(AddGameGem, 17)                                                                              \
    X(SetSongAndArtistName, 18)                                                                    \
    X(SetVenue, 19)                                                                                \
    X(ModifierManagerConstructor, 20)                                                              \
    X(NewFile, 21)                                                                                 \
    X(SetMusicSpeed, 22)                                                                           \
    X(UpdateTrackSpeed, 23)                                                                        \
    X(GetWidgetByName, 24)                                                                         \
    X(GetSlotColor, 25)                                                                            \
    X(SetSystemLanguage, 26)                                                                       \
    X(DataReadFile, 27)                                                                            \
    X(GameConstruct, 28)                                                                           \
    X(GameDestruct, 29)                                                                            \
    X(GetSymbolByGameOrigin, 30)                                                                   \
    X(GetGameOriginBySymbol, 31)                                                                   \
    X(PropAnimSetFrame, 32)                                                                        \
    X(SymbolPreInit, 33)                                                                           \
    X(InitSongMetadata, 34)                                                                        \
    X(UpdatePresence, 35)                                                                          \
    X(SongParserPitchToSlot, 36)                                                                   \
    X(DataSet, 37)                                                                                 \
    X(DataSetElem, 38)                                                                             \
    X(DataOnElem, 39)                                                                              \
    X(StartDNSLookup, 40)

enum { GAME_STUB_SIZE = 8, GAME_STUB_COUNT = 40 };

extern "C" {

// Call-only functions.
int GetSongIDFromShortname(void* songManager, Symbol* shortname, int one);
void SomeVectorPushBackMaybe(void* vector, const void* entry);
void PrepareSomeVectorMaybe(void* vector, void* first, void* end);
const char* GetSongShortname(void* object);
u8* ModifierActive(void* modifierManager, Symbol* name, int zero); // byte 4: switched on
DataNode* DataNodeEvaluate(DataNode* node);
void** HmxFactoryFuncAt(void* functionTable, Symbol* name); // the handler's slot
void* GetBandUserFromSlot(void* object, int slot);
void ExecuteDTA(void* executor, const char* script);
void BandLabelSetDisplayText(void* label, const char* text, int flag);
void SymbolConstruct(Symbol* symbol, const char* text);
int RandomInt(int low, int high); // low up to but excluding high
void* GetMetadata(void* songManager, int songId);

// Hooked functions.
int SetAddress(void* object, const char* address);
const char* Localize(void* locale, Symbol* token, int third);
int WillBeNoStrum(void* first, void* second);
int AddGameGem(void* object, u8* gem, int third);
void SetSongAndArtistName(void* label, void* song);
int SetVenue(void* object, Symbol* venue);
void* ModifierManagerConstructor(void* object, void* second);
void* NewFile(const char* path, int mode);
int SetMusicSpeed(void* object, float speed);
int UpdateTrackSpeed(void* object, float speed);
void* GetWidgetByName(void* object, Symbol* name);
const char* GetSlotColor(void* object, int slot);
void SetSystemLanguage(Symbol* language, int second);
void* DataReadFile(const char* path, int flag);
void* GameConstruct(void* object);
void* GameDestruct(void* object, int second);
Symbol* GetSymbolByGameOrigin(Symbol* out, int origin);
int GetGameOriginBySymbol(Symbol* origin);
int PropAnimSetFrame(void* animation, float frame, float second);
void SymbolPreInit(void* first, void* second);
void* InitSongMetadata(void* metadata, void* second);
int UpdatePresence(void* argument);
int SongParserPitchToSlot(void* parser, int pitch, int* out);
DataNode* DataSet(DataNode* result, void* arguments);
DataNode* DataSetElem(DataNode* result, void* arguments);
DataNode* DataOnElem(DataNode* result, void* arguments);
int StartDNSLookup(void* object, const char* host);

// The game's application constructor (replaced by AppConstructorHook; this name reaches
// the game's own).
void* AppConstructor(void* object, u32 second, u32 third);

} // extern "C"
