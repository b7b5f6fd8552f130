/*
 * Exercises the importRemoteResource message, which carries a resource's bytes as base64 and has
 * them written below the content folder and entered in the library. Send clears the host's record,
 * passes one request through HandleUIMessage and returns the messages that followed. The tests
 * compare these with the files, the library, the store and the sync document. Success ends in
 * resourceImported, a rejected request in an error and resourceImportFailed.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using raredazo::testing::ReadText;
using raredazo::testing::WriteFile;

std::string Base64Text(const std::string& text) {
    return util::EncodeBase64({text.begin(), text.end()});
}

class RemoteResourceImport : public ControllerFixture {
protected:
    // The page is loaded last, so the controller exists by then and the tests can expect state
    // messages.
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        LoadPage();
    }

    // The messages one request sends.
    std::vector<json> Send(json request) {
        // The request is taken by value, so adding the type does not change the caller's copy,
        // which the failure test prints afterwards.
        request["type"] = "importRemoteResource";
        host.ClearSent();
        controller->HandleUIMessage(request.dump());
        return host.SentJson();
    }

    fs::path Content() const { return SettingsFolder() / "resources" / "content"; }
};

TEST_F(RemoteResourceImport, AnImportIsAnnouncedAfterTheFullState) {
    const std::vector<json> sent = Send({{"resourceType", "ir"},
                                         {"resourceId", "cab"},
                                         {"data", Base64Text("impulse")},
                                         {"requestId", "r1"},
                                         {"category", "Cabinets"},
                                         {"tags", {"a", "", 3, "b"}},
                                         {"metadata", {{"rate", 48000}, {"ok", true}, {"deep", {{"x", 1}}}}}});
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent.front()["type"], "state");
    // Without a name or file name the identifier "cab" serves for both, with .wav added for the
    // type. Without a provider the folder is "remote".
    EXPECT_EQ(sent.back(), (json{{"type", "resourceImported"},
                                 {"requestId", "r1"},
                                 {"resourceType", "ir"},
                                 {"id", "cab"},
                                 {"name", "cab"},
                                 {"filePath", (Content() / "remote" / "cab.wav").generic_string()}}));
    EXPECT_EQ(ReadText(Content() / "remote" / "cab.wav"), "impulse");
    const auto entry = controller->resourceLibrary.LookupResource("ir", "cab");
    ASSERT_TRUE(entry);
    // "Cabinets" is stored as "cab", so the category is normalised.
    EXPECT_EQ(entry->category, "cab");
    // The empty tag and the number 3 are dropped; the order of the others is kept.
    EXPECT_EQ(entry->tags, (std::vector<std::string>{"a", "b"}));
    // Plain values become text and the nested object is dropped. Unlike a local save, nothing is
    // added to the map.
    const std::map<std::string, std::string> metadata = {{"ok", "true"}, {"rate", "48000"}};
    EXPECT_EQ(entry->metadata, metadata);
    EXPECT_EQ((*controller->Store().Get("document", "shared-sync-state"))["domains"], json::array({"resourceLibrary"}));

    // A present empty name is kept; a provider and subfolder choose the folder.
    const json reply = Send({{"resourceType", "nam"},
                             {"resourceId", "m"},
                             {"name", ""},
                             {"data", Base64Text("model")},
                             {"provider", "tone3000"},
                             {"subfolder", "packs/A"}})
                           .back();
    // A request without a requestId is answered with an empty one, where the local save leaves the
    // member out.
    EXPECT_EQ(reply["requestId"], "");
    EXPECT_EQ(reply["name"], "");
    EXPECT_EQ(reply["filePath"], (Content() / "tone3000" / "packs" / "A" / "m.nam").generic_string());
}

// The type and identifier decide which entry is replaced, whatever the file name.
TEST_F(RemoteResourceImport, ReimportsReplaceTheEntry) {
    Send({{"resourceType", "ir"}, {"resourceId", "cab"}, {"data", Base64Text("one")}, {"fileName", "c.wav"}});
    Send({{"resourceType", "ir"}, {"resourceId", "cab"}, {"data", Base64Text("two")}, {"fileName", "c.wav"}});
    // The same file name is overwritten with the new bytes, while a local save would choose
    // another name.
    EXPECT_EQ(ReadText(Content() / "remote" / "c.wav"), "two");
    Send({{"resourceType", "ir"}, {"resourceId", "cab"}, {"data", Base64Text("three")}, {"fileName", "d.wav"}});
    // Under a new file name the old file stays on disk with its content; only the entry's path
    // moves on.
    EXPECT_EQ(ReadText(Content() / "remote" / "c.wav"), "two");
    EXPECT_EQ(controller->resourceLibrary.LookupResource("ir", "cab")->filePath, Content() / "remote" / "d.wav");
    EXPECT_EQ(controller->resourceLibrary.Size(), 1u);
}

TEST_F(RemoteResourceImport, FailuresAreReportedAndChangeNothing) {
    // This file has the name of the provider used in the last case, so the folder cannot be
    // created and the write fails.
    WriteFile(Content() / "blocked", "a file where a folder should be");
    // Taken before the failures, so that the sync document can be shown to be unchanged after
    // them.
    const auto syncBefore = controller->Store().Get("document", "shared-sync-state");
    const std::pair<json, std::string> cases[] = {
        {{{"resourceId", "a"}, {"data", Base64Text("x")}}, "Missing resource metadata"},
        {{{"resourceType", "ir"}, {"data", Base64Text("x")}}, "Missing resource metadata"},
        {{{"resourceType", "ir"}, {"resourceId", "a"}}, "Missing resource metadata"},
        {{{"resourceType", "ir"}, {"resourceId", "a"}, {"data", " \n== ="}}, "Invalid base64 payload"},
        {{{"resourceType", "ir"}, {"resourceId", "a"}, {"data", "a$b"}}, "Invalid base64 payload"},
        {{{"resourceType", "ir"}, {"resourceId", "a"}, {"data", Base64Text("x")}, {"provider", "blocked"}},
         "Failed to write file"},
    };
    // The lists are compared whole, so a failed import may not send a state message as well.
    for (const auto& [request, reason] : cases) {
        EXPECT_EQ(
            Send(request),
            (std::vector<json>{
                {{"type", "error"}, {"message", "Import failed"}, {"detail", reason}},
                {{"type", "resourceImportFailed"}, {"requestId", ""}, {"message", "Import failed"}, {"detail", reason}},
            }))
            << request.dump();
    }
    EXPECT_EQ(controller->resourceLibrary.Size(), 0u);
    EXPECT_EQ(controller->Store().Count("resource"), 0);
    EXPECT_EQ(controller->Store().Get("document", "shared-sync-state"), syncBefore);

    // A member of the wrong JSON type drops the message, logged, without a reply.
    EXPECT_TRUE(Send({{"resourceType", 5}, {"resourceId", "a"}, {"data", Base64Text("x")}}).empty());
    // As nothing is sent back, the log is the one place where the dropped message shows.
    EXPECT_NE(SessionLog().find("Dropped UI message type=importRemoteResource"), std::string::npos);
}

}  // namespace
}  // namespace raredazo::test
