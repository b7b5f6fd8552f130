/*
 * Checks how a message for the page is turned into a script and how the folder with the UI files
 * is found. The script tests cover the escaping of the text and the call that carries it. The
 * folder tests build small trees in a temporary folder, one for each rule. ResourceRootTest also
 * controls the working directory and the environment variable, since both can steer the search.
 */
#include "engine/controller/UiBridge.h"

#include <fstream>

#include <gtest/gtest.h>

#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo::ui {
namespace {

namespace fs = std::filesystem;
using raredazo::testing::ScopedEnv;
using raredazo::testing::TempFolder;

TEST(UiBridge, EscapesOnlyTheFiveJavascriptBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Control bytes outside the five, the apostrophe and UTF-8 text must come through unchanged.
    // The length given with the "\x01" case states its three bytes outright.
    const Case cases[] = {
        {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        // The JSON writer's own escape of a line feed is doubled, so the page gets the JSON text unchanged.
        {R"({"text":"a\nb"})", R"({\"text\":\"a\\nb\"})"},
        {std::string("\x01\x7f'", 3), std::string("\x01\x7f'", 3)},
        {"\xc3\xa9 \xe2\x80\xa8", "\xc3\xa9 \xe2\x80\xa8"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeForJavascript(c.in), c.out) << c.in;
}

TEST(UiBridge, ScriptWrapsTheMessageInAGuardedCall) {
    const std::string empty = BuildIPlugReceiveScript("");
    // 56 characters run up to and include the opening quote, and 5 close the call: quote,
    // parenthesis, semicolon, space and brace.
    EXPECT_EQ(empty.size(), 56u + 5u);
    EXPECT_EQ(empty, "if (window.IPlugReceiveData) { window.IPlugReceiveData(\"\"); }");
    EXPECT_EQ(BuildIPlugReceiveScript(R"({"type":"x"})"),
              R"(if (window.IPlugReceiveData) { window.IPlugReceiveData("{\"type\":\"x\"}"); })");
}

// The parent folders are made first, because an output stream does not create them.
void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "<html></html>";
}

TEST(UiBridge, ValidRootNeedsTheIndexOrTheFactoryFolder) {
    TempFolder folder;
    EXPECT_FALSE(IsValidResourceRoot(folder / "missing"));
    EXPECT_FALSE(IsValidResourceRoot(folder.Path()));

    fs::create_directories(folder / "a" / "ui" / "index.html");  // a folder named index.html counts
    EXPECT_TRUE(IsValidResourceRoot(folder / "a"));

    Touch(folder / "b" / "ui" / "presets" / "factory");  // a file, not a folder
    EXPECT_FALSE(IsValidResourceRoot(folder / "b"));
    fs::create_directories(folder / "c" / "ui" / "presets" / "factory");
    EXPECT_TRUE(IsValidResourceRoot(folder / "c"));
}

class ResourceRootTest : public ::testing::Test {
protected:
    // The working directory belongs to the whole process, so it is saved here and put back in
    // TearDown(), before the temporary folder is destroyed.
    void SetUp() override {
        previous = fs::current_path();
        fs::create_directories(folder / "cwd" / "bin");
        fs::current_path(folder / "cwd" / "bin");
    }
    void TearDown() override { fs::current_path(previous); }

    TempFolder folder;
    fs::path previous;
    // Keeps a value set on the machine from deciding the outcome; a test that wants an override
    // sets its own.
    ScopedEnv env{"QUILLMOOR_RESOURCE_ROOT", std::nullopt};
};

TEST_F(ResourceRootTest, NothingValidGivesTheEmptyPath) {
    EXPECT_EQ(ResolveResourceRoot({folder / "nowhere"}), fs::path());
}

TEST_F(ResourceRootTest, EnvironmentOverrideComesFirstAndFallsBackToItsAssets) {
    Touch(folder / "install" / "resources" / "ui" / "index.html");
    Touch(folder / "override" / "assets" / "resources" / "ui" / "index.html");
    // The override has no "ui" folder of its own, only one under assets/resources. The install
    // folder is valid as well and must still lose.
    ScopedEnv root("QUILLMOOR_RESOURCE_ROOT", (folder / "override").string());
    EXPECT_EQ(ResolveResourceRoot({folder / "install"}), folder / "override" / "assets" / "resources");
}

TEST_F(ResourceRootTest, InstalledFoldersComeBeforeTheWorkingDirectory) {
    // The working directory's parent holds a valid "Resources", and so does the install folder.
    Touch(folder / "cwd" / "Resources" / "ui" / "index.html");
    Touch(folder / "install" / "resources" / "ui" / "index.html");
    EXPECT_EQ(ResolveResourceRoot({folder / "install"}), folder / "install" / "resources");
    // Without a valid install folder the working directory is the last resort.
    EXPECT_EQ(ResolveResourceRoot({folder / "nowhere"}), (folder / "cwd" / "bin").parent_path() / "Resources");
    // A plug-in never: its working directory is the host's.
    EXPECT_EQ(ResolveResourceRoot({folder / "nowhere"}, WorkingDirectorySearch::Never), fs::path());
    EXPECT_EQ(ResolveResourceRoot({folder / "install"}, WorkingDirectorySearch::Never),
              folder / "install" / "resources");
}

}  // namespace
}  // namespace raredazo::ui
