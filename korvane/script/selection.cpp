// The parts a player may choose for a controller: written over the game's own function
// at 0x802478A8, so every game caller builds these longer lists.
#include "korvane/script/labels.h"

namespace {

struct SelectionPart {
    const char* name; // the name as the game interns it
    s32 part;         // the game's part number
    char letter;
};

// Each list starts with the parts of one kind of controller (0 drum kit, 1 guitar,
// 2 microphone, 3 keyboard, 4 pro guitar), then the other parts it may play.
const SelectionPart kDrums[] = {{"overshell_drums", 0, 'D'}, {"overshell_drums_pro", 0, 'd'}};
const SelectionPart kGuitar[] = {
    {"overshell_guitar", 1, 'G'}, {"overshell_bass", 2, 'B'}, {"overshell_keys", 4, 'K'}};
const SelectionPart kMicrophone[] = {
    {"overshell_vocal_solo", 3, 'V'}, {"overshell_vocal_harmony", 7, '2'},
    {"overshell_guitar", 1, 'G'},     {"overshell_bass", 2, 'B'},
    {"overshell_keys", 4, 'K'},       {"overshell_drums", 0, 'D'}};
const SelectionPart kKeyboard[] = {{"overshell_keys", 4, 'K'},
                                   {"overshell_real_keys", 5, 'k'},
                                   {"overshell_guitar", 1, 'G'},
                                   {"overshell_bass", 2, 'B'},
                                   {"overshell_drums", 0, 'D'}};
const SelectionPart kProGuitar[] = {{"overshell_real_guitar", 6, 'g'},
                                    {"overshell_real_bass", 8, 'b'},
                                    {"overshell_guitar", 1, 'G'},
                                    {"overshell_bass", 2, 'B'}};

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

u32* OwnerWord(u8* owner, u32 offset) {
    return (u32*)(owner + offset);
}

} // namespace

extern "C" void BuildInstrumentSelectionList(u8* owner, u32 type, u32 third) {
    u8* vector = owner + SELECTION_VECTOR_OFFSET;
    PrepareSomeVectorMaybe(vector, (void*)*OwnerWord(owner, SELECTION_VECTOR_OFFSET),
                           (void*)*OwnerWord(owner, SELECTION_VECTOR_OFFSET + 4));
    *OwnerWord(owner, SELECTION_TYPE_OFFSET) = type;
    *OwnerWord(owner, SELECTION_WORD_OFFSET) = third;
    if (type >= sizeof kLists / sizeof kLists[0])
        return;
    const SelectionList& list = kLists[type];
    for (u32 i = 0; i < list.count; i++) {
        SelectionEntry entry;
        // The name handle holds the game's interned copy of the name, the same word the
        // script symbols hold for it.
        SymbolConstruct(&entry.name, list.parts[i].name);
        entry.part = list.parts[i].part;
        entry.letter = list.parts[i].letter;
        SomeVectorPushBackMaybe(vector, &entry);
    }
}
