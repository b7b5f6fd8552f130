/*
 * Table-driven checks that arbitrary text becomes a usable name for one path segment or a relative
 * subfolder path. Segments are cleaned one at a time, and a segment with nothing left becomes
 * "resource".
 */
#include "engine/foundation/PathSanitizer.h"

#include <gtest/gtest.h>

namespace raredazo::util {
namespace {

// Whitespace turns into underscores one for one, while separators and other disallowed characters
// vanish: "../../etc/passwd" loses its slashes and leading dots to give "etcpasswd". Windows
// device names gain an underscore even before an extension, but COM10 is not reserved.
TEST(PathSanitizer, Segments) {
    const struct {
        std::string text;
        bool allowDots;
        std::string expected;
    } cases[] = {
        {"  My Preset!.json", true, "__My_Preset.json"},
        {"  My Preset!.json", false, "__My_Presetjson"},
        {"...", true, "resource"},
        {"", true, "resource"},
        {"..", true, "resource"},
        {"..a..", true, "a"},
        {"a\tb\nc  d", true, "a_b_c__d"},
        {"../../etc/passwd", true, "etcpasswd"},
        {"a\\b/c", true, "abc"},
        {"NUL", true, "_NUL"},
        {"nul.wav", true, "_nul.wav"},
        {"con.txt", true, "_con.txt"},
        {"Lpt1", true, "_Lpt1"},
        {"COM10", true, "COM10"},
        {"console", true, "console"},
        {"\xc3\xa9\xc3\xa8", true, "resource"},  // only non-ASCII letters
        {"Caf\xc3\xa9", true, "Caf"},            // accented last letter lost
        {"Cab-1_x.v2.wav", true, "Cab-1_x.v2.wav"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SanitizePathSegment(c.text, c.allowDots), c.expected)
            << "'" << c.text << "' allowDots=" << c.allowDots;
    EXPECT_EQ(SanitizeFilename("  My Preset!.json"), "__My_Preset.json");
}

// Both slash kinds split the text and empty pieces are skipped. A ".." piece becomes "resource"
// instead of climbing, so "a/../b" keeps three levels.
TEST(PathSanitizer, SubfolderPaths) {
    const struct {
        std::string text;
        std::filesystem::path expected;
    } cases[] = {
        {"a//b\\c/", "a/b/c"},
        {"a/../b", "a/resource/b"},
        {"/", ""},
        {"", ""},
        {"/etc/passwd", "etc/passwd"},
        {"..\\..\\x", "resource/resource/x"},
        {"My Amps/Clean!", "My_Amps/Clean"},
    };
    for (const auto& c : cases) {
        const auto result = SanitizeSubfolderPath(c.text);
        EXPECT_EQ(result, c.expected) << c.text;
        // Appending a rooted path to a base folder with operator/ would discard the base, so
        // results must stay relative.
        EXPECT_FALSE(result.has_root_path()) << c.text;
    }
}

}  // namespace
}  // namespace raredazo::util
