// The parts a player may choose for a controller: written over the game's own function
// at 0x802478A8, so every game caller builds these longer lists.
#include "korvane/tweaks/tweaks.h"
#include "korvane/script/script.h"

namespace {

// The part names among the script symbols, from SYM_OVERSHELL_GUITAR on.
enum : u32 {
    GUITAR = SYM_OVERSHELL_GUITAR,
    BASS,
    KEYS,
    DRUMS,
    REAL_GUITAR,
    REAL_BASS,
    REAL_KEYS,
    DRUMS_PRO,
    VOCAL_SOLO,
    VOCAL_HARMONY,
};

struct SelectionPart {
    u32 name; // index of the part's name in globalSymbols
    s32 part; // the game's part number
    char letter;
};

// Each list starts with the parts of one kind of controller (0 drum kit, 1 guitar,
// 2 microphone, 3 keyboard, 4 pro guitar), then the other parts it may play.
const SelectionPart kDrums[] = {{DRUMS, 0, 'D'}, {DRUMS_PRO, 0, 'd'}};
const SelectionPart kGuitar[] = {{GUITAR, 1, 'G'}, {BASS, 2, 'B'}, {KEYS, 4, 'K'}};
const SelectionPart kMicrophone[] = {{VOCAL_SOLO, 3, 'V'}, {VOCAL_HARMONY, 7, '2'},
                                     {GUITAR, 1, 'G'},     {BASS, 2, 'B'},
                                     {KEYS, 4, 'K'},       {DRUMS, 0, 'D'}};
const SelectionPart kKeyboard[] = {
    {KEYS, 4, 'K'}, {REAL_KEYS, 5, 'k'}, {GUITAR, 1, 'G'}, {BASS, 2, 'B'}, {DRUMS, 0, 'D'}};
const SelectionPart kProGuitar[] = {
    {REAL_GUITAR, 6, 'g'}, {REAL_BASS, 8, 'b'}, {GUITAR, 1, 'G'}, {BASS, 2, 'B'}};

struct SelectionList {
    const SelectionPart* parts;
    u32 count;
};

#define KRVN_LIST(parts)                                                                           \
    { parts, sizeof parts / sizeof parts[0] }
const SelectionList kLists[] = {KRVN_LIST(kDrums), KRVN_LIST(kGuitar), KRVN_LIST(kMicrophone),
                                KRVN_LIST(kKeyboard), KRVN_LIST(kProGuitar)};
#undef KRVN_LIST

// The game's 12-byte vector element: name handle, part code, letter, three unset bytes.
struct SelectionEntry {
    Symbol name;
    s32 part;
    char letter;
    u8 unset[3];
};
static_assert(sizeof(SelectionEntry) == SELECTION_ENTRY_SIZE);

u32* ownerWord(u8* owner, u32 offset) {
    return (u32*)(owner + offset);
}

} // namespace

extern "C" void BuildInstrumentSelectionList(u8* owner, u32 type, u32 third) {
    u8* vector = owner + SELECTION_VECTOR_OFFSET;
    PrepareSomeVectorMaybe(vector, (void*)*ownerWord(owner, SELECTION_VECTOR_OFFSET),
                           (void*)*ownerWord(owner, SELECTION_VECTOR_OFFSET + 4));
    *ownerWord(owner, SELECTION_TYPE_OFFSET) = type;
    *ownerWord(owner, SELECTION_WORD_OFFSET) = third;
    if (type >= sizeof kLists / sizeof kLists[0])
        return;
    const SelectionList& list = kLists[type];
    for (u32 i = 0; i < list.count; i++) {
        SelectionEntry entry;
        entry.name = globalSymbols[list.parts[i].name];
        entry.part = list.parts[i].part;
        entry.letter = list.parts[i].letter;
        SomeVectorPushBackMaybe(vector, &entry);
    }
}
