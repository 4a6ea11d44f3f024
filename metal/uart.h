// Output lines through the debug UART on EXI channel 0, device 1. Dolphin shows every
// line that ends in '\r' as an [OSREPORT] line of its log.
#pragma once
#include "metal/hw.h"

extern "C" {
// Sends `length` bytes as they are (the caller ends lines with '\r').
void uart_write(const char* text, u32 length);
}
