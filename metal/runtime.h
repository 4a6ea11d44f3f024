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

// Standard output and standard error (stdio.cpp): made ready before static constructors
// run; a line still open is sent by the flush at exit.
void metal_streams_init(void);
void metal_streams_flush(void);
// Writes the processor's exception vectors at the start of main memory; again whenever a
// program's fixed mapping zeroes them (stdio.cpp's mmap).
void metal_install_vectors(void);

// The names start.S and runtime.cpp share: start.S calls metal_main after the stack and
// the zeroed data are set up; every exception vector branches to metal_exception_entry,
// which continues in metal_exception on the stack whose top metal_exception_stack_top holds.
void metal_main(void);
void metal_exception_entry(void);
void metal_exception(u32 vector, u32 address, u32 srr1, u32 dataAddress);
extern u8* const metal_exception_stack_top;
}
