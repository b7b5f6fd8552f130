/*
 * Tests how effect layouts are saved, listed, deleted and refused by sending messages to a
 * controller and examining its answers, the stored layouts, the saved associations and the image
 * folders. An association ties a lookup key, made from the effect type and an optional blend id,
 * to a list of layout ids and a default. A save stores the layout, updates that association and
 * then sends the whole library; a delete undoes this and sends the library again. Answers collect
 * in the host, so tests clear them before the request they want to judge.
 */
#include <regex>

#include "engine/layouts/EffectLayoutStorage.h"
#include "tests/layouts/LayoutsTestSupport.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Adds to the shared layouts fixture a ready controller and short ways to save a layout, write a
// factory file and read back the library and associations.
class EffectLayoutLibrary : public LayoutsFixture {
protected:
    void SetUp() override {
        LayoutsFixture::SetUp();
        MakeControllerWithAssets();
    }

    // The folder name matters beyond the path: it becomes part of the layout id when the file does
    // not give one.
    void AddFactory(const std::string& folder, const json& file) {
        WriteBytes(FactoryFolder() / folder / "layout.json", file.dump());
    }

    // Read through the settings loader and not from a library message, so tests see what was
    // really stored, including keys that the library leaves out.
    json Associations() { return controller_detail::LoadEffectLayoutsSettings(controller->fileSystem)["associations"]; }

    json Library() {
        // Earlier saves have sent libraries too; clearing them ensures that the last one found
        // belongs to this call.
        host.ClearSent();
        controller->LoadLayoutLibrary();
        return LastOfType("layoutLibraryLoaded")["layoutLibrary"];
    }

    // Keeps the order of the list, since tests check that factory layouts come first and that a
    // repeated save does not move an entry.
    static std::vector<std::string> Ids(const json& list) {
        std::vector<std::string> ids;
        for (const json& entry : list) ids.push_back(entry["layoutId"]);
        return ids;
    }

    void Save(const std::string& type, const std::string& id, const json& extra = json::object()) {
        json message = {
            {"type", "saveEffectLayout"}, {"effectType", type}, {"layoutId", id}, {"layout", {{"cells", 1}}}};
        // Extra fields are merged last, so a test can also replace one of the standard fields.
        message.update(extra);
        Send(message);
    }
};

// Mixes usable and unusable factory files with two user layouts. A bad file may cost its own entry
// but must not stop the rest of the library from loading.
TEST_F(EffectLayoutLibrary, FactoryLayoutsComeFirstAndDefaultAKeyWithoutOne) {
    AddFactory("one", {{"layout", {{"effectType", "amp"}, {"layoutId", "f-one"}}}});
    // Has a blend id but no layout id, so it is listed under the key "fuzz::b" and needs an id
    // made from its folder.
    AddFactory("noid", {{"layout", {{"effectType", "fuzz"}, {"blendId", "b"}}}});
    AddFactory("broken-type", {{"layout", {{"effectType", 5}}}});
    AddFactory("no-type", {{"layout", {{"x", 1}}}});
    AddFactory("not-layout", {{"layout", "x"}});
    WriteBytes(FactoryFolder() / "malformed" / "layout.json", "{oops");
    fs::create_directories(FactoryFolder() / "empty");
    Save("amp", "u1");
    Save("amp", "u2");

    const json library = Library();
    EXPECT_EQ(library["images"], json::array());
    // Factory layouts stand before the user's, although the default of this key is a user layout.
    EXPECT_EQ(Ids(library["byEffectType"]["amp"]), (std::vector<std::string>{"f-one", "u1", "u2"}));
    EXPECT_EQ(library["defaults"]["amp"], "u2");  // the last saved
    const json& factoryEntry = library["byEffectType"]["amp"][0];
    EXPECT_EQ(factoryEntry["isFactory"], true);
    // A factory layout is marked as default only where the key has no default of its own; here the
    // save of u2 has set one.
    EXPECT_EQ(factoryEntry["isDefault"], false);
    EXPECT_EQ(factoryEntry["filePath"], (FactoryFolder() / "one" / "layout.json").generic_string());
    const json& userEntry = library["byEffectType"]["amp"][2];
    EXPECT_FALSE(userEntry.contains("isFactory"));
    EXPECT_EQ(userEntry["isDefault"], true);
    // The id is written into the stored layout itself, beside the cells that were sent.
    EXPECT_EQ(userEntry["layout"], (json{{"cells", 1}, {"layoutId", "u2"}}));
    EXPECT_EQ(userEntry["filePath"], (Content() / "u2" / "layout.json").generic_string());

    // A factory-only key: "factory::<folder>" when the file names no id, and it is the default.
    const json& fuzz = library["byEffectType"]["fuzz::b"];
    ASSERT_EQ(fuzz.size(), 1u);
    EXPECT_EQ(fuzz[0]["layoutId"], "factory::noid");
    EXPECT_EQ(fuzz[0]["layout"]["layoutId"], "factory::noid");
    EXPECT_EQ(fuzz[0]["isDefault"], true);
    EXPECT_EQ(library["defaults"]["fuzz::b"], "factory::noid");
    // Just "amp" and "fuzz::b" remain: the files without a usable effect type, the one whose
    // layout is text, the malformed one and the empty folder add no key.
    EXPECT_EQ(library["byEffectType"].size(), 2u);

    const std::string log = SessionLog();
    // A file that cannot be parsed and one whose effect type is a number are skipped, but the log
    // names their folders so that the cause can be found.
    EXPECT_NE(log.find("Failed to load factory layout from " + (FactoryFolder() / "malformed").generic_string()),
              std::string::npos);
    EXPECT_NE(log.find("Failed to load factory layout from " + (FactoryFolder() / "broken-type").generic_string()),
              std::string::npos);
}

