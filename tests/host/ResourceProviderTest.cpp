/*
 * Checks how a request string becomes a file under the root's ui folder with a MIME type, and what
 * happens when the path is refused or the file is missing or unreadable. The fixture gives each
 * test a fresh root and builds providers that log into a list and look in a map-backed cache.
 * Tests put files on disk or bytes in that map, call getResource and compare the data, the type
 * and often the exact log lines. index.html is the special case: when it cannot be served, a
 * fallback page is returned instead of nothing.
 */
#include "host/ResourceProvider.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quillmoor::editor {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Passes the length explicitly, so zero bytes in the data do not cut the text short.
std::string text(const std::vector<std::byte>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The UTF-8 byte order mark, expected in front of every HTML page but not of other types.
const std::string kBom = "\xEF\xBB\xBF";

// A resource root in a fresh temporary folder, with a provider that logs into a list.
class ResourceProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = fs::temp_directory_path() / ("qm-provider-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left behind.
        fs::remove_all(base);
        root = base / "root";
        fs::create_directories(root / "ui");
    }
    // Deleting a file needs rights on its folder, not on the file, so this also removes files
    // whose permissions a test took away.
    void TearDown() override { fs::remove_all(base); }

    // Both callbacks capture this, so a provider must not outlive the fixture. They use log and
    // cache at call time, so a test may clear the log or add cache entries after building the
    // provider. The cache callback gives an entry out once, as takePrefetchedFile does.
    ResourceProvider provider(const fs::path& resourceRoot) {
        return ResourceProvider(
            juce::File(resourceRoot.string()), [this](const juce::String& line) { log.push_back(line.toStdString()); },
            [this](const juce::String& path) -> std::optional<std::vector<std::byte>> {
                const auto it = cache.find(path.toStdString());
                if (it == cache.end()) return std::nullopt;
                const auto* data = reinterpret_cast<const std::byte*>(it->second.data());
                // The bytes are copied before the erase, because data points into the entry that
                // is about to go.
                std::vector<std::byte> bytes(data, data + it->second.size());
                cache.erase(it);
                return bytes;
            });
    }

    fs::path base, root;
    std::vector<std::string> log;
    std::map<std::string, std::string> cache;
};

TEST_F(ResourceProviderTest, RequestPathsMapToFilesUnderUi) {
    writeFile(root / "ui" / "index.html", "<html>page</html>");
    writeFile(root / "ui" / "app.js", "js();");
    auto p = provider(root);

    // All of these name the start page. In "/?v=1#z" the query and fragment are dropped, which
    // leaves "/", and an empty path means index.html.
    for (const auto* request : {"", "/", "?x", "#y", "/?v=1#z", "http://ui.quillmoor.localhost/"}) {
        SCOPED_TRACE(request);
        const auto page = p.getResource(request);
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(text(page->data), kBom + "<html>page</html>");
        EXPECT_EQ(page->mimeType, "text/html; charset=utf-8");
    }
    for (const auto* request : {"/app.js?v=2#f", "app.js", "http://ui.quillmoor.localhost/app.js"}) {
        SCOPED_TRACE(request);
        const auto script = p.getResource(request);
        ASSERT_TRUE(script.has_value());
        EXPECT_EQ(text(script->data), "js();");
        EXPECT_EQ(script->mimeType, "text/javascript");
    }
    EXPECT_TRUE(log.empty());
}

TEST_F(ResourceProviderTest, UnsafePathsAreRefusedWithOneLogLineEach) {
    writeFile(root / "ui" / "index.html", "x");
    // With a/b on disk, "a//b" or "/a/./b" would find a file if the path were tidied up first.
    // They must be refused as written.
    writeFile(root / "ui" / "a" / "b", "x");
    auto p = provider(root);
    const std::vector<std::string> unsafe = {"//a", "a/../b", "./a",      "a//b", "a/",    "c:x",
                                             "\\a", "..",     "a\\..\\b", "~/x",  "/a/./b"};
    for (const auto& request : unsafe) {
        SCOPED_TRACE(request);
        log.clear();
        EXPECT_FALSE(p.getResource(request).has_value());
        // One leading slash is dropped before the path is checked and logged: "//a" is logged as
        // "/a", and "/a/./b" as "a/./b".
        const auto relative = request.starts_with("/") ? request.substr(1) : request;
        EXPECT_EQ(log, std::vector<std::string>{"[getResource] rejected unsafe path: " + relative});
    }
}

