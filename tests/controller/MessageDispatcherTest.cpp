/*
 * Follows a page message from its JSON text through the dispatcher to its handler and its answer.
 * HandleUIMessage takes the text, and DispatchByType takes the parsed message and hands it to the
 * handler registry or to one of the family functions. RoutingTable states who owns each type and
 * kBuilt which types have a real handler; the routing test holds both against the code. The other
 * tests send malformed, deeply nested, throwing and ordinary messages and read the outcome from
 * the session log, the controller's members and the fake host. Since the host keeps adding to its
 * sent list, tests clear it before checking a single message's answers.
 */
#include "engine/controller/MessageDispatcher.h"

#include <set>
#include <thread>

#include "engine/controller/ControllerUtils.h"
#include "tests/controller/ControllerFixture.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

// Every message type the page may send, by the family (or service) that owns it.
// The two tables keep their layout by hand.
// clang-format off
const std::vector<std::pair<std::string, std::vector<std::string>>>& RoutingTable() {
    // Built on the first call and shared afterwards. The group name "services" is compared in the
    // routing test; the other names serve as labels in failure traces. A new type also changes the
    // total checked there, and it belongs in kBuilt as soon as it has a handler.
    static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
        {"services",
         {"browsePracticeToolFile", "loadPracticeToolFile", "loadPracticeToolFileData", "setPracticeToolTransport",
          "seekPracticeToolFile", "setPracticeToolSpeed", "setPracticeToolPitch", "setPracticeToolGain",
          "setPracticeToolBalance", "setPracticeToolLoopRegion", "setPracticeToolLooping", "setPracticeToolEq",
          "getPracticeToolState", "tuner", "listResourceFolder"}},
        {"state",
         {"analyzeIrAlignment", "applyEffectPreset", "captureDebugSnapshot", "debugReportUiState",
          "deleteEffectPreset", "exportEffectAsIr", "getAppInfo", "getEffectCatalog", "getEffectPresets",
          "getEffectResponse", "getGlobalChain", "getPerformanceStats", "getPresetById", "getPresetFavorites",
          "getPresetFolders", "getPresetList", "getPresetRatings", "getRiffLibrary", "getSetlists",
          "getSharedSyncState", "getSignalDiagnostics", "getTheme", "matchSimpleCabToIr", "requestState",
          "saveEffectPreset", "setPresetFavorites", "setPresetFolders", "setPresetRatings", "setRiffLibraryPath",
          "setSetlistCursor", "setSetlists", "setTheme", "uiReady"}},
        {"settings",
         {"getUiStorageDocument", "saveUiStorageDocument", "setSetting", "setUserInputCalibrationTrainingActive",
          "uiSettingsChanged", "uiViewStateChanged", "uiVisibility"}},
        {"parameters", {"setGlobalChainParam", "setParameter"}},
        {"presetsResources",
         {"browseIR", "browseModel", "browseResourceFolder", "deleteInstalledPresetArchive", "deletePreset",
          "endPresetArchiveSession", "installPresetArchives", "loadIR", "loadModel", "loadPreset",
          "requestResourceData", "savePreset", "startPresetArchiveSession"}},
        {"signalPath",
         {"addSignalPathNode", "browseNodeResource", "collapseSignalPathSplit", "deleteSignalPathNode",
          "renameSignalPathNode", "reorderSignalPathNode", "replaceSignalPathNode", "setSignalPathNodeChannelMode",
          "setSplitBranchCount", "splitSignalPathEdge", "updateNodeResource", "updateSignalPathNodeBypass",
          "updateSignalPathNodeConfig", "updateSignalPathNodeParam"}},
        {"mixer",
         {"addActivePreset", "armRiffCapture", "focusMixerPreset", "importRiffWav", "previewCapturedRiff",
          "previewDemoAudio", "previewRiffTake", "removeActivePreset", "renderDemoAudio", "runSignalPathTest",
          "setAmpCabState", "setInputMode", "setMasterGain", "setMetronome", "setMixGain", "setPresetMix",
          "setPresetMute", "setPresetPan", "setPresetSolo", "setRiffPreviewRegion", "setSignalDiagnosticsEnabled",
          "setSpectrumWatch", "startRiffCapture", "stopDemoAudio", "stopRiffCapture", "trimCapturedRiff"}},
        {"libraryComposite",
         {"audioDevice", "browseLayoutImage", "browseLibraryResourcePath", "cancelPreviewResource",
          "cleanupResourceLibrary", "deleteBlendDefinition", "deleteCompositeDefinition", "deleteCustomEffectEntry",
          "deleteImportedToneSharingPack", "deleteLayout", "deleteLibraryResource", "deleteRiff",
          "enterCompositeEditMode", "exitCompositeEditMode", "exportEffectLayout",
          "exportGeneratedCustomEffectBundle", "getCompositePresetList", "importGeneratedCustomEffect",
          "importRemoteResource", "loadCompositePreset", "loadRiffTakeForEdit", "markRiffUsed",
          "previewRemoteResource", "queryResourceUsage", "quitAnswer", "removeCompositePreset", "requestCompositeLibrary",
          "requestCustomEffectLibrary", "requestLayoutImages", "saveBlendArchive", "saveBlendDefinition",
          "saveCompositeDefinition", "saveCompositePreset", "saveCurrentCustomEffect", "saveCustomEffectEntry",
          "saveEffectLayout", "saveLayoutImage", "saveLibraryArchive", "saveLocalLibraryResource",
          "savePresetArchive", "saveRiffTake", "setRiffFavorite", "updateLibraryResource"}},
        {"automation",
         {"armMidiLearn", "cancelMidiLearn", "getAutomation", "removeAutomationSlot", "setAutomationSlot",
          "setAutomationValue", "setMidiLogEnabled"}},
        {"presetEdits",
         {"addScene", "discardPresetDraft", "getPresetRecents", "newPreset", "removeScene", "renameScene",
          "restorePresetDraft", "selectScene", "selectSetlist", "setOutputMuted", "setPresetFavorite",
          "setPresetRating", "setResourceFavorite"}},
    };
    return table;
}

