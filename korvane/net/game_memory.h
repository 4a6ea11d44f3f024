// Words of game memory: each holds a console address or value (32 bits, the console's
// own byte order, since the game wrote it).
#pragma once
#include "loader/platform.h"

static inline u32 game_word(u32 address) {
    return *(volatile u32*)(uintptr_t)address;
}
static inline void game_set_word(u32 address, u32 value) {
    *(volatile u32*)(uintptr_t)address = value;
}
template <typename T> static inline T* game_pointer(u32 word) {
    return (T*)(uintptr_t)word;
}
template <typename T> static inline u32 game_address(T* pointer) {
    return (u32)(uintptr_t)pointer;
}
