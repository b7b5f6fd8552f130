/*
 * Tests how instances that share one store learn of each other's changes. A writer raises the
 * version in the "shared-sync-state" document, and the other instances notice it when they poll on
 * an idle tick. A loaded page is then told which domains changed, and the reload follows when the
 * page asks for the state. The tests make polls due by hand and look at the messages each host has
 * sent, so sent messages are cleared wherever earlier ones would blur the result.
 */
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/settings/HostStateTestSupport.h"

namespace raredazo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class SharedSync : public PumpedControllerFixture {
protected:
    // One idle tick with the poll due now.
    static void PollNow(Instance& instance) {
        // Moves the due time into the past, so that the tick polls at once instead of waiting out
        // the two-second interval.
        instance.controller->nextSharedSyncPoll = std::chrono::steady_clock::now() - 1ms;
        instance.controller->OnIdle();
    }

    static std::vector<json> Sent(Instance& instance, const std::string& type) {
        std::vector<json> found;
        for (const json& message : instance.host.SentJson())
            if (message.value("type", "") == type) found.push_back(message);
        return found;
    }

    // Loading the page sends messages of its own; they are cleared so that later checks see what
    // came afterwards.
    static void LoadPage(Instance& instance) {
        instance.controller->OnWebContentLoaded();
        instance.host.ClearSent();
    }
};

TEST_F(SharedSync, ASavedSettingIsAnnouncedToTheOtherInstanceOnlyAndReloadedWhenAsked) {
    auto a = MakeInstance();
    auto b = MakeInstance();
    LoadPage(*a);
    LoadPage(*b);
    PollNow(*a);  // first polls only take note
    PollNow(*b);
    EXPECT_TRUE(Sent(*b, "sharedSyncUpdated").empty());

    a->controller->HandleUIMessage(R"({"type":"setSetting","key":"theme","value":"sepia"})");
    PollNow(*a);
    PollNow(*b);
    // The writer already knows the version it wrote, so its own poll stays quiet.
    EXPECT_TRUE(Sent(*a, "sharedSyncUpdated").empty());
    const std::vector<json> updates = Sent(*b, "sharedSyncUpdated");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["domains"], json::array({"appSettings"}));
    EXPECT_EQ(updates[0]["version"], b->controller->ReadSharedSyncVersion());
    EXPECT_TRUE(updates[0]["updatedAt"].is_string());

    // The poll runs every 2 seconds, not on every tick.
    const auto next = b->controller->nextSharedSyncPoll - std::chrono::steady_clock::now();
    // The poll has just set the next due time two seconds ahead. The lower bound leaves 100 ms for
    // the steps in between.
    EXPECT_GT(next, 1900ms);
    EXPECT_LE(next, 2000ms);

    b->host.ClearSent();
    b->controller->HandleUIMessage(R"({"type":"getSharedSyncState"})");
    EXPECT_EQ(b->controller->appSettings["theme"], "sepia");
    const std::vector<std::string> expected = {
        "sharedSyncState", "theme",      "presetList",       "presetFolders",       "presetFavorites", "presetRatings",
        "setlists",        "automation", "compositeLibrary", "compositePresetList", "riffLibraryState"};
    // Compares the complete list in order, so an added, dropped or moved message in the reply
    // fails here.
    EXPECT_EQ(b->host.SentTypes(), expected);
    const json state = b->host.SentJson().front();
    for (const char* member : {"appSettings", "uiSettings", "blendLibrary", "presetArchiveSession", "resourceLibrary",
                               "customEffectLibrary"})
        EXPECT_TRUE(state.contains(member)) << member;
    EXPECT_EQ(state["presetArchiveSession"], json({{"active", false}}));

    // The same version again: no reply.
    b->host.ClearSent();
    b->controller->HandleUIMessage(R"({"type":"getSharedSyncState"})");
    EXPECT_TRUE(b->host.sent.empty());
}

TEST_F(SharedSync, VersionZeroIsAlwaysAnswered) {
    auto a = MakeInstance();
    // With the document gone there is no version to recognise as already answered, so two
    // identical requests both get a reply, unlike the repeated request in the test above.
    ASSERT_TRUE(a->controller->Store().Remove("document", "shared-sync-state"));
    for (int i = 0; i < 2; ++i) {
        a->host.ClearSent();
        a->controller->HandleUIMessage(R"({"type":"getSharedSyncState"})");
        EXPECT_EQ(Sent(*a, "sharedSyncState").size(), 1u) << i;
    }
}

TEST_F(SharedSync, InterleavedWritesAreAnnouncedByTheWriterAtItsNextPoll) {
    auto a = MakeInstance();
    auto b = MakeInstance();
    LoadPage(*a);
    PollNow(*a);
    // The first instance's own write would stay quiet, but the other one wrote in between, so it
    // has to be told. The document keeps the domains of the last write, which is why "blends" is
    // not in the message.
    b->controller->TouchSharedSyncState({"blends"});
    a->controller->TouchSharedSyncState({"presetLibrary"});
    PollNow(*a);
    const std::vector<json> updates = Sent(*a, "sharedSyncUpdated");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["domains"], json::array({"presetLibrary"}));
}