// The types whose handlers are part of this build: they reach their handler and
// never answer "not available yet".
const std::set<std::string> kBuilt = {
    "installPresetArchives", "deleteInstalledPresetArchive", "startPresetArchiveSession", "endPresetArchiveSession",
    "savePresetArchive",
    "getAppInfo", "getEffectCatalog", "getGlobalChain", "getPresetList", "getTheme", "requestState", "setTheme",
    "uiReady", "setSetting", "setUserInputCalibrationTrainingActive", "uiSettingsChanged", "uiViewStateChanged",
    "uiVisibility", "getUiStorageDocument", "saveUiStorageDocument", "setPresetMix", "setPresetMute", "setPresetPan", "setPresetSolo", "audioDevice", "quitAnswer",
    "requestCompositeLibrary", "requestCustomEffectLibrary", "saveCustomEffectEntry", "deleteCustomEffectEntry",
    "saveCurrentCustomEffect", "importGeneratedCustomEffect", "exportGeneratedCustomEffectBundle", "setMidiLogEnabled", "loadPreset", "getPresetById",
    "deletePreset", "addActivePreset", "removeActivePreset", "focusMixerPreset", "setMasterGain", "setMixGain",
    // Signal path editing.
    "addSignalPathNode", "browseNodeResource", "collapseSignalPathSplit", "deleteSignalPathNode",
    "renameSignalPathNode", "reorderSignalPathNode", "replaceSignalPathNode", "setSignalPathNodeChannelMode",
    "setSplitBranchCount", "splitSignalPathEdge", "updateNodeResource", "updateSignalPathNodeBypass",
    "updateSignalPathNodeConfig", "updateSignalPathNodeParam", "setGlobalChainParam", "setParameter",
    "setInputMode", "setAmpCabState",
    // Scenes, saving and new presets.
    "savePreset", "newPreset", "selectScene", "addScene", "renameScene", "removeScene",
    "restorePresetDraft", "discardPresetDraft",
    // Preset organisation.
    "getPresetFolders", "setPresetFolders", "getPresetRatings", "setPresetRatings", "setPresetRating",
    "getPresetFavorites", "setPresetFavorites", "setPresetFavorite", "getSetlists", "setSetlists", "selectSetlist",
    "getPresetRecents", "setOutputMuted", "setResourceFavorite",
    // Rigstacks.
    "getCompositePresetList", "saveCompositePreset", "loadCompositePreset", "removeCompositePreset",
    "getSharedSyncState",
    // Resource libraries.
    "importRemoteResource", "saveLocalLibraryResource",
    "previewRemoteResource", "cancelPreviewResource", "queryResourceUsage", "updateLibraryResource",
    "deleteLibraryResource", "cleanupResourceLibrary", "deleteImportedToneSharingPack", "listResourceFolder",
    "browseModel", "browseIR", "loadModel", "loadIR", "browseResourceFolder", "browseLibraryResourcePath",
    "requestResourceData", "saveLibraryArchive",
    // Effect presets and effect layouts.
    "getEffectPresets", "saveEffectPreset", "applyEffectPreset", "deleteEffectPreset", "saveEffectLayout",
    "deleteLayout", "saveLayoutImage", "browseLayoutImage", "exportEffectLayout", "requestLayoutImages",
    // Metronome, tuner and signal path test.
    "setMetronome", "tuner", "runSignalPathTest",
    // Telemetry, debug snapshots and effect analysis.
    "getSignalDiagnostics", "getPerformanceStats", "setSignalDiagnosticsEnabled", "setSpectrumWatch",
    "captureDebugSnapshot", "debugReportUiState", "getEffectResponse", "exportEffectAsIr", "matchSimpleCabToIr",
    "analyzeIrAlignment",
    // Composite effects.
    "enterCompositeEditMode", "exitCompositeEditMode", "saveCompositeDefinition", "deleteCompositeDefinition",
    // Model blends.
    "saveBlendDefinition", "deleteBlendDefinition", "saveBlendArchive",
    // Automation and setlist navigation.
    "getAutomation", "setAutomationSlot", "removeAutomationSlot", "setAutomationValue", "armMidiLearn",
    "cancelMidiLearn", "setSetlistCursor",
    // The backing-track player.
    "browsePracticeToolFile", "loadPracticeToolFile", "loadPracticeToolFileData", "setPracticeToolTransport",
    "seekPracticeToolFile", "setPracticeToolSpeed", "setPracticeToolPitch", "setPracticeToolGain",
    "setPracticeToolBalance", "setPracticeToolLoopRegion", "setPracticeToolLooping", "setPracticeToolEq",
    "getPracticeToolState",
    // Riff capture, takes, the riff library, riff previews and demo requests.
    "startRiffCapture", "armRiffCapture", "stopRiffCapture", "importRiffWav", "trimCapturedRiff",
    "loadRiffTakeForEdit", "getRiffLibrary", "setRiffLibraryPath", "saveRiffTake", "deleteRiff", "setRiffFavorite",
    "markRiffUsed", "previewCapturedRiff", "previewRiffTake", "setRiffPreviewRegion", "previewDemoAudio",
    "stopDemoAudio", "renderDemoAudio"};
