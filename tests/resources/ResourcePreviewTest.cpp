/*
 * Drives the preview of a remote resource through the controller's message handler, from the
 * base64 payload to the temporary file and the edited graph. A preview writes its data below the
 * temp folder and points one resource slot at that file, while the reference it displaced is kept
 * for a later cancel. One preview is active at a time, so starting another first clears up after
 * the last. Archives add a step that picks an entry by resource type, and requests that fail must
 * leave the slot as it was.
 */
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <zip.h>
#include <nlohmann/json.hpp>

#include "tests/resources/ResourceOpsFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using raredazo::testing::ReadText;

// A zip archive of the named entries, in order, as bytes.
std::vector<std::uint8_t> ZipOf(const fs::path& scratch,
                                const std::vector<std::pair<std::string, std::string>>& entries) {
    // The parent folder has to exist first, because opening the archive does not create it.
    fs::create_directories(scratch.parent_path());
    int error = 0;
    // Truncating lets several calls in one test share a scratch path without old entries showing
    // up.
    zip_t* archive = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [name, content] : entries) {
        // A name ending in "/" becomes a folder entry without content. Names must not be empty,
        // since back() needs a character.
        if (name.back() == '/') {
            zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // The buffer is not copied, and the 0 leaves its ownership with the caller. The contents
        // must live until zip_close reads them, which holds because they belong to the caller's
        // vector.
        zip_source_t* source = zip_source_buffer(archive, content.data(), content.size(), 0);
        zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    }
    // The archive is written to disk here, so the file can be read only after this call.
    EXPECT_EQ(zip_close(archive), 0);
    const std::string text = ReadText(scratch);
    fs::remove(scratch);
    return {text.begin(), text.end()};
}

// Gives the tests an edited preset with two model slots: A holds a complete earlier reference, B
// just a library id. The helpers send preview requests and look at the slots and the temp folder
// afterwards.
class ResourcePreview : public ResourceOpsFixture {
protected:
    void SetUp() override {
        ResourceOpsFixture::SetUp();
        ResourceRef earlier = LibraryRef("nam", "original", "/models/original.nam");
        // With id, path and embedded id all set, a restore that brings back only some of the
        // fields is noticed.
        earlier.embeddedId = "emb";
        StartPreset(
            ChainOf({Node("A", kNamAmpType, {earlier}), Node("B", kNamAmpType, {LibraryRef("nam", "b-model")})}));
    }

    // The extra members may replace the resource type, which is "nam" otherwise, but the type,
    // temporary id, node and data are always set from here.
    std::vector<json> Preview(const std::string& tempId, const std::string& node, const std::string& data,
                              json extra = json::object()) {
        extra["type"] = "previewRemoteResource";
        extra["resourceType"] = extra.value("resourceType", "nam");
        extra["tempResourceId"] = tempId;
        extra["nodeId"] = node;
        extra["data"] = data;
        return Send(extra);
    }

    fs::path Temp() const { return SettingsFolder() / "temp"; }

    std::vector<fs::path> TempFiles() const {
        std::vector<fs::path> files;
        std::error_code ec;
        // The error code form gives an empty list when the temp folder does not exist yet, where
        // the other form would throw.
        for (const auto& entry : fs::directory_iterator(Temp(), ec)) files.push_back(entry.path());
        return files;
    }

    // The result refers into the edited graph, so copy whatever must outlast the next request. A
    // missing index throws through at().
    const ResourceRef& Slot(const std::string& node, std::size_t index = 0) {
        return EditedNode(node).resources.at(index);
    }
};

TEST_F(ResourcePreview, TwoPreviewsThenACancelBringTheWholeEarlierReferenceBack) {
    Preview("item-1", "A", Base64Of("model one"));
    // A copy, because the next preview changes the slot.
    const fs::path first = Slot("A").filePath;
    EXPECT_EQ(first.parent_path(), Temp());
    EXPECT_TRUE(Slot("A").resourceId.empty());
    EXPECT_EQ(ReadText(first), "model one");
    // Index 1 is node A, since ChainOf puts "__input__" at index 0.
    EXPECT_EQ(controller->workingPreset->graph.nodes.at(1).resources.at(0).filePath, first);  // it plays

    Preview("item-2", "A", Base64Of("model two"));
    EXPECT_NE(Slot("A").filePath, first);
    EXPECT_FALSE(fs::exists(first));
    // The same item again writes the same file and deletes nothing.
    Preview("item-2", "A", Base64Of("model two, again"));
    // Were the file from the first write of item-2 deleted after the second, none would be left
    // here.
    EXPECT_EQ(TempFiles().size(), 1u);

    // Restoring is the default when the request does not say. What returns is the reference from
    // before the first preview, not the file of item-1.
    Send({{"type", "cancelPreviewResource"}});
    const ResourceRef& back = Slot("A");
    EXPECT_EQ(back.resourceId, "original");
    EXPECT_EQ(back.filePath, "/models/original.nam");
    EXPECT_EQ(back.embeddedId, "emb");
    EXPECT_TRUE(TempFiles().empty());
    EXPECT_FALSE(controller->resourcePreview.active);
    EXPECT_NE(SessionLog().find("Preview cancelled"), std::string::npos);
}

