// The game double's script engine and note highway: data nodes, arrays, variables and
// nested calls in main memory; evaluation; the game's own set, set_elem and on_elem
// handlers; ExecuteDTA's push_back onto the modifier list; the modifier manager built
// from that list; RandomInt; and the highway functions the modification hooks.
#include "game/script.h"

#include "game/internal.h"
#include "machine/memory.h"

namespace {

// Script memory: a bump allocator over part of the game's objects region.
constexpr u32 SCRIPT_MEMORY = 0x80960000, SCRIPT_MEMORY_END = 0x809D0000;
// Bytes handed out so far from SCRIPT_MEMORY. It never exceeds the region's 0x70000 bytes, so the
// subtraction in scriptAlloc's bound cannot wrap.
u32 scriptUsed;

enum { ARRAY_OBJECT_SIZE = 12 };

// Sizes round up to a multiple of 8, so each block starts 8-aligned: a request for 12 bytes takes
// 16. Blocks come zeroed, which callers use for fields they leave unset, and are not freed singly;
// game_script_reset takes them all back at once. Null when the region is full.
void* scriptAlloc(u32 size) {
    size = (size + 7) & ~7u;
    if (size > SCRIPT_MEMORY_END - SCRIPT_MEMORY - scriptUsed) {
        printf("sim: game: script memory full\n");
        return nullptr;
    }
    u8* p = (u8*)(uintptr_t)(SCRIPT_MEMORY + scriptUsed);
    scriptUsed += size;
    memset(p, 0, size);
    return p;
}

// Keeps the low 32 bits of a pointer, the width of a game address; a null pointer becomes 0, which
// the constructors below return as their failure value.
u32 addr(const void* p) {
    return (u32)(uintptr_t)p;
}
template <typename T> T* at(u32 address) {
    return (T*)(uintptr_t)address;
}

// Variables by interned name.
enum { VARIABLE_CAPACITY = 64 };
// `name` is the address of the interned text, so names compare by address; `node` is the address
// of the variable's node in script memory.
struct Variable {
    u32 name;
    u32 node;
};
Variable variables[VARIABLE_CAPACITY];
u32 variableCount;

// The configured modifier list and the names the manager was built with.
enum { MODIFIER_LIST_CAPACITY = 64 };
const char* const DEFAULT_MODIFIERS[] = {"mod_auto_vocals", "mod_nofail", "mod_drum_fill"};
// Entries are addresses of interned names. The list grows through ExecuteDTA, while managerNames
// is the copy taken when the manager's constructor runs.
u32 modifierList[MODIFIER_LIST_CAPACITY];
u32 modifierListCount;
u32 managerNames[MODIFIER_LIST_CAPACITY];
u32 managerCount;
u32 dtaIgnored;

// RandomInt: queued values first, then a linear congruential generator.
enum { RANDOM_QUEUE_CAPACITY = 64 };
s32 randomQueue[RANDOM_QUEUE_CAPACITY];
u32 randomQueued, randomNext;
u32 randomState = 1;

GameHighway highway;

// Entry addresses serve as keys for game_note_call, and three of them are also the handlers stored
// in the function table. A script call of set therefore goes through the game's entry, and
// whatever is installed there, instead of straight to the C function.
constexpr u32 ENTRY_DATA_SET = 0x8031B86C, ENTRY_DATA_SET_ELEM = 0x8031E9A0,
              ENTRY_DATA_ON_ELEM = 0x8031DC40, ENTRY_MODIFIER_MANAGER = 0x8022C1B4,
              ENTRY_ADD_GAME_GEM = 0x80463198, ENTRY_WILL_BE_NO_STRUM = 0x80463010,
              ENTRY_GET_WIDGET = 0x800D59B0, ENTRY_GET_SLOT_COLOR = 0x800E42A4,
              ENTRY_PITCH_TO_SLOT = 0x8048E298, ENTRY_PROP_ANIM = 0x80632790,
              ENTRY_EVALUATE = 0x80322E9C, ENTRY_EXECUTE_DTA = 0x802CF7E0,
              ENTRY_RANDOM_INT = 0x802DDD60, MODIFIER_MANAGER_WORD = 0x808FDA68;
// The modifier manager object the game builds.
constexpr u32 MODIFIER_MANAGER_OBJECT = 0x80958000;

bool inMemory(u32 address, u32 length) {
    return address && memory_contains(address, length);
}

// Node `i` of a well-formed array object in main memory, or null.
GameNode* arrayNode(u32 array, u32 i) {
    // Both the header and the whole node block must lie in main memory, not just node `i`. The
    // count is signed, so a negative one leaves no valid index from 0 up.
    if (!inMemory(array, ARRAY_OBJECT_SIZE))
        return nullptr;
    u32 nodes = *at<u32>(array);
    s16 count = *at<s16>(array + 8);
    if ((s32)i >= count || !inMemory(nodes, 8 * (u32)count))
        return nullptr;
    return at<GameNode>(nodes + 8 * i);
}

// Each result takes a fresh node, so nested calls never share one. The nodes stay in use until the
// next reset, so long runs of calls use up script memory.
GameNode* resultNode(void) {
    return (GameNode*)scriptAlloc(sizeof(GameNode));
}

u32 handlerOf(u32 name) {
    return name ? game_factory_handler(name) : 0;
}

// Calls the handler address as a function taking two words. Callers drop the returned word and
// read the outcome from the result node.
u32 callHandler(u32 handler, u32 result, u32 arguments) {
    return ((u32(*)(u32, u32))(uintptr_t)handler)(result, arguments);
}

// The pool's own copy of a name, as the game's interning gives.
const char* nameText(u32 text) {
    return (const char*)(uintptr_t)text;
}

// Runs the push_back command of the game's configuration scripts:
// {do{push_back {find $syscfg modifiers modifiers} (NAME)}}
bool runPushBack(const char* text) {
    // With "(mod_x)" as the list in the text, the part between PREFIX and SUFFIX is "mod_x". Any
    // other spacing fails the comparison and the text counts as ignored.
    static const char PREFIX[] = "{do{push_back {find $syscfg modifiers modifiers} (";
    static const char SUFFIX[] = ")}}";
    u32 prefix = sizeof PREFIX - 1, suffix = sizeof SUFFIX - 1, n = strlen(text);
    // The length test comes first: it refuses an empty name and keeps the subtractions below from
    // wrapping when the text is shorter than prefix and suffix together.
    if (n <= prefix + suffix || strncmp(text, PREFIX, prefix) != 0 ||
        strcmp(text + n - suffix, SUFFIX) != 0)
        return false;
    char name[128];
    u32 length = n - prefix - suffix;
    if (length >= sizeof name)
        return false;
    memcpy(name, text + prefix, length);
    name[length] = 0;
    for (u32 i = 0; i < length; i++)
        if (name[i] == ' ' || name[i] == '(' || name[i] == ')' || name[i] == '{' || name[i] == '}')
            return false;
    // True here means the command was recognised, so a full list drops the name without counting
    // the text as ignored. Duplicates are not looked for: pushing a name twice stores it twice.
    if (modifierListCount == MODIFIER_LIST_CAPACITY) {
        printf("sim: game: modifier list full\n");
        return true;
    }
    modifierList[modifierListCount++] = game_intern(name);
    return true;
}

} // namespace

