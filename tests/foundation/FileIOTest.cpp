#include "engine/foundation/FileIO.h"

#include <csignal>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo::util {
namespace {

using raredazo::testing::ReadText;
using raredazo::testing::TempFolder;
using raredazo::testing::WriteFile;

std::span<const uint8_t> Bytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::vector<std::string> FolderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

TEST(FileIOPathText, GenericFormWithoutConversion) {
    const struct {
        std::filesystem::path path;
        std::string expected;
    } cases[] = {
        {"/", "/"},
        {"a//b", "a/b"},
        {"/home/ann/", "/home/ann/"},
        {"rel/Caf\xc3\xa9 Tone.json", "rel/Caf\xc3\xa9 Tone.json"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PathToUtf8(c.path), c.expected) << c.path;
}

// A name that is not UTF-8 is carried through its text: each byte outside a
// valid sequence becomes U+EF00 + byte, and so does each byte of a character
// of that range itself, so that the text is always UTF-8 (a JSON document can
// hold it) and PathFromUtf8 gives the same path back.
TEST(FileIOPathText, NamesThatAreNotUtf8RoundTripThroughTheirText) {
    const struct {
        const char* what;
        std::string name;
        std::string text;
    } cases[] = {
        {"Latin-1 e acute", "caf\xe9.wav", "caf\xee\xbf\xa9.wav"},
        {"UTF-8 e acute", "caf\xc3\xa9.wav", "caf\xc3\xa9.wav"},
        {"four-byte character", "\xf0\x9f\x8e\xb8", "\xf0\x9f\x8e\xb8"},
        {"lone continuation byte",
         "a\x80"
         "b",
         "a\xee\xbe\x80"
         "b"},
        {"overlong slash", "\xc0\xaf", "\xee\xbf\x80\xee\xbe\xaf"},
        {"surrogate", "\xed\xa0\x80", "\xee\xbf\xad\xee\xbe\xa0\xee\xbe\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\xee\xbf\xb4\xee\xbe\x90\xee\xbe\x80\xee\xbe\x80"},
        {"cut-off sequence at the end", "x\xe2\x82", "x\xee\xbf\xa2\xee\xbe\x82"},
        {"a character of the escape range", "\xee\xbe\x80", "\xee\xbf\xae\xee\xbe\xbe\xee\xbe\x80"},
        {"the last of the escape range", "\xee\xbf\xbf", "\xee\xbf\xae\xee\xbe\xbf\xee\xbe\xbf"},
        {"just below the escape range", "\xee\xbd\xbf", "\xee\xbd\xbf"},
        {"byte 0xFF", "\xff", "\xee\xbf\xbf"},
    };
    for (const auto& c : cases) {
        const std::filesystem::path path = std::filesystem::path("/music/irs") / c.name;
        const std::string text = PathToUtf8(path);
        EXPECT_EQ(text, "/music/irs/" + c.text) << c.what;
        EXPECT_NO_THROW((void)nlohmann::json(text).dump()) << c.what;  // strict: valid UTF-8 only
        EXPECT_EQ(PathFromUtf8(text).native(), path.native()) << c.what;
    }
    // Text made without escapes is taken byte for byte, invalid bytes too.
    EXPECT_EQ(PathFromUtf8("/a/Caf\xc3\xa9").native(), "/a/Caf\xc3\xa9");
    EXPECT_EQ(PathFromUtf8("/a/b\xff").native(), "/a/b\xff");
    EXPECT_EQ(PathFromUtf8("\xee\xbe").native(), "\xee\xbe");

    // A real file with such a name is found through its text.
    TempFolder folder;
    const std::filesystem::path file = folder / "Room \xe9\xe8.wav";
    WriteFile(file, "ir");
    EXPECT_EQ(ReadText(PathFromUtf8(PathToUtf8(file))), "ir");
}

TEST(FileIORead, WholeFileOrEmpty) {
    TempFolder folder;
    WriteFile(folder / "data.bin", std::string("a\0b", 3));
    WriteFile(folder / "empty.bin", "");

    EXPECT_EQ(ReadFileBytes(folder / "data.bin"), (std::vector<uint8_t>{'a', 0, 'b'}));
    EXPECT_TRUE(ReadFileBytes(folder / "empty.bin").empty());
    EXPECT_TRUE(ReadFileBytes(folder / "missing.bin").empty());
    // A folder is not a file: no bogus size, no allocation, just nothing.
    EXPECT_TRUE(ReadFileBytes(folder.Path()).empty());
}

// A named pipe (or any other special file) among the user's files must not hang
// the thread that reads it: it is refused like a missing file.
TEST(FileIORead, NamedPipeIsRefusedAtOnce) {
    TempFolder folder;
    std::vector<uint8_t> bytes{1};
    EXPECT_TRUE(raredazo::testing::ReturnsPromptlyOnNamedPipe(
        folder / "pipe.wav", [&](const std::filesystem::path& fifo) { bytes = ReadFileBytes(fifo); }));
    EXPECT_TRUE(bytes.empty());
}

TEST(FileIOCompare, ExactContentOnly) {
    TempFolder folder;
    WriteFile(folder / "abc", "abc");
    WriteFile(folder / "abcd", "abcd");
    WriteFile(folder / "empty", "");

    EXPECT_TRUE(FileContentEquals(folder / "abc", Bytes("abc")));
    EXPECT_FALSE(FileContentEquals(folder / "abcd", Bytes("abc")));
    EXPECT_FALSE(FileContentEquals(folder / "abc", Bytes("abd")));
    EXPECT_TRUE(FileContentEquals(folder / "empty", Bytes("")));
    EXPECT_FALSE(FileContentEquals(folder / "missing", Bytes("")));
    EXPECT_FALSE(FileContentEquals(folder.Path(), Bytes("")));

    // Larger than one 256 KiB comparison block, differing only in the last byte.
    std::string big(600 * 1024, 'x');
    WriteFile(folder / "big", big);
    EXPECT_TRUE(FileContentEquals(folder / "big", Bytes(big)));
    big.back() = 'y';
    EXPECT_FALSE(FileContentEquals(folder / "big", Bytes(big)));
}

TEST(FileIOAtomicWrite, CreatesAndReplacesLeavingNoTemporaryFile) {
    TempFolder folder;
    const auto target = folder / "doc.json";
    std::string error = "untouched";

    ASSERT_TRUE(WriteTextFileAtomic(target, "first\r\n", &error));
    EXPECT_EQ(ReadText(target), "first\r\n");
    ASSERT_TRUE(WriteTextFileAtomic(target, "second", &error));
    EXPECT_EQ(ReadText(target), "second");
    ASSERT_TRUE(WriteFileAtomic(target, {}, nullptr));
    EXPECT_EQ(ReadText(target), "");

    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"doc.json"});
}

