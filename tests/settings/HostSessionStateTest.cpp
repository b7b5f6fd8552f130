/*
 * Exercises how a plug-in controller writes its whole session to one JSON text with SerializeState
 * and takes such a text back with DeserializeState. The tests run a state from one controller into
 * another, or hand-write one, then compare the controller's fields, its mixer slots and the text
 * it writes next. They pin down which members win, how numbers are limited, that credentials stay
 * out, and that malformed input leaves the held state alone. The test thread is each controller's
 * message thread, so DeserializeState runs directly unless a test calls it from another thread,
 * and then the posted work has to be pumped.
 */
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/JsonRead.h"
#include "engine/presets/PresetStorage.h"
#include "tests/settings/HostStateTestSupport.h"
#include "tests/support/SmallStack.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

// Adds a filled-in controller to the pumped fixture, so a test can tell a value that was kept or
// restored from one that was never set.
class HostSessionState : public PumpedControllerFixture {
protected:
    // A controller with a working preset "w" in its own slot and a second slot "s2".
    std::unique_ptr<Instance> MakeRigged() {
        // The working preset is set and serialized before ApplyPreset, so that activePresetId,
        // workingPreset and activePresetJson all describe "w" when the slot is made. "s2" is added
        // afterwards, which gives the slot order w, s2 that the tests expect. The "apiToken"
        // setting is there to be missed: it must not show up in the written state.
        auto a = MakeInstance();
        PluginController& c = *a->controller;
        c.activePresetId = "w";
        c.workingPreset = GainPreset("w", 3);
        c.activePresetJson = PresetStorage::SerializeToJson(*c.workingPreset);
        c.ApplyPreset(*c.workingPreset);
        EXPECT_TRUE(c.AddActivePreset(GainPreset("s2"), "s2", "Second"));
        c.SetActivePresetMix("s2", 0.25);
        c.SetActivePresetPan("s2", -0.5);
        c.SetActivePresetMute("s2", true);
        c.appSettings["theme"] = "light";
        c.appSettings["apiToken"] = "secret";
        c.uiViewState = {{"tab", "mixer"}};
        c.editorWidth = 1200;
        c.editorHeight = 800;
        c.SetMixGainDb(-3.5);
        return a;
    }

    // Reads the mixer under engineMutex and returns a copy of the ids, so the caller can compare
    // them after the lock is released.
    static std::vector<std::string> SlotIds(PluginController& c) {
        std::lock_guard lock(c.engineMutex);
        return c.mixer.GetActivePresetIds();
    }
};

// The round trip is checked by text: a second controller that restores the first one's state must
// write exactly the same string. That covers every member in the text without naming each, but not
// a member that is never written, which is why the important ones are asserted separately first.
// "w" is the working preset and has no entry in "presetData", while "s2" must carry its own data
// there.
TEST_F(HostSessionState, SerializedStateRestoresIntoAFreshControllerByteForByte) {
    auto a = MakeRigged();
    const std::string text = a->controller->SerializeState();
    const json state = json::parse(text);
    EXPECT_EQ(state["version"], 1);
    EXPECT_EQ(state["presetId"], "w");
    EXPECT_FALSE(state["appSettings"].contains("apiToken"));
    EXPECT_EQ(state["appSettings"]["theme"], "light");
    EXPECT_EQ(state["mixer"]["activePresetIds"], json::array({"w", "s2"}));
    EXPECT_FALSE(state["mixer"]["presetData"].contains("w"));
    EXPECT_TRUE(state["mixer"]["presetData"].contains("s2"));
    EXPECT_EQ(state["mixer"]["presets"]["s2"]["name"], "Second");
    EXPECT_EQ(text, state.dump());  // compact, members in byte order

    auto b = MakeInstance();
    EXPECT_TRUE(b->controller->DeserializeState(text));
    EXPECT_EQ(b->controller->SerializeState(), text);
    EXPECT_EQ(SlotIds(*b->controller), (std::vector<std::string>{"w", "s2"}));
    // The flag covers only the restore itself and must be down again afterwards, while the
    // broadcast stays pending so that the page gets the new state.
    EXPECT_FALSE(b->controller->restoringHostState.load());
    EXPECT_TRUE(b->controller->fullStateBroadcastPending);
}