// clang-format on

using Dispatch = ControllerFixture;

// Compares the whole text the controller builds for this type, so another error, such as a handler
// complaining about a missing field, does not count as "not available".
bool IsNotAvailableFor(const std::string& text, const std::string& type) {
    return text == controller_detail::BuildNotAvailableErrorJson(type);
}

// Visits each type twice: first by asking the registry and calling the family functions directly
// to count owners, then through DispatchByType to see the answer. Handlers therefore run
// repeatedly on one controller, with a message that holds little more than its type.
TEST_F(Dispatch, EveryRoutedTypeReachesItsHandlerOrItsNotAvailableError) {
    PluginController& c = MakeController();
    using Family = bool (*)(PluginController&, const json&, const std::string&);
    // The family functions share one signature and return true when the type is theirs, whatever
    // the handler then does with the message. A new family has to be added here, or its types will
    // count zero owners.
    const Family families[] = {
        MessageDispatcher::DispatchStateAndLists,       MessageDispatcher::DispatchSettings,
        MessageDispatcher::DispatchParameters,          MessageDispatcher::DispatchPresetsAndResources,
        MessageDispatcher::DispatchSignalPath,          MessageDispatcher::DispatchMixerAndMonitoring,
        MessageDispatcher::DispatchLibraryAndComposite, MessageDispatcher::DispatchAutomation,
        MessageDispatcher::DispatchPresetEdits};
    std::size_t total = 0;
    std::set<std::string> seen;
    for (const auto& [family, types] : RoutingTable()) {
        for (const std::string& type : types) {
            SCOPED_TRACE(family + ": " + type);
            ++total;
            // The insert fails for a type already seen, so a type listed twice, in one group or in
            // two, is reported here.
            EXPECT_TRUE(seen.insert(type).second);

            // Exactly one owner: the registry for service types, else one family.
            const json message = {{"type", type}, {"presetId", "slot-9"}};
            int owners = c.messageHandlers.Handles(type) ? 1 : 0;
            // The loop does not stop at the first owner, so a type claimed by two families adds up
            // to 2 and fails. For "tuner" the registry gives 1 and the families 0; for
            // "setPresetMix" the registry gives 0 and one family 1.
            for (Family f : families) owners += f(c, message, type) ? 1 : 0;
            EXPECT_EQ(owners, 1);
            // Works in both directions: a service type missing from the registry fails, and so
            // does a family's type that someone registered there as well.
            EXPECT_EQ(c.messageHandlers.Handles(type), family == "services");

            // Through the dispatcher it reaches its handler or its "not available" answer.
            host.ClearSent();
            // The direct family calls above may already have sent answers. The list was cleared
            // after them, so what is read below comes from this dispatch.
            EXPECT_TRUE(MessageDispatcher::DispatchByType(c, message, type));
            // A folder scan answers from its own thread: let it finish before reading.
            while (c.folderScanner->ActiveWorkers() != 0) std::this_thread::yield();
            const bool notAvailable = std::any_of(host.sent.begin(), host.sent.end(),
                                                  [&](const std::string& t) { return IsNotAvailableFor(t, type); });
            // Both directions count: a type outside kBuilt has to give the "not available" answer,
            // and a type inside it must not. Giving a type its handler without adding it to kBuilt
            // fails here.
            EXPECT_EQ(notAvailable, kBuilt.count(type) == 0);
        }
    }
    // Guards against entries lost from the table by accident, which the loop alone would not
    // notice. Adding or removing a message type means changing this number too.
    EXPECT_EQ(total, 173u);
}

