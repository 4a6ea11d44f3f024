// The game disc of the console double: the platform's disc functions over a host folder
// (console-sim --disc DIR). Every regular file below the folder is a disc file; it gets an
// entry number when first looked up and a start address (its position on the disc) below
// 0x80000000. An asynchronous read is queued and completes later, when the game next asks
// for the status of its command block, by calling the game's callback, as a drive's
// interrupt would.
#pragma once
#include "loader/platform.h"

enum : u32 {
    CONSOLE_DISC_FILES = 4096,     // entry numbers handed out at once
    CONSOLE_DISC_PATH_MAX = 256,   // bytes of a disc path, NUL included
    CONSOLE_DISC_PENDING = 16,     // asynchronous reads in flight at once
    CONSOLE_DISC_FIRST = 0x100000, // start address of the first file
    CONSOLE_DISC_ALIGN = 0x8000,   // files start on these boundaries
    DVD_STATE_END = 0,
    DVD_STATE_BUSY = 1,
};

// Calls the disc functions have answered since the last reset, failed ones included.
struct DiscCounters {
    u32 opens;      // DVDOpen and DVDFastOpen
    u32 lookups;    // DVDConvertPathToEntrynum
    u32 reads;      // DVDReadPrio
    u32 asyncReads; // DVDReadAsyncPrio
    u32 callbacks;  // asynchronous completions delivered
    u32 statusPolls;
    u32 closes;
};

extern "C" {
// The folder that stands for the disc, or null for a drive without a disc. Forgets every
// entry number and drops reads in flight. False when the folder cannot be used.
bool console_disc_set_root(const char* dir);
DiscCounters console_disc_counters(void);
// The path the last DVDOpen or DVDConvertPathToEntrynum was handed, exactly as given (the
// disc itself drops leading slashes), cut to fit `size`; "" before the first such call.
void console_disc_last_path(char* out, u32 size);
void console_disc_reset_counters(void);
// Adds the seven disc functions to the platform's names, so the game double's veneers and
// the loader reach them. False when the platform's table is full.
bool console_disc_register(void);
}