// The page's settings with credentials nested in objects and arrays, as the
// page sends them; as written, with each credential member "<redacted>"; as
// restored, without them.
const json kUiSettingsWithSecrets = {
    {"zoom", 1.25},
    {"tone3000", {{"accessToken", "tok-1111"}, {"user", "ann"}}},
    {"accounts", json::array({{{"name", "cloud"}, {"password", "pw-2222"}}, {{"Session_Id", "sid-3333"}}})},
    {"sync", {{"credentials", {{"key", "cred-4444"}}}, {"interval", 30}}}};
// A member whose name marks it as a credential is replaced whole: "credentials" held an object and
// becomes a plain string. "Session_Id" shows that capitals and an underscore do not hide a name.
const json kUiSettingsRedacted = {
    {"zoom", 1.25},
    {"tone3000", {{"accessToken", "<redacted>"}, {"user", "ann"}}},
    {"accounts", json::array({{{"name", "cloud"}, {"password", "<redacted>"}}, {{"Session_Id", "<redacted>"}}})},
    {"sync", {{"credentials", "<redacted>"}, {"interval", 30}}}};
// The second account had nothing but its "Session_Id", so it is left as an empty object. The array
// keeps its length, and the other elements keep their positions.
const json kUiSettingsWithoutSecrets = {{"zoom", 1.25},
                                        {"tone3000", {{"user", "ann"}}},
                                        {"accounts", json::array({{{"name", "cloud"}}, json::object()})},
                                        {"sync", {{"interval", 30}}}};

