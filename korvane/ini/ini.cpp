// Line-by-line INI parsing in place in one stack buffer: no heap, no copies of the text.
#include "korvane/ini/ini.h"

namespace {

enum { INI_MAX_LINE = 200, INI_MAX_SECTION = 50 };

bool isSpace(char c) {
    return (__ctype[(u8)c] & CTYPE_SPACE) != 0;
}

char* skipSpace(char* s) {
    while (*s && isSpace(*s))
        s++;
    return s;
}

// Removes trailing white space of the text that starts at s.
void stripEnd(char* s) {
    char* end = s + strlen(s);
    while (end > s && isSpace(end[-1]))
        *--end = '\0';
}

// First of `stops` (any of them, or none when null) or of an inline ";" that follows
// white space; the terminating NUL when neither occurs.
char* findStopOrComment(char* s, const char* stops) {
    bool afterSpace = false;
    for (; *s; s++) {
        if (stops && strchr(stops, *s))
            break;
        if (afterSpace && *s == ';')
            break;
        afterSpace = isSpace(*s);
    }
    return s;
}

// Reads the next line of at most INI_MAX_LINE - 1 characters, its line feed included;
// false at the end of the text.
bool readLine(const char** cursor, char* line) {
    const char* p = *cursor;
    if (*p == '\0')
        return false;
    int n = 0;
    while (n < INI_MAX_LINE - 1 && *p) {
        char c = *p++;
        line[n++] = c;
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    *cursor = p;
    return true;
}

} // namespace

int ini_parse_string(const char* string, ini_handler handler, void* user) {
    if (!string)
        return -1;
    char line[INI_MAX_LINE];
    char section[INI_MAX_SECTION] = "";
    int lineno = 0;
    int error = 0;
    const char* cursor = string;
    while (readLine(&cursor, line)) {
        lineno++;
        char* start = line;
        if (lineno == 1 && (u8)start[0] == 0xEF && (u8)start[1] == 0xBB && (u8)start[2] == 0xBF)
            start += 3;
        stripEnd(start);
        start = skipSpace(start);
        if (*start == '\0' || *start == ';' || *start == '#')
            continue;
        if (*start == '[') {
            char* end = findStopOrComment(start + 1, "]");
            if (*end == ']') {
                *end = '\0';
                strncpy(section, start + 1, sizeof section - 1);
                section[sizeof section - 1] = '\0';
            } else if (!error) {
                error = lineno;
            }
            continue;
        }
        char* end = findStopOrComment(start, "=:");
        if (*end != '=' && *end != ':') {
            if (!error)
                error = lineno;
            continue;
        }
        *end = '\0';
        char* name = start;
        stripEnd(name);
        char* value = end + 1;
        *findStopOrComment(value, nullptr) = '\0';
        value = skipSpace(value);
        stripEnd(value);
        if (!handler(user, section, name, value) && !error)
            error = lineno;
    }
    return error;
}