// The settings file can be edited by hand, so unusable parts are passed over one by one while the
// valid parts beside them are still listed.
TEST_F(EffectLayoutLibrary, HandEditedAssociationsAreReadAsFarAsTheyMakeSense) {
    EXPECT_TRUE(controller->Store().Put("layout", "a", json{{"n", 1}}));
    EXPECT_TRUE(controller->Store().Put("layout", "b", json{{"n", 2}}));
    // This entry exists in the store but is an array, not an object, so it cannot be listed as a
    // layout.
    EXPECT_TRUE(controller->Store().Put("layout", "arr", json::array()));
    controller_detail::SaveEffectLayoutsSettings(
        controller->fileSystem, {{"version", 1},
                                 {"associations",
                                  {{"gone", {{"layoutIds", {"missing"}}, {"defaultLayoutId", "missing"}}},
                                   {"dangling", {{"layoutIds", {"a", 7, "arr"}}, {"defaultLayoutId", "missing"}}},
                                   {"nontext", {{"layoutIds", {"b"}}, {"defaultLayoutId", 3}}},
                                   {"notarray", {{"layoutIds", "a"}}},
                                   {"notobject", 4}}}});
    const json library = Library();
    // "gone" names no stored layout, "notarray" has text for its list and "notobject" is a number,
    // so "dangling" and "nontext" are what is left.
    EXPECT_EQ(library["byEffectType"].size(), 2u);
    // From the list a, 7 and arr, the number is no id and arr holds no object, which leaves a.
    EXPECT_EQ(Ids(library["byEffectType"]["dangling"]), (std::vector<std::string>{"a"}));
    EXPECT_EQ(library["byEffectType"]["dangling"][0]["isDefault"], false);
    EXPECT_EQ(library["defaults"]["dangling"], "missing");  // kept, no factory stands in
    EXPECT_EQ(library["byEffectType"]["nontext"][0]["isDefault"], false);
    // A default that is not text is dropped, while the layout listed under the same key is kept.
    EXPECT_FALSE(library["defaults"].contains("nontext"));
    EXPECT_FALSE(library["defaults"].contains("gone"));
}

