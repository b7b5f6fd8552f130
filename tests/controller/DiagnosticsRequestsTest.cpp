// Telemetry requests and debug snapshots driven through the controller's
// messages, its idle tick and its audio entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/mixer/SilenceRest.h"
#include "engine/monitoring/DebugSnapshot.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/controller/ControllerTestEffects.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

// Telemetry() keeps just these types, so other messages sent in the same tick do not upset the
// counts and positions the tests rely on.
const std::set<std::string> kTelemetryTypes = {"dspPerformance", "sldRoster", "sld", "sldA", "sldS", "spatialPosition"};

// Runs a prepared controller at 48 kHz with blocks of 128 and a telemetry clock, in nanoseconds,
// that moves only when a test moves it. Sound goes in through Play(), time passes through Tick(),
// and Telemetry() reads what the host was sent.
class Diagnostics : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        RegisterControllerTestEffects();
        MakeController();
        controller->Prepare(48000.0, 128);
        host.RunPendingTasks();
        controller->telemetry->now = [this] { return clock; };
    }
    // Adds the voice to the mixer directly, so it takes the engine lock itself. Tests whose
    // requests leave out the preset id set activePresetId on their own.
    void AddPreset(const std::vector<std::pair<std::string, std::string>>& nodes, const std::string& id = "p1") {
        std::lock_guard lock(controller->engineMutex);
        ASSERT_TRUE(controller->mixer.AddActivePreset(ChainPreset(nodes, id), id, id));
    }
    // Blocks of a 1 kHz sine of the given peak (or silence) through the audio entry.
    void Play(int blocks, float amplitude) {
        std::vector<float> l(128), r(128);
        for (int b = 0; b < blocks; ++b) {
            // The buffers serve as input and output at once, so they must be refilled for each
            // block. `phase` carries on from block to block and call to call, which keeps the sine
            // free of jumps; one cycle is 48 samples.
            for (std::size_t i = 0; i < l.size(); ++i) {
                l[i] = r[i] = amplitude * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 1000.0 *
                                                                      static_cast<double>(phase++) / 48000.0));
            }
            float* channels[2] = {l.data(), r.data()};
            ASSERT_TRUE(controller->ProcessAudio(channels, channels, 128));
        }
    }
    std::vector<json> Telemetry() const {
        std::vector<json> messages;
        for (const auto& message : host.SentJson())
            if (kTelemetryTypes.count(message.value("type", "")) != 0) messages.push_back(message);
        return messages;
    }
    void Tick(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            // 16 ms a tick, so 40 ticks are 640 ms of telemetry time.
            clock += 16'000'000;
            controller->OnIdle();
        }
    }

    std::int64_t clock = 1'000'000'000;
    std::uint64_t phase = 0;
};

