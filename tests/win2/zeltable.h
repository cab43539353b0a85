/* Reading the pages' string tables (win2/pages/ui/zel.js and its language
 * copies) in the tests that check them. */
#ifndef TESTS_WIN2_ZELTABLE_H
#define TESTS_WIN2_ZELTABLE_H

#include <string.h>

#include <map>
#include <regex>
#include <string>

/* One string table: key -> value (as written, escapes kept), from a
 * "var XZEL = { 'key': 'value', ... };" file. Every line inside the braces
 * must be an entry, a comment or blank, so no entry escapes a check; false
 * with the reason in *why otherwise. */
inline bool parseZelTable(const std::string &text, std::map<std::string, std::string> *out,
                          std::string *why)
{
    static const std::regex entry(R"(^\s*'([a-z0-9.]+)': '((?:[^'\\]|\\.)*)',?$)");
    static const std::regex skip(R"(^\s*(/\*.*\*/|/\*.*|\*.*|)$)");
    size_t open = text.find("var XZEL = {\n"), close = text.rfind("\n};");
    if (open == std::string::npos || close == std::string::npos || close < open) {
        *why = "no table";
        return false;
    }
    size_t at = open + strlen("var XZEL = {\n");
    while (at < close) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end + 1;
        std::smatch m;
        if (std::regex_match(line, m, entry)) {
            if (!out->emplace(m[1], m[2]).second) {
                *why = "key twice: " + m[1].str();
                return false;
            }
        } else if (!std::regex_match(line, skip)) {
            *why = "not an entry: " + line;
            return false;
        }
    }
    return true;
}

#endif