TEST_F(Dispatch, TypesMatchExactlyAndCaseSensitively) {
    PluginController& c = MakeController();
    // Each spelling rules out one kind of loose matching: ignoring case, trimming a trailing or
    // leading space, or accepting a mere beginning of the name.
    for (const char* type : {"RequestState", "requeststate", "requestState ", " requestState", "request"}) {
        c.fullStateBroadcastPending = false;
        EXPECT_FALSE(MessageDispatcher::DispatchByType(c, {{"type", type}}, type)) << type;
        // The real requestState handler sets this flag, so finding it still false shows that the
        // near miss did not run that handler.
        EXPECT_FALSE(c.fullStateBroadcastPending);
    }
    // The positive counterpart: the exact name sets the flag, and a field the handler does not
    // know does not get in its way.
    c.HandleUIMessage(R"({"type":"requestState","extra":[1,2]})");
    EXPECT_TRUE(c.fullStateBroadcastPending);
}

// One text that HandleUIMessage must drop, paired with the log line it should leave behind.
struct DropCase {
    const char* text;
    const char* logged;  // expected start of the log line, or null for no line
};

TEST_F(Dispatch, UnusableMessagesAreDroppedSilentlyOrWithOneLogLine) {
    PluginController& c = MakeController();
    // The first two texts are valid JSON but throw when the type is read: an array has no fields,
    // and 7 is not a string. Those are logged. Text that does not parse, an empty, absent or
    // unknown type, and a bootstrap error whose source is not a string leave no line. Two cases
    // wrap a valid requestState in trailing text or a comment, so a lenient parser would be caught
    // by the flag.
    const DropCase cases[] = {
        {"[1,2]", "Dropped UI message type=(unknown): [json.exception.type_error.306]"},
        {R"({"type":7})",
         "Dropped UI message type=(unknown): [json.exception.type_error.302] type must be string, but is number"},
        {R"({"type":"requestState"} x)", nullptr},
        {R"({"type":"requestState"} // comment)", nullptr},
        {"not json", nullptr},
        {R"({"type":""})", nullptr},
        {R"({"other":1})", nullptr},
        {R"({"type":"noSuchMessage"})", nullptr},
        {R"({"type":"uiBootstrapError","source":5})", nullptr},
    };
    for (const DropCase& drop : cases) {
        SCOPED_TRACE(drop.text);
        // The log grows over the whole test, so its earlier length marks where this message's own
        // output begins.
        const std::string before = SessionLog();
        c.fullStateBroadcastPending = false;
        host.ClearSent();
        c.HandleUIMessage(drop.text);
        const std::string added = SessionLog().substr(before.size());
        EXPECT_TRUE(host.sent.empty());
        EXPECT_FALSE(c.fullStateBroadcastPending);
        if (drop.logged == nullptr) {
            EXPECT_EQ(added, "");
        } else {
            // The comparison skips the first 20 characters, the part of the line before the
            // message. Stopping here on a shorter text keeps substr from throwing for a start
            // position past the end.
            ASSERT_GE(added.size(), 20u);
            EXPECT_EQ(added.substr(20, std::string(drop.logged).size()), drop.logged) << added;
            // The first newline is also the last character, so exactly one line was added.
            EXPECT_EQ(added.find('\n'), added.size() - 1);
        }
    }
}

