/*
 * Checks how the controller keeps the UI's JSON documents: how a name becomes a stored identifier,
 * what a load gives when nothing usable is stored, and which names the page may read and write
 * through its messages. A successful save also rewrites the shared sync document with the changed
 * domain and a higher version, so many tests read that document or the version to see whether a
 * save was announced. The last test makes the store's writes fail and expects neither the store,
 * the in-memory automation document nor the version to move.
 */
#include <optional>
#include <string>
#include <vector>

#include "tests/settings/SettingsTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class UiDocuments : public ControllerFixture {
protected:
    // Without a stored document this gives a null json. Indexing that temporary by "domains" then
    // yields null, so the expectation fails with a readable difference instead of throwing.
    json SyncDocument() { return controller->Store().Get("document", "shared-sync-state").value_or(json()); }
};

TEST(UiStorageDocumentId, CutsAtTheLastJsonSuffix) {
    // The cut drops everything from the last ".json" on, not just a suffix at the end:
    // "a.json.bak" becomes "a", while "a.json.json" loses only its second ".json". The match is
    // case-sensitive and needs the dot.
    const std::pair<const char*, const char*> cases[] = {
        {"setlists.json", "setlists"},
        {"setlists", "setlists"},
        {"a.json.bak", "a"},
        {"a.json.json", "a.json"},
        {".json", ""},
        {"x.JSON", "x.JSON"},
        {"json", "json"},
    };
    for (const auto& [name, id] : cases) EXPECT_EQ(PluginController::UiStorageDocumentId(name), id) << name;
}

TEST_F(UiDocuments, SavedDocumentsAnnounceTheirDomainByName) {
    PluginController& c = MakeController();
    const json folders = {{"folders", json::array({"rock"})}};
    c.SaveUiStorageJson("preset-folders.json", folders);
    EXPECT_EQ(SyncDocument()["domains"], json::array({"presetMetadata"}));
    // Both spellings lead to the same stored document, so a load without the suffix finds what was
    // saved with it.
    EXPECT_EQ(c.LoadUiStorageJson("preset-folders", nullptr), folders);
    // The domain is chosen from the name as passed, not from the identifier: the bare spelling
    // saves the same document but announces the general "uiStorage".
    c.SaveUiStorageJson("preset-folders", folders);
    EXPECT_EQ(SyncDocument()["domains"], json::array({"uiStorage"}));

    const json automation = {{"slots", json::array()}};
    c.SaveUiStorageJson("automation", automation);
    EXPECT_EQ(SyncDocument()["domains"], json::array({"uiStorage"}));
    // A save under the bare name leaves the controller's in-memory automation document alone. The
    // save under "automation.json" below replaces it.
    EXPECT_NE(c.automationDocument, automation);
    c.SaveUiStorageJson("automation.json", automation);
    EXPECT_EQ(SyncDocument()["domains"], json::array({"automation"}));
    EXPECT_EQ(c.automationDocument, automation);

    // "effect-presets.json" shows that the suffix alone does not earn a domain of its own; a name
    // without a special domain falls back to "uiStorage".
    for (const auto& [name, domain] :
         std::vector<std::pair<std::string, std::string>>{{"setlists.json", "setlists"},
                                                          {"preset-ratings.json", "presetMetadata"},
                                                          {"preset-favorites.json", "presetMetadata"},
                                                          {"effect-presets.json", "uiStorage"}}) {
        c.SaveUiStorageJson(name, json::object());
        EXPECT_EQ(SyncDocument()["domains"], json::array({domain})) << name;
    }
}

TEST_F(UiDocuments, NullMissingAndUnparseableDocumentsGiveTheFallback) {
    PluginController& c = MakeController();
    // A stored null counts as no document. PutRaw is needed for the broken one, because Put takes
    // a json value and could not store text that does not parse.
    ASSERT_TRUE(c.Store().Put("document", "empty", nullptr));
    ASSERT_TRUE(c.Store().PutRaw("document", "broken", "{not json"));
    for (const char* name : {"empty.json", "missing.json", "broken.json"})
        EXPECT_EQ(c.LoadUiStorageJson(name, {{"fallback", true}}), json({{"fallback", true}})) << name;
}

TEST_F(UiDocuments, NameWithoutAnIdentifierIsRefusedAndLogged) {
    PluginController& c = MakeController();
    const std::uint64_t version = c.ReadSharedSyncVersion();
    c.SaveUiStorageJson(".json", {{"a", 1}});
    EXPECT_NE(SessionLog().find(" Failed to save UI storage document: \n"), std::string::npos) << SessionLog();
    // The refused save must not announce anything, so the version stays where it was.
    EXPECT_EQ(c.ReadSharedSyncVersion(), version);
    EXPECT_EQ(c.LoadUiStorageJson(".json", 5), 5);
}