// A save without an id gets a generated one, and the page learns it from "layoutSaved" before the
// library that contains it arrives.
TEST_F(EffectLayoutLibrary, SavingANewLayoutMakesItTheDefaultAndAnswersBeforeTheLibrary) {
    host.ClearSent();
    Send({{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"blendId", "b1"}, {"layout", {{"cells", 2}}}});
    EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"layoutSaved", "layoutLibraryLoaded"}));
    const json saved = host.SentJson()[0];
    const std::string id = saved["layoutId"];
    // The pattern is that of a random UUID: the third group starts with the version digit 4 and
    // the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // The complete message is compared, so a missing or additional field fails as well. The lookup
    // key joins effect type and blend id: amp and b1 give "amp::b1".
    EXPECT_EQ(saved, (json{{"type", "layoutSaved"},
                           {"effectType", "amp"},
                           {"blendId", "b1"},
                           {"lookupKey", "amp::b1"},
                           {"layoutId", id},
                           {"layout", {{"cells", 2}, {"layoutId", id}}}}));
    EXPECT_EQ(controller->Store().Get("layout", id), saved["layout"]);

    // Saved without a blend id, this goes under the key "amp", which is separate from "amp::b1".
    Save("amp", "old");
    Send({{"type", "saveEffectLayout"},
          {"effectType", "amp"},
          {"blendId", "b1"},
          {"layoutId", id},
          {"layout", json::object()}});
    // The layout was saved twice under this id, first with a generated id and then by naming it,
    // and is still listed once.
    EXPECT_EQ(Associations()["amp::b1"], (json{{"layoutIds", {id}}, {"defaultLayoutId", id}}));
    EXPECT_EQ(Associations()["amp"], (json{{"layoutIds", {"old"}}, {"defaultLayoutId", "old"}}));
    Save("amp", "second");
    Save("amp", "old");  // saved again: listed once, default again
    // Saving "old" again keeps its place in front of "second"; only the default moves back to it.
    EXPECT_EQ(Associations()["amp"], (json{{"layoutIds", {"old", "second"}}, {"defaultLayoutId", "old"}}));
    EXPECT_NE(SessionLog().find("Effect layout saved: amp -> second"), std::string::npos);
}

// A refused save answers with one error that gives the reason, and leaves neither a stored layout
// nor an association.
TEST_F(EffectLayoutLibrary, RefusedSavesStoreNothingAndSayWhy) {
    struct Case {
        json message;
        std::string detail;
    };
    const Case cases[] = {
        {{{"type", "saveEffectLayout"}, {"layout", json::object()}}, "Missing effect type or layout data"},
        {{{"type", "saveEffectLayout"}, {"effectType", "amp"}}, "Missing effect type or layout data"},
        {{{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layout", "x"}}, "Missing effect type or layout data"},
        {{{"type", "saveEffectLayout"}, {"effectType", "amp"}, {"layoutId", "../images"}, {"layout", json::object()}},
         "Invalid layoutId"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        host.ClearSent();
        Send(c.message);
        // Comparing the entire list of messages also shows that no library is sent after a
        // refusal.
        EXPECT_EQ(host.SentJson(),
                  (std::vector<json>{{{"type", "error"}, {"message", "Save layout failed"}, {"detail", c.detail}}}));
    }
    // A layout the store cannot take: no association, no "layoutSaved".
    host.ClearSent();
    // The byte 0xFF is not valid UTF-8, and nlohmann's dump throws on such text by default, so the
    // layout cannot be written. The handler is called directly, which avoids turning the message
    // itself into text.
    controller->HandleSaveEffectLayoutRequest(
        {{"effectType", "amp"}, {"layoutId", "L"}, {"layout", {{"name", std::string("\xff")}}}});
    EXPECT_EQ(host.SentJson(),
              (std::vector<json>{
                  {{"type", "error"}, {"message", "Save layout failed"}, {"detail", "Could not store the layout"}}}));
    // The association must not be written when storing fails, or the key would point to a layout
    // that does not exist.
    EXPECT_EQ(Associations(), json::object());
    EXPECT_TRUE(controller->Store().ListIds("layout").empty());
}

// An identifier far past any file name limit: every request still answers.
TEST_F(EffectLayoutLibrary, AnIdTooLongForAFileNameIsStoredAndAnswered) {
    const std::string id(100000, 'a');
    // The same id is saved twice, the second time as a new layout that refers to an image which
    // does not exist. Copying images for such an id must not keep the answer from going out.
    for (const bool isNew : {false, true}) {
        SCOPED_TRACE(isNew);
        host.ClearSent();
        Save("amp", id, {{"isNewLayout", isNew}, {"referencedImageIds", {"knob"}}});
        EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"layoutSaved", "layoutLibraryLoaded"}));
        // Compared as truth values: a failure need not print the identifier.
        EXPECT_TRUE(controller->Store().Get("layout", id) == (json{{"cells", 1}, {"layoutId", id}}));
        // After the second pass the id is still listed once.
        EXPECT_TRUE(Associations()["amp"] == (json{{"layoutIds", {id}}, {"defaultLayoutId", id}}));
    }
    host.ClearSent();
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", id}});
    EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"layoutLibraryLoaded"}));
    EXPECT_FALSE(controller->Store().Get("layout", id).has_value());
    // It was the last layout of its key, so the key goes with it.
    EXPECT_EQ(Associations(), json::object());
}

