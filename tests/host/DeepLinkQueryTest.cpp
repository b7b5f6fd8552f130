#include "host/DeepLinkQuery.h"

#include <gtest/gtest.h>

namespace quillmoor::editor {
namespace {

TEST(DeepLinkQuery, CommandLinesGiveTheirQuery) {
    struct Case {
        const char* commandLine;
        const char* query;
    };
    const Case cases[] = {
        {"itemId=abc&packId=42", "itemId=abc&packId=42"},
        {"packId=7", "packId=7"},
        {"ITEMID=5 extra", "itemId=5"},
        {"itemId=a%26b", "itemId=a"},  // decoding comes before cutting
        {"itemId=a+b", "itemId=a"},
        {"itemId=", ""},
        {"--fullscreen", ""},
        {"", ""},
        {"\"itemId=9\"", "itemId=9"},
        {" \"itemId=9\"", "itemId=9"},  // only the closing quote goes, the query is the same
        {"quillmoor://open?xitemId=x-1.2_b#frag", "itemId=x-1.2_b"},
        {"itemId=abc#top", "itemId=abc"},
        {"itemId=\"abc\"", ""},
        // Values end at the first character outside [A-Za-z0-9._-]: nothing can
        // add parameters or script to the start URL or a page message.
        {"itemId=ab<script>", "itemId=ab"},
        {"itemId=ab%27;alert(1)//", "itemId=ab"},
        {"itemId=%C3%A9t%C3%A9", ""},
        {"packId=1/../2&itemId=q%3Dz", "itemId=q&packId=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(extractToneSharingDeepLinkQuery(c.commandLine), juce::String(c.query));
    }
}

TEST(DeepLinkQuery, PercentEncodingLeavesIdentifiersAlone) {
    EXPECT_EQ(percentEncodeQueryValue("Ab-1._z"), "Ab-1._z");
    EXPECT_EQ(percentEncodeQueryValue(juce::String::fromUTF8("a b&\"\xc3\xa9")), "a%20b%26%22%C3%A9");
}

}  // namespace
}  // namespace quillmoor::editor
