// The configuration rules as a table of texts and the value each leaves in its field.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "korvane/config/config.h"

struct ConfigRuleCase {
    const char* text;
    const char* key;
    std::string value; // as FormatConfigValue prints it; every other field keeps its default
};

std::vector<ConfigRuleCase> ConfigRuleCases();

const ConfigKey* KeyNamed(const std::string& name);
// A field's value as FormatConfigValue prints it.
std::string Value(const ConfigRecord& record, const std::string& name);
// Every field's value, in record order.
std::vector<std::pair<std::string, std::string>> AllValues(const ConfigRecord& record);
// Where `record` differs from what the case leaves (its key's value, every other field at
// its default), one line per field; empty when it does not.
std::string RuleMismatches(const ConfigRecord& record, const ConfigRuleCase& c);
// The record as InitDefaultConfig leaves it, padding included.
void DefaultRecord(ConfigRecord* record);
