// Debian's inih, in a file of its own: its header and ours declare the same names.
#include <ini.h>

int inih_parse(const char* text, int (*handler)(void*, const char*, const char*, const char*),
               void* user) {
    return ini_parse_string(text, handler, user);
}