// Runs for the plug-in and the standalone alike, since both write the same kind of text. The
// secrets sit at several depths and in two documents, the page's settings and its view state.
TEST_F(HostSessionState, CredentialsInThePageDocumentsNeverReachTheStateText) {
    for (const bool standalone : {false, true}) {
        auto a = MakeInstance(standalone);
        PluginController& c = *a->controller;
        c.HandleUIMessage(json{{"type", "uiSettingsChanged"}, {"settings", kUiSettingsWithSecrets}}.dump());
        c.uiViewState = {{"tab", "mixer"}, {"login", {{"authorizationHeader", "Bearer view-5555"}}}};
        // The controller itself must still hold the credentials unredacted. Without this check the
        // searches below would also pass if the message had stored nothing.
        ASSERT_EQ(c.uiSettings, kUiSettingsWithSecrets);
        const std::string text = c.SerializeState();
        // Searches the raw text instead of known members, so a copy of a secret anywhere in the
        // state is caught.
        for (const char* secret : {"tok-1111", "pw-2222", "sid-3333", "cred-4444", "view-5555"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << (standalone ? " standalone" : " plug-in");
        const json state = json::parse(text);
        EXPECT_EQ(state["uiSettings"], kUiSettingsRedacted);
        // The page's settings appear twice in the state, on their own and inside "appSettings",
        // and both copies have to be redacted.
        EXPECT_EQ(state["appSettings"]["uiSettings"], kUiSettingsRedacted);
        EXPECT_EQ(state["uiViewState"], json({{"tab", "mixer"}, {"login", {{"authorizationHeader", "<redacted>"}}}}));
    }
}

// Covers both directions of a restore: the placeholders in the text are not taken as values, and
// credentials the instance already holds survive the new document.
TEST_F(HostSessionState, ARestoreTakesTheDocumentsButNoCredentialsAndKeepsTheHeldOnes) {
    auto a = MakeInstance();
    a->controller->HandleUIMessage(json{{"type", "uiSettingsChanged"}, {"settings", kUiSettingsWithSecrets}}.dump());
    const std::string text = a->controller->SerializeState();

    // A fresh instance takes everything but the credentials.
    auto b = MakeInstance();
    ASSERT_TRUE(b->controller->DeserializeState(text));
    EXPECT_EQ(b->controller->uiSettings, kUiSettingsWithoutSecrets);
    EXPECT_EQ(b->controller->appSettings["uiSettings"], kUiSettingsWithoutSecrets);
    const json again = json::parse(b->controller->SerializeState());
    // This instance holds no credentials, so its own text has neither secrets nor placeholders;
    // "<redacted>" is written only where a value was held.
    EXPECT_EQ(again["uiSettings"], kUiSettingsWithoutSecrets);

    // An instance signed in elsewhere keeps its own token; a text that carries
    // one (an older project file) does not replace it.
    auto c = MakeInstance();
    // Everything here differs from the incoming text, so the result shows where each value came
    // from: zoom goes from 2 to 1.25 and the user from "bob" to "ann", and only the token "mine"
    // stays.
    const json mine = {{"zoom", 2}, {"tone3000", {{"accessToken", "mine"}, {"user", "bob"}}}};
    c->controller->HandleUIMessage(json{{"type", "uiSettingsChanged"}, {"settings", mine}}.dump());
    json older = json::parse(text);
    older["uiSettings"]["tone3000"]["accessToken"] = "theirs";
    ASSERT_TRUE(c->controller->DeserializeState(older.dump()));
    json expected = kUiSettingsWithoutSecrets;
    expected["tone3000"]["accessToken"] = "mine";
    EXPECT_EQ(c->controller->uiSettings, expected);
    EXPECT_EQ(c->controller->appSettings["uiSettings"], expected);
}

// Numbers out of range are handled in two ways. Quality settings and mix gain are pulled to the
// nearest allowed value: size 2 becomes 1, a phase of -1 becomes 0, and 40 dB becomes 24. A window
// size that is out of range is dropped, so a width of 150 leaves editorWidth at 0, and no
// "editorWindow" is written. An oversampling of 2.5 comes out as 3.
TEST_F(HostSessionState, MembersAreLimitedAndCheckedOnRestore) {
    auto a = MakeInstance();
    PluginController& c = *a->controller;
    c.DeserializeState(R"({"editorWindow":{"width":150,"height":600},
                           "namQuality":{"slimmableSize":2,"oversampling":2.5,"antiAliasPhase":-1},
                           "mixer":{"mixGainDb":40}})");
    EXPECT_EQ(c.editorWidth, 0);
    EXPECT_FALSE(json::parse(c.SerializeState()).contains("editorWindow"));
    EXPECT_EQ(c.appSettings["audio.nam.slimmableSize"], 1.0);
    EXPECT_EQ(c.appSettings["audio.nam.oversampling"], 3);
    EXPECT_EQ(c.appSettings["audio.nam.antiAliasPhase"], 0);
    EXPECT_EQ(c.mixer.GetMixGainDb(), 24.0);
    // 1e300 does not fit into an int, and converting it unchecked is undefined in C++, so the
    // limit has to be applied while the value is still a double. Oversampling then ends at its
    // upper limit of 5, and the window is ignored again.
    c.DeserializeState(R"({"mixer":{"mixGainDb":-100},
                           "editorWindow":{"width":1e300,"height":-1e300},
                           "namQuality":{"oversampling":1e300,"antiAliasPhase":"2"}})");
    EXPECT_EQ(c.mixer.GetMixGainDb(), -60.0);
    EXPECT_EQ(c.editorWidth, 0);
    EXPECT_EQ(c.appSettings["audio.nam.oversampling"], 5);
    EXPECT_EQ(c.appSettings["audio.nam.antiAliasPhase"], 0);
}

// "settings" counts only when "appSettings" is missing: the first text has just the older member
// and gives "old", the second has both and gives "new". Account keys are dropped from either one.
TEST_F(HostSessionState, SettingsComeFromAppSettingsElseTheOlderMemberAndNeverTakeAccountKeys) {
    auto a = MakeInstance();
    PluginController& c = *a->controller;
    c.DeserializeState(R"({"settings":{"theme":"old","apiToken":"t1"}})");
    EXPECT_EQ(c.appSettings["theme"], "old");
    EXPECT_FALSE(c.appSettings.contains("apiToken"));
    c.DeserializeState(R"({"settings":{"theme":"older"},"appSettings":{"theme":"new","sessionId":"s"}})");
    EXPECT_EQ(c.appSettings["theme"], "new");
    EXPECT_FALSE(c.appSettings.contains("sessionId"));
    // The host's settings become the baseline instead of being saved.
    EXPECT_NE(c.Store().Get("setting", "theme").value_or(json()), json("new"));
}

