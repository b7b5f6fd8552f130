/*
 * Runs the prefetcher, which reads a UI folder on a background thread and hands out each cached
 * file once, against real folders on disk. A typical test writes files, calls prefetchUiResources,
 * waits for the thread to stop and then takes files by full path. The single prefetcher is shared
 * state, so the fixture drops the cache and waits for the thread before it deletes a test's
 * folder. One test races takes and a drop against a running read, and another walks a folder whose
 * links form loops.
 */
#include "host/Prefetcher.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace quillmoor::editor {
namespace {

namespace fs = std::filesystem;

// One prefetcher serves the whole process, so each test reads its own folder
// and looks at differences rather than absolute counts.
class PrefetcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A JUCE shutdown earlier in this process (a GUI test) deleted it for good.
        if (Prefetcher::getInstance() == nullptr) GTEST_SKIP() << "the prefetcher was deleted by a JUCE shutdown";
        // The process id and test name keep runs apart. The extra "ui" level leaves room beside
        // the UI folder for siblings such as "outside" and "other-ui", which go away when the
        // parent is removed.
        ui = fs::temp_directory_path() /
             ("qm-prefetch-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
             "ui";
        fs::remove_all(ui.parent_path());
        fs::create_directories(ui);
    }
    // Also runs when SetUp skipped the test; ui is then still an empty path.
    void TearDown() override {
        // The order matters: the read is told to stop and given time to end before the files it
        // may be reading are deleted.
        stopPrefetchAndDropCache();
        waitUntilIdle();
        fs::remove_all(ui.parent_path());
    }

    void write(const std::string& relative, const std::string& bytes) {
        // An ofstream does not create missing folders, so they have to exist first. The temporary
        // stream closes at the end of its statement, so the bytes are in the file when this
        // returns.
        fs::create_directories((ui / relative).parent_path());
        std::ofstream(ui / relative, std::ios::binary) << bytes;
    }
    juce::File folder() const { return juce::File(ui.string()); }
    std::string full(const std::string& relative) const { return (ui / relative).string(); }

