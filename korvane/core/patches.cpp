// The game image's patch words, in the order they are stored.
#include "korvane/core/patches.h"
#include "korvane/core/branch.h"

const ImagePatch kUnconditionalPatches[UNCONDITIONAL_PATCH_COUNT] = {
    {0x8030CE7C, 0x4E800020}, // blr
    {0x80242AB4, 0x4E800020}, // blr
    {0x8024A4E8, 0x42800140}, // branch always, to 0x8024A628
    {0x801CEDAC, 0x38601F40}, // li r3,8000
    {0x801D2148, 0x38600000}, // li r3,0
    {0x8000E2F0, 0x60000000}, // nop
    {0x8000E40C, 0x60000000}, // nop
    {0x8000E41C, 0x60000000}, // nop
    {0x807E94A0, 0x60000000}, // nop
    {0x80188194, 0x60000000}, // nop
    {0x80018A78, 0x486D3670}, // b 0x806EC0E8
};

const ImagePatch kClothingPatches[CLOTHING_PATCH_COUNT] = {
    {0x802607C0, 0x4E800020}, // blr, after:
    {0x802607BC, 0x38600001}, // li r3,1: the routine at 0x802607BC returns 1 at once
    {0x80227E34, 0x38600001}, // li r3,1
    {0x801FD9C4, 0x38600001}, // li r3,1
    {0x801FD9A8, 0x38600001}, // li r3,1
};

void ApplyImagePatches(const ImagePatch* patches, u32 count) {
    for (u32 i = 0; i < count; i++)
        WriteCodeWord(patches[i].address, patches[i].word);
}
