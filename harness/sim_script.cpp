// console-sim's --modifier and --dta on the game double's script engine.
#include "harness/sim_script.h"

#include <errno.h>
#include <stdlib.h>

#include "game/game.h"
#include "game/script.h"

namespace {

enum { MAX_ARGS = 8, MAX_TOKEN = 256 };

// The next token of `text` from `*at` into `out`; quoted tokens keep spaces. Returns 0
// at the end, 1 for a bare token, 2 for a quoted one, -1 when malformed.
int nextToken(const char** at, char* out) {
    const char* p = *at;
    while (*p == ' ' || *p == '\t')
        p++;
    if (!*p)
        return 0;
    u32 n = 0;
    int kind = 1;
    if (*p == '"') {
        kind = 2;
        for (p++; *p && *p != '"'; p++) {
            // One byte stays free for the terminator, so a token holds at most 255 characters.
            if (n + 1 >= MAX_TOKEN)
                return -1;
            out[n++] = *p;
        }
        if (*p != '"')
            return -1;
        p++;
        // A closing quote must end the token: "a b"c is malformed, not two tokens.
        if (*p && *p != ' ' && *p != '\t')
            return -1;
    } else {
        for (; *p && *p != ' ' && *p != '\t'; p++) {
            if (n + 1 >= MAX_TOKEN || *p == '"')
                return -1;
            out[n++] = *p;
        }
    }
    // The caller's position moves only on success; on -1 it still points at the malformed token.
    out[n] = 0;
    *at = p;
    return kind;
}

// Tries integer, then float, then falls back to a string. A quoted token skips the number tests,
// so "12" in quotes stays text.
GameNode literal(const char* token, int kind) {
    if (kind == 1) {
        char* end;
        errno = 0;
        // Base 0 takes C prefixes: 0x10 gives 16 and 010 gives 8.
        long v = strtol(token, &end, 0);
        // long may be wider than 32 bits, hence the range test. 4294967295 fails it and, having no
        // point or exponent, ends up a string.
        if (!*end && !errno && v >= INT32_MIN && v <= INT32_MAX)
            return game_node_int((s32)v);
        errno = 0;
        float f = strtof(token, &end);
        // Requiring a point or an exponent keeps words strtof accepts, such as inf and nan, as
        // strings; 1e3 becomes 1000.0.
        if (!*end && !errno && strpbrk(token, ".eE"))
            return game_node_float(f);
    }
    return game_node_string(token);
}

void printResult(const char* name, GameNode r) {
    switch (r.type) {
    case GAME_NODE_INT:
        printf("sim: dta %s -> %d\n", name, (int)(s32)r.value);
        break;
    case GAME_NODE_FLOAT:
        printf("sim: dta %s -> %f\n", name, (double)game_node_float_value(r));
        break;
    case GAME_NODE_STRING: {
        // The node's value is the address of a text pointer, not of the text, so it takes two
        // steps to reach the characters.
        const char* text = *(const char* const*)(uintptr_t)r.value;
        printf("sim: dta %s -> \"%s\"\n", name, text ? text : "");
        break;
    }
    default:
        printf("sim: dta %s -> type %u value 0x%08X\n", name, r.type, r.value);
    }
}

} // namespace

bool sim_modifier_on(const char* name) {
    if (!game_set_modifier(name, true)) {
        fprintf(stderr, "console-sim: --modifier %s: the modifier table is full\n", name);
        return false;
    }
    printf("sim: modifier %s on\n", name);
    return true;
}

bool sim_dta(const char* command) {
    char name[MAX_TOKEN], token[MAX_TOKEN];
    const char* at = command;
    // Only a bare token passes; an empty command (0), a quoted name (2) and a malformed one (-1)
    // all stop here.
    if (nextToken(&at, name) != 1) {
        fprintf(stderr, "console-sim: --dta \"%s\": needs a script function name first\n", command);
        return false;
    }
    GameNode args[MAX_ARGS];
    u32 count = 0;
    for (int kind; (kind = nextToken(&at, token)) != 0;) {
        if (kind < 0) {
            fprintf(stderr, "console-sim: --dta \"%s\": malformed argument\n", command);
            return false;
        }
        // Checked before storing, so eight arguments pass and a ninth is refused without touching
        // the array.
        if (count == MAX_ARGS) {
            fprintf(stderr, "console-sim: --dta \"%s\": more than %d arguments\n", command,
                    MAX_ARGS);
            return false;
        }
        args[count++] = literal(token, kind);
    }
    GameNode result;
    if (!game_script_call(name, args, count, &result)) {
        fprintf(stderr, "console-sim: --dta %s: no script function of that name\n", name);
        return false;
    }
    printResult(name, result);
    return true;
}
