// What a module file does to modinfo: the checks (plain and with the complete load
// table) and the listing, whose every line must be printable text.
#pragma once
#include "loader/platform.h"

struct ModuleReport {
    u32 violations;         // of the plain check
    u32 completeViolations; // with the complete load table
    bool listed;            // the listing ran (the section table was usable)
    u32 lines;
    const char* broken; // the promise modinfo broke, or null
};

ModuleReport module_run(const u8* data, size_t size);
