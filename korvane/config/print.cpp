// Field values as text, for the console double's --print-config.
#include "korvane/config/config.h"

void FormatConfigValue(const ConfigKey* key, const ConfigRecord* record, char* out, u32 size) {
    const u8* field = (const u8*)record + key->offset;
    switch (key->kind) {
    case ConfigKind::Float: {
        float value;
        memcpy(&value, field, sizeof value);
        // The shortest text that reads back as the same float: 1.2 and 1.25, not 1.20000005.
        for (int digits = 1; digits <= 9; digits++) {
            snprintf(out, size, "%.*g", digits, (double)value);
            if (strtof(out, nullptr) == value)
                break;
        }
        break;
    }
    case ConfigKind::Bool:
        snprintf(out, size, "%u", (unsigned)field[0]);
        break;
    default:
        snprintf(out, size, "\"%.*s\"", (int)strnlen((const char*)field, key->size),
                 (const char*)field);
        break;
    }
}