// A new layout gets its own copies of the images it refers to, so that it does not depend on
// another layout's folder.
TEST_F(EffectLayoutLibrary, ANewLayoutTakesItsReferencedImagesAlong) {
    // One image lies with another layout, one in the shared images folder and one already with the
    // new layout itself.
    WriteBytes(Content() / "other" / "images" / "knob.png", "KNOB");
    WriteBytes(Content() / "images" / "picked_123.jpg", "PICKED");
    WriteBytes(Content() / "mine" / "images" / "own.png", "OWN");
    // Image ids are file names without their extension: "knob" finds knob.png and "picked_123"
    // finds picked_123.jpg. An id without a file and an entry that is not text are skipped, and
    // the save goes on.
    Save("amp", "mine", {{"isNewLayout", true}, {"referencedImageIds", {"knob", "picked_123", "own", "absent", 4}}});
    // No layout.json appears here: the layout itself is kept in the store, and this folder holds
    // its images.
    EXPECT_EQ(FilesBelow(Content() / "mine"),
              (std::vector<std::string>{"images/knob.png", "images/own.png", "images/picked_123.jpg"}));
    EXPECT_EQ(ReadText(Content() / "mine" / "images" / "knob.png"), "KNOB");
    EXPECT_EQ(ReadText(Content() / "mine" / "images" / "picked_123.jpg"), "PICKED");
    // Without "isNewLayout" nothing is copied.
    Save("amp", "plain", {{"referencedImageIds", {"knob"}}});
    EXPECT_TRUE(FilesBelow(Content() / "plain").empty());
}

// Deletes the default, then a layout that is not the default, then the last one, checking after
// each step what the association has become.
TEST_F(EffectLayoutLibrary, DeletingPromotesTheNextDefaultAndDropsAnEmptyKey) {
    Save("amp", "a");
    Save("amp", "b");
    Save("amp", "c");
    // Saving b again makes it the default without moving it, so the list is a, b, c.
    Save("amp", "b");  // the default
    WriteBytes(Content() / "b" / "images" / "x.png", "X");

    host.ClearSent();
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "b"}});
    EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"layoutLibraryLoaded"}));
    // The first of the remaining ids takes over as default: without b the list is a, c, so it is
    // a.
    EXPECT_EQ(Associations()["amp"], (json{{"layoutIds", {"a", "c"}}, {"defaultLayoutId", "a"}}));
    // The folder goes with its images, and the layout is removed from the store as well.
    EXPECT_FALSE(fs::exists(Content() / "b"));
    EXPECT_FALSE(controller->Store().Get("layout", "b").has_value());

    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "c"}});  // not the default
    // The default was not the layout deleted, so it stays a.
    EXPECT_EQ(Associations()["amp"], (json{{"layoutIds", {"a"}}, {"defaultLayoutId", "a"}}));
    fs::remove_all(Content() / "a");  // a missing folder does not stop the delete
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "a"}});
    // A key without layouts is removed altogether, not kept with an empty list.
    EXPECT_EQ(Associations(), json::object());
    EXPECT_EQ(Library()["byEffectType"], json::object());
    EXPECT_NE(SessionLog().find("Layout deleted: a"), std::string::npos);
}

// Identifiers that sanitise to a stored layout's folder name reach neither its
// folder nor its images: a delete touches only the folder of a layout it removed.
TEST_F(EffectLayoutLibrary, DeletingAnIdThatOnlyLooksLikeALayoutLeavesItsImages) {
    Save("amp", "LC");
    WriteBytes(Content() / "LC" / "images" / "knob.png", "KNOB");
    WriteBytes(Content() / "LC" / "images" / "face.jpg", "FACE");
    const std::vector<std::string> images = {"images/face.jpg", "images/knob.png"};
    // None of these ids was saved, though each resembles a path to the stored layout's folder or
    // its sanitised name.
    for (const std::string hostile : {"LC/..", "../LC", "LC/../..", "./LC", "L/C", "LC."}) {
        SCOPED_TRACE(hostile);
        host.ClearSent();
        Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", hostile}});
        // Deleting an unknown id is not an error; the page simply gets the current library again.
        EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"layoutLibraryLoaded"}));
        EXPECT_EQ(FilesBelow(Content() / "LC"), images);
        EXPECT_TRUE(controller->Store().Get("layout", "LC").has_value());
        EXPECT_EQ(Associations()["amp"], (json{{"layoutIds", {"LC"}}, {"defaultLayoutId", "LC"}}));
    }
    // A stored layout whose identifier sanitises to "LC" has a folder of its own.
    Save("amp", "LC/..");
    // The folder is asked for by id because it is not Content() / "LC", which belongs to the other
    // layout.
    WriteBytes(controller_detail::ResolveLayoutDir(controller->fileSystem, "LC/..") / "images" / "own.png", "OWN");
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "LC/.."}});
    EXPECT_FALSE(fs::exists(controller_detail::ResolveLayoutDir(controller->fileSystem, "LC/..")));
    // Removing the similar layout has left the images of "LC" untouched, which shows that the two
    // ids did not share a folder.
    EXPECT_EQ(FilesBelow(Content() / "LC"), images);
    // The layout itself goes with its folder.
    Send({{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "LC"}});
    EXPECT_FALSE(fs::exists(Content() / "LC"));
}