// The game's functions behind their entries.

u32 game_data_node_evaluate(u32 node) {
    // Returns an address, not a copy: a variable gives its own node, a call gives a new result
    // node, and other nodes give themselves. A variable whose value is no valid address also
    // evaluates to itself.
    game_note_call(ENTRY_EVALUATE);
    if (!inMemory(node, 8))
        return node;
    GameNode* n = at<GameNode>(node);
    if ((n->type == GAME_NODE_VARIABLE || n->type == GAME_NODE_PROPERTY) && inMemory(n->value, 8))
        return n->value;
    // Node 0 of the argument array must be a symbol naming the function. The arguments go to the
    // handler unevaluated; handlers such as game_data_set evaluate what they need, which is how
    // nested calls recurse.
    if (n->type == GAME_NODE_CALL) {
        GameNode* name = arrayNode(n->value, 0);
        u32 handler = name && name->type == GAME_NODE_SYMBOL ? handlerOf(name->value) : 0;
        // The result starts as integer 0, so a call without a handler evaluates to 0.
        GameNode* result = resultNode();
        if (!result)
            return node;
        *result = {0, GAME_NODE_INT};
        if (handler)
            callHandler(handler, addr(result), n->value);
        else
            printf("sim: game: no script function %s\n", name ? nameText(name->value) : "?");
        return addr(result);
    }
    return node;
}

