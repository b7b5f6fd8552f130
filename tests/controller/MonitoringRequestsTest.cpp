// The metronome, tuner and signal path test driven through the controller's
// messages and its audio entry, as the standalone program runs them.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "tests/controller/ControllerFixture.h"
#include "tests/controller/ControllerTestEffects.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

class Monitoring : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        host.standalone = true;
        host.sampleRate = 48000.0;
        MakeController();
        controller->Prepare(48000.0, 128);
        host.RunPendingTasks();
        AddChain();
    }
    // A chain that halves the signal: the mixer runs (and feeds the tuner) only with a preset.
    void AddChain() {
        RegisterControllerTestEffects();
        std::lock_guard lock(controller->engineMutex);
        ASSERT_TRUE(controller->mixer.AddActivePreset(ChainPreset({{"fx", kHalfType}}), "a", "a"));
    }
    // Runs `total` samples of the given input in blocks; returns the left output.
    std::vector<float> Run(std::size_t total, int block, const std::vector<float>* input = nullptr) {
        std::vector<float> out(total);
        std::vector<float> l(static_cast<std::size_t>(block)), r(l.size());
        for (std::size_t at = 0; at < total; at += static_cast<std::size_t>(block)) {
            const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), total - at));
            for (int j = 0; j < n; ++j)
                l[static_cast<std::size_t>(j)] = r[static_cast<std::size_t>(j)] =
                    input ? (*input)[at + static_cast<std::size_t>(j)] : 0.0f;
            float* in[2] = {l.data(), r.data()};
            EXPECT_TRUE(controller->ProcessAudio(in, in, n));
            std::copy(l.begin(), l.begin() + n, out.begin() + static_cast<std::ptrdiff_t>(at));
        }
        return out;
    }
};

TEST_F(Monitoring, SetMetronomeClicksOnTheBeatThroughTheAudioEntry) {
    for (const int block : {97, 128}) {
        controller->fullStateBroadcastPending = false;
        controller->HandleUIMessage(R"({"type":"setMetronome","enabled":false})");
        controller->HandleUIMessage(R"({"type":"setMetronome","enabled":true,"bpm":120})");
        EXPECT_TRUE(controller->fullStateBroadcastPending);
        const auto out = Run(48000 * 4, block);
        // Each click is silent on its first sample and sounds for 959 more.
        std::vector<std::size_t> onsets;
        for (std::size_t s = 1; s < out.size(); ++s)
            if (out[s] != 0.0f && (onsets.empty() || s > onsets.back() + 2000)) onsets.push_back(s - 1);
        ASSERT_EQ(onsets.size(), 8u) << block;
        for (std::size_t k = 0; k < onsets.size(); ++k) EXPECT_EQ(onsets[k], k * 24000) << block;
    }
    controller->HandleUIMessage(R"({"type":"setMetronome","bpm":500})");
    EXPECT_EQ(controller->GetEffectiveTempoBpm(), 300.0);
    EXPECT_EQ(controller->appSettings["metronome.bpm"], 300.0);
}

TEST_F(Monitoring, SignalPathTestRunsThroughTheAudioEntryAndRefusesAnUnfitLength) {
    controller->HandleUIMessage(R"({"type":"runSignalPathTest","duration":1e12})");
    EXPECT_FALSE(controller->signalTest->running);
    controller->HandleUIMessage(R"({"type":"runSignalPathTest"})");
    EXPECT_TRUE(controller->signalTest->running);  // previews and renders are refused meanwhile
    Run(48000 + 256, 128);
    EXPECT_FALSE(controller->signalTest->running);
    host.ClearSent();
    controller->OnIdle();
    json result;
    for (const json& message : host.SentJson())
        if (message.value("type", "") == "signalPathTestResult") result = message;
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["duration"], 1.0);
    EXPECT_NEAR(result["inputRMS"].get<double>(), std::sqrt(0.5), 1e-4);
    EXPECT_EQ(result["passed"], true);
    EXPECT_EQ(controller->signalTest->LastResult().sampleRate, 48000.0);
}