TEST_F(SharedSync, NothingIsAnnouncedBeforeThePageLoadsAndTheLoadCatchesUp) {
    auto a = MakeInstance();
    auto b = MakeInstance();
    PollNow(*b);
    a->controller->HandleUIMessage(R"({"type":"setSetting","key":"theme","value":"forest"})");
    PollNow(*b);
    EXPECT_TRUE(Sent(*b, "sharedSyncUpdated").empty());
    // The poll takes note of the version even without a page, but leaves the settings as they
    // were. Loading the page then has to fetch them, since no later poll will report that version
    // again.
    EXPECT_EQ(b->controller->sharedSyncVersionSeen, a->controller->ReadSharedSyncVersion());
    EXPECT_NE(b->controller->appSettings.value("theme", ""), "forest");
    b->controller->OnWebContentLoaded();
    EXPECT_EQ(b->controller->appSettings["theme"], "forest");
    // Seen already: the next poll stays quiet.
    PollNow(*b);
    EXPECT_TRUE(Sent(*b, "sharedSyncUpdated").empty());
}

TEST_F(SharedSync, ARebuiltStoreWithASmallerVersionIsAnnounced) {
    auto a = MakeInstance();
    LoadPage(*a);
    for (int i = 0; i < 3; ++i) a->controller->TouchSharedSyncState({"blends"});
    PollNow(*a);
    // Replaces the document with version 1, below the one already seen after three touches. The
    // poll must react to a different version, not just a larger one, or a rebuilt store would go
    // unnoticed until it caught up.
    ASSERT_TRUE(a->controller->Store().Put("document", "shared-sync-state",
                                           {{"version", 1}, {"domains", json::array({"appSettings"})}}));
    PollNow(*a);
    const std::vector<json> updates = Sent(*a, "sharedSyncUpdated");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["version"], 1);
}

TEST_F(SharedSync, DocumentsOfTheWrongShapeNeitherAnnounceNorStopTheReload) {
    auto a = MakeInstance();
    auto b = MakeInstance();
    LoadPage(*b);
    PollNow(*b);
    // Text, a negative version and a fractional one are not versions, and polling after each must
    // produce no message.
    for (const json& document : {json("text"), json({{"version", -3}}), json({{"version", 2.5}})}) {
        ASSERT_TRUE(a->controller->Store().Put("document", "shared-sync-state", document));
        PollNow(*b);
    }
    EXPECT_TRUE(Sent(*b, "sharedSyncUpdated").empty());

    // A setlists document of the wrong shape and changed automation reload without abandoning.
    ASSERT_TRUE(a->controller->Store().Put("document", "setlists", json::array({1, 2})));
    a->controller->SaveUiStorageJson("automation.json", json::object());
    a->controller->HandleUIMessage(R"({"type":"setSetting","key":"theme","value":"night"})");
    // A value the reload has to overwrite. The 8 found afterwards shows that the setlists were
    // reloaded, and with a usable bank size despite the malformed document.
    b->controller->setlistBankSize = 3;
    b->controller->HandleUIMessage(R"({"type":"getSharedSyncState"})");
    EXPECT_EQ(b->controller->setlistBankSize, 8);
    EXPECT_EQ(b->controller->appSettings["theme"], "night");
    EXPECT_EQ(Sent(*b, "sharedSyncState").size(), 1u);
}

TEST_F(SharedSync, TheOtherInstancesLibraryEntriesArriveWithTheirFileStatus) {
    auto a = MakeInstance();
    auto b = MakeInstance();
    const std::filesystem::path present = home.Path() / "amp.nam";
    std::ofstream(present) << "model";
    const std::filesystem::path base = a->controller->ResolveResourcesRoot();
    // One file exists, one path points nowhere and one entry has no path at all. The last two must
    // both be reported as missing.
    for (const auto& [id, path] : std::vector<std::pair<std::string, std::filesystem::path>>{
             {"here", present}, {"gone", home.Path() / "gone.nam"}, {"nopath", {}}}) {
        LibraryResource entry;
        entry.type = "model";
        entry.id = id;
        entry.name = id;
        entry.filePath = path;
        ASSERT_TRUE(ResourceLibrary::PutInStore(a->controller->Store(), entry, base));
    }
    // Marks the library as changed before the other instance asks for the state.
    a->controller->TouchSharedSyncState({"resourceLibrary"});

    b->controller->HandleUIMessage(R"({"type":"getSharedSyncState"})");
    const std::vector<json> answers = Sent(*b, "sharedSyncState");
    ASSERT_EQ(answers.size(), 1u);
    const json& library = answers[0]["resourceLibrary"];
    EXPECT_EQ(library["totalCount"], 3);
    // Collected by id, so the comparison does not depend on the order in which the library lists
    // its entries.
    std::map<std::string, bool> missing;
    for (const json& entry : library["model"])
        missing[entry["id"].get<std::string>()] = entry["fileMissing"].get<bool>();
    EXPECT_EQ(missing, (std::map<std::string, bool>{{"gone", true}, {"here", false}, {"nopath", true}}));
}

}  // namespace
}  // namespace raredazo::test
