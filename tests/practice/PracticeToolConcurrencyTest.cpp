// Run again under ThreadSanitizer (scripts/test.d): the page seeks and changes
// speed and pitch 60 times a second while the audio thread plays the track
// and a preview.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/foundation/Base64.h"
#include "engine/foundation/Wav.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo::test {
namespace {

// The test thread plays the page and the host's idle calls, while a thread started in each test
// stands for the audio callback.
class PracticeToolConcurrency : public ControllerFixture {};

TEST_F(PracticeToolConcurrency, SeeksAndSpeedChangesDuringPlayback) {
    MakeController();
    controller->Prepare(48000.0, 128);
    const std::vector<float> tone = Sine<float>(220.0, 48000.0, 48000 * 4, 0.3);
    const std::vector<std::uint8_t> wav = util::EncodeStereo16BitWav(tone, tone, 48000);
    controller->HandleUIMessage(
        nlohmann::json{{"type", "loadPracticeToolFileData"}, {"fileName", "t.wav"}, {"data", util::EncodeBase64(wav)}}
            .dump());
    controller->HandleUIMessage(R"({"type":"setPracticeToolTransport","action":"play"})");
    controller->HandleUIMessage(R"({"type":"setPracticeToolLoopRegion","startSec":0.5,"endSec":1.5,"restart":true})");
    // This check comes before the audio thread starts: a failed ASSERT returns from the test, and
    // destroying a std::thread that was not joined ends the process.
    ASSERT_TRUE(controller->demoPreview->StartPreviewFromBytes(wav, "d", "Demo", true));

    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<float> inL(128), inR(128), outL(128), outR(128);
        while (!done.load()) {
            float* in[2] = {inL.data(), inR.data()};
            float* out[2] = {outL.data(), outR.data()};
            controller->ProcessAudio(in, out, 128);
            // A 128-frame block lasts 2.67 ms at 48 kHz, so a pause of 0.5 ms lets the calls come
            // faster than real time and meet the messages at more points.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    // Seeks go from 0 to 3 s in a 4 s track, so each tick starts at least a second before its end
    // and the playback does not run out. Speeds run from 0.5 to 1.7 and shifts from -2 to 2
    // semitones.
    for (int tick = 0; tick < 90; ++tick) {
        controller->HandleUIMessage(
            nlohmann::json{{"type", "seekPracticeToolFile"}, {"seconds", (tick % 7) * 0.5}}.dump());
        controller->HandleUIMessage(
            nlohmann::json{{"type", "setPracticeToolSpeed"}, {"ratio", 0.5 + (tick % 4) * 0.4}}.dump());
        controller->HandleUIMessage(
            nlohmann::json{{"type", "setPracticeToolPitch"}, {"semitones", (tick % 5) - 2}}.dump());
        // Every tenth tick replaces the track under the running audio thread. Play is sent again
        // after the load, so the state checked at the end does not depend on what a load does to
        // the transport.
        if (tick % 10 == 0) {
            controller->HandleUIMessage(R"({"type":"setPracticeToolEq","params":{"lowGain":3},"enabled":true})");
            controller->demoPreview->SetPreviewRegion(0.1 * (tick % 3), 1.0, tick % 20 == 0);
            controller->HandleUIMessage(nlohmann::json{
                {"type", "loadPracticeToolFileData"}, {"fileName", "t.wav"}, {"data", util::EncodeBase64(wav)}}
                                            .dump());
            controller->HandleUIMessage(R"({"type":"setPracticeToolTransport","action":"play"})");
        }
        controller->OnIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    controller->demoPreview->StopPreview();
    // The flag has to be set before the join, or the audio loop would not end. The join comes
    // before the fixture takes the controller down.
    done = true;
    audio.join();
    EXPECT_EQ(controller->practiceTool->State(), PracticeToolService::kPlaying);
}

TEST_F(PracticeToolConcurrency, StopTrimAndSaveRaceARecording) {
    MakeController();
    controller->Prepare(48000.0, 128);
    std::atomic<bool> done{false};
    std::thread audio([&] {
        // A steady nonzero input gives the capture something to record.
        std::vector<float> inL(128, 0.2f), inR(128, -0.2f), outL(128), outR(128);
        while (!done.load()) {
            float* in[2] = {inL.data(), inR.data()};
            float* out[2] = {outL.data(), outR.data()};
            controller->ProcessAudio(in, out, 128);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int round = 0; round < 12; ++round) {
        controller->HandleUIMessage(nlohmann::json{
            {"type", round % 2 ? "armRiffCapture" : "startRiffCapture"},
            {"tempoBpm", 300},
            {"bars", 1},
            {"countInBars", 0}}.dump());
        // The wait grows from 5 ms to 16 ms over the twelve rounds, so trim, save and preview
        // reach the recording after a different length each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
        controller->HandleUIMessage(R"({"type":"trimCapturedRiff","startRatio":0.1,"endRatio":0.9})");
        controller->HandleUIMessage(R"({"type":"saveRiffTake","riffId":"race"})");
        controller->HandleUIMessage(R"({"type":"previewCapturedRiff","repeat":true})");
        controller->OnIdle();
        controller->HandleUIMessage(R"({"type":"stopRiffCapture"})");
        controller->HandleUIMessage(R"({"type":"getRiffLibrary"})");
        controller->OnIdle();
    }
    // There is no check on the result: the test fails by a crash, a hang or a ThreadSanitizer
    // report.
    done = true;
    audio.join();
}

}  // namespace
}  // namespace raredazo::test
