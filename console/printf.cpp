// The captured printf. The text is formatted straight into the log, so a message of any
// length needs no buffer of its own; only the echo reads it back from there.
#include "console/printf.h"

#include <pthread.h>
#include <stdio.h>

namespace {

pthread_mutex_t printf_lock = PTHREAD_MUTEX_INITIALIZER;
char printf_log[CONSOLE_PRINTF_LOG_SIZE];
u32 printf_log_length = 0;
u32 printf_dropped = 0;
bool printf_echo = true;

} // namespace

extern "C" int console_vprintf(const char* format, va_list args) {
    pthread_mutex_lock(&printf_lock);
    u32 room = CONSOLE_PRINTF_LOG_SIZE - printf_log_length; // NUL included
    char* at = printf_log + printf_log_length;
    va_list copy;
    va_copy(copy, args);
    int length = vsnprintf(at, room, format, copy);
    va_end(copy);
    if (length < 0) {
        printf_log[printf_log_length] = '\0';
        pthread_mutex_unlock(&printf_lock);
        return length;
    }
    u32 kept = (u32)length < room ? (u32)length : room - 1;
    if (printf_echo) {
        if (kept == (u32)length) {
            fwrite(at, 1, kept, stdout);
        } else {
            vfprintf(stdout, format, args); // the log is full: echo the whole text anyway
        }
        fflush(stdout);
    }
    printf_log_length += kept;
    printf_dropped += (u32)length - kept;
    pthread_mutex_unlock(&printf_lock);
    return length;
}

extern "C" int console_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int length = console_vprintf(format, args);
    va_end(args);
    return length;
}

extern "C" const char* console_printf_log(void) {
    return printf_log;
}

extern "C" u32 console_printf_log_dropped(void) {
    pthread_mutex_lock(&printf_lock);
    u32 dropped = printf_dropped;
    pthread_mutex_unlock(&printf_lock);
    return dropped;
}

extern "C" void console_printf_clear(void) {
    pthread_mutex_lock(&printf_lock);
    printf_log_length = 0;
    printf_dropped = 0;
    printf_log[0] = '\0';
    pthread_mutex_unlock(&printf_lock);
}

extern "C" void console_printf_set_echo(bool on) {
    pthread_mutex_lock(&printf_lock);
    printf_echo = on;
    pthread_mutex_unlock(&printf_lock);
}