TEST_F(UiDocuments, TouchRecordsNamedDomainsTheWriterAndTheNextVersion) {
    PluginController& c = MakeController();
    c.appSettings["app.instanceId"] = "instance-a";
    const std::uint64_t version = c.ReadSharedSyncVersion();
    c.TouchSharedSyncState({"", "blends", "blends"});
    const json document = SyncDocument();
    EXPECT_EQ(document["version"], version + 1);
    // Repeated domains are written as given and in order; nothing merges the two "blends".
    EXPECT_EQ(document["domains"], json::array({"blends", "blends"}));
    EXPECT_EQ(document["writerInstanceId"], "instance-a");
    // The time depends on the clock, so only its length is compared.
    EXPECT_EQ(document["updatedAt"].get<std::string>().size(), 20u);

    // An empty list of domains writes nothing at all: comparing the whole document shows that the
    // version and the time stay too.
    c.TouchSharedSyncState({});
    EXPECT_EQ(SyncDocument(), document);

    // A stored version that is not a non-negative whole number reads as 0, so the next touch
    // writes 1. The string "7" is not converted; otherwise the touch would write 8.
    for (const json& stored : {json(-3), json(2.5), json("7")}) {
        ASSERT_TRUE(c.Store().Put("document", "shared-sync-state", {{"version", stored}}));
        EXPECT_EQ(c.ReadSharedSyncVersion(), 0u);
        c.TouchSharedSyncState({"blends"});
        EXPECT_EQ(SyncDocument()["version"], 1) << stored;
    }
}

// An instance does not react to its own write, but a write of another
// instance in between leaves its bookkeeping for its poll to announce.
TEST_F(UiDocuments, OwnWritesMoveTheBookkeepingOtherWritesInBetweenDoNot) {
    PluginController& a = MakeController();
    // A second controller on the same host works on the same store, so its writes raise the
    // version that the first one reads.
    PluginController b(host);
    b.Initialize();
    const std::uint64_t start = a.ReadSharedSyncVersion();
    // Sets the first instance up by hand as fully caught up with the store; its own write may move
    // the bookkeeping only from that state.
    a.sharedSyncVersionSeen = start;
    a.sharedSyncVersionKnown = true;
    a.sharedSyncVersionLoaded = start;

    a.TouchSharedSyncState({"blends"});
    EXPECT_EQ(a.sharedSyncVersionSeen, start + 1);
    EXPECT_EQ(a.sharedSyncVersionLoaded, start + 1);

    b.TouchSharedSyncState({"blends"});
    // The other instance wrote start + 2, so this write makes start + 3. The bookkeeping stays at
    // start + 1, because moving it to start + 3 would hide the other write from the poll.
    a.TouchSharedSyncState({"blends"});
    EXPECT_EQ(a.ReadSharedSyncVersion(), start + 3);
    EXPECT_EQ(a.sharedSyncVersionSeen, start + 1);
    EXPECT_EQ(a.sharedSyncVersionLoaded, start + 1);
}

// The page keeps its own documents ("ui-" names) through two messages; the
// documents the engine owns are out of its reach.
TEST_F(UiDocuments, ThePageReadsAndWritesItsOwnDocumentsOnly) {
    PluginController& c = MakeController();
    // The expected list holds exactly one reply, so a missing or a doubled answer fails the
    // comparison as well.
    const auto answer = [](const json& document) {
        return std::vector<json>{{{"type", "uiStorageDocument"}, {"name", "ui-practice.json"}, {"document", document}}};
    };
    Send({{"type", "getUiStorageDocument"}, {"name", "ui-practice.json"}});
    // A permitted name with nothing stored is still answered, with a null document.
    EXPECT_EQ(SentOfType("uiStorageDocument"), answer(nullptr));

    const json settings = {{"speed", 0.8}, {"eq", {{"enabled", true}}}};
    Send({{"type", "saveUiStorageDocument"}, {"name", "ui-practice.json"}, {"document", settings}});
    EXPECT_EQ(c.Store().Get("document", "ui-practice"), settings);
    EXPECT_EQ(SyncDocument()["domains"], json::array({"uiStorage"}));
    // Drops the null answer from above, which would otherwise count as a second reply in the
    // comparison below.
    host.ClearSent();
    Send({{"type", "getUiStorageDocument"}, {"name", "ui-practice.json"}});
    EXPECT_EQ(SentOfType("uiStorageDocument"), answer(settings));

    // Refused: the engine's own documents, names outside the page's form, a save without a document.
    const json riffs = c.Store().Get("document", "riff-library").value_or(json());
    const std::uint64_t version = c.ReadSharedSyncVersion();
    host.ClearSent();
    // Several names miss the page's form in one respect each: "ui-practice" lacks the suffix,
    // "ui-.json" has nothing between prefix and suffix, "UI-practice.json" has the wrong case, and
    // "ui-a/b.json" holds a path separator.
    for (const json& name :
         {json("riff-library.json"), json("automation.json"), json("shared-sync-state"), json("ui-practice"),
          json("ui-.json"), json("UI-practice.json"), json("ui-a/b.json"), json("ui-a.json.json"), json("")}) {
        Send({{"type", "saveUiStorageDocument"}, {"name", name}, {"document", {{"taken", true}}}});
        Send({{"type", "getUiStorageDocument"}, {"name", name}});
    }
    Send({{"type", "saveUiStorageDocument"}, {"name", "ui-practice.json"}});
    Send({{"type", "saveUiStorageDocument"}, {"document", {{"taken", true}}}});
    EXPECT_EQ(c.Store().Get("document", "riff-library").value_or(json()), riffs);
    // The save without a document must leave the earlier settings in place instead of overwriting
    // them with null.
    EXPECT_EQ(c.Store().Get("document", "ui-practice"), settings);
    EXPECT_FALSE(c.Store().Get("document", "automation").value_or(json()).contains("taken"));
    EXPECT_EQ(c.ReadSharedSyncVersion(), version);
    // Refused reads get no reply at all, unlike the null answer for a permitted name that has
    // nothing stored.
    EXPECT_TRUE(SentOfType("uiStorageDocument").empty());
}

