/*
 * Turns a parser's callbacks into a list of section|name|value texts, so that two parsers can be
 * compared by value and printed by Describe.
 */
#include "tests/korvane/ini_record.h"

#include <cstring>
#include <ini.h>

int RecordPair(void* user, const char* section, const char* name, const char* value) {
    auto* calls = static_cast<std::vector<std::string>*>(user);
    calls->push_back(std::string(section) + "|" + name + "|" + value);
    // Zero tells the parser that the pair is refused. The call is already recorded by then, so a
    // refused pair still appears in the list.
    return strcmp(name, "stop") != 0;
}

IniParse ParseWithInih(const std::string& text) {
    IniParse parse;
    parse.result = ini_parse_string(text.c_str(), RecordPair, &parse.calls);
    return parse;
}

std::string Describe(const IniParse& parse) {
    std::string out = "result " + std::to_string(parse.result) + "\n";
    for (const std::string& call : parse.calls)
        out += "  " + call + "\n";
    return out;
}
