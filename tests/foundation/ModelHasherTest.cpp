/*
 * Pins a 64-bit FNV-1a hash to known values in memory, then uses that in-memory result as the
 * reference for files in a temporary folder. An empty string means no hash could be made, which
 * keeps a missing file distinct from an empty one.
 */
#include "engine/foundation/ModelHasher.h"

#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo {
namespace {

using raredazo::testing::TempFolder;
using raredazo::testing::WriteFile;

// The span borrows the text's storage, so the text must outlive it.
std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

TEST(ModelHasher, Fnv1aAsShortLowerCaseHex) {
    const ModelHasher hasher;
    EXPECT_EQ(hasher.HashBytes({}), "cbf29ce484222325");
    EXPECT_EQ(hasher.HashBytes(Bytes("a")), "af63dc4c8601ec8c");
    EXPECT_EQ(hasher.HashBytes(Bytes("foobar")), "85944171f73967e8");
}

TEST(ModelHasher, DropsLeadingZeros) {
    const ModelHasher hasher;
    // Search a few short inputs for hashes whose top nibble is zero: they must
    // print with fewer than 16 digits and no leading "0".
    int found = 0;
    // About one hash in 16 starts with a zero nibble, so 2000 inputs offer some 125 candidates and
    // the search can stop at three.
    for (int i = 0; i < 2000 && found < 3; ++i) {
        const std::string text = std::to_string(i);
        const std::string hash = hasher.HashBytes(Bytes(text));
        ASSERT_FALSE(hash.empty());
        ASSERT_NE(hash.front(), '0') << text;
        ASSERT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
        if (hash.size() < 16) ++found;
    }
    EXPECT_EQ(found, 3);
}

TEST(ModelHasher, HashFileMatchesBytesAcrossBlocks) {
    TempFolder folder;
    const ModelHasher hasher;
    std::string content;
    // As 7 is odd, the low byte takes all 256 values before repeating, so the file holds zero
    // bytes and line breaks that a text-style read would mangle.
    for (int i = 0; i < 10000; ++i) content += static_cast<char>(i * 7);
    WriteFile(folder / "model.nam", content);
    WriteFile(folder / "empty.nam", "");

    EXPECT_EQ(hasher.HashFile(folder / "model.nam"), hasher.HashBytes(Bytes(content)));
    EXPECT_EQ(hasher.HashFile(folder / "empty.nam"), "cbf29ce484222325");
    EXPECT_EQ(hasher.HashFile(folder / "missing.nam"), "");
    // Opens, but every read fails: no hash of a partial file.
    EXPECT_EQ(hasher.HashFile(folder.Path()), "");
}

TEST(ModelHasher, NamedPipeIsRefusedAtOnce) {
    TempFolder folder;
    const ModelHasher hasher;
    // Starts non-empty so that the final check proves HashFile returned and its result was
    // assigned.
    std::string hash = "untouched";
    EXPECT_TRUE(raredazo::testing::ReturnsPromptlyOnNamedPipe(
        folder / "model.nam", [&](const std::filesystem::path& fifo) { hash = hasher.HashFile(fifo); }));
    EXPECT_EQ(hash, "");
}

}  // namespace
}  // namespace raredazo
