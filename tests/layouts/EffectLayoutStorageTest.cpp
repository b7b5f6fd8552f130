/*
 * Checks the free functions that turn layout identifiers into folders and that read and write the
 * effect layout settings, then the controller's layout saving. The first four tests hand a
 * FileSystem to those functions and compare the results with paths below SettingsFolder() or with
 * expected JSON. The last one builds a controller and looks at its store, the disk and the session
 * log.
 */
#include "engine/layouts/EffectLayoutStorage.h"

#include <set>

#include "tests/layouts/LayoutsTestSupport.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace controller_detail;

class EffectLayoutStorage : public LayoutsFixture {
protected:
    FileSystem fileSystem;
    // Asks the code under test for the path, so a test writes to the file that the load and save
    // functions use; the first test pins where that file is.
    fs::path File() { return ResolveEffectLayoutsSettingsPath(fileSystem); }
};

TEST_F(EffectLayoutStorage, PathsStayBelowTheContentFolder) {
    const fs::path content = SettingsFolder() / "layouts" / "content";
    EXPECT_EQ(File(), SettingsFolder() / "layouts" / "indexes" / "effect-layouts.json");
    EXPECT_EQ(ResolveSharedLayoutImagesDir(fileSystem), content / "images");
    // Joining a path with an absolute one drops the left side, so content / "/etc/passwd" would be
    // "/etc/passwd". An identifier has to become one plain folder name before it is joined.
    for (const std::string id : {"../x", "a/b", "..", "/etc/passwd", "plain-id"}) {
        SCOPED_TRACE(id);
        const fs::path dir = ResolveLayoutDir(fileSystem, id);
        EXPECT_EQ(dir.parent_path(), content);
        // content / ".." also has content as its parent path, so the check above alone would let
        // it pass.
        EXPECT_NE(dir.filename(), "..");
        EXPECT_EQ(ResolveLayoutFilePath(fileSystem, id), dir / "layout.json");
    }
    EXPECT_EQ(ResolveLayoutDir(fileSystem, "plain-id"), content / "plain-id");  // stored folders stay put
    EXPECT_TRUE(IsReservedLayoutId("images"));
    EXPECT_TRUE(IsReservedLayoutId("../images"));
    // The whole name has to match, not just its beginning.
    EXPECT_FALSE(IsReservedLayoutId("images2"));
    EXPECT_EQ(BuildLayoutLookupKey("amp", ""), "amp");
    EXPECT_EQ(BuildLayoutLookupKey("amp", "b1"), "amp::b1");
}

// Identifiers that sanitise alike never share a folder; a clean identifier's
// folder is its own name, as it always was.
TEST_F(EffectLayoutStorage, EveryIdentifierHasAFolderOfItsOwn) {
    const fs::path content = SettingsFolder() / "layouts" / "content";
    // The long runs of one letter differ in length alone, so merely cutting names to a fixed size
    // would put 300 and 301 letters in one folder.
    const std::vector<std::string> ids = {"LC",
                                          "LC/..",
                                          "../LC",
                                          "LC/../..",
                                          "./LC",
                                          "L/C",
                                          "LC.",
                                          "L C",
                                          "L_C",
                                          "L~C",
                                          "images/..",
                                          "../images",
                                          "..",
                                          "",
                                          std::string(300, 'a'),
                                          std::string(301, 'a'),
                                          std::string(100000, 'a'),
                                          "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"};
    std::set<fs::path> folders;
    for (const std::string& id : ids) {
        // Cut short because one identifier has 100000 characters.
        SCOPED_TRACE(id.substr(0, 40));
        const fs::path dir = ResolveLayoutDir(fileSystem, id);
        EXPECT_EQ(dir.parent_path(), content);
        EXPECT_NE(dir.filename(), "images");
        EXPECT_LE(dir.filename().string().size(), 255u);  // a name every file system takes
        EXPECT_TRUE(folders.insert(dir).second) << dir;
        EXPECT_EQ(ResolveLayoutDir(fileSystem, id), dir);  // the same every time
    }
    for (const std::string id : {"LC", "L_C", "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9", "v1.2"})
        EXPECT_EQ(ResolveLayoutDir(fileSystem, id), content / id);
}

