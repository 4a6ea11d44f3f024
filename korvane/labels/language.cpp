// The game's language: a configured override replaces the console's language, and every
// language passes the game's support test, the overridden one included.
#include "korvane/config/config.h"
#include "korvane/labels/labels.h"

extern "C" {

char KRVN_ActiveLocale[4];

void SetSystemLanguageHook(Symbol* language, int second) {
    Symbol overridden;
    if (config.LanguageOverride[0]) {
        SymbolConstruct(&overridden, config.LanguageOverride);
        language = &overridden;
    }
    const char* text = language ? language->text : nullptr;
    memset(KRVN_ActiveLocale, 0, sizeof KRVN_ActiveLocale);
    if (text)
        strncpy(KRVN_ActiveLocale, text, sizeof KRVN_ActiveLocale - 1);
    SetSystemLanguage(language, second);
}

// Written over the game's own test, which is never called.
int IsSupportedLanguageHook(Symbol* language) {
    return 1;
}

} // extern "C"