    // Polls for at most 500 x 10 ms, about 5 seconds, and returns without an error even if the
    // thread still runs. It asks for the instance without creating one, so waiting never brings a
    // prefetcher to life.
    static void waitUntilIdle() {
        auto* prefetcher = Prefetcher::getInstanceWithoutCreating();
        for (int i = 0; prefetcher != nullptr && prefetcher->isThreadRunning() && i < 500; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty file comes back as an empty string and a file that is not cached as nullopt, so
    // tests can tell the two apart.
    static std::optional<std::string> take(const std::string& path) {
        auto bytes = takePrefetchedFile(path);
        if (!bytes) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    }

    fs::path ui;
};

TEST_F(PrefetcherTest, ReadsTheFilesOfTheRulesOnly) {
    const std::set<std::string> wanted = {"index.html",  "build-flags.js",     "css/site.css",     "css/fonts/a.woff2",
                                          "css/b.ttf",   "dist/app.js",        "dist/chunks/c.js", "dist/.hidden.js",
                                          "data/d.json", "images/icons/i.svg", "images/icon.png",  "css/empty.css"};
    const std::set<std::string> unwanted = {"other.html",       "data/deeper/e.json", "images/icons/more/j.svg",
                                            "images/other.png", "dist/readme.txt",    "css/x.js"};
    // Each file holds its own path, so bytes cached under the wrong name would show up. The empty
    // file must be cached too, not taken for a missing one.
    for (const auto& f : wanted) write(f, f == "css/empty.css" ? "" : "<" + f + ">");
    for (const auto& f : unwanted) write(f, "no");
    fs::create_directories(ui.parent_path() / "outside");
    std::ofstream(ui.parent_path() / "outside" / "secret.js") << "secret";
    fs::create_symlink(ui.parent_path() / "outside" / "secret.js", ui / "dist" / "leak.js");

    prefetchUiResources(folder());
    waitUntilIdle();
    // Counted before the first take, because each take removes an entry.
    EXPECT_EQ(Prefetcher::getInstance()->cachedFileCount(), wanted.size());
    for (const auto& f : wanted) {
        SCOPED_TRACE(f);
        const auto bytes = take(full(f));
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, f == "css/empty.css" ? "" : "<" + f + ">");
        EXPECT_FALSE(take(full(f)).has_value());  // served once, then from disk
    }
    EXPECT_FALSE(take(full("dist/leak.js")).has_value());
}

TEST_F(PrefetcherTest, SameFolderTwiceStartsOneRead) {
    write("index.html", "page");
    write("dist/app.js", "app");
    auto* prefetcher = Prefetcher::getInstance();
    // The counter runs on across the tests of this process, so only the growth from here means
    // anything.
    const int before = prefetcher->startCount();

    prefetchUiResources(folder());
    prefetchUiResources(folder());  // while reading, or read and not dropped
    waitUntilIdle();
    prefetchUiResources(folder());
    EXPECT_EQ(prefetcher->startCount(), before + 1);

    // Taking one file leaves the rest cached: still nothing to do.
    ASSERT_TRUE(take(full("index.html")).has_value());
    prefetchUiResources(folder());
    EXPECT_EQ(prefetcher->startCount(), before + 1);
    EXPECT_FALSE(take(full("index.html")).has_value());

    // After a drop the folder is read again.
    stopPrefetchAndDropCache();
    EXPECT_EQ(prefetcher->cachedFileCount(), 0u);
    waitUntilIdle();
    prefetchUiResources(folder());
    waitUntilIdle();
    EXPECT_EQ(prefetcher->startCount(), before + 2);
    EXPECT_EQ(take(full("index.html")), "page");
}

TEST_F(PrefetcherTest, NotAFolderDoesNothingAndAnotherFolderStartsOver) {
    write("index.html", "first");
    auto* prefetcher = Prefetcher::getInstance();
    const int before = prefetcher->startCount();
    // A plain file and a missing path both fail to be a folder, and neither may start a read.
    prefetchUiResources(juce::File((ui / "index.html").string()));
    prefetchUiResources(juce::File((ui / "missing").string()));
    EXPECT_EQ(prefetcher->startCount(), before);

    prefetchUiResources(folder());
    waitUntilIdle();
    const auto other = ui.parent_path() / "other-ui";
    fs::create_directories(other);
    std::ofstream(other / "index.html") << "second";
    prefetchUiResources(juce::File(other.string()));
    waitUntilIdle();
    // One start for each of the two folders; the two rejected paths added none.
    EXPECT_EQ(prefetcher->startCount(), before + 2);
    EXPECT_FALSE(take(full("index.html")).has_value());  // the old cache was emptied
    EXPECT_EQ(take((other / "index.html").string()), "second");
}

// Readers take files and the editor drops the cache while the thread fills it.
TEST(PrefetcherConcurrency, TakeAndDropWhileReading) {
    if (Prefetcher::getInstance() == nullptr) GTEST_SKIP() << "the prefetcher was deleted by a JUCE shutdown";
    const auto ui = fs::temp_directory_path() / ("qm-prefetch-stress-" + std::to_string(::getpid())) / "ui";
    fs::remove_all(ui.parent_path());
    for (int i = 0; i < 200; ++i) {
        fs::create_directories(ui / "dist");
        std::ofstream(ui / "dist" / ("f" + std::to_string(i) + ".js")) << std::string(512, 'x');
    }
    for (int round = 0; round < 5; ++round) {
        prefetchUiResources(juce::File(ui.string()));
        // Whether a take finds its file depends on timing, so the results are ignored.
        std::thread reader([&] {
            for (int i = 0; i < 200; ++i)
                takePrefetchedFile((ui / "dist" / ("f" + std::to_string(i) + ".js")).string());
        });
        stopPrefetchAndDropCache();
        reader.join();
        auto* prefetcher = Prefetcher::getInstance();
        // The drop is not relied on to have waited for the thread, so the test polls. The limit
        // turns a hang into a failed assertion.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (prefetcher->isThreadRunning() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_FALSE(prefetcher->isThreadRunning());
        EXPECT_EQ(prefetcher->cachedFileCount(), 0u);  // nothing inserted after the drop
    }
    fs::remove_all(ui.parent_path());
}

// Links back into the UI folder (a loop) and out of it: the walk ends, enters
// each real folder once, never leaves the UI folder, and stops when asked.
TEST_F(PrefetcherTest, TheWalkSurvivesLinkLoopsAndStaysInsideTheUiFolder) {
    write("css/a.css", "a");
    write("css/sub/b.css", "b");
    fs::create_directories(ui.parent_path() / "outside");
    std::ofstream(ui.parent_path() / "outside" / "c.css") << "c";
    // A relative target is resolved from the link's own folder, so "up" leads from css/ to ui/.
    // Both "up" and "again" reach ui/, which contains css/ again, and that closes the loop.
    fs::create_directory_symlink("..", ui / "css" / "up");
    fs::create_directory_symlink(ui, ui / "css" / "again");
    fs::create_directory_symlink("sub", ui / "css" / "same");
    fs::create_directory_symlink(ui.parent_path() / "outside", ui / "css" / "out");

    const auto started = std::chrono::steady_clock::now();
    const auto files = findPrefetchFiles(folder().getChildFile("css"), "*.css", true, folder(), [] { return false; });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // A set hides duplicates, so the size of the list is checked separately below.
    std::set<std::string> names;
    for (const auto& file : files) names.insert(file.getFileName().toStdString());
    EXPECT_EQ(names, (std::set<std::string>{"a.css", "b.css"}));
    EXPECT_EQ(files.size(), 2u);  // sub/ once, though two names lead to it

    EXPECT_TRUE(findPrefetchFiles(folder().getChildFile("css"), "*.css", true, folder(), [] { return true; }).empty());

    // The whole prefetch over that folder ends by itself.
    prefetchUiResources(folder());
    // This wait gives up silently, so the isThreadRunning check below is what proves that the read
    // ended.
    waitUntilIdle();
    auto* prefetcher = Prefetcher::getInstanceWithoutCreating();
    ASSERT_NE(prefetcher, nullptr);
    EXPECT_FALSE(prefetcher->isThreadRunning());
}

}  // namespace
}  // namespace quillmoor::editor