// With an empty "activePresetIds", the slots come from the keys of "presets". A JSON object keeps
// its keys sorted, so "a" comes before "b" although "b" is written first here. An entry that is
// not an object still makes a slot, as "p1" shows. The presets have 1 and 4 nodes, so the data
// written for a slot tells which of them it runs.
TEST_F(HostSessionState, SlotsComeFromTheirKeysInOrderAndP1IsTheWorkingCopy) {
    auto a = MakeInstance();
    PluginController& c = *a->controller;
    const json w = json::parse(PresetStorage::SerializeToJson(GainPreset("w", 1)));
    const json other = json::parse(PresetStorage::SerializeToJson(GainPreset("other", 4)));
    const json state = {{"preset", w},
                        {"presetId", "w"},
                        {"mixer",
                         {{"activePresetIds", json::array()},
                          {"presets", {{"b", {{"name", "B"}}}, {"a", {{"name", 7}}}, {"p1", "not an object"}}},
                          {"presetData", {{"a", other}, {"b", other}, {"p1", other}}}}}};
    c.DeserializeState(state.dump());
    EXPECT_EQ(SlotIds(c), (std::vector<std::string>{"a", "b", "p1"}));
    const json written = json::parse(c.SerializeState());
    EXPECT_EQ(written["mixer"]["presets"]["a"]["name"], "a");  // a name that is not a string counts as absent
    // "p1" runs the working copy, not the preset the state carries for it.
    EXPECT_EQ(written["mixer"]["presetData"]["p1"], w);
    EXPECT_EQ(written["mixer"]["presetData"]["a"], other);
}

// All texts go to one controller in turn, so damage done by one of them would also show in the
// checks after the next. Even input that is not JSON returns true and goes through the end of the
// restore.
TEST_F(HostSessionState, GarbageKeepsTheStateAndStillRunsTheClosingSteps) {
    auto a = MakeRigged();
    PluginController& c = *a->controller;
    const std::vector<std::string> before = SlotIds(c);
    const std::string cases[] = {
        "",
        "not json",
        "[1,2]",
        "42",
        R"({"mixer":[]})",
        R"({"mixer":{"activePresetIds":"w"}})",
        R"({"mixer":{"activePresetIds":[1,2],"presets":[]}})",
        R"({"preset":"x","globalSignalChain":{"inputGain":"loud"}})",
        R"({"automation":[],"automationValues":7,"uiSettings":3,"editorWindow":{"width":"1200"}})",
        R"({"preset":{"id":5},"presetId":[]})"};
    for (const std::string& text : cases) {
        // Cleared before each text, so that every restore has to raise it anew.
        c.fullStateBroadcastPending = false;
        EXPECT_NO_THROW(EXPECT_TRUE(c.DeserializeState(text))) << text;
        EXPECT_EQ(SlotIds(c), before) << text;
        EXPECT_EQ(c.activePresetId, "w") << text;
        EXPECT_EQ(c.editorWidth, 1200) << text;
        EXPECT_TRUE(c.fullStateBroadcastPending) << text;
        EXPECT_FALSE(c.restoringHostState.load()) << text;
    }
}