TEST(FileIOAtomicWrite, MissingFolderFailsAndCreatesNothing) {
    TempFolder folder;
    std::string error;
    EXPECT_FALSE(WriteTextFileAtomic(folder / "nope" / "doc.json", "x", &error));
    EXPECT_EQ(error, "could not create a temporary file beside the target");
    EXPECT_FALSE(std::filesystem::exists(folder / "nope"));
    // A null error pointer is allowed on failure too.
    EXPECT_FALSE(WriteTextFileAtomic(folder / "nope" / "doc.json", "x"));
}

TEST(FileIOAtomicWrite, FolderAsTargetFailsWithSystemText) {
    TempFolder folder;
    std::filesystem::create_directories(folder / "target" / "inside");
    std::string error;
    EXPECT_FALSE(WriteTextFileAtomic(folder / "target", "x", &error));
    EXPECT_EQ(error.rfind("could not replace the target: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("could not replace the target: ").size());
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"target"});
}

// A file-size limit makes the write fail part-way, as a full disk would.
TEST(FileIOAtomicWrite, FailedWriteKeepsOldTargetAndRemovesTemporary) {
    TempFolder folder;
    const auto target = folder / "doc.bin";
    WriteFile(target, "old");

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    std::string error;
    const bool ok = WriteTextFileAtomic(target, std::string(8192, 'n'), &error);

    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "could not write the temporary file");
    EXPECT_EQ(ReadText(target), "old");
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"doc.bin"});
}