TEST_F(EffectLayoutStorage, ReadingRepairsOrFallsBackAndKeepsWhatItDoesNotKnow) {
    const json fallback = {{"version", 1}, {"associations", json::object()}};
    EXPECT_EQ(LoadEffectLayoutsSettings(fileSystem), fallback);
    EXPECT_FALSE(fs::exists(File()));  // nothing is created by reading
    struct Case {
        std::string text;
        json expected;
    };
    // The first four texts give the fallback: a list, a bare string, broken JSON, and an object
    // whose two members have the wrong type, so "2" is read as 1 and [] as {}. The last one keeps
    // 3.5, "extra" and "own".
    const Case cases[] = {
        {"[1,2]", fallback},
        {"\"text\"", fallback},
        {"{not json", fallback},
        {R"({"version":"2","associations":[]})", fallback},
        {R"({"version":3.5,"extra":{"a":1},"associations":{"k":{"layoutIds":["x"],"defaultLayoutId":"x","own":1}}})",
         {{"version", 3.5},
          {"extra", {{"a", 1}}},
          {"associations", {{"k", {{"layoutIds", {"x"}}, {"defaultLayoutId", "x"}, {"own", 1}}}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        WriteBytes(File(), c.text);
        const json read = LoadEffectLayoutsSettings(fileSystem);
        EXPECT_EQ(read, c.expected);
        // nlohmann::json counts 1 and 1.0 as equal, so the check above cannot tell an integer
        // version from a float.
        EXPECT_EQ(read["version"].is_number_integer(), c.expected["version"].is_number_integer());
    }
}

TEST_F(EffectLayoutStorage, WritingIsSortedIndentedUtf8AndRefusesWhatItCannotWrite) {
    // "zed" is given before "amp" here; the expected text has the keys sorted and the umlaut
    // written as it is, not escaped.
    const json document = {{"version", 1},
                           {"associations", {{"zed", {{"layoutIds", json::array()}}}, {"amp", {{"n", "Grüße"}}}}}};
    ASSERT_TRUE(SaveEffectLayoutsSettings(fileSystem, document));
    EXPECT_EQ(ReadText(File()),
              "{\n  \"associations\": {\n    \"amp\": {\n      \"n\": \"Grüße\"\n    },\n"
              "    \"zed\": {\n      \"layoutIds\": []\n    }\n  },\n  \"version\": 1\n}");
    // Text that is not UTF-8 cannot be written; the file keeps its content.
    EXPECT_FALSE(SaveEffectLayoutsSettings(fileSystem, {{"bad", std::string("\xff")}}));
    EXPECT_EQ(LoadEffectLayoutsSettings(fileSystem), document);
}

TEST_F(EffectLayoutStorage, StoringALayoutPutsOneStoreItemAndLogsIt) {
    MakeController();
    const json layout = {{"layoutId", "L1"}, {"rows", 2}};
    EXPECT_TRUE(controller->SaveLayoutToFile("L1", layout));
    EXPECT_EQ(controller->Store().Get("layout", "L1"), layout);
    EXPECT_TRUE(fs::is_directory(ResolveLayoutDir(fileSystem, "L1")));
    // The layout itself went to the store, so its folder exists without a layout.json in it.
    EXPECT_FALSE(fs::exists(ResolveLayoutFilePath(fileSystem, "L1")));
    EXPECT_FALSE(controller->SaveLayoutToFile("L2", {{"bad", std::string("\xff")}}));
    const std::string log = SessionLog();
    EXPECT_NE(log.find("Layout saved: L1"), std::string::npos);
    EXPECT_NE(log.find("Failed to save layout: L2"), std::string::npos);
}

}  // namespace
}  // namespace raredazo::test