TEST_F(Diagnostics, LevelsOfAMeasuredSineReachTheLevelMessages) {
    AddPreset({{"an", "input_analyzer"}});
    // The mixer places a voice in the centre at -3 dB (equal-power pan); its
    // mix gain gives that back, so the output should read what went in.
    controller->mixer.SetMixGainDb(20.0 * std::log10(std::sqrt(2.0)));
    // A peak of -12 dB is an amplitude of about 0.251. The 400 blocks last 51200 / 48000, or about
    // 1.07 seconds, so the levels have time to settle.
    Play(400, std::pow(10.0f, -12.0f / 20.0f));
    host.ClearSent();
    controller->HandleUIMessage(R"({"type":"getSignalDiagnostics"})");
    const auto sent = Telemetry();
    ASSERT_GE(sent.size(), 3u);
    ASSERT_EQ(sent[0]["type"], "sldRoster");
    ASSERT_EQ(sent[1]["type"], "sld");
    const json& levels = sent[1];
    // Within a tenth of a dB (and its rounding).
    for (const char* stage : {"r", "o"}) {
        // The first number is the peak and the second the RMS. A sine's RMS lies 3.01 dB under its
        // peak, so -12 goes with about -15.
        EXPECT_NEAR(levels[stage][0].get<double>(), -12.0, 0.1 + 1e-9) << stage;
        EXPECT_NEAR(levels[stage][1].get<double>(), -15.0, 0.1 + 1e-9) << stage;
    }
    EXPECT_EQ(levels["o"][2], 0);
    // The node levels form one flat list with five numbers per roster entry: two nodes would give
    // ten.
    EXPECT_EQ(levels["d"].size(), 5 * sent[0]["nodes"].size());
    bool analyzerSeen = false;
    for (std::size_t i = 2; i < sent.size(); ++i)
        if (sent[i]["type"] == "sldA") {
            analyzerSeen = true;
            EXPECT_EQ(sent[i]["id"], "an");
            // The shared number ties the reading to the roster it belongs to.
            EXPECT_EQ(sent[i]["seq"], sent[0]["seq"]);
        }
    EXPECT_TRUE(analyzerSeen);
    // Its roster entry says it carries an analyser reading.
    bool flagged = false;
    // A roster row is an array: scope, preset id and node id come first, and index 4 is the
    // analyser flag.
    for (const auto& node : sent[0]["nodes"])
        flagged |= node[2] == "an" && node[4] == 1 && node[1] == "p1" && node[0] == "preset";
    EXPECT_TRUE(flagged);

    // Asking again forces a roster numbered one higher, once the 50 ms window has passed.
    host.ClearSent();
    controller->HandleUIMessage(R"({"type":"getSignalDiagnostics"})");
    // The clock has not moved since the first answer, so the request has to wait.
    EXPECT_TRUE(Telemetry().empty());
    // Exactly 50 ms is enough: the window's end counts as passed.
    clock += 50'000'000;
    Tick(0);
    controller->telemetry->TrySendPendingSignalDiagnostics();
    ASSERT_FALSE(Telemetry().empty());
    EXPECT_EQ(Telemetry()[0]["type"], "sldRoster");
    EXPECT_EQ(Telemetry()[0]["seq"], sent[0]["seq"].get<int>() + 1);

    // Silence clears the reading, which changes the roster: the next periodic send carries one.
    Play(4, 0.0f);
    host.ClearSent();
    clock += 100'000'000;
    // Calling this directly skips the forced roster that the page's message brings. A roster here
    // therefore comes from the cleared analyser reading alone, and its number is two above the
    // first.
    controller->telemetry->RequestSignalDiagnostics();
    const auto after = Telemetry();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0]["type"], "sldRoster");
    EXPECT_EQ(after[0]["seq"], sent[0]["seq"].get<int>() + 2);
}

TEST_F(Diagnostics, PerformanceKeysNameTheVoiceAndTheNode) {
    AddPreset({{"amp1", kHalfType}});
    Play(2, 0.1f);
    host.ClearSent();
    controller->HandleUIMessage(R"({"type":"getPerformanceStats"})");
    const auto sent = Telemetry();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "dspPerformance");
    // Keys join the preset id and the node id with "::", so equal node ids in two voices stay
    // apart.
    EXPECT_TRUE(sent[0]["stats"]["nodeLatencySamples"].contains("p1::amp1")) << sent[0].dump();
    EXPECT_TRUE(sent[0]["stats"]["nodeProcessingTimesUs"].contains("p1::amp1")) << sent[0].dump();
    EXPECT_EQ(sent[0]["blockSize"], host.blockSize);
}

TEST_F(Diagnostics, SpectrumWatchFollowsItsRequests) {
    AddPreset({{"an", kHalfType}});
    controller->activePresetId = "p1";
    // The request names no preset, so the active one, "p1", is filled in.
    controller->HandleUIMessage(R"({"type":"setSpectrumWatch","scope":"preset","nodeId":"an"})");
    ASSERT_TRUE(controller->telemetry->watch.has_value());
    EXPECT_EQ(*controller->telemetry->watch, (TelemetryPublisher::SpectrumWatch{"preset", "p1", "an"}));
    Play(8, 0.3f);
    host.ClearSent();
    Tick(2);
    bool spectrum = false;
    for (const auto& message : Telemetry())
        if (message["type"] == "sldS") {
            spectrum = true;
            EXPECT_EQ(message["presetId"], "p1");
            EXPECT_EQ(message["s"].size(), 128u);
        }
    EXPECT_TRUE(spectrum);

    // A node text of the wrong type is dropped and logged; the watch stays.
    controller->HandleUIMessage(R"({"type":"setSpectrumWatch","scope":"pre","nodeId":5})");
    EXPECT_TRUE(controller->telemetry->watch.has_value());
    EXPECT_NE(SessionLog().find("setSpectrumWatch"), std::string::npos);
    // Three requests that end a watch: an empty node id, a scope other than the preset ones, and
    // no scope at all. Each turn sets a watch first, so that its end can be seen.
    for (const char* text : {R"({"type":"setSpectrumWatch","scope":"preset","nodeId":""})",
                             R"({"type":"setSpectrumWatch","scope":"global","nodeId":"an"})",
                             R"({"type":"setSpectrumWatch","nodeId":"an"})"}) {
        controller->HandleUIMessage(R"({"type":"setSpectrumWatch","scope":"pre","nodeId":"x"})");
        ASSERT_TRUE(controller->telemetry->watch.has_value());
        controller->HandleUIMessage(text);
        EXPECT_FALSE(controller->telemetry->watch.has_value()) << text;
    }
    // A watch on a voice that is not live sends nothing at all.
    controller->HandleUIMessage(R"({"type":"setSpectrumWatch","scope":"preset","presetId":"gone","nodeId":"an"})");
    host.ClearSent();
    Tick(4);
    for (const auto& message : Telemetry()) EXPECT_NE(message["type"], "sldS");
}

