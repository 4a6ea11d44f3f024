// Single instruction words stored over the game image at start-up.
#pragma once
#include "loader/platform.h"

struct ImagePatch {
    u32 address;
    u32 word;
};

enum { UNCONDITIONAL_PATCH_COUNT = 11, CLOTHING_PATCH_COUNT = 5 };

extern const ImagePatch kUnconditionalPatches[UNCONDITIONAL_PATCH_COUNT];
extern const ImagePatch kClothingPatches[CLOTHING_PATCH_COUNT]; // when UnlockClothing is 1

// Stores each word at its address, in table order.
void ApplyImagePatches(const ImagePatch* patches, u32 count);
