/*
 * Runs korvane/ini's parser with the same RecordPair handler that inih gets, so their results
 * compare directly.
 */
#include "tests/korvane/ini_record.h"
#include "korvane/ini/ini.h"

IniParse ParseWithOurs(const std::string& text) {
    IniParse parse;
    parse.result = ini_parse_string(text.c_str(), RecordPair, &parse.calls);
    return parse;
}

// The null user pointer is only good while the handler is not called.
int ParseNoTextWithOurs() {
    return ini_parse_string(nullptr, RecordPair, nullptr);
}