// The page repeats its spectrum watch every two seconds while it shows the
// spectrum: such requests only read what is measured, so chains resting on
// silence stay at rest (and their spectrum reads silence); anything else the
// page asks wakes them.
TEST_F(Diagnostics, RequestsForReadingsLeaveRestingChainsAtRest) {
    AddPreset({{"an", kHalfType}});
    controller->activePresetId = "p1";
    controller->HandleUIMessage(R"({"type":"setSpectrumWatch","scope":"preset","nodeId":"an"})");
    Play(8, 0.3f);
    // One second is 375 blocks of 128 samples. The 8 extra blocks carry the silence past the hold
    // time and make up for the fraction the cast drops.
    Play(int(SilenceRest::kHoldSeconds * 48000.0 / 128.0) + 8, 0.0f);
    ASSERT_TRUE(controller->mixer.IsResting());
    for (const char* text : {R"({"type":"setSpectrumWatch","scope":"preset","nodeId":"an"})",
                             R"({"type":"getSignalDiagnostics"})", R"({"type":"getPerformanceStats"})"}) {
        controller->HandleUIMessage(text);
        // The mixer is asked after one more silent block, so a wake-up caused by the message would
        // have shown itself.
        Play(1, 0.0f);
        EXPECT_TRUE(controller->mixer.IsResting()) << text;
    }
    host.ClearSent();
    // A whole second makes the next spectrum due, so the ticks below have one to send.
    clock += 1'000'000'000;
    Tick(2);
    bool silent = false;
    // -96 is the floor of the spectrum, and every band must sit on it.
    for (const auto& message : Telemetry())
        if (message["type"] == "sldS")
            silent = std::all_of(message["s"].begin(), message["s"].end(), [](const json& v) { return v == -96; });
    EXPECT_TRUE(silent) << "a resting chain's spectrum reads silence";

    controller->HandleUIMessage(R"({"type":"setPresetMute","presetId":"p1","mute":false})");
    Play(1, 0.0f);
    EXPECT_FALSE(controller->mixer.IsResting());
}

// On silence the watched spectrum stays on the floor: it is sent once, then
// again only when it moves or the page asks for the watch again.
TEST_F(Diagnostics, ASpectrumThatDoesNotMoveIsNotSentAgain) {
    AddPreset({{"an", kHalfType}});
    controller->activePresetId = "p1";
    // Counts the spectra sent during the given ticks alone, as older messages are cleared first.
    const auto spectra = [&](int ticks) {
        host.ClearSent();
        Tick(ticks);
        int count = 0;
        for (const auto& message : Telemetry()) count += message["type"] == "sldS";
        return count;
    };
    controller->HandleUIMessage(R"({"type":"setSpectrumWatch","scope":"preset","nodeId":"an"})");
    Play(8, 0.0f);
    clock += 1'000'000'000;
    EXPECT_EQ(spectra(4), 1);
    // 40 ticks are 640 ms, ten times the span that just brought one spectrum, so the quiet comes
    // from the unchanged picture and not from a send that was not yet due.
    EXPECT_EQ(spectra(40), 0);
    controller->HandleUIMessage(R"({"type":"setSpectrumWatch","scope":"preset","nodeId":"an"})");
    EXPECT_EQ(spectra(4), 1) << "the answer to a request goes out";
    Play(8, 0.3f);
    // The display rises toward the sound in wall-clock time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(spectra(2), 1) << "a sound moves it";
}