TEST_F(ResourceProviderTest, MimeTypesFollowTheLowerCaseExtension) {
    struct Case {
        const char* file;
        const char* mime;
    };
    // Only the last extension of the file name counts: "d.js.map" is a map, and the dot in
    // "dir.v2/file" belongs to the folder. Upper-case names are still opened as written; just the
    // extension is lower-cased for the lookup.
    const Case cases[] = {
        {"css/Font.WOFF2", "font/woff2"},
        {"css/a.ttf", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"dir.v2/file", "application/octet-stream"},
        {"s.CSS", "text/css"},
        {"d.json", "application/json"},
        {"d.js.map", "application/json"},
        {"i.svg", "image/svg+xml"},
        {"f.ico", "image/vnd.microsoft.icon"},
        {"p.PNG", "image/png"},
        {"p.jpeg", "image/jpeg"},
        {"p.jpg", "image/jpeg"},
        {"t.txt", "text/plain"},
        {"old.htm", "text/html; charset=utf-8"},
    };
    for (const auto& c : cases) writeFile(root / "ui" / c.file, "data");
    auto p = provider(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto resource = p.getResource(c.file);
        ASSERT_TRUE(resource.has_value());
        EXPECT_EQ(resource->mimeType, c.mime);
    }
    EXPECT_EQ(getMimeForExtension("WOFF2"), "application/octet-stream");  // callers lower-case first
}

TEST_F(ResourceProviderTest, PagesGetTheByteOrderMarkOnce) {
    writeFile(root / "ui" / "bom.html", kBom + "<p>x</p>");
    writeFile(root / "ui" / "plain.html", "<p>x</p>");
    writeFile(root / "ui" / "empty.html", "");
    // Two of the mark's three bytes are not a mark, so the whole mark goes in front and the page
    // becomes five bytes long.
    writeFile(root / "ui" / "short.html", "\xEF\xBB");
    writeFile(root / "ui" / "data.json", "{}");
    auto p = provider(root);
    EXPECT_EQ(text(p.getResource("bom.html")->data), kBom + "<p>x</p>");
    EXPECT_EQ(text(p.getResource("plain.html")->data), kBom + "<p>x</p>");
    EXPECT_EQ(text(p.getResource("empty.html")->data), kBom);
    EXPECT_EQ(text(p.getResource("short.html")->data), kBom + "\xEF\xBB");
    EXPECT_EQ(text(p.getResource("data.json")->data), "{}");
}

TEST_F(ResourceProviderTest, MissingFilesAndTheFallbackPage) {
    auto p = provider(root);
    // The ui folder exists but is empty, so the root is valid and the request ends as a miss on
    // disk.
    const auto page = p.getResource("/");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->mimeType, "text/html; charset=utf-8");
    const auto body = text(page->data);
    EXPECT_TRUE(body.starts_with(kBom + "<!doctype html>"));
    EXPECT_NE(body.find("<h1>UI not found</h1>"), std::string::npos);
    EXPECT_NE(body.find("Resource root: " + root.string() + "</p>"), std::string::npos);
    EXPECT_FALSE(p.getResource("missing.js").has_value());
    const auto uiIndex = (root / "ui" / "index.html").string();
    // The start page logs its miss and then the fallback; the script logs a miss and gets nothing
    // else.
    EXPECT_EQ(log, (std::vector<std::string>{"[getResource] MISS " + uiIndex,
                                             "[getResource] serving fallback index.html (resources not found)",
                                             "[getResource] MISS " + (root / "ui" / "missing.js").string()}));
}

