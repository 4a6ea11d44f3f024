// Scratch SD card images for tests of the SD slot model and of the driver on it: every
// sector carries its own number and a pattern derived from it.
#pragma once
#include "console/sdio.h"
#include "tests/mirrok/sd_strict.h"
#include "tests/support/scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

inline u8 sd_pattern(u32 sector, u32 offset) {
    return offset < 4 ? (u8)(sector >> (24 - 8 * offset)) : (u8)(sector * 7 + offset * 13);
}

inline std::vector<u8> sd_pattern_sectors(u32 first, u32 count) {
    std::vector<u8> bytes(count * SD_SECTOR_SIZE);
    for (u32 s = 0; s < count; s++) {
        for (u32 i = 0; i < SD_SECTOR_SIZE; i++) {
            bytes[s * SD_SECTOR_SIZE + i] = sd_pattern(first + s, i);
        }
    }
    return bytes;
}

// Writes an image of `sectors` patterned sectors.
inline bool sd_make_image(const std::string& path, u32 sectors) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    std::vector<u8> bytes = sd_pattern_sectors(0, sectors);
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

inline std::vector<u8> sd_read_image(const std::string& path, u32 first, u32 count) {
    std::vector<u8> bytes(count * SD_SECTOR_SIZE);
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return {};
    }
    fseek(f, (long)first * SD_SECTOR_SIZE, SEEK_SET);
    size_t n = fread(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    bytes.resize(n);
    return bytes;
}

// Switches of a small card that IOS initialised: standard capacity, or high capacity
// while that is forced (console/sdio.h).
inline SdCardSwitches sd_switches() {
    return sd_model_default_switches(64 * SD_SECTOR_SIZE);
}

// The transfer argument of `sector` on the card: the sector number itself on a
// high-capacity card, its byte offset on a standard-capacity one.
inline u32 sd_address(u32 sector, bool highCapacity) {
    return highCapacity ? sector : sector * SD_SECTOR_SIZE;
}
