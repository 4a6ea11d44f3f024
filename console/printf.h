// printf as the modules see it: console_printf formats with the C library, appends the
// text to a log that tests read, and echoes it to standard output.
#pragma once
#include "loader/platform.h"

#include <stdarg.h>

enum { CONSOLE_PRINTF_LOG_SIZE = 1 << 20 };

extern "C" {
int console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int console_vprintf(const char* format, va_list args);

// Everything printed since the last clear, NUL-terminated. Text beyond the log's size is
// echoed but not kept; console_printf_log_dropped counts those bytes.
const char* console_printf_log(void);
u32 console_printf_log_dropped(void);
void console_printf_clear(void);
// Echo to standard output (on by default).
void console_printf_set_echo(bool on);
}
