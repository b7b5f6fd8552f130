/*
 * Checks the answers to two requests: one for a stored resource's bytes, one to save a library
 * archive. The tests pass a JSON message to Send and compare whole replies, so an added or renamed
 * member fails them. Resource bytes leave as base64 in the reply, while an archive comes in as
 * base64 and goes to a file whose path is taken from scripted dialog answers. Such an answer must
 * be queued before the Send that uses it.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/resources/ResourceOpsFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using raredazo::testing::ReadText;
using raredazo::testing::WriteFile;

class ResourceExport : public ResourceOpsFixture {
protected:
    json RequestData(const json& members) {
        json message = members;
        message["type"] = "requestResourceData";
        const std::vector<json> sent = Send(message);
        // A lone reply is returned as it is; none or several become an array, which can't equal an
        // expected object and shows everything sent when the check fails.
        return sent.size() == 1 ? sent[0] : json(sent);
    }

    static json DataFailed(const std::string& requestId, const std::string& text) {
        return {{"type", "resourceDataFailed"}, {"requestId", requestId}, {"message", text}};
    }

    static json ExportFailed(const std::string& text) { return {{"type", "libraryExportFailed"}, {"message", text}}; }
};

TEST_F(ResourceExport, ResourceFilesGoToThePageAsBase64) {
    AddEntry("nam", "lead", Content() / "remote" / "packs" / "Lead.nam", "model bytes!");
    EXPECT_EQ(RequestData({{"requestId", "r1"}, {"resourceType", "nam"}, {"resourceId", "lead"}}),
              (json{{"type", "resourceData"},
                    {"requestId", "r1"},
                    {"resourceType", "nam"},
                    {"resourceId", "lead"},
                    {"fileName", "Lead.nam"},
                    {"data", Base64Of("model bytes!")}}));
    // Compact, members in byte order, as every message.
    EXPECT_EQ(host.sent.back(), json::parse(host.sent.back()).dump());

    // A zero-byte file opens but holds nothing, so it has its own message. The next two paths
    // can't be opened as files: one is a folder, the other has no file behind it.
    AddEntry("ir", "empty", Content() / "remote" / "empty.wav", "");
    WriteFile(Content() / "remote" / "empty.wav", "");
    AddEntry("ir", "dir", Content() / "remote", "");
    AddEntry("ir", "gone", Content() / "remote" / "gone.wav", "");
    // A request without an id is still answered, with an empty requestId. The other failures echo
    // the id, so a reply can be matched to its request.
    const std::pair<json, json> cases[] = {
        {{{"resourceType", "nam"}, {"resourceId", "lead"}}, DataFailed("", "Missing resource request info")},
        {{{"requestId", "r"}, {"resourceType", "nam"}}, DataFailed("r", "Missing resource request info")},
        {{{"requestId", "r"}, {"resourceType", "nam"}, {"resourceId", "nope"}}, DataFailed("r", "Resource not found")},
        {{{"requestId", "r"}, {"resourceType", "ir"}, {"resourceId", "empty"}}, DataFailed("r", "Resource file empty")},
        {{{"requestId", "r"}, {"resourceType", "ir"}, {"resourceId", "dir"}},
         DataFailed("r", "Failed to open resource file")},
        {{{"requestId", "r"}, {"resourceType", "ir"}, {"resourceId", "gone"}},
         DataFailed("r", "Failed to open resource file")},
    };
    for (const auto& [request, reply] : cases) EXPECT_EQ(RequestData(request), reply) << request.dump();
}

TEST_F(ResourceExport, LibraryExportsAreSavedWhereTheUserChooses) {
    const fs::path target = home / "exports" / "mine.zip";
    fs::create_directories(target.parent_path());
    host.dialogAnswers.push_back({true, target});
    EXPECT_EQ(Send({{"type", "saveLibraryArchive"}, {"data", Base64Of("PK archive")}}),
              (std::vector<json>{{{"type", "libraryExportSaved"}, {"path", target.generic_string()}}}));
    EXPECT_EQ(ReadText(target), "PK archive");
    EXPECT_NE(SessionLog().find("Library export saved: " + target.generic_string()), std::string::npos);
    EXPECT_EQ(host.dialogs.back().title, "Save Library Export");
    EXPECT_EQ(host.dialogs.back().defaultName, "library.quillmoor-library.zip");
    EXPECT_EQ(host.dialogs.back().type, BrowseFileType::PresetArchive);
    EXPECT_TRUE(host.dialogs.back().save);

    // Bad data is found only after a file was chosen.
    host.dialogAnswers.push_back({true, home / "exports" / "bad.zip"});
    // The * is no base64 character, so decoding fails and no file is made. An empty fileName
    // reaches the dialog as it is; the default name stands in only when the member is absent, as
    // in the request above.
    EXPECT_EQ(Send({{"type", "saveLibraryArchive"}, {"data", "a*b"}, {"fileName", ""}}),
              std::vector<json>{ExportFailed("Invalid export data")});
    EXPECT_EQ(host.dialogs.back().defaultName, "");
    EXPECT_FALSE(fs::exists(home / "exports" / "bad.zip"));
    // The data is just as bad here, but cancelling ends the request before it is decoded, so the
    // cancel message wins.
    host.dialogAnswers.push_back({false, {}});
    EXPECT_EQ(Send({{"type", "saveLibraryArchive"}, {"data", "a*b"}}),
              std::vector<json>{ExportFailed("Save cancelled")});
    host.dialogAnswers.push_back({true, home / "no-such-folder" / "x.zip"});
    EXPECT_EQ(Send({{"type", "saveLibraryArchive"}, {"data", Base64Of("x")}}),
              std::vector<json>{ExportFailed("Failed to save file")});

    // No answer is queued: a missing data member is refused before a dialog opens, so the count
    // stays the same.
    const std::size_t dialogs = host.dialogs.size();
    EXPECT_EQ(Send({{"type", "saveLibraryArchive"}}), std::vector<json>{ExportFailed("Missing export data")});
    EXPECT_EQ(host.dialogs.size(), dialogs);
}

}  // namespace
}  // namespace raredazo::test