// The result tells the tone at the end of the chains, before the mixer's output
// mute and master gain, from what came out: an output that is muted or turned
// down is named as the place where the tone stopped.
TEST_F(Monitoring, SignalPathTestTellsWhatTheOutputStageDidWithTheTone) {
    const auto test = [&] {
        controller->HandleUIMessage(R"({"type":"runSignalPathTest","duration":0.5})");
        Run(24000 + 256, 128);
        host.ClearSent();
        controller->OnIdle();
        for (const json& message : host.SentJson())
            if (message.value("type", "") == "signalPathTestResult") return message;
        return json();
    };
    const json open = test();
    ASSERT_TRUE(open.contains("chainRMS")) << open.dump();
    // Nothing between the chains and the output: the output is the chains' sound.
    EXPECT_EQ(open["outputMuted"], false);
    EXPECT_EQ(open["passed"], true);
    for (int side = 0; side < 2; ++side) {
        EXPECT_GT(open["chainRMS"][side].get<double>(), 0.1);
        EXPECT_NEAR(open["outputRMS"][side].get<double>(), open["chainRMS"][side].get<double>(), 1e-6);
    }

    controller->HandleUIMessage(R"({"type":"setOutputMuted","muted":true})");
    const json muted = test();
    EXPECT_EQ(muted["outputMuted"], true);
    EXPECT_EQ(muted["passed"], false);
    EXPECT_EQ(muted["outputRMS"], json::array({0.0, 0.0}));
    for (int side = 0; side < 2; ++side)
        EXPECT_NEAR(muted["chainRMS"][side].get<double>(), open["chainRMS"][side].get<double>(), 1e-6)
            << "the tone reached the output stage as before";

    controller->HandleUIMessage(R"({"type":"setOutputMuted","muted":false})");
    controller->HandleUIMessage(R"({"type":"setMasterGain","gain":0.25})");
    const json quieter = test();
    EXPECT_EQ(quieter["outputMuted"], false);
    for (int side = 0; side < 2; ++side)
        EXPECT_NEAR(quieter["outputRMS"][side].get<double>(), 0.25 * quieter["chainRMS"][side].get<double>(), 1e-6);
}

TEST_F(Monitoring, TunerReportsTheNoteThatIsPlayed) {
    controller->HandleUIMessage(R"({"type":"tuner","action":"start"})");
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 466.16 * i / 48000.0));
    Run(tone.size(), 128, &tone);
    json update;
    // The tuner's worker names the readings; a loaded machine may hold it back.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (update.is_null() && std::chrono::steady_clock::now() < deadline) {
        host.ClearSent();
        controller->OnIdle();
        for (const json& message : host.SentJson())
            if (message.value("type", "") == "tunerUpdate" && message.value("detected", false)) update = message;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(update.is_object());
    EXPECT_EQ(update["noteName"], "A#/Bb");
    EXPECT_EQ(update["octave"], 4);
    EXPECT_NEAR(update["centOffset"].get<double>(), 0.0, 5.0);
}

// A hidden page (the page's own report, or the editor's when it goes) stops a
// tuner that silences the output; one that lets the guitar through runs on.
TEST_F(Monitoring, AHiddenPageStopsATunerThatSilencesTheOutput) {
    struct Case {
        const char* tuner;       // the request before the report; null: the tuner stays off
        const char* visibility;  // the "uiVisibility" report
        bool runs;               // the tuner afterwards
        bool stoppedSent;        // "tunerStopped" went to the page
    };
    const Case cases[] = {
        {R"({"type":"tuner","action":"start","liveMode":false})", R"({"type":"uiVisibility","visible":false})", false,
         true},
        {R"({"type":"tuner","action":"start","liveMode":true})", R"({"type":"uiVisibility","visible":false})", true,
         false},
        {R"({"type":"tuner","action":"start","liveMode":false})", R"({"type":"uiVisibility","visible":true})", true,
         false},
        {nullptr, R"({"type":"uiVisibility","visible":false})", false, false},
    };
    const std::vector<float> ones(48000, 1.0f);
    const float heard = Run(ones.size(), 128, &ones).back();  // once the chain's voice has faded in
    ASSERT_GT(heard, 0.1f);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.visibility);
        controller->HandleUIMessage(R"({"type":"tuner","action":"stop"})");
        if (c.tuner != nullptr) controller->HandleUIMessage(c.tuner);
        const bool live = controller->mixer.Tuner().liveMode.load();
        host.ClearSent();
        controller->HandleUIMessage(c.visibility);
        EXPECT_EQ(controller->mixer.Tuner().enabled.load(), c.runs);
        EXPECT_EQ(SentOfType("tunerStopped").size(), c.stoppedSent ? 1u : 0u);
        // Silent only while a tuner without live mode still listens.
        EXPECT_FLOAT_EQ(Run(1280, 128, &ones).back(), c.runs && !live ? 0.0f : heard);
    }
    controller->HandleUIMessage(R"({"type":"uiVisibility","visible":true})");
}

TEST_F(Monitoring, ControllerTeardownDuringTunerReadingsIsClean) {
    std::vector<float> tone(4096);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<float>(std::sin(2.0 * 3.141592653589793 * 110.0 * i / 48000.0));
    for (int round = 0; round < 50; ++round) {
        controller->HandleUIMessage(R"({"type":"tuner","action":"start"})");
        Run(tone.size(), 128, &tone);
        controller.reset();
        MakeController(false);
        controller->Prepare(48000.0, 128);
        AddChain();
    }
}

}  // namespace
}  // namespace raredazo::test
