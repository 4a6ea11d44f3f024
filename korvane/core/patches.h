// Single instruction words stored over the game image at start-up.
#pragma once
#include "loader/platform.h"

struct ImagePatch {
    u32 address;
    u32 word;
};

extern const ImagePatch kUnconditionalPatches[11];
extern const ImagePatch kClothingPatches[5]; // written when UnlockClothing is 1

// Stores each word at its address, in table order.
void ApplyImagePatches(const ImagePatch* patches, u32 count);
