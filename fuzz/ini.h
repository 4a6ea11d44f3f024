// What an INI text does to the configuration: our parser with the configuration
// handler's rules, every text field of the record still NUL-terminated and every boolean
// 0 or 1 afterwards, and, for texts without indented lines (which Debian's inih reads as
// continuations), the same pairs and result as inih.
#pragma once
#include "loader/platform.h"

struct IniReport {
    int result;    // of our parser with the configuration handler
    u32 pairs;     // handler calls of our parser
    bool compared; // the text was also parsed by inih
    const char* broken;
};

// The text is the bytes up to the first NUL, at most 8191 of them (the loader's buffer).
IniReport ini_run(const u8* data, size_t size);