// A layout stored when its folder was its sanitised identifier finds its images
// again, unless that folder could have been another stored layout's as well.
TEST_F(EffectLayoutLibrary, FoldersOfLayoutsStoredBeforeMoveToTheirOwnNames) {
    // Spaces and tabs turn into underscores when sanitised: "My Layout" alone gives My_Layout, "A
    // B" and "A\tB" both give A_B, and "L C" gives L_C, which is also a stored id as it stands.
    for (const std::string id : {"My Layout", "A B", "A\tB", "L C", "L_C"}) Save("amp", id);
    for (const std::string name : {"My_Layout", "A_B", "L_C"})
        WriteBytes(Content() / name / "images" / (name + ".png"), name);
    // Loading the library is what moves the old folders, so the layouts and folders must exist
    // before this call.
    controller->LoadLayoutLibrary();
    const auto dir = [&](const std::string& id) {
        return controller_detail::ResolveLayoutDir(controller->fileSystem, id);
    };
    // One stored id fits the old folder, so its images are moved to the folder of that id and the
    // old name disappears.
    EXPECT_EQ(FilesBelow(dir("My Layout")), (std::vector<std::string>{"images/My_Layout.png"}));
    EXPECT_FALSE(fs::exists(Content() / "My_Layout"));
    EXPECT_EQ(FilesBelow(Content() / "A_B"), (std::vector<std::string>{"images/A_B.png"}));  // two could own it
    EXPECT_EQ(FilesBelow(dir("L_C")), (std::vector<std::string>{"images/L_C.png"}));         // the clean one's
    // The images stay with "L_C", whose id is the folder name itself, and "L C" gets nothing.
    EXPECT_TRUE(FilesBelow(dir("L C")).empty());
}

// A delete needs an effect type and a usable id; without them it sends one error and changes
// nothing.
TEST_F(EffectLayoutLibrary, RefusedDeletesSayWhy) {
    // "images" is the name of the shared image folder, so accepting it as a layout id would delete
    // pictures used by other layouts. This file shows whether that happened.
    WriteBytes(Content() / "images" / "keep.png", "K");
    struct Case {
        json message;
        std::string detail;
    };
    const Case cases[] = {
        {{{"type", "deleteLayout"}, {"layoutId", "x"}}, "Missing effect type"},
        {{{"type", "deleteLayout"}, {"effectType", "amp"}}, "Missing layoutId"},
        {{{"type", "deleteLayout"}, {"effectType", "amp"}, {"layoutId", "images"}}, "Invalid layoutId"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        host.ClearSent();
        Send(c.message);
        EXPECT_EQ(host.SentJson(),
                  (std::vector<json>{{{"type", "error"}, {"message", "Delete layout failed"}, {"detail", c.detail}}}));
    }
    EXPECT_TRUE(fs::exists(Content() / "images" / "keep.png"));
}

// The page can miss what is sent before it has loaded, so the library goes out once at start and
// again when the page reports that it is ready.
TEST_F(EffectLayoutLibrary, TheLibraryGoesOutAtStartAndAfterThePageLoads) {
    Save("amp", "u1");
    const std::string saved = LastOfType("layoutLibraryLoaded").dump();
    // The first controller is destroyed before the second is made, so the second can know the
    // layout only from what was stored.
    controller.reset();
    host.ClearSent();
    MakeController(false);
    controller->Initialize();
    EXPECT_EQ(host.SentTypes(), (std::vector<std::string>{"layoutLibraryLoaded"}));
    EXPECT_EQ(host.SentJson()[0].dump(), saved);  // a new controller lists what the first saved
    host.ClearSent();
    Send({{"type", "uiReady"}});
    // Other messages may also answer "uiReady", so only the library messages are counted, and
    // there must be exactly one.
    EXPECT_EQ(SentOfType("layoutLibraryLoaded").size(), 1u);
}

}  // namespace
}  // namespace raredazo::test