// Copying, comparing and writing a document out recurse once per level. A
// state nested far deeper than any real one is refused whole, even on a stack
// as small as a host's own threads may have; one at the limit restores, and
// the state written afterwards reads back.
TEST_F(HostSessionState, StatesNestedDeeperThanTheLimitAreRefusedWhole) {
    constexpr std::size_t kLimit = json_read::kMaxDocumentNesting;
    // The state (1), the member (2), then arrays down to the given depth.
    auto nested = [](std::size_t depth) { return std::string(depth - 2, '[') + std::string(depth - 2, ']'); };
    // Example: state("uiSettings", 4) gives {"uiSettings":{"deep":[[]]}}, two objects and two
    // arrays, which is four levels.
    auto state = [&](const std::string& member, std::size_t depth) {
        return R"({")" + member + R"(":{"deep":)" + nested(depth) + "}}";
    };
    // The last two members both end up in appSettings, so they share a landing place below.
    for (const std::string member : {"uiSettings", "uiViewState", "settings", "appSettings"}) {
        SCOPED_TRACE(member);
        auto a = MakeInstance();
        PluginController& c = *a->controller;
        // Where the member lands in a controller.
        auto taken = [&](PluginController& in) -> const json& {
            if (member == "uiSettings") return in.uiSettings;
            if (member == "uiViewState") return in.uiViewState;
            return in.appSettings;
        };
        // A copy, not a reference, so it still shows the old content after the restore.
        const json before = taken(c);
        c.fullStateBroadcastPending = false;
        RunOnStackOf(512 * 1024, [&] {
            // The controller treats only the thread with this id as its message thread. Setting it
            // makes the restore run right here on the small stack, instead of being posted to a
            // queue that nobody pumps. It is set back to the test thread afterwards.
            a->host.messageThreadId = std::this_thread::get_id();
            EXPECT_TRUE(c.DeserializeState(state(member, 40000)));
        });
        a->host.messageThreadId = std::this_thread::get_id();
        EXPECT_EQ(taken(c), before);
        EXPECT_NE(SessionLog().find("Host state nests deeper than 512 levels; nothing restored"), std::string::npos);
        EXPECT_TRUE(c.fullStateBroadcastPending);
        EXPECT_FALSE(c.restoringHostState.load());

        const json deep = json::parse(nested(kLimit));
        ASSERT_TRUE(c.DeserializeState(state(member, kLimit)));
        EXPECT_EQ(json_read::MemberOr(taken(c), "deep", nullptr), deep);
        // What the instance now writes is read back.
        auto b = MakeInstance();
        // After a restore uiSettings is also held inside appSettings, one level deeper than it
        // arrived, so a text written from a state at the limit could itself go past it. The second
        // instance shows that it does not.
        ASSERT_TRUE(b->controller->DeserializeState(c.SerializeState()));
        EXPECT_EQ(json_read::MemberOr(taken(*b->controller), "deep", nullptr), deep);
    }
}

// The restore takes members in a fixed order: the view state comes before the preset and is kept,
// while the number in "presetId" stops it before the preset and the mixer slots.
TEST_F(HostSessionState, PresetIdThatIsNotAStringEndsTheRestoreBeforeThePreset) {
    auto a = MakeRigged();
    PluginController& c = *a->controller;
    const json state = {{"preset", json::parse(PresetStorage::SerializeToJson(GainPreset("n", 1)))},
                        {"presetId", 5},
                        {"uiViewState", {{"tab", "library"}}},
                        {"mixer", {{"activePresetIds", {"n"}}}}};
    c.DeserializeState(state.dump());
    EXPECT_EQ(c.uiViewState, json({{"tab", "library"}}));
    EXPECT_EQ(c.activePresetId, "w");
    EXPECT_EQ(SlotIds(c), (std::vector<std::string>{"w", "s2"}));
    // The remembered text is renewed even though the restore ended early, so it matches what the
    // controller now holds.
    EXPECT_EQ(json::parse(c.hostStateRelay->Remembered())["uiViewState"], json({{"tab", "library"}}));
}

// Calls DeserializeState from a second thread, which blocks until the test thread pumps. That
// leaves a moment, with the callback posted but not yet run, in which the remembered text can be
// checked.
TEST_F(HostSessionState, StandaloneNeverRemembersTheHandedOverText) {
    auto a = MakeInstance(/*standalone=*/true);
    PluginController& c = *a->controller;
    const std::string remembered = c.hostStateRelay->Remembered();
    bool restored = true;
    std::thread hostThread([&] { restored = c.DeserializeState(R"({"uiViewState":{"tab":"x"}})"); });
    // The handed-over text never becomes the remembered one.
    while (a->host.PostedCount() == 0) std::this_thread::yield();
    EXPECT_EQ(c.hostStateRelay->Remembered(), remembered);
    // The loop above has already seen a callback in the queue, so this really runs it; with an
    // empty queue it would return at once and leave the other thread waiting.
    a->host.PumpUntil([&] { return a->host.PostedCount() == 0; });
    hostThread.join();
    EXPECT_EQ(c.uiViewState, json::object());  // only hosted plug-in states are taken
}

}  // namespace
}  // namespace raredazo::test