// Serialising a value recurses once per level: a page text nested far enough
// would overflow the stack when a handler writes it out again.
TEST_F(Dispatch, MessagesNestedDeeperThanTheLimitAreRefusedWithAnError) {
    PluginController& c = MakeController();
    c.Prepare(48000.0, 64);
    LoadPage();
    // A message of the given depth: the message (1), the preset (2), then arrays.
    auto nested = [](std::size_t depth) {
        // Builds the text for an exact depth. For 256, the message and the preset take two levels
        // and the 254 opening brackets the rest; "graph" and its arrays stay shallower than that.
        // The depth is also part of the presetId, so each message names a slot of its own.
        return std::string(R"({"type":"addActivePreset","presetId":"deep-)") + std::to_string(depth) +
               R"(","preset":{"id":"p","name":"Deep","graph":{"nodes":[],"edges":[]},"extra":)" +
               std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}";
    };
    const std::size_t limit = MessageDispatcher::kMaxMessageNesting;
    // The limit itself is accepted and one level more is refused. The depth of 200000 shows that
    // the refusal copes with a text far beyond the limit without running out of stack.
    for (const std::size_t depth : {limit, limit + 1, std::size_t{200000}}) {
        SCOPED_TRACE(depth);
        const int before = c.mixer.GetPresetCount();
        host.ClearSent();
        c.HandleUIMessage(nested(depth));
        c.OnIdle();
        const bool refused = depth > limit;
        // An accepted message adds one preset to the mixer; a refused one must leave the count as
        // it was, because the check comes before any handler.
        EXPECT_EQ(c.mixer.GetPresetCount(), before + (refused ? 0 : 1));
        ASSERT_FALSE(host.sent.empty());
        if (refused) {
            // The refusal has to be the first message sent. Its text spells out the limit, so
            // changing kMaxMessageNesting means changing this string as well.
            EXPECT_EQ(host.sent[0], R"({"detail":"The message is nested deeper than 256 levels.",)"
                                    R"("message":"Message refused","type":"error"})");
        }
    }
    // Brackets inside strings are text, not nesting.
    host.ClearSent();
    // The real depth here is 1. A check that counted brackets without following the quotes would
    // see 1000 more levels and refuse an ordinary setting.
    c.HandleUIMessage(R"({"type":"setSetting","key":"a","value":")" + std::string(1000, '[') + R"("})");
    for (const std::string& text : host.sent) EXPECT_EQ(text.find("Message refused"), std::string::npos);
}

TEST_F(Dispatch, BootstrapErrorsAreLoggedWithControlCharactersEscaped) {
    PluginController& c = MakeController();
    c.HandleUIMessage(R"({"type":"uiBootstrapError"})");
    // With both fields absent, the log line still has its full shape, with placeholders for the
    // source and the details.
    EXPECT_NE(SessionLog().find(" UI bootstrap error (unknown): (no details)\n"), std::string::npos);

    // The escapes are JSON escapes inside a raw string, so the parsed source holds a real newline
    // and the details a real carriage return. Written out unchanged, the rest of the source would
    // begin a log line of its own and look like a separate entry.
    c.HandleUIMessage(R"({"type":"uiBootstrapError","source":"page\n2026-01-01 00:00:00 forged","details":"a\rb"})");
    // In the log the newline has become a backslash followed by the letter n, which keeps the
    // entry on one line. The next check makes sure that the raw newline is not there as well.
    EXPECT_NE(SessionLog().find(" UI bootstrap error (page\\n2026-01-01 00:00:00 forged): a\\rb\n"), std::string::npos);
    EXPECT_EQ(SessionLog().find("\n2026-01-01 00:00:00 forged"), std::string::npos);
}