TEST_F(ResourcePreview, APreviewOnAnotherSlotRestoresTheFirst) {
    Preview("a", "A", Base64Of("for A"));
    Preview("b", "B", Base64Of("for B"));
    EXPECT_EQ(Slot("A").resourceId, "original");
    // Moving to B also deleted the file made for A, leaving just the one for B.
    EXPECT_EQ(TempFiles().size(), 1u);
    Send({{"type", "cancelPreviewResource"}, {"restoreOriginal", true}});
    EXPECT_EQ(Slot("B").resourceId, "b-model");

    // Without restoring: the file goes, the slot is left alone.
    Preview("c", "B", Base64Of("for B again"));
    const fs::path playing = Slot("B").filePath;
    Send({{"type", "cancelPreviewResource"}, {"restoreOriginal", false}});
    // The slot goes on naming the deleted file, because the caller chose not to restore.
    EXPECT_EQ(Slot("B").filePath, playing);
    EXPECT_FALSE(fs::exists(playing));

    // A node that is not in the preset: the file is written, nothing restored later.
    Preview("d", "ghost", Base64Of("x"));
    EXPECT_TRUE(controller->resourcePreview.active);
    // No slot was replaced, so there is no reference to keep, though the preview itself counts as
    // active.
    EXPECT_FALSE(controller->resourcePreview.replacedResource);
    EXPECT_EQ(TempFiles().size(), 1u);
}

TEST_F(ResourcePreview, ZipArchivesGiveTheirFirstMatchingEntry) {
    const fs::path scratch = home / "scratch.zip";
    // The folder and the text file come before the model and must be passed over. The capital
    // ".NAM" shows that case is ignored, and the second model that the first match wins.
    const auto modelZip = ZipOf(scratch, {{"Docs/", ""},
                                          {"Docs/readme.txt", "read me"},
                                          {"Models/Lead.NAM", "lead model"},
                                          {"Models/Other.nam", "other"}});
    Preview("zipped", "A", util::EncodeBase64(modelZip), {{"isZip", true}});
    EXPECT_EQ(ReadText(Slot("A").filePath), "lead model");
    EXPECT_EQ(Slot("A").filePath.extension(), ".nam");
    EXPECT_NE(SessionLog().find("Preview from zip: using Models/Lead.NAM"), std::string::npos);

    // An impulse found as ".ir" keeps the preview's own extension.
    const auto irZip = ZipOf(scratch, {{"a.txt", "x"}, {"cab.IR", "impulse"}});
    Preview("ir-zip", "B", util::EncodeBase64(irZip), {{"isZip", true}, {"resourceType", "ir"}});
    EXPECT_EQ(ReadText(Slot("B").filePath), "impulse");
    EXPECT_EQ(Slot("B").filePath.extension(), ".wav");

    const auto textOnly = ZipOf(scratch, {{"a.txt", "x"}, {"b.md", "y"}});
    // This reply serves three failures below: an archive without a model, an unsupported type, and
    // data that is no archive.
    const json noModel = {{"type", "error"}, {"message", "Preview failed"}, {"detail", "No NAM model in the archive"}};
    // Taken while the impulse preview is active, to show at the end that the failures did not
    // disturb it.
    const fs::path before = Slot("B").filePath;
    EXPECT_EQ(Preview("t", "B", util::EncodeBase64(textOnly), {{"isZip", true}}), std::vector<json>{noModel});
    // The archive does hold a model, so it is the type alone that makes this fail.
    EXPECT_EQ(Preview("t", "B", util::EncodeBase64(modelZip), {{"isZip", true}, {"resourceType", "wasm"}}),
              std::vector<json>{noModel});
    EXPECT_NE(SessionLog().find("Preview from zip: unsupported resource type wasm"), std::string::npos);
    EXPECT_EQ(
        Preview("t", "B", util::EncodeBase64(textOnly), {{"isZip", true}, {"resourceType", "ir"}}),
        (std::vector<json>{{{"type", "error"}, {"message", "Preview failed"}, {"detail", "No IR in the archive"}}}));
    EXPECT_EQ(Preview("t", "B", Base64Of("not a zip"), {{"isZip", true}}), std::vector<json>{noModel});
    EXPECT_EQ(Slot("B").filePath, before);
}

TEST_F(ResourcePreview, BadRequestsChangeNothing) {
    // The "*" is not a base64 character. The failure goes to the log and no message is sent back.
    EXPECT_TRUE(Preview("x", "A", "abc*def").empty());
    EXPECT_NE(SessionLog().find("Preview failed: invalid base64 payload"), std::string::npos);
    // Sent directly, because the Preview helper would fill in the missing resource type.
    EXPECT_TRUE(Send({{"type", "previewRemoteResource"}, {"nodeId", "A"}, {"data", Base64Of("x")}}).empty());
    EXPECT_NE(SessionLog().find("Preview failed: missing resource type or data"), std::string::npos);
    EXPECT_TRUE(Preview("x", "A", Base64Of("x"), {{"resourceIndex", "0"}}).empty());  // dropped: wrong type
    EXPECT_EQ(Slot("A").resourceId, "original");
    EXPECT_FALSE(controller->resourcePreview.active);

    const std::string logBefore = SessionLog();
    // Cancelling with no preview active does nothing, not even a log entry.
    EXPECT_TRUE(Send({{"type", "cancelPreviewResource"}}).empty());
    EXPECT_EQ(SessionLog(), logBefore);

    // A boolean index reads as 1; a fraction is truncated.
    Preview("y", "A", Base64Of("x"), {{"resourceIndex", true}});
    // Node A has one resource, at index 0, so the preview records an index here that names no slot
    // in it.
    EXPECT_EQ(controller->resourcePreview.resourceIndex, 1);
    Preview("y", "A", Base64Of("x"), {{"resourceIndex", 0.9}});
    EXPECT_EQ(controller->resourcePreview.resourceIndex, 0);
}

}  // namespace
}  // namespace raredazo::test
