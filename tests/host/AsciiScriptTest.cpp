#include <gtest/gtest.h>

#include <string>

#include "host/AsciiScript.h"

namespace {

using quillmoor::editor::EscapeNonAsciiForScript;

TEST(AsciiScript, WritesEveryCharacterBeyondAsciiAsAnEscapeTheScriptReadsBack) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain \"text\" \\ 0x7f:\x7f", "plain \"text\" \\ 0x7f:\x7f"},
        {"Caf\xc3\xa9", "Caf\\u00e9"},  // two bytes
        {"a\xc2\xb7"
         "b",
         "a\\u00b7b"},                           // the middle dot of the catalogue
        {"\xe2\x80\xa8", "\\u2028"},             // line separator: three bytes
        {"\xf0\x9d\x84\x9e", "\\ud834\\udd1e"},  // above U+FFFF: a surrogate pair
        {"x\xff"
         "y",
         "x\\ufffdy"},                              // not UTF-8
        {"\xc3", "\\ufffd"},                        // cut short at the end
        {"\xc0\xaf", "\\ufffd\\ufffd"},             // overlong
        {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // a surrogate in UTF-8
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeNonAsciiForScript(c.in), c.out) << c.in;
}

}  // namespace