TEST_F(Diagnostics, HiddenPageGetsOnlySpatialPositions) {
    AddPreset({{"sp", "spatial_3d"}});
    // The watch is set before the page is hidden, so a spectrum would be sent if hiding did not
    // hold it back.
    controller->HandleUIMessage(R"({"type":"setSpectrumWatch","scope":"preset","presetId":"p1","nodeId":"sp"})");
    controller->HandleUIMessage(R"({"type":"uiVisibility","visible":false})");
    EXPECT_FALSE(controller->mixer.Telemetry().diagnosticsEnabled.load());
    Play(4, 0.2f);
    host.ClearSent();
    Tick(40);
    std::set<std::string> types;
    for (const auto& message : Telemetry()) types.insert(message["type"]);
    EXPECT_EQ(types, (std::set<std::string>{"spatialPosition"}));

    // Visible again: the dividers ask for everything.
    controller->HandleUIMessage(R"({"type":"uiVisibility"})");
    EXPECT_TRUE(controller->mixer.Telemetry().diagnosticsEnabled.load());
    // Switching the diagnostics off does not stop the measuring while the page is visible, but it
    // does mark the roster for resending.
    controller->HandleUIMessage(R"({"type":"setSignalDiagnosticsEnabled","enabled":false})");
    EXPECT_TRUE(controller->mixer.Telemetry().diagnosticsEnabled.load());
    EXPECT_TRUE(controller->telemetry->rosterDirty);
    Play(4, 0.2f);
    host.ClearSent();
    // 24 ticks are 384 ms, long enough for each of the expected types to come due at least once.
    Tick(24);
    types.clear();
    for (const auto& message : Telemetry()) types.insert(message["type"]);
    // "sldA" is absent because the chain holds no analyser node.
    EXPECT_EQ(types, (std::set<std::string>{"dspPerformance", "sldRoster", "sld", "sldS", "spatialPosition"}));
}

// ---- Debug snapshots ----

