// console-sim --check-card: after the modules' start-up, tells a song author what their
// SD card does in the game, judged by the loaded modules themselves: whether the card
// mounts, which configuration text was read and what its lines did, which game path each
// raw file replaces or why the game can never ask for it, where the module files lie on
// it, and the usual mistakes with their fix. It never writes the card.
#pragma once
#include "loader/platform.h"

struct SimCheckInput {
    const char* image;        // the card in the slot; null: no card
    bool highCapacity;        // the card's kind
    const char* launcherText; // the launcher's INI text (NUL-terminated); null: none
    const char* disc;         // folder that stands for the disc; null: none
    bool json;                // one JSON object instead of readable lines
    bool deep;                // also read every served raw file as the game reads it
};

// Exit status of --check-card.
enum : int { CHECK_CLEAN = 0, CHECK_WARNINGS = 1, CHECK_UNUSABLE = 2, CHECK_FAILED = 3 };

// Prints the report on standard output and returns its exit status; loaded modules that
// lack what the check calls give CHECK_FAILED with a message on stderr.
int sim_check_card(const SimCheckInput* input);