TEST_F(Dispatch, AThrowingHandlerIsLoggedWithItsTypeAndKeepsWhatItDid) {
    PluginController& c = MakeController();
    // The string "yes" where a boolean is read makes the JSON library throw. The message is
    // dropped with a log line that names its type, and the exception does not leave
    // HandleUIMessage.
    c.HandleUIMessage(R"({"type":"setUserInputCalibrationTrainingActive","active":"yes"})");
    EXPECT_NE(SessionLog().find("Dropped UI message type=setUserInputCalibrationTrainingActive: [json.exception."),
              std::string::npos);

    // A handler of a service that throws anything at all leaves the thread running.
    ASSERT_TRUE(c.messageHandlers.Register("throwsInt", [](const json&) { throw 42; }));
    c.HandleUIMessage(R"({"type":"throwsInt"})");
    // An int carries no message text and is not a std::exception, so catching that class alone
    // would let it escape. The log can then give just the type and "unknown exception".
    EXPECT_NE(SessionLog().find("Dropped UI message type=throwsInt: unknown exception"), std::string::npos);

    // Type rules of the dispatcher's own reads: a boolean is not a number, a number not a string.
    c.HandleUIMessage(R"({"type":"setPresetMix","value":true})");
    // C++ would turn true into 1 without complaint; here the read has to fail, so that a wrongly
    // typed value does not become a mix level.
    EXPECT_NE(SessionLog().find("Dropped UI message type=setPresetMix: "), std::string::npos);
    c.HandleUIMessage(R"({"type":"focusMixerPreset","presetId":3})");
    EXPECT_NE(SessionLog().find("Dropped UI message type=focusMixerPreset: "), std::string::npos);
}

TEST_F(Dispatch, SmallRequestsAnswerAsDescribed) {
    PluginController& c = MakeController();
    c.HandleUIMessage(R"({"type":"getAppInfo","ignored":true})");
    c.HandleUIMessage(R"({"type":"getTheme"})");
    c.HandleUIMessage(R"({"type":"setTheme"})");
    c.HandleUIMessage(R"({"type":"getTheme"})");
    // Puts a number where the theme name belongs. The next getTheme has to fall back to "dark"
    // instead of throwing or sending the number to the page.
    c.appSettings["theme"] = 3;
    c.HandleUIMessage(R"({"type":"getTheme"})");
    c.HandleUIMessage(R"({"type":"setTheme","theme":"light"})");
    c.HandleUIMessage(R"({"type":"getTheme"})");
    // Seven messages give five answers, because setTheme sends nothing. A setTheme without a theme
    // leaves "dark" in place. The exact texts can be compared because the JSON library writes
    // object keys in alphabetical order.
    EXPECT_EQ(host.sent,
              (std::vector<std::string>{R"({"cpu":"x64","os":"Linux","type":"appInfo","version":"1.6.0"})",
                                        R"({"theme":"dark","type":"theme"})", R"({"theme":"dark","type":"theme"})",
                                        R"({"theme":"dark","type":"theme"})", R"({"theme":"light","type":"theme"})"}));

    c.HandleUIMessage(R"({"type":"audioDevice","action":"list"})");
    // The request reaches the host as JSON text written out again from the parsed message, so
    // "action" now comes before "type".
    EXPECT_EQ(host.audioDeviceRequests, (std::vector<std::string>{R"({"action":"list","type":"audioDevice"})"}));
    // The page's answer to the standalone's quit question; no answer given means stay.
    c.HandleUIMessage(R"({"type":"quitAnswer","quit":true})");
    c.HandleUIMessage(R"({"type":"quitAnswer"})");
    EXPECT_EQ(host.quitAnswers, (std::vector<bool>{true, false}));

    c.ReportErrorToUI("Riff Capture", "");
    c.ReportErrorToUI("Riff Capture", "No input");
    EXPECT_EQ(host.sent.back(), R"({"detail":"No input","message":"Riff Capture","type":"error"})");
    // The first of the two reports had an empty detail, and its key is left out altogether, not
    // sent as an empty string.
    EXPECT_EQ(host.sent[host.sent.size() - 2], R"({"message":"Riff Capture","type":"error"})");
}

