// The configuration record, its defaults and the per-key rules of the INI handler.
#include "korvane/config/config.h"
#include "korvane/config/launcher.h"

extern "C" {
ConfigRecord config;
}

// The C library's own atof by its symbol: glibc's header makes atof an inline call of
// strtod, a name the module does not import.
extern "C" double PlatformAtof(const char* text) __asm__("atof");

namespace {

template <u32 N> bool isOneOf(const char* value, const char* const (&texts)[N]) {
    for (u32 i = 0; i < N; i++)
        if (strcmp(value, texts[i]) == 0)
            return true;
    return false;
}

// Copies with the rest of the field NUL; a value as long as the field or longer is cut
// to the field width minus one so the field always ends in a NUL.
void copyText(char* field, u32 size, const char* value) {
    strncpy(field, value, size - 1);
    field[size - 1] = '\0';
}

const char* const kTrueTexts[] = {"true", "TRUE", "True", "1"};
const char* const kDirectoryOff[] = {"false", "FALSE", "False", "0"};

} // namespace

extern "C" void InitDefaultConfig(void) {
    memset(&config, 0, sizeof config);
    copyText(config.RawfilesDir, sizeof config.RawfilesDir, "rb3");
    config.TrackSpeedMultiplier = 1.0f;
    config.SongSpeedMultiplier = 1.0f;
}

extern "C" int HasLauncherConfig(void) {
    return KRVN_Launcher_HasConfig == KRVN_LAUNCHER_MARKER ? 1 : 0;
}

int ConfigHandler(void* user, const char* section, const char* name, const char* value) {
    const ConfigKey* key = FindConfigKey(section, name);
    if (!key)
        return 1;
    u8* field = (u8*)&config + key->offset;
    char* text = (char*)field;
    switch (key->kind) {
    case ConfigKind::Float: {
        float number = (float)PlatformAtof(value);
        memcpy(field, &number, sizeof number);
        break;
    }
    case ConfigKind::Bool:
        *field = isOneOf(value, kTrueTexts) ? 1 : 0;
        break;
    case ConfigKind::Text:
        copyText(text, key->size, value);
        break;
    case ConfigKind::Venue:
        if (strcmp(value, "false") != 0)
            copyText(text, key->size, value);
        break;
    case ConfigKind::Language:
        if (strlen(value) == 3) {
            strncpy(text, value, 3);
            text[3] = '\0';
        }
        break;
    case ConfigKind::Directory:
        if (!isOneOf(value, kDirectoryOff))
            copyText(text, key->size, value);
        break;
    }
    return 1;
}
