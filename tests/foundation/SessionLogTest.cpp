/*
 * Exercises the session log through real files: each writing test appends into a temporary folder,
 * then reads the result back from disk. The cases cover where the log lives, the stamp and line
 * layout, inputs that must leave the disk unchanged, the default folder, and appends from several
 * threads at once.
 */
#include "engine/foundation/SessionLog.h"

#include <regex>
#include <sstream>
#include <thread>

#include "engine/foundation/FileSystem.h"
#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo::util {
namespace {

using raredazo::testing::ReadText;
using raredazo::testing::ScopedEnv;
using raredazo::testing::TempFolder;
using raredazo::testing::WriteFile;

std::vector<std::string> Lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(ReadText(file));
    // getline drops the line feed and yields no extra entry after a final one, so "a\nb\n" gives
    // two lines. A missing last line feed would go unnoticed here.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(SessionLog, PathBelowLogsFolder) {
    EXPECT_EQ(SessionLogPath("/x/data/v1"), "/x/data/v1/logs/session-log.txt");
}

TEST(SessionLog, AppendsStampedLinesCreatingTheFolder) {
    TempFolder folder;
    AppendSessionLog(folder.Path(), "[Test] first");
    AppendSessionLog(folder.Path(), "[Test] two\nlines");

    const std::string content = ReadText(folder / "logs" / "session-log.txt");
    ASSERT_FALSE(content.empty());
    EXPECT_EQ(content.back(), '\n');
    const auto lines = Lines(folder / "logs" / "session-log.txt");
    // Two appends give three lines because the second text holds a line feed. ASSERT stops the
    // test before the indexing below could run out of range.
    ASSERT_EQ(lines.size(), 3u);
    // Matches exactly 20 characters: 10 for the date, a space, 8 for the time and a closing space.
    // The text therefore starts at index 20.
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )");
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, 20), stamp)) << lines[0];
    EXPECT_EQ(lines[0].substr(20), "[Test] first");
    EXPECT_TRUE(std::regex_match(lines[1].substr(0, 20), stamp)) << lines[1];
    EXPECT_EQ(lines[1].substr(20), "[Test] two");
    EXPECT_EQ(lines[2], "lines");  // an embedded line feed is written as is
}

TEST(SessionLog, EmptyTextCreatesNothing) {
    TempFolder folder;
    AppendSessionLog(folder.Path(), "");
    EXPECT_TRUE(std::filesystem::is_empty(folder.Path()));
}

TEST(SessionLog, UnwritableLogFolderIsSilent) {
    TempFolder folder;
    // A regular file where the "logs" folder must be: works the same as root.
    WriteFile(folder / "logs", "in the way");
    EXPECT_NO_THROW(AppendSessionLog(folder.Path(), "[Test] lost"));
    EXPECT_EQ(ReadText(folder / "logs"), "in the way");
}

TEST(SessionLog, DefaultFolderIsTheSettingsDirectory) {
    TempFolder home;
    ScopedEnv env("HOME", home.Path().string());
    FileSystem::SetPlatformRootOverride({});
    AppendSessionLog("[Test] one");
    // An empty folder path must reach the same file as the overload without a folder, hence the
    // two lines expected below.
    AppendSessionLog(std::filesystem::path(), "[Test] two");
    const auto file = SessionLogPath(FileSystem().ResolveSettingsDirectory());
    EXPECT_EQ(file, home / ".config/Quillmoor Guitar/data/v1/logs/session-log.txt");
    EXPECT_EQ(Lines(file).size(), 2u);
}

TEST(SessionLogConcurrency, LinesNeverInterleave) {
    TempFolder folder;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i)
                AppendSessionLog(folder.Path(), "[T" + std::to_string(t) + "] " + std::string(200, 'a' + t));
        });
    // Joining first ensures that all 4 * 50 = 200 appends have finished before the file is read.
    for (auto& thread : threads) thread.join();
    const auto lines = Lines(folder / "logs" / "session-log.txt");
    ASSERT_EQ(lines.size(), 200u);
    for (const auto& line : lines) {
        // 20 stamp characters, 5 for a tag such as "[T0] ", then 200 equal letters. A letter from
        // another thread inside that run fails the comparison below.
        ASSERT_EQ(line.size(), 20u + 5u + 200u) << line;
        const char c = line[20 + 5];
        EXPECT_EQ(line.substr(25), std::string(200, c));
    }
}

}  // namespace
}  // namespace raredazo::util