// A new user with no UI files learns where they were looked for and how to
// name another folder.
TEST_F(ResourceProviderTest, TheFallbackPageSaysWhereTheUiWasLookedForAndHowToSetTheOverride) {
    // No root, no cache callback, and a list of the folders that were searched. The page must list
    // them in order, with the special characters of the second one escaped.
    const ResourceProvider p(
        juce::File(), [](const juce::String&) {}, {},
        juce::StringArray{"/opt/qm/resources", "/home/u/<odd> & folder/Resources"});
    const auto page = p.getResource("index.html");
    ASSERT_TRUE(page.has_value());
    const auto body = text(page->data);
    EXPECT_NE(body.find("<li>/opt/qm/resources</li><li>/home/u/&lt;odd&gt; &amp; folder/Resources</li>"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find("set QUILLMOOR_RESOURCE_ROOT to the folder that holds the folder"), std::string::npos) << body;
    EXPECT_NE(body.find("QUILLMOOR_RESOURCE_ROOT=/path/to/resources"), std::string::npos) << body;
}

TEST_F(ResourceProviderTest, MissingRootServesFallbackWithEmptyPath) {
    // An unset root and a folder that does not exist are handled alike, except that the first is
    // reported with an empty path. No file path is built, so the log names the request itself
    // instead of a MISS with a full path.
    for (const auto& missingRoot : {fs::path(), base / "nowhere"}) {
        SCOPED_TRACE(missingRoot.string());
        log.clear();
        auto p = provider(missingRoot);
        const auto page = p.getResource("index.html");
        ASSERT_TRUE(page.has_value());
        const auto expectedPath = missingRoot.empty() ? std::string() : missingRoot.string();
        EXPECT_NE(text(page->data).find("Resource root: " + expectedPath + "</p>"), std::string::npos);
        EXPECT_FALSE(p.getResource("app.js").has_value());
        EXPECT_EQ(log,
                  (std::vector<std::string>{"[getResource] resourceRoot invalid (" + expectedPath + ") for: index.html",
                                            "[getResource] serving fallback index.html (resources not found)",
                                            "[getResource] resourceRoot invalid (" + expectedPath + ") for: app.js"}));
    }
}

TEST_F(ResourceProviderTest, FallbackPageEscapesTheRootPath) {
    // The name holds four characters that are special in HTML. The ampersand has to be replaced
    // first: done last, it would turn "&lt;" into "&amp;lt;".
    const auto oddRoot = base / "r<script>&\"x\"";
    fs::create_directories(oddRoot);
    auto p = provider(oddRoot);
    const auto body = text(p.getResource("index.html")->data);
    EXPECT_EQ(body.find("<script>"), std::string::npos);
    EXPECT_NE(body.find("r&lt;script&gt;&amp;&quot;x&quot;</p>"), std::string::npos) << body;
}

TEST_F(ResourceProviderTest, SymbolicLinksOutOfUiAreRefused) {
    writeFile(root / "secret.txt", "secret");
    writeFile(root / "ui" / "inside.txt", "inside");
    fs::create_symlink(root / "secret.txt", root / "ui" / "leak.txt");
    // The request "up/secret.txt" contains nothing the unsafe path check refuses, so it is caught
    // only by looking at where the path really leads. That is why its log line differs from the
    // one for unsafe paths.
    fs::create_directory_symlink(root, root / "ui" / "up");
    fs::create_symlink(root / "ui" / "inside.txt", root / "ui" / "alias.txt");
    auto p = provider(root);
    EXPECT_FALSE(p.getResource("leak.txt").has_value());
    EXPECT_FALSE(p.getResource("up/secret.txt").has_value());
    EXPECT_EQ(log, (std::vector<std::string>{"[getResource] rejected path outside ui: leak.txt",
                                             "[getResource] rejected path outside ui: up/secret.txt"}));
    // A link that stays inside is served.
    EXPECT_EQ(text(p.getResource("alias.txt")->data), "inside");
}

TEST_F(ResourceProviderTest, CachedFileIsServedOnceWithoutTouchingTheDisk) {
    writeFile(root / "ui" / "index.html", "");
    // Neither this file nor its dist folder is written, so the cache is the only place the bytes
    // can come from. The key is the full path, and the MIME type still follows the extension.
    const auto cachedPath = (root / "ui" / "dist" / "only-in-cache.js").string();
    cache[cachedPath] = "cached();";
    auto p = provider(root);
    const auto first = p.getResource("dist/only-in-cache.js");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(text(first->data), "cached();");
    EXPECT_EQ(first->mimeType, "text/javascript");
    // Taken out of the cache: the second request goes to the disk, where it is missing.
    EXPECT_FALSE(p.getResource("dist/only-in-cache.js").has_value());
    EXPECT_EQ(log, std::vector<std::string>{"[getResource] MISS " + cachedPath});
}

TEST_F(ResourceProviderTest, UnreadableFileIsNotFoundRatherThanEmpty) {
    writeFile(root / "ui" / "locked.js", "x");
    writeFile(root / "ui" / "index.html", "x");
    // The files still exist, so this is a failed read and not a miss: the script must give
    // nothing, and the page must give the fallback.
    fs::permissions(root / "ui" / "locked.js", fs::perms::none);
    fs::permissions(root / "ui" / "index.html", fs::perms::none);
    // One bit for each expectation that fails.
    const auto check = [&] {
        auto p = provider(root);
        // The result is a number because a failed expectation in a forked child would not reach
        // the parent's test result. The exit status can carry it.
        int failed = 0;
        if (p.getResource("locked.js").has_value()) failed |= 1;
        const auto page = p.getResource("index.html");
        if (!page.has_value() || text(page->data).find("UI not found") == std::string::npos) failed |= 2;
        // The script is requested first, so its read failure has to be the first log line.
        if (log.empty() || log.front() != "[getResource] cannot read " + (root / "ui" / "locked.js").string())
            failed |= 4;
        return failed;
    };
    const char* bits = "1: the locked file was served, 2: no fallback page, 4: the read failure was not logged";
    if (::geteuid() != 0) {
        EXPECT_EQ(check(), 0) << bits;
        return;
    }
    // Permissions do not bind root: the check runs in a child that has
    // become the unprivileged user "nobody".
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Groups are given up before the user id, because a process that is no longer root may not
        // change them. The exit code 64 lies outside the 0 to 7 that check can return. _exit skips
        // the test framework's cleanup, so the child leaves the parent's folder alone.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(64);
        ::_exit(check());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code is meaningful only if the child ended by itself and not by a signal.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << bits << ", 64: could not become nobody";
}

}  // namespace
}  // namespace quillmoor::editor