TEST_F(Dispatch, SettingsMessagesEditTheDocuments) {
    PluginController& c = MakeController();
    // Cleared first, so that finding the flag set below proves that setSetting asked for the
    // broadcast.
    c.fullStateBroadcastPending = false;
    c.HandleUIMessage(R"({"type":"setSetting","key":"audio.dsp.outputLimiterEnabled","value":true})");
    EXPECT_EQ(c.appSettings["audio.dsp.outputLimiterEnabled"], true);
    EXPECT_TRUE(c.fullStateBroadcastPending);
    // Erased, the key is written back by its applier as its default.
    c.HandleUIMessage(R"({"type":"setSetting","key":"audio.dsp.outputLimiterEnabled","value":null})");
    EXPECT_EQ(c.appSettings["audio.dsp.outputLimiterEnabled"], false);
    c.HandleUIMessage(R"({"type":"setSetting","key":"x","value":1})");
    c.HandleUIMessage(R"({"type":"setSetting","key":"x","value":null})");
    // A null value erases the key. Unlike the limiter setting above, nothing writes a default back
    // for "x", so it stays gone.
    EXPECT_FALSE(c.appSettings.contains("x"));
    c.HandleUIMessage(R"({"type":"setSetting","key":"x"})");
    // A message without a value must not create the key, not even with null in it.
    EXPECT_FALSE(c.appSettings.contains("x"));

    c.uiSettings = {{"native", {{"scale", 2}}}, {"a", 1}};
    const int notified = host.stateChangedCount;
    c.HandleUIMessage(R"({"type":"uiSettingsChanged","patch":{"a":null,"b":2},"zoom":1.5})");
    // A patch changes only the keys it names: null removes "a", "b" is added and "native" is
    // untouched. The zoom next to the patch is not part of it, so uiZoom is not set.
    EXPECT_EQ(c.uiSettings, json::parse(R"({"native":{"scale":2},"b":2})"));
    EXPECT_FALSE(c.appSettings.contains("uiZoom"));
    c.HandleUIMessage(R"({"type":"uiSettingsChanged","settings":{"zoom":1.25,"bounds":[1,2]}})");
    // A whole "settings" object replaces what was there, so "b" disappears, but "native" survives
    // although the message does not mention it. Zoom is now part of the settings and is also
    // copied to uiZoom.
    EXPECT_EQ(c.uiSettings, json::parse(R"({"native":{"scale":2},"zoom":1.25,"bounds":[1,2]})"));
    EXPECT_EQ(c.appSettings["uiZoom"], 1.25);
    EXPECT_EQ(c.appSettings["uiSettings"], c.uiSettings);
    c.HandleUIMessage(R"({"type":"uiSettingsChanged"})");
    // Three uiSettingsChanged messages, three notifications: even the last one, with neither a
    // patch nor settings, tells the host that the state changed.
    EXPECT_EQ(host.stateChangedCount, notified + 3);

    c.HandleUIMessage(R"({"type":"uiViewStateChanged"})");
    // Unlike uiSettingsChanged, a view state message without its payload does not notify the host.
    EXPECT_EQ(host.stateChangedCount, notified + 3);
    c.HandleUIMessage(R"({"type":"uiViewStateChanged","viewState":{"tab":"rig"}})");
    EXPECT_EQ(c.uiViewState, json::parse(R"({"tab":"rig"})"));
    // The view state lives in its own member and is not copied into the app settings, as the UI
    // settings are.
    EXPECT_FALSE(c.appSettings.contains("uiViewState"));
    EXPECT_EQ(host.stateChangedCount, notified + 4);

    c.HandleUIMessage(R"({"type":"uiVisibility","visible":false})");
    EXPECT_FALSE(c.telemetry->uiVisible);
    // A "visible" that is not a boolean is dropped: nothing changes.
    c.HandleUIMessage(R"({"type":"uiVisibility","visible":"no"})");
    // Starting from false matters: it tells a dropped message apart from one that fell back to the
    // default, which is true.
    EXPECT_FALSE(c.telemetry->uiVisible);
    c.HandleUIMessage(R"({"type":"uiVisibility"})");
    // A message without the field counts as visible.
    EXPECT_TRUE(c.telemetry->uiVisible);

    c.HandleUIMessage(R"({"type":"setMidiLogEnabled","enabled":true})");
    // The message belongs to the automation family, but the switch it sets is kept by the control
    // surface queue.
    EXPECT_TRUE(c.controlSurfaceQueue->IsMidiLogEnabled());
}

}  // namespace
}  // namespace raredazo::test
