// Backing tracks heard through the controller's audio entry: 44.1 kHz and MP3
// tracks in a 48 kHz engine, 128-frame blocks, the render thread running.

#include <cmath>
#include <string>
#include <vector>

#include "engine/foundation/Base64.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/practice/PracticeTestSignals.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo::test {
namespace {

// Each test gets a new controller prepared at 48 kHz and drives it with the JSON messages the page
// sends. Render can return with the transport still playing, so the tests that loop over cases
// send a stop before the next load.
class PracticeRoundTrip : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        MakeController();
        controller->Prepare(48000.0, 128);
    }

    void Load(const std::vector<std::uint8_t>& bytes) {
        controller->HandleUIMessage(
            nlohmann::json{{"type", "loadPracticeToolFileData"}, {"fileName", "t"}, {"data", util::EncodeBase64(bytes)}}
                .dump());
        ASSERT_TRUE(controller->practiceTool->IsLoaded());
    }

    void Set(const std::string& type, const char* key, double value) {
        controller->HandleUIMessage(nlohmann::json{{"type", type}, {key, value}}.dump());
    }

    // Plays `seconds` of output through ProcessAudio; each block waits until
    // the render thread has it ready, as a real-time callback would find it.
    std::vector<float> Render(double seconds) {
        controller->HandleUIMessage(R"({"type":"setPracticeToolTransport","action":"play"})");
        PracticeToolService& tool = *controller->practiceTool;
        std::vector<float> out;
        std::vector<float> inL(128), inR(128), outL(128), outR(128);
        // Output grows by whole 128-frame blocks: 3 s asks for 144000 samples, which is 1125
        // blocks. A track that runs out ends the loop sooner, so callers check what they got.
        while (out.size() < static_cast<std::size_t>(seconds * 48000.0) &&
               tool.State() == PracticeToolService::kPlaying) {
            // A full queue alone could still hold frames made before the latest load, speed or
            // pitch message; RenderCaughtUp rules those out.
            EXPECT_TRUE(WaitUntil([&] { return tool.RenderCaughtUp() && tool.QueuedFrames() >= 128; }));
            std::fill(inL.begin(), inL.end(), 0.0f);
            std::fill(inR.begin(), inR.end(), 0.0f);
            float* in[2] = {inL.data(), inR.data()};
            float* o[2] = {outL.data(), outR.data()};
            EXPECT_TRUE(controller->ProcessAudio(in, o, 128));
            // The left channel is enough, since both sides of the test tracks carry the same
            // signal.
            out.insert(out.end(), outL.begin(), outL.end());
        }
        return out;
    }
};

TEST_F(PracticeRoundTrip, TempoFollowsTheSpeed) {
    struct Case {
        bool mp3;
        double speed;
        double bpm;
    } cases[] = {{false, 0.75, 90.0},
                 {false, 1.5, 180.0},
                 // 20 MP3 frames of 1152 at 48 kHz a beat: 125 BPM.
                 {true, 0.75, 93.75},
                 {true, 1.5, 187.5}};
    const std::vector<float> clicks = ClickTrack(120.0, 44100.0, 12.0);
    for (const Case& c : cases) {
        // The burst track is 20 beats of 0.48 s, 9.6 s in all. At speed 1.5 it lasts 6.4 s, just
        // longer than the 6 s rendered, so fewer beats would end the playback early.
        Load(c.mp3 ? Mp3BurstTrack(19, 20) : util::EncodeStereo16BitWav(clicks, clicks, 44100));
        Set("setPracticeToolSpeed", "ratio", c.speed);
        const std::vector<float> out = Render(6.0);
        // The 0.15 s gap makes one beat count once although its waveform crosses the threshold
        // many times. It must stay below the shortest beat, 0.32 s at 187.5 BPM.
        const std::vector<std::size_t> onsets = Onsets(out, 0.3, static_cast<std::size_t>(0.15 * 48000));
        ASSERT_GE(onsets.size(), 6u) << c.mp3 << " " << c.speed;
        EXPECT_NEAR(TempoFromOnsets(onsets, 48000.0), c.bpm, c.bpm * 0.005) << c.mp3 << " " << c.speed;
        controller->HandleUIMessage(R"({"type":"setPracticeToolTransport","action":"stop"})");
    }
}

TEST_F(PracticeRoundTrip, PitchFollowsTheSemitonesAndNotTheSpeed) {
    struct Case {
        double semitones;
        double speed;
        double hz;
    } cases[] = {{12.0, 1.0, 880.0}, {0.0, 2.0, 440.0}, {-12.0, 0.5, 220.0}};
    // Eight seconds last 4 s at speed 2, enough for the 3 s rendered.
    const std::vector<float> tone = Sine<float>(440.0, 44100.0, 44100 * 8, 0.5);
    for (const Case& c : cases) {
        Load(util::EncodeStereo16BitWav(tone, tone, 44100));
        Set("setPracticeToolPitch", "semitones", c.semitones);
        Set("setPracticeToolSpeed", "ratio", c.speed);
        const std::vector<float> out = Render(3.0);
        ASSERT_GE(out.size(), 3u * 48000u);
        const double hz = ZeroCrossingFrequency(out, 48000, 3 * 48000, 48000.0);
        EXPECT_NEAR(Cents(hz, c.hz), 0.0, 5.0) << c.semitones << " st at speed " << c.speed << ": " << hz;
        controller->HandleUIMessage(R"({"type":"setPracticeToolTransport","action":"stop"})");
    }
}

TEST_F(PracticeRoundTrip, AnEngineRateChangeKeepsTempoAndPitch) {
    const std::vector<float> tone = Sine<float>(440.0, 44100.0, 44100 * 8, 0.5);
    Load(util::EncodeStereo16BitWav(tone, tone, 44100));
    controller->Prepare(96000.0, 128);
    host.sampleRate = 96000.0;
    // The track is converted to the new rate by a task on the host's queue, so tasks are run until
    // a call reports one, ten calls at most.
    for (int i = 0; i < 10 && host.RunPendingTasks() == 0; ++i) {
    }
    ASSERT_EQ(controller->practiceTool->CurrentTrack()->sampleRate, 96000.0);
    // Render counts at 48 kHz, so 2.0 gives 96000 samples, which is one second at 96 kHz. The
    // frequency is taken over the second half of them.
    const std::vector<float> out = Render(2.0);
    EXPECT_NEAR(Cents(ZeroCrossingFrequency(out, 48000, 2 * 48000, 96000.0), 440.0), 0.0, 5.0);
}

}  // namespace
}  // namespace raredazo::test
