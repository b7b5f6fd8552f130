/*
 * Drives the controller's layout image and export messages from outside. A test writes files below
 * a temporary home folder, queues the dialog's answer, sends a JSON message and runs the host's
 * pending tasks. It then compares the messages sent back, the session log and the files on disk.
 * The answer has to be queued before the message goes out, and the sent list is cleared wherever
 * an exact list of replies is compared.
 */
#include <regex>

#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/layouts/EffectLayoutStorage.h"
#include "tests/layouts/LayoutsTestSupport.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Copies by iterator range and not as a C string, so a zero byte in the input would not cut the
// data short.
std::string Base64Of(const std::string& bytes) {
    return util::EncodeBase64(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// Each test starts with a controller whose host has an assets folder. The folder itself may still
// be empty: tests write factory layouts into it afterwards, and a later request finds them.
class LayoutImages : public LayoutsFixture {
protected:
    void SetUp() override {
        LayoutsFixture::SetUp();
        MakeControllerWithAssets();
    }

    // Loads, changes and saves the whole settings object, so associations under other keys
    // survive, while an entry already stored under the same key is replaced.
    void Associate(const std::string& key, const json& ids) {
        json settings = controller_detail::LoadEffectLayoutsSettings(controller->fileSystem);
        settings["associations"][key] = {{"layoutIds", ids}, {"defaultLayoutId", ""}};
        controller_detail::SaveEffectLayoutsSettings(controller->fileSystem, settings);
    }

    json Images() {
        // Clears earlier messages so that the count below covers this request alone: exactly one
        // message must answer it.
        host.ClearSent();
        Send({{"type", "requestLayoutImages"}});
        EXPECT_EQ(host.sent.size(), 1u);
        return LastOfType("layoutImagesLoaded")["images"];
    }

    // The reply of a picked image, after the dialog answers.
    void Pick(const fs::path& file, const json& request) {
        // Queued before the message is sent, so that the answer is there when the controller opens
        // the dialog.
        host.dialogAnswers.push_back({true, file});
        json message = {{"type", "browseLayoutImage"}};
        // Adds the caller's fields to the message; a "type" among them would replace the one set
        // above.
        message.update(request);
        Send(message);
        // Runs the queued work, so a reply has been sent by the time Pick returns.
        host.RunPendingTasks();
    }
};

// Images with the same identifier share one entry, which keeps its first position but takes its
// content from the last source read. Of all the files written here only four identifiers remain:
// "BIG.PNG" and "notes.txt" do not appear, and "knob" from L1 and L2 counts once.
TEST_F(LayoutImages, TheListTakesUserImagesThenFactoryOnesByIdentifier) {
    WriteBytes(Content() / "L1" / "images" / "knob.png", "K1");
    WriteBytes(Content() / "L1" / "images" / "BIG.PNG", "caps");
    WriteBytes(Content() / "L1" / "images" / "photo.jpeg", "J");
    WriteBytes(Content() / "L1" / "images" / "notes.txt", "T");
    WriteBytes(Content() / "L2" / "images" / "bg.jpg", "BG");
    WriteBytes(Content() / "L2" / "images" / "knob.png", "K2");
    WriteBytes(Content() / "images" / "shared.png", "S");  // the shared folder is not listed
    // Naming "images" as a layout id still brings nothing from the shared folder into the list.
    Associate("amp", {"L1", "L2", "images"});
    // Four entries, two results: "bg" meets a user image of the same identifier and "logo" is new.
    // "none" points to a file that does not exist and the last entry has an empty identifier, so
    // both are dropped.
    WriteBytes(FactoryFolder() / "f" / "layout.json", json{{"images",
                                                            {{{"imageId", "bg"}, {"fileName", "panel.gif"}},
                                                             {{"imageId", "logo"}, {"fileName", "logo.jpg"}},
                                                             {{"imageId", "none"}, {"fileName", "missing.png"}},
                                                             {{"imageId", ""}, {"fileName", "logo.jpg"}}}}}
                                                          .dump());
    WriteBytes(FactoryFolder() / "f" / "images" / "panel.gif", "GIF");
    WriteBytes(FactoryFolder() / "f" / "images" / "logo.jpg", "LOGO");
    // The identifier is a number where a string is expected. This layout must fail alone, without
    // taking the images of folder "f" with it.
    WriteBytes(FactoryFolder() / "bad" / "layout.json", R"({"images":[{"imageId":1,"fileName":"x"}]})");
    fs::create_directories(FactoryFolder() / "bad" / "images");

    const json images = Images();
    std::map<std::string, std::pair<std::string, std::string>> byId;
    std::vector<std::string> order;
    for (const json& image : images) {
        order.push_back(image["imageId"]);
        byId[image["imageId"]] = {image["fileName"], image["dataUrl"]};
    }
    // Listing order inside a folder is the file system's: compare positions that the rules fix.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()),
              (std::set<std::string>{"knob", "photo", "bg", "logo"}));
    // "logo" is the only identifier that no user image has, so it is appended after all of them.
    EXPECT_EQ(order.back(), "logo");
    EXPECT_LT(std::find(order.begin(), order.end(), "knob") - order.begin(),
              std::find(order.begin(), order.end(), "bg") - order.begin());     // L1 listed before L2
    EXPECT_EQ(byId["knob"].second, "data:image/png;base64," + Base64Of("K2"));  // the last read wins
    EXPECT_EQ(byId["photo"].second, "data:image/jpeg;base64," + Base64Of("J"));
    // The factory entry replaces both the file name and the bytes of the user's bg.jpg, although
    // "bg" keeps its place among the user images.
    EXPECT_EQ(byId["bg"],
              (std::pair<std::string, std::string>{"panel.gif", "data:image/png;base64," + Base64Of("GIF")}));
    EXPECT_EQ(byId["logo"].second, "data:image/jpeg;base64," + Base64Of("LOGO"));
    EXPECT_NE(
        SessionLog().find("Failed to load factory layout images from " + (FactoryFolder() / "bad").generic_string()),
        std::string::npos);
}

// The identifier is the picked file's stem, an underscore and 19 digits, and the copy is named
// after it with the source's extension. The digits cannot be predicted, so the test checks their
// shape and builds the rest of the expected reply from the identifier received.
TEST_F(LayoutImages, APickedImageIsCopiedUnderANewNameAndEchoed) {
    const fs::path source = home.Path() / "pick" / "Front Panel.png";
    WriteBytes(source, "PNGDATA");
    Pick(source, {{"purpose", "background"}, {"layerIndex", 2}, {"paramKey", "drive"}, {"layoutId", "L1"}});
    ASSERT_EQ(host.dialogs.size(), 1u);
    EXPECT_EQ(host.dialogs[0].type, BrowseFileType::Image);
    EXPECT_EQ(host.dialogs[0].title, "Select Image");
    const json reply = LastOfType("layoutImageSelected");
    const std::string id = reply["imageId"];
    std::smatch match;
    ASSERT_TRUE(std::regex_match(id, match, std::regex("Front Panel_([0-9]{19})"))) << id;
    // Compares the whole object, so an extra key would fail too; "layoutId" is used for the target
    // folder but not echoed.
    EXPECT_EQ(reply, (json{{"type", "layoutImageSelected"},
                           {"purpose", "background"},
                           {"imageId", id},
                           {"fileName", id + ".png"},
                           {"dataUrl", "data:image/png;base64," + Base64Of("PNGDATA")},
                           {"layerIndex", 2},
                           {"paramKey", "drive"}}));
    // Needs its own check because nlohmann::json treats 2 and 2.0 as equal, so the comparison
    // above would accept a floating-point value.
    EXPECT_TRUE(reply["layerIndex"].is_number_integer());
    EXPECT_EQ(ReadText(Content() / "L1" / "images" / (id + ".png")), "PNGDATA");

    // "layerIndex" as a boolean or a fraction; no layout id: the shared folder, not listed.
    for (const auto& [given, echoed] : std::vector<std::pair<json, int>>{{true, 1}, {2.9, 2}, {-1.5, -1}}) {
        // The conversion drops the fraction towards zero: 2.9 gives 2, and -1.5 gives -1 and not
        // -2.
        Pick(source, {{"layerIndex", given}});
        EXPECT_EQ(LastOfType("layoutImageSelected")["layerIndex"], echoed) << given;
    }
    // The same source was picked three times, so each copy must have received a name of its own.
    EXPECT_EQ(FilesBelow(Content() / "images").size(), 3u);
    EXPECT_EQ(Images(), json::array());
}

TEST_F(LayoutImages, CancelledFailedOrLateDialogsSendNothingOrOneError) {
    host.dialogAnswers.push_back({false, {}});
    Send({{"type", "browseLayoutImage"}});
    // Drops whatever opening the dialog may have sent; what counts is that the cancelled answer
    // adds nothing.
    host.ClearSent();
    host.RunPendingTasks();
    EXPECT_TRUE(host.sent.empty());

    // The dialog answers with a path that does not exist, so the failure comes from the copy step
    // and must be reported exactly once.
    Pick(home.Path() / "absent.png", {{"layoutId", "L1"}});
    EXPECT_EQ(host.SentJson(),
              (std::vector<json>{
                  {{"type", "error"}, {"message", "Image import failed"}, {"detail", "Failed to copy image file"}}}));

    // A name that is not UTF-8 is taken: the id is the name's text, and the
    // copy it names keeps the name's bytes.
    host.ClearSent();
    // The byte 0xFF cannot occur in valid UTF-8. In the identifier it shows up as the three bytes
    // EE BF BF, which are valid UTF-8 and can therefore travel in JSON.
    const fs::path odd = home.Path() / std::string("bad\xff.png");
    WriteBytes(odd, "X");
    Pick(odd, {{"layoutId", "L1"}});
    const std::string oddId = LastOfType("layoutImageSelected")["imageId"];
    EXPECT_TRUE(std::regex_match(oddId, std::regex("bad\xee\xbf\xbf_[0-9]{19}"))) << oddId;
    EXPECT_EQ(ReadText(Content() / "L1" / "images" / util::PathFromUtf8(oddId + ".png")), "X");

    // The dialog closes after the controller is gone.
    WriteBytes(home.Path() / "late.png", "L");
    // No answer is queued this time, so the callback stays with the host and can be taken from it.
    Send({{"type", "browseLayoutImage"}, {"layoutId", "L1"}});
    IPluginHost::FileCallback late = std::move(host.pendingDialog);
    ASSERT_TRUE(late);
    controller.reset();
    host.ClearSent();
    // The callback outlives the controller, so it must notice that its owner is gone and must not
    // reach into it. The host is still alive and would record any message.
    late({true, home.Path() / "late.png"});
    EXPECT_TRUE(host.sent.empty());
}

// Only the last component of the requested name is used, with both slash and backslash as
// separators, so "../../x.png" for L1 ends up as L1/images/x.png. An empty layout id means the
// shared folder, and "../evil" goes through LayoutFolderName before it becomes a folder. A name
// with no usable last component or with a refused extension writes nothing.
TEST_F(LayoutImages, SavedImageBytesLandOnlyInTheTargetFolder) {
    struct Case {
        std::string fileName;
        std::string layoutId;
        std::string written;  // relative to the content folder; empty: nothing written
    };
    const Case cases[] = {
        {"knob.png", "L1", "L1/images/knob.png"},
        {"../../x.png", "L1", "L1/images/x.png"},
        {"a/b/c.png", "", "images/c.png"},
        {"a\\b\\d.jpeg", "../evil", controller_detail::LayoutFolderName("../evil") + "/images/d.jpeg"},
        {"..", "L1", ""},
        {"x.exe", "L1", ""},
        {"dir/", "L1", ""},
        {"..png", "L1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileName);
        // Starts each case without a content folder, so the listing holds just what this message
        // wrote. FilesBelow returns an empty list if the folder was never created again.
        fs::remove_all(Content());
        Send({{"type", "saveLayoutImage"},
              {"imageId", "i"},
              {"fileName", c.fileName},
              {"data", Base64Of("IMG")},
              {"layoutId", c.layoutId}});
        const auto files = FilesBelow(Content());
        EXPECT_EQ(files, c.written.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.written});
    }
    EXPECT_NE(SessionLog().find("SaveLayoutImage: refused file name x.exe"), std::string::npos);

    host.ClearSent();
    // One request lacks "data" and the other holds text that is not Base64. Both failures go to
    // the session log only, with no message to the host.
    Send({{"type", "saveLayoutImage"}, {"imageId", "i"}, {"fileName", "a.png"}});
    Send({{"type", "saveLayoutImage"}, {"imageId", "i9"}, {"fileName", "a.png"}, {"data", "***"}});
    EXPECT_TRUE(host.sent.empty());
    const std::string log = SessionLog();
    EXPECT_NE(log.find("SaveLayoutImage: missing required fields"), std::string::npos);
    EXPECT_NE(log.find("SaveLayoutImage: failed to decode base64 data for i9"), std::string::npos);
}

TEST_F(LayoutImages, ExportWritesTheArchiveAsItCameOrSaysOnceWhyNot) {
    const fs::path target = home.Path() / "out" / "mine.zip";
    fs::create_directories(target.parent_path());
    host.dialogAnswers.push_back({true, target});
    // The payload is no real archive, which shows that the export passes the decoded bytes on
    // without looking into them.
    Send({{"type", "exportEffectLayout"}, {"data", Base64Of(std::string("PK\x03\x04 not really", 15))}});
    host.ClearSent();
    host.RunPendingTasks();
    EXPECT_EQ(host.SentJson(), (std::vector<json>{{{"type", "layoutExportSaved"}, {"path", target.generic_string()}}}));
    EXPECT_EQ(ReadText(target), std::string("PK\x03\x04 not really", 15));
    ASSERT_EQ(host.dialogs.size(), 1u);
    EXPECT_EQ(host.dialogs[0].type, BrowseFileType::PresetArchive);
    EXPECT_EQ(host.dialogs[0].title, "Export Effect Layout");
    // The request had no "fileName", so the dialog proposes the default name.
    EXPECT_EQ(host.dialogs[0].defaultName, "layout.vornlayout.zip");

    struct Case {
        json request;
        // No value means that the request must fail before a dialog is opened.
        std::optional<BrowseFileResult> answer;
        std::string failure;
    };
    // Missing data is noticed before the dialog, but "!!" is decoded only after the user has
    // chosen a file, so that case still counts one dialog. "QUJD" is valid Base64 for "ABC"; its
    // last case fails because the parent folder does not exist.
    const Case cases[] = {
        {{{"data", ""}}, std::nullopt, "Missing export data"},
        {{{"data", "QUJD"}, {"fileName", ""}}, BrowseFileResult{false, {}}, "Export cancelled"},
        {{{"data", "!!"}}, BrowseFileResult{true, target}, "Invalid export data"},
        {{{"data", "QUJD"}}, BrowseFileResult{true, home.Path() / "no" / "such" / "x.zip"}, "Failed to write file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.dump());
        const std::size_t dialogsBefore = host.dialogs.size();
        if (c.answer) host.dialogAnswers.push_back(*c.answer);
        json message = c.request;
        message["type"] = "exportEffectLayout";
        host.ClearSent();
        Send(message);
        host.RunPendingTasks();
        EXPECT_EQ(host.SentJson(), (std::vector<json>{{{"type", "layoutExportFailed"}, {"message", c.failure}}}));
        EXPECT_EQ(host.dialogs.size(), dialogsBefore + (c.answer ? 1 : 0));
    }
    // Index 1 is the cancelled case: index 0 was the successful export, and the case with empty
    // data opened no dialog.
    EXPECT_EQ(host.dialogs[1].defaultName, "");  // a "fileName" present but empty is proposed as it is
    // The invalid-data case was answered with this same target, so the earlier export must not be
    // truncated or overwritten.
    EXPECT_EQ(ReadText(target), std::string("PK\x03\x04 not really", 15));
}

}  // namespace
}  // namespace raredazo::test