s32 game_random_int(s32 low, s32 high) {
    game_note_call(ENTRY_RANDOM_INT);
    // The range excludes `high`. An empty range returns `low` and uses up neither a queued value
    // nor a generator step.
    if (high <= low)
        return low;
    u32 range = (u32)(high - low);
    // A queued value outside the range is wrapped into it: 9 asked for in 2 to 5 gives 2 + (9 - 2)
    // % 3 = 3.
    if (randomNext < randomQueued) {
        s32 v = randomQueue[randomNext++];
        if (v >= low && v < high)
            return v;
        return low + (s32)((u32)(v - low) % range);
    }
    // The low bits of such a generator repeat with short periods, so the lowest 8 are dropped
    // before the modulo. From state 1 the next state is 1103527590, shifted 4310654, so a range of
    // 0 to 5 gives 4.
    randomState = randomState * 1103515245u + 12345u;
    return low + (s32)((randomState >> 8) % range);
}

// (set target value): the target's variable takes the evaluated value.
u32 game_data_set(u32 result, u32 arguments) {
    game_note_call(ENTRY_DATA_SET);
    GameNode* target = arrayNode(arguments, 1);
    GameNode* value = arrayNode(arguments, 2);
    if (!inMemory(result, 8) || !target || !value)
        return result;
    // The value is evaluated and copied before the store. The target is deliberately not
    // evaluated: its value word is the address to write to. The result receives the value even
    // when the target cannot be assigned.
    GameNode v = *at<GameNode>(game_data_node_evaluate(addr(value)));
    if ((target->type == GAME_NODE_VARIABLE || target->type == GAME_NODE_PROPERTY) &&
        inMemory(target->value, 8))
        *at<GameNode>(target->value) = v;
    else
        printf("sim: game: set of a node of type %u\n", target->type);
    *at<GameNode>(result) = v;
    return result;
}

// Arguments 1 (array) and 2 (index) of an element operation, evaluated: the element they
// name, or null when there is none. The game's own handlers do not check; the double says
// where they would have corrupted memory.
static GameNode* elementArgument(u32 result, u32 arguments, const char* op, u32* array,
                                 s32* index) {
    // `array` and `index` are written only once both arguments are present, so callers may use
    // them only after a non-null return.
    GameNode* a = arrayNode(arguments, 1);
    GameNode* i = arrayNode(arguments, 2);
    if (!inMemory(result, 8) || !a || !i)
        return nullptr;
    *array = at<GameNode>(game_data_node_evaluate(addr(a)))->value;
    *index = (s32)at<GameNode>(game_data_node_evaluate(addr(i)))->value;
    // The sign test must come before arrayNode, which compares the index as signed: -1 would pass
    // its bound and name the 8 bytes before the first node.
    GameNode* element = *index >= 0 ? arrayNode(*array, (u32)*index) : nullptr;
    if (!element)
        printf("sim: game: %s index %d outside the array\n", op, (int)*index);
    return element;
}

