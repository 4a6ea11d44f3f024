// The binding tables, in their fixed order. Rows stand in for code of the modification
// that exists; the order of the rows is the order of the game's table of bindings, so a
// new hook or direct word goes in at its place in that order.
#include "korvane/core/binding.h"
#include "korvane/core/branch.h"
#include "korvane/core/game.h"
#include "korvane/core/hooks.h"
#include "korvane/net/events.h"
#include "korvane/net/portmap.h"
#include "korvane/net/redirect.h"
#include "korvane/rawfiles/rawfiles.h"
#include "korvane/labels/labels.h"
#include "korvane/script/script.h"
#include "korvane/tweaks/tweaks.h"

namespace {

struct CallBinding {
    const void* stub;
    u32 address;
};

struct HookBinding {
    u32 address;
    const void* stub;
    const void* hook;
};

struct DirectWord {
    u32 address;
    const void* target;
    bool link; // branch-with-link: the game continues after the call
};

#define KRVN_CODE(function) ((const void*)&function)

const CallBinding kCallBindings[] = {
    {KRVN_CODE(GetSongIDFromShortname), 0x801D0B44},
    {KRVN_CODE(SomeVectorPushBackMaybe), 0x802484A8},
    {KRVN_CODE(PrepareSomeVectorMaybe), 0x80247C58},
    {KRVN_CODE(GetSongShortname), 0x80224EDC},
    {KRVN_CODE(ModifierActive), 0x8022C830},
    {KRVN_CODE(DataNodeEvaluate), 0x80322E9C},
    {KRVN_CODE(HmxFactoryFuncAt), 0x8031B2F8},
    {KRVN_CODE(GetBandUserFromSlot), 0x8010021C},
    {KRVN_CODE(ExecuteDTA), 0x802CF7E0},
    {KRVN_CODE(BandLabelSetDisplayText), 0x803B1858},
    {KRVN_CODE(SymbolConstruct), GAME_SYMBOL_CONSTRUCT},
    {KRVN_CODE(RandomInt), 0x802DDD60},
    {KRVN_CODE(SetAddress), 0x8001BF74},
    {KRVN_CODE(GetMetadata), 0x80515510},
};

// The table ends with a row of address 0. In order, the words at:
//   0x8030F280 b  IsSupportedLanguageHook      (text and language)
//   0x8030E418 bl DefinesHook                  (script functions)
//   0x8000F740 bl KRVN_RunLoop                 (port mapping)
//   0x80321B7C b  AddDTAFunctions              (script functions)
//   0x802478A8 b  BuildInstrumentSelectionList (selection tweaks)
const DirectWord kDirectWords[] = {
    {0x8030F280, KRVN_CODE(IsSupportedLanguageHook), false},
    {0x8030E418, KRVN_CODE(DefinesHook), true},
    {0x8000F740, KRVN_CODE(KRVN_RunLoop), true},
    {0x80321B7C, KRVN_CODE(AddDTAFunctions), false},
    {0x802478A8, KRVN_CODE(BuildInstrumentSelectionList), false},
    {0, nullptr, false},
};

// In order, the hooks of: Localize 0x803506F4, WillBeNoStrum 0x80463010, AddGameGem
// 0x80463198, SetSongAndArtistName 0x801B68A8, SetVenue 0x802282DC,
// ModifierManagerConstructor 0x8022C1B4, NewFile 0x802F9ED0, SetMusicSpeed 0x801130D0,
// UpdateTrackSpeed 0x80441EE0, SetAddress 0x8001BF74, GetWidgetByName 0x800D59B0,
// GetSlotColor 0x800E42A4, SetSystemLanguage 0x8030F308, DataReadFile 0x80319BDC,
// GameConstruct 0x80110F20, GameDestruct 0x80111614, GetSymbolByGameOrigin 0x8027DD3C,
// GetGameOriginBySymbol 0x8027DC58, PropAnimSetFrame 0x80632790, SymbolPreInit
// 0x80364C74, InitSongMetadata 0x805147A4, UpdatePresence 0x801879D4,
// SongParserPitchToSlot 0x8048E298, DataSet 0x8031B86C, DataSetElem 0x8031E9A0,
// DataOnElem 0x8031DC40, StartDNSLookup 0x8030C3A0.
const HookBinding kHookBindings[] = {
    {0x803506F4, KRVN_CODE(Localize), KRVN_CODE(LocalizeHook)},
    {0x80463010, KRVN_CODE(WillBeNoStrum), KRVN_CODE(WillBeNoStrumHook)},
    {0x80463198, KRVN_CODE(AddGameGem), KRVN_CODE(AddGameGemHook)},
    {0x801B68A8, KRVN_CODE(SetSongAndArtistName), KRVN_CODE(SetSongAndArtistNameHook)},
    {0x802282DC, KRVN_CODE(SetVenue), KRVN_CODE(SetVenueHook)},
    {0x8022C1B4, KRVN_CODE(ModifierManagerConstructor), KRVN_CODE(ModifierManagerConstructorHook)},
    {0x802F9ED0, KRVN_CODE(NewFile), KRVN_CODE(NewFileHook)},
    {0x801130D0, KRVN_CODE(SetMusicSpeed), KRVN_CODE(SetMusicSpeedHook)},
    {0x80441EE0, KRVN_CODE(UpdateTrackSpeed), KRVN_CODE(UpdateTrackSpeedHook)},
    {0x8001BF74, KRVN_CODE(SetAddress), KRVN_CODE(SetAddressHook)},
    {0x800D59B0, KRVN_CODE(GetWidgetByName), KRVN_CODE(GetWidgetByNameHook)},
    {0x800E42A4, KRVN_CODE(GetSlotColor), KRVN_CODE(GetSlotColorHook)},
    {0x8030F308, KRVN_CODE(SetSystemLanguage), KRVN_CODE(SetSystemLanguageHook)},
    {0x80319BDC, KRVN_CODE(DataReadFile), KRVN_CODE(DataReadFileHook)},
    {0x80110F20, KRVN_CODE(GameConstruct), KRVN_CODE(GameConstructHook)},
    {0x80111614, KRVN_CODE(GameDestruct), KRVN_CODE(GameDestructHook)},
    {0x8027DD3C, KRVN_CODE(GetSymbolByGameOrigin), KRVN_CODE(GetSymbolByGameOriginHook)},
    {0x8027DC58, KRVN_CODE(GetGameOriginBySymbol), KRVN_CODE(GetGameOriginBySymbolHook)},
    {0x80632790, KRVN_CODE(PropAnimSetFrame), KRVN_CODE(PropAnimSetFrameHook)},
    {0x80364C74, KRVN_CODE(SymbolPreInit), KRVN_CODE(SymbolPreInitHook)},
    {0x805147A4, KRVN_CODE(InitSongMetadata), KRVN_CODE(InitSongMetadataHook)},
    {0x801879D4, KRVN_CODE(UpdatePresence), KRVN_CODE(UpdatePresenceHook)},
    {0x8048E298, KRVN_CODE(SongParserPitchToSlot), KRVN_CODE(SongParserPitchToSlotHook)},
    {0x8031B86C, KRVN_CODE(DataSet), KRVN_CODE(DataSetHook)},
    {0x8031E9A0, KRVN_CODE(DataSetElem), KRVN_CODE(DataSetElemHook)},
    {0x8031DC40, KRVN_CODE(DataOnElem), KRVN_CODE(DataOnElemHook)},
    {0x8030C3A0, KRVN_CODE(StartDNSLookup), KRVN_CODE(StartDNSLookupHook)},
};

} // namespace

extern "C" void BindStub(u32 stub, u32 address) {
    WriteCodeWord(stub, BranchWord(stub, address, false));
}

extern "C" void InitialiseFunctions(void) {
    for (const CallBinding& row : kCallBindings)
        BindStub((u32)row.stub, row.address);
    printf("[KRVN:MSG] Functions initialized!\n");
}

extern "C" void HookFunction(u32 address, u32 stub, u32 hook) {
    WriteCodeWord(stub, *(volatile u32*)address);
    WriteCodeWord(stub + 4, BranchWord(stub + 4, address + 4, false));
    WriteCodeWord(address, BranchWord(address, hook, false));
}

extern "C" void ApplyHooks(void) {
    for (const DirectWord* row = kDirectWords; row->address; row++)
        WriteCodeWord(row->address, BranchWord(row->address, (u32)row->target, row->link));
    for (const HookBinding& row : kHookBindings)
        HookFunction(row.address, (u32)row.stub, (u32)row.hook);
    printf("[KRVN:MSG] Hooks applied!\n");
}
