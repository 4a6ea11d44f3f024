// The game double's script engine and note highway as tests and console-sim drive them:
// data nodes and arrays in main memory, calls of script functions through the game's
// function table as its interpreter makes them, the configured modifier list and the
// manager built from it, and the highway functions the modification hooks.
#pragma once
#include "loader/platform.h"

// A data node as the game stores it: value word, then type word.
struct GameNode {
    u32 value;
    u32 type;
};

enum : u32 {
    GAME_NODE_INT = 0,
    GAME_NODE_FLOAT = 1,
    GAME_NODE_VARIABLE = 2, // value: address of the variable's node; evaluates to it
    GAME_NODE_SYMBOL = 5,   // value: an interned name's text
    GAME_NODE_ARRAY = 16,   // value: address of an array object, or 0
    GAME_NODE_CALL = 17,    // value: a call's argument array; evaluates to its result
    GAME_NODE_STRING = 18,  // value: address of a string object (first word: the text)
    GAME_NODE_PROPERTY = 19,
};

// Script memory in the game's objects region. Reset by game_install.
void game_script_reset(void);

GameNode game_node_int(s32 value);
GameNode game_node_float(float value);
// A string object holding a copy of `text`; null gives a string object whose text word
// is 0.
GameNode game_node_string(const char* text);
// The node of the variable `name`, created as integer 0 on first use.
GameNode game_node_variable(const char* name);
GameNode game_node_array(u32 array);
// A nested call of the script function `name` with `count` arguments.
GameNode game_node_call(const char* name, const GameNode* args, u32 count);

// A new array object with `count` nodes; 0 when script memory is full.
u32 game_script_array(const GameNode* nodes, u32 count);
// Node `i` of an array object, and its signed 16-bit element count.
GameNode game_array_node(u32 array, u32 i);
s32 game_array_count(u32 array);
GameNode game_variable_value(const char* name);
float game_node_float_value(GameNode node);

// Calls the script function `name` as the interpreter does: the handler from the
// game's function table (HmxFactoryFuncAt's slot) with a result node and an argument
// array whose node 0 is the name. False, with `result` untouched, when no handler is
// registered for the name.
bool game_script_call(const char* name, const GameNode* args, u32 count, GameNode* result);
// The same with the argument array's address given (0 for a call without one).
bool game_script_call_array(const char* name, u32 arguments, GameNode* result);

// The game's configured modifier list (ExecuteDTA's push_back appends to it) and the
// names the modifier manager was built with (0 until ModifierManagerConstructor ran).
u32 game_modifier_list_count(void);
const char* game_modifier_list_name(u32 index);
u32 game_modifier_manager_count(void);
const char* game_modifier_manager_name(u32 index);
// Script text ExecuteDTA received that it does not run.
u32 game_dta_ignored_count(void);

// Random numbers: RandomInt draws from this generator; a seed restarts its sequence.
void game_random_seed(u32 seed);
// The next values RandomInt returns, in order, before it draws from the generator again
// (each is taken modulo the range it is asked for).
void game_random_queue(const s32* values, u32 count);

// What the game's highway functions last received and what they answer.
struct GameHighway {
    u32 addGemCalls;
    u8 addedLanes; // the gem's lane byte AddGameGem saw
    u32 noStrumCalls;
    s32 noStrumAnswer; // WillBeNoStrum's answer
    u32 widgetCalls;
    const char* widgetName; // the name GetWidgetByName was asked for
    const char* slotColor;  // the text GetSlotColor returns
    s32 pitchSlot;          // SongParserPitchToSlot's result
    s32 pitchOut;           // the integer it writes at out
    u32 animCalls;
    float animFrame, animSecond; // what PropAnimSetFrame received
};
GameHighway* game_highway(void);

// A gem record (lane byte at offset 15), a parser (word at 0xDC) and a prop animation
// (name at 0x2C) in game memory.
u32 game_gem_record(u8 lanes);
u32 game_parser(u32 word0xDC);
u32 game_prop_animation(const char* name);