// (set_elem array index value): element `index` takes the evaluated value.
u32 game_data_set_elem(u32 result, u32 arguments) {
    game_note_call(ENTRY_DATA_SET_ELEM);
    u32 array;
    s32 index;
    GameNode* element = elementArgument(result, arguments, "set_elem", &array, &index);
    GameNode* value = arrayNode(arguments, 3);
    if (!element || !value)
        return result;
    // The store changes the array in place, so every node holding this array's address sees the
    // new element.
    GameNode v = *at<GameNode>(game_data_node_evaluate(addr(value)));
    *element = v;
    *at<GameNode>(result) = v;
    return result;
}

// (on_elem array index): removes element `index` (the later ones move down) and gives it.
u32 game_data_on_elem(u32 result, u32 arguments) {
    game_note_call(ENTRY_DATA_ON_ELEM);
    u32 array;
    s32 index;
    GameNode* element = elementArgument(result, arguments, "on_elem", &array, &index);
    if (!element)
        return result;
    // Copied first, because the shift below overwrites this slot. Removing index 1 of 4 moves node
    // 2 to 1 and node 3 to 2, then the count becomes 3; the storage keeps its size.
    GameNode removed = *element;
    s16* count = at<s16>(array + 8);
    for (s32 k = 0; index + k + 1 < *count; k++)
        element[k] = element[k + 1];
    (*count)--;
    *at<GameNode>(result) = removed;
    return result;
}

// Returns 0 whether or not the text was recognised; game_dta_ignored_count and the modifier list
// show the difference.
u32 game_execute_dta(u32, const char* text) {
    game_note_call(ENTRY_EXECUTE_DTA);
    if (!text || !runPushBack(text)) {
        dtaIgnored++;
        printf("sim: game: ExecuteDTA ignores %s\n", text ? text : "(null)");
    }
    return 0;
}

// Builds the manager from the configured list as it stands and publishes it at the
// game's word.
u32 game_modifier_manager_constructor(u32 object, u32) {
    game_note_call(ENTRY_MODIFIER_MANAGER);
    // A snapshot: names pushed after this point reach the list but not the manager until the
    // constructor runs again. Every name in the snapshot is then switched off through
    // game_set_modifier, so a second run also clears modifiers set in between.
    managerCount = modifierListCount;
    memcpy(managerNames, modifierList, sizeof managerNames);
    *at<u32>(MODIFIER_MANAGER_WORD) = MODIFIER_MANAGER_OBJECT;
    for (u32 i = 0; i < managerCount; i++)
        game_set_modifier(nameText(managerNames[i]), false);
    return object;
}

s32 game_will_be_no_strum(u32, u32) {
    game_note_call(ENTRY_WILL_BE_NO_STRUM);
    highway.noStrumCalls++;
    return highway.noStrumAnswer;
}

s32 game_add_game_gem(u32, u32 gem, u32) {
    game_note_call(ENTRY_ADD_GAME_GEM);
    highway.addGemCalls++;
    // The lane byte is at offset 15, so 16 bytes must be readable. A bad address still counts as a
    // call but leaves the last lanes in place.
    if (inMemory(gem, 16))
        highway.addedLanes = at<u8>(gem)[15];
    return 1;
}

u32 game_get_widget_by_name(u32, u32 handle) {
    game_note_call(ENTRY_GET_WIDGET);
    highway.widgetCalls++;
    // The handle is the address of a word that holds the name's text address; an unreadable handle
    // counts as no name.
    u32 name = inMemory(handle, 4) ? *at<u32>(handle) : 0;
    highway.widgetName = name ? nameText(name) : nullptr;
    return name; // the widget stands for its name
}

u32 game_get_slot_color(u32, u32) {
    game_note_call(ENTRY_GET_SLOT_COLOR);
    return addr(highway.slotColor);
}

s32 game_song_parser_pitch_to_slot(u32, s32, u32 out) {
    game_note_call(ENTRY_PITCH_TO_SLOT);
    if (out)
        *at<s32>(out) = highway.pitchOut;
    return highway.pitchSlot;
}

