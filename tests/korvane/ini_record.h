// What an INI parse did: every handler call in order, and the parser's result. Shared
// by the tests of our parser and of Debian's inih, which are built in separate files
// because both declare ini_parse_string.
#pragma once
#include <string>
#include <vector>

struct IniParse {
    std::vector<std::string> calls; // "section|name|value"
    int result = 0;
    bool operator==(const IniParse&) const = default;
};

// The handler of both parsers: records the call (user is the vector of calls) and
// returns 0 for the name "stop", 1 for every other name.
int RecordPair(void* user, const char* section, const char* name, const char* value);

// Parses with RecordPair; a refusing handler's line shows in the result.
IniParse ParseWithOurs(const std::string& text);
IniParse ParseWithInih(const std::string& text);

// Our parser given no text at all.
int ParseNoTextWithOurs();

std::string Describe(const IniParse& parse);