// A store that takes no writes: the page is told of each document it asked
// to store and the store could not take, and nothing reports the document
// saved, to the page or to other instances.
TEST_F(UiDocuments, DocumentsTheStoreCannotTakeAreToldToThePage) {
    MakeController();
    // Two setlists with "s1" active make the later selection of "s2" a real change. The failed
    // replacement by "s3" must leave "s2" there for that case to select.
    controller->SaveUiStorageJson("setlists.json", {{"setlists", json::array({{{"id", "s1"}}, {{"id", "s2"}}})},
                                                    {"activeSetlistId", "s1"},
                                                    {"bankSize", 8},
                                                    {"cursorIndex", 0}});
    const auto error = [](const char* title, const char* detail) {
        return std::vector<json>{{{"type", "error"}, {"message", title}, {"detail", detail}}};
    };
    struct Case {
        const char* what;
        json message;
        std::vector<json> errors;
        const char* storedId;  // the document that stays as it was
        const char* notSent;   // a reply that would report the change, or none ("")
    };
    const Case cases[] = {
        {"practice settings",
         {{"type", "saveUiStorageDocument"}, {"name", "ui-practice.json"}, {"document", {{"speed", 0.5}}}},
         error("Failed to save page settings", "Could not write ui-practice.json to the library"),
         "ui-practice",
         ""},
        {"setlists",
         {{"type", "setSetlists"}, {"setlists", json::array({{{"id", "s3"}}})}, {"activeSetlistId", "s3"}},
         error("Failed to save setlists", "Could not write the setlists to the library"),
         "setlists",
         ""},
        {"active setlist",
         {{"type", "selectSetlist"}, {"setlistId", "s2"}},
         error("Failed to save setlists", "Could not write the setlists to the library"),
         "setlists",
         "setlistCursorChanged"},
        {"key map",
         {{"type", "setAutomationSlot"},
          {"slotId", "default.inputLevel"},
          {"keyMap", json::array({{{"key", "k"}, {"mode", 0}, {"value", 1}}})}},
         error("Failed to save automation slots", "Could not write the automation slots to the library"),
         "automation",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The state is captured anew for each case, before its message, so every case is compared
        // with what it started from.
        const std::optional<json> stored = controller->Store().Get("document", c.storedId);
        const json automation = controller->automationDocument;
        const std::uint64_t version = controller->ReadSharedSyncVersion();
        host.ClearSent();
        WithWritesFailing([&] { Send(c.message); });
        EXPECT_EQ(SentOfType("error"), c.errors);
        EXPECT_EQ(SentOfType(c.notSent), std::vector<json>());
        EXPECT_EQ(controller->Store().Get("document", c.storedId), stored);
        // The in-memory document must not keep the refused key map, or the controller would go on
        // with slots that the store does not hold.
        EXPECT_EQ(controller->automationDocument, automation);
        EXPECT_EQ(controller->ReadSharedSyncVersion(), version);
        EXPECT_NE(SessionLog().find(std::string("Failed to save UI storage document: ") + c.storedId),
                  std::string::npos);
    }
    // The same messages are stored once the store takes writes again.
    for (const Case& c : cases) {
        host.ClearSent();
        Send(c.message);
        EXPECT_EQ(SentOfType("error"), std::vector<json>()) << c.what;
    }
    // Shows that the retry really reached the store, beyond the absence of an error.
    EXPECT_EQ(controller->Store().Get("document", "ui-practice"), json({{"speed", 0.5}}));
}

}  // namespace
}  // namespace raredazo::test
