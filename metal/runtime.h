// The life of a bare-metal program: metal_main (called by the start-up code) sets up
// IPC, reads the command line and the files the host packed for it, calls main, and
// powers off. Output goes out through the UART as lines the host runner reads back:
// "1|TEXT" (standard output), "2|TEXT" (standard error), and last "exit|STATUS".
// Bytes other than printable ASCII, and the backslash and tilde (which Dolphin's
// Shift-JIS reading turns into other characters), are sent as \xNN.
#pragma once
#include "loader/platform.h"

enum : u32 {
    // Where the host runner places the packed command line and files (second memory).
    METAL_PAYLOAD = 0x92000000,
    METAL_PAYLOAD_END = 0x93000000,
};

extern "C" {
// Flushes the output, sends the exit line and powers off.
[[noreturn]] void metal_exit(int status);
// Reports `what` on standard error and ends with status 134.
[[noreturn]] void metal_fail(const char* what);
}