s32 game_prop_anim_set_frame(u32, float frame, float second) {
    game_note_call(ENTRY_PROP_ANIM);
    highway.animCalls++;
    highway.animFrame = frame;
    highway.animSecond = second;
    return 1;
}

// Access for tests and console-sim.

void game_script_reset(void) {
    // Rewinding the allocator makes every earlier node, array and string address stale. The
    // variable table is emptied with it, since its nodes live in that memory.
    scriptUsed = 0;
    variableCount = 0;
    modifierListCount = managerCount = dtaIgnored = 0;
    for (const char* name : DEFAULT_MODIFIERS)
        modifierList[modifierListCount++] = game_intern(name);
    randomQueued = randomNext = 0;
    randomState = 1;
    // Clearing nulls slotColor, so its default text has to be set afterwards.
    highway = {};
    highway.slotColor = "green";
    // The game's own handlers of set, set_elem and on_elem.
    *at<u32>(game_factory_slot("set")) = ENTRY_DATA_SET;
    *at<u32>(game_factory_slot("set_elem")) = ENTRY_DATA_SET_ELEM;
    *at<u32>(game_factory_slot("on_elem")) = ENTRY_DATA_ON_ELEM;
}

GameNode game_node_int(s32 value) {
    return {(u32)value, GAME_NODE_INT};
}

GameNode game_node_float(float value) {
    GameNode n{0, GAME_NODE_FLOAT};
    // Copies the bits without converting: 1.0 is stored as 0x3F800000.
    memcpy(&n.value, &value, 4);
    return n;
}

float game_node_float_value(GameNode node) {
    float f;
    memcpy(&f, &node.value, 4);
    return f;
}

GameNode game_node_string(const char* text) {
    u32 length = text ? strlen(text) + 1 : 0;
    // An 8-byte header followed by the text, with the header's first word pointing at it. "abc"
    // needs 8 + 4 bytes and takes 16. For null text the zeroed header already holds the 0 word.
    u32* object = (u32*)scriptAlloc(8 + length);
    if (!object)
        return {0, GAME_NODE_STRING};
    if (text) {
        memcpy(object + 2, text, length);
        object[0] = addr(object + 2);
    }
    return {addr(object), GAME_NODE_STRING};
}

GameNode game_node_variable(const char* name) {
    u32 text = game_intern(name);
    for (u32 i = 0; i < variableCount; i++)
        if (variables[i].name == text)
            return {variables[i].node, GAME_NODE_VARIABLE};
    // With the table or script memory full, the node's value is 0: game_data_set refuses it as a
    // target and game_variable_value reads it as integer 0.
    GameNode* node = variableCount < VARIABLE_CAPACITY ? resultNode() : nullptr;
    if (!node) {
        printf("sim: game: no room for variable %s\n", name);
        return {0, GAME_NODE_VARIABLE};
    }
    *node = {0, GAME_NODE_INT};
    variables[variableCount++] = {text, addr(node)};
    return {addr(node), GAME_NODE_VARIABLE};
}

GameNode game_variable_value(const char* name) {
    // Reading an unknown name creates the variable and takes a table entry.
    GameNode v = game_node_variable(name);
    return v.value ? *at<GameNode>(v.value) : GameNode{0, GAME_NODE_INT};
}

GameNode game_node_array(u32 array) {
    return {array, GAME_NODE_ARRAY};
}

u32 game_script_array(const GameNode* nodes, u32 count) {
    // The nodes start at offset 16 although the header counts 12 bytes; scriptAlloc's rounding
    // supplies the other 4. Two nodes ask for 28 bytes and get 32, exactly 16 + 2 * 8. The count
    // must fit the signed 16-bit field at offset 8.
    u8* object = (u8*)scriptAlloc(ARRAY_OBJECT_SIZE + 8 * count);
    if (!object || count > 0x7FFF)
        return 0;
    GameNode* n = (GameNode*)(object + 16);
    memcpy(n, nodes, 8 * count);
    *(u32*)object = addr(n);
    *(s16*)(object + 8) = (s16)count;
    return addr(object);
}