class DebugSnapshot : public ControllerFixture {
protected:
    std::filesystem::path SnapshotPath() const { return SettingsFolder() / "logs" / "debug-state.json"; }
    // Opened as binary so that the layout checks see the exact bytes. A missing file gives an
    // empty string.
    std::string ReadSnapshotText() const {
        std::ifstream in(SnapshotPath(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(DebugSnapshot, BeforeThePageIsReadyTheBackendIsWrittenAtOnce) {
    PluginController& c = MakeController();
    // One secret and one harmless entry, to show that redaction also covers the backend's own part
    // of the document.
    c.uiViewState = {{"apiSecret", "hunter2"}, {"panel", "rig"}};
    host.ClearSent();
    c.HandleUIMessage(R"({"type":"captureDebugSnapshot"})");
    const std::string text = ReadSnapshotText();
    ASSERT_FALSE(text.empty());
    // The file is indented by two spaces and ends without a line break.
    EXPECT_EQ(text.substr(0, 4), "{\n  ");
    EXPECT_NE(text.back(), '\n');
    const json document = json::parse(text);
    EXPECT_EQ(document["type"], "debugSnapshot");
    // The source defaults to "manual", and the suffix records that the page had no part in it.
    EXPECT_EQ(document["source"], "manual:backend-only");
    EXPECT_FALSE(document.contains("ui"));
    EXPECT_EQ(document.contains("activePresetSummary"), c.workingPreset.has_value());
    EXPECT_TRUE(
        std::regex_match(document["capturedAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_EQ(document["backend"]["uiViewState"]["apiSecret"], "<redacted>");
    EXPECT_EQ(document["backend"]["uiViewState"]["panel"], "rig");
    EXPECT_EQ(document["paths"]["snapshot"], SnapshotPath().string());
    EXPECT_EQ(document["paths"]["sessionLog"], (SettingsFolder() / "logs" / "session-log.txt").string());
    EXPECT_EQ(document["session"]["uiReady"], false);
    EXPECT_TRUE(document["session"]["activePresetIds"].is_array());
    ASSERT_EQ(host.sent.size(), 1u);
    // The whole text can be compared because nlohmann::json keeps object keys sorted, whatever
    // order they were given in.
    EXPECT_EQ(
        host.sent[0],
        json({{"type", "debugSnapshotWritten"}, {"path", SnapshotPath().string()}, {"source", "manual:backend-only"}})
            .dump());
}

TEST_F(DebugSnapshot, AfterThePageIsReadyTheRequestIsForwardedAndTheAnswerRedacted) {
    PluginController& c = MakeController();
    LoadPage();
    host.ClearSent();
    c.HandleUIMessage(R"({"type":"captureDebugSnapshot"})");
    EXPECT_EQ(host.sent, (std::vector<std::string>{R"({"source":"manual","type":"captureDebugSnapshot"})"}));
    // Nothing is written until the page answers with its own state.
    EXPECT_FALSE(std::filesystem::exists(SnapshotPath()));

    host.ClearSent();
    // The report names no source, so "ui-auto" is filled in. Under "accessToken" the whole object
    // is replaced, not just its members.
    c.HandleUIMessage(R"({"type":"debugReportUiState","snapshot":{"user":{"accessToken":{"a":1},"Password":"x",
        "name":"n"},"list":[{"token":"t","keep":2}]}})");
    json document = json::parse(ReadSnapshotText());
    EXPECT_EQ(document["source"], "ui-auto");
    EXPECT_EQ(document["ui"], json::parse(R"({"user":{"accessToken":"<redacted>","Password":"<redacted>",
        "name":"n"},"list":[{"token":"<redacted>","keep":2}]})"));
    ASSERT_EQ(host.SentTypes(), (std::vector<std::string>{"debugSnapshotWritten"}));
    EXPECT_EQ(host.SentJson()[0]["source"], "ui-auto");

    // The snapshot may be any JSON value, here a plain string, and is stored as it came.
    c.HandleUIMessage(R"({"type":"debugReportUiState","source":"x","snapshot":"plain text"})");
    document = json::parse(ReadSnapshotText());
    EXPECT_EQ(document["ui"], "plain text");
    EXPECT_EQ(document["source"], "x");
}

TEST_F(DebugSnapshot, AFailedWriteIsReportedNotAnnounced) {
    PluginController& c = MakeController();
    // A regular file takes the name of the log folder, so neither the folder nor anything in it
    // can be created.
    std::filesystem::create_directories(SettingsFolder());
    std::filesystem::remove_all(SettingsFolder() / "logs");
    { std::ofstream(SettingsFolder() / "logs") << "not a folder"; }
    host.ClearSent();
    c.HandleUIMessage(R"({"type":"captureDebugSnapshot","source":"test"})");
    // The error is the only reply: no "debugSnapshotWritten" may go out for a file that does not
    // exist.
    ASSERT_EQ(host.SentTypes(), (std::vector<std::string>{"error"}));
    EXPECT_EQ(host.SentJson()[0]["message"], "Debug snapshot failed");
    EXPECT_EQ(host.SentJson()[0]["detail"], SnapshotPath().string());

    // The log line cannot land beside it either; the helper says why.
    std::string reason;
    EXPECT_FALSE(controller_detail::SaveJsonFile(c.fileSystem, SnapshotPath(), json::object(), &reason));
    EXPECT_FALSE(reason.empty());
    // An empty path is a failure as well, not a write to some default place.
    EXPECT_FALSE(controller_detail::SaveJsonFile(c.fileSystem, {}, json::object(), &reason));
    // Text that is not UTF-8 is refused, not written.
    std::filesystem::remove(SettingsFolder() / "logs");
    // The blocking file is gone by now, so the text alone can cause this failure.
    EXPECT_FALSE(controller_detail::SaveJsonFile(c.fileSystem, SnapshotPath(), json("\xff\xfe"), &reason));
    EXPECT_FALSE(std::filesystem::exists(SnapshotPath()));
}

TEST_F(DebugSnapshot, AnUnreadableReportIsLoggedWithoutAReply) {
    PluginController& c = MakeController();
    host.ClearSent();
    // The source is a number where text is expected. Unlike a failed capture, this brings no error
    // message to the page, just the log line.
    c.HandleUIMessage(R"({"type":"debugReportUiState","source":7})");
    EXPECT_TRUE(host.sent.empty());
    EXPECT_NE(SessionLog().find("Debug snapshot write failed: "), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(SnapshotPath()));
}

}  // namespace
}  // namespace raredazo::test
