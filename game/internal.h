// Pieces of the game double that install one another.
#pragma once
#include "game/game.h"

void game_install_functions(void);
u32 game_function_regions(GameRegion* out, u32 capacity);
void game_install_routines(void);
u32 game_routine_regions(GameRegion* out, u32 capacity);

// The session's game data words (session.cpp).
void game_install_net(void);

// Shared by the function table and the script engine.
void game_note_call(u32 address);        // counts a call of the game code at `address`
u32 game_intern(const char* text);       // SymbolConstruct's stored copy of `text`
u32 game_factory_slot(const char* name); // HmxFactoryFuncAt's slot of `name`
u32 game_factory_handler(u32 nameText);  // the handler in that slot, or 0
void game_script_reset(void);

// The game's script engine and highway functions (script.cpp) behind their entries.
u32 game_data_node_evaluate(u32 node);
s32 game_random_int(s32 low, s32 high);
u32 game_data_set(u32 result, u32 arguments);
u32 game_data_set_elem(u32 result, u32 arguments);
u32 game_data_on_elem(u32 result, u32 arguments);
u32 game_execute_dta(u32 executor, const char* text);
u32 game_modifier_manager_constructor(u32 object, u32 second);
s32 game_will_be_no_strum(u32 first, u32 second);
s32 game_add_game_gem(u32 object, u32 gem, u32 third);
u32 game_get_widget_by_name(u32 object, u32 handle);
u32 game_get_slot_color(u32 object, u32 slot);
s32 game_song_parser_pitch_to_slot(u32 parser, s32 pitch, u32 out);
s32 game_prop_anim_set_frame(u32 animation, float frame, float second);

// The labels' game state, back to a new game's (labels.cpp).
void game_install_labels(void);
// The C code behind NewFile, and the file objects' reset at install.
u32 game_new_file(const char* path, int mode);
void game_reset_files(void);