// An argument array: node 0 names the function, nodes 1.. are the arguments.
static u32 argumentArray(const char* name, const GameNode* args, u32 count) {
    // Room for the name and 15 arguments. More give 0, which makes game_script_call return false
    // and a nested call evaluate to integer 0.
    GameNode nodes[16];
    if (count + 1 > sizeof nodes / sizeof nodes[0])
        return 0;
    nodes[0] = {game_intern(name), GAME_NODE_SYMBOL};
    memcpy(nodes + 1, args, 8 * count);
    return game_script_array(nodes, count + 1);
}

GameNode game_node_call(const char* name, const GameNode* args, u32 count) {
    return {argumentArray(name, args, count), GAME_NODE_CALL};
}

GameNode game_array_node(u32 array, u32 i) {
    GameNode* n = arrayNode(array, i);
    // An index outside the array reads as integer 0, the same as an element holding 0;
    // game_array_count tells them apart.
    return n ? *n : GameNode{0, GAME_NODE_INT};
}

s32 game_array_count(u32 array) {
    return inMemory(array, ARRAY_OBJECT_SIZE) ? *at<s16>(array + 8) : 0;
}

bool game_script_call_array(const char* name, u32 arguments, GameNode* result) {
    u32 handler = game_symbol_lookup(name) ? game_factory_handler(game_symbol_lookup(name)) : 0;
    // The handler writes to a node in script memory, because it takes a 32-bit game address; the
    // caller's `result` is filled from it afterwards. The node is taken even when no handler is
    // found.
    GameNode* r = resultNode();
    if (!handler || !r)
        return false;
    *r = {0xDEAD, 0xDEAD}; // a handler that leaves its result unset shows
    callHandler(handler, addr(r), arguments);
    *result = *r;
    return true;
}

bool game_script_call(const char* name, const GameNode* args, u32 count, GameNode* result) {
    u32 arguments = argumentArray(name, args, count);
    return arguments && game_script_call_array(name, arguments, result);
}

u32 game_modifier_list_count(void) {
    return modifierListCount;
}
const char* game_modifier_list_name(u32 index) {
    return index < modifierListCount ? nameText(modifierList[index]) : nullptr;
}
u32 game_modifier_manager_count(void) {
    return managerCount;
}
const char* game_modifier_manager_name(u32 index) {
    return index < managerCount ? nameText(managerNames[index]) : nullptr;
}
u32 game_dta_ignored_count(void) {
    return dtaIgnored;
}

void game_random_seed(u32 seed) {
    // Seeding also drops queued values, so the next draw comes from the new sequence.
    randomState = seed;
    randomQueued = randomNext = 0;
}

void game_random_queue(const s32* values, u32 count) {
    // Replaces any values still waiting and leaves the generator's state alone. Values past the
    // first 64 are dropped.
    randomQueued = randomNext = 0;
    for (u32 i = 0; i < count && i < RANDOM_QUEUE_CAPACITY; i++)
        randomQueue[randomQueued++] = values[i];
}

GameHighway* game_highway(void) {
    return &highway;
}

u32 game_gem_record(u8 lanes) {
    u8* gem = (u8*)scriptAlloc(32);
    if (gem)
        gem[15] = lanes;
    return addr(gem);
}

u32 game_parser(u32 word0xDC) {
    u8* parser = (u8*)scriptAlloc(0x100);
    if (parser)
        *(u32*)(parser + 0xDC) = word0xDC;
    return addr(parser);
}

u32 game_prop_animation(const char* name) {
    u8* anim = (u8*)scriptAlloc(0x40);
    GameNode text = game_node_string(name);
    // The word at 0x2C takes the text's address out of the string object, not the object's own
    // address. A null name leaves it 0.
    if (anim && text.value)
        *(u32*)(anim + 0x2C) = *at<u32>(text.value);
    return addr(anim);
}