TEST(FileIOAtomicWrite, ReplacementKeepsThePermissionsOfTheReplacedFile) {
    TempFolder folder;
    for (const mode_t mode : {0600, 0640, 0664, 0700}) {
        const auto target = folder / ("doc-" + std::to_string(mode) + ".json");
        WriteFile(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), mode), 0);
        ASSERT_TRUE(WriteTextFileAtomic(target, "new"));
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_EQ(ReadText(target), "new");
    }
}

// The first temporary name is already taken by a link to another file: that
// file is neither written nor truncated, and the link is left where it was.
TEST(FileIOAtomicWrite, TakenTemporaryNameIsNeverOpened) {
    static TempFolder folder;
    const auto victim = folder / "victim.txt";
    const auto planted = folder / ".planted.tmp";
    WriteFile(victim, "not yours");
    std::filesystem::create_symlink(victim, planted);
    static int calls;
    calls = 0;
    const auto namer = [](const std::filesystem::path& target) {
        return calls++ == 0 ? folder / ".planted.tmp" : detail::MakeTemporarySibling(target);
    };

    const auto target = folder / "doc.json";
    std::string error;
    ASSERT_TRUE(detail::WriteFileAtomicNamed(target, Bytes("new content"), &error, namer)) << error;
    EXPECT_EQ(ReadText(victim), "not yours");
    EXPECT_TRUE(std::filesystem::is_symlink(planted));
    EXPECT_FALSE(std::filesystem::is_symlink(target));
    EXPECT_EQ(ReadText(target), "new content");
    EXPECT_GE(calls, 2);
}

TEST(FileIOAtomicWrite, TemporaryNamesAreHiddenSiblingsAndDistinct) {
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) {
        const auto temporary = detail::MakeTemporarySibling("/some/folder/doc.json");
        EXPECT_EQ(temporary.parent_path(), "/some/folder");
        const std::string name = temporary.filename().string();
        ASSERT_EQ(name.size(), 17u) << name;
        EXPECT_EQ(name.front(), '.');
        EXPECT_EQ(name.substr(13), ".tmp");
        EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 1), 13u) << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 200u);
    EXPECT_EQ(detail::MakeTemporarySibling("doc.json").parent_path(), "");
}

// A move that never replaces: a free name takes the file, a taken one is left
// as it is, and a source that is gone is told apart from both.
TEST(FileIOMove, NeverReplacesWhatIsThere) {
    TempFolder folder;
    WriteFile(folder / "a", "a");
    WriteFile(folder / "taken", "taken");
    EXPECT_EQ(MoveWithoutReplacing(folder / "a", folder / "taken"), std::errc::file_exists);
    EXPECT_EQ(ReadText(folder / "a"), "a");
    EXPECT_EQ(ReadText(folder / "taken"), "taken");

    EXPECT_FALSE(MoveWithoutReplacing(folder / "a", folder / "free"));
    EXPECT_FALSE(std::filesystem::exists(folder / "a"));
    EXPECT_EQ(ReadText(folder / "free"), "a");

    EXPECT_EQ(MoveWithoutReplacing(folder / "a", folder / "other"), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(folder / "other"));
}

TEST(FileIOConcurrency, ConcurrentWritersLeaveOneWholeContent) {
    TempFolder folder;
    const auto target = folder / "shared.json";
    const std::string a(20000, 'a');
    const std::string b(30000, 'b');
    std::thread first([&] {
        for (int i = 0; i < 25; ++i) EXPECT_TRUE(WriteTextFileAtomic(target, a));
    });
    std::thread second([&] {
        for (int i = 0; i < 25; ++i) EXPECT_TRUE(WriteTextFileAtomic(target, b));
    });
    first.join();
    second.join();
    const std::string content = ReadText(target);
    EXPECT_TRUE(content == a || content == b);
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"shared.json"});
}

}  // namespace
}  // namespace raredazo::util
