/*
 * Drives riff capture through JSON requests and blocks of audio, then checks the messages sent and
 * the samples held against exact frame counts. A test sends a start, arm or import request, feeds
 * input with Play and reads the answers back by type, while the record itself is reached through
 * controller->riffCapture. The counts rest on the fixture's 48 kHz rate: a 4/4 bar at 120 BPM
 * lasts 2 s, or 96000 frames. Capture state carries over from one request to the next within a
 * test, so the order of the sends matters.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/foundation/FileIO.h"
#include "tests/practice/RiffFixture.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo::test {
namespace {

using json = nlohmann::json;
using RiffCapture = RiffFixture;

// The count-in bar takes input frames 0 to 95999 and the two recorded bars take 96000 to 287999,
// so the saved WAV must hold that slice of the input.
TEST_F(RiffCapture, ARecordingIsTheInputAfterTheCountInByteForByte) {
    Send({{"type", "startRiffCapture"}, {"tempoBpm", 120}, {"bars", 2}, {"countInBars", 1}});
    const auto started = Sent("riffCaptureStarted");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["estimatedSeconds"], 4.0);
    const auto record = controller->riffCapture;
    ASSERT_TRUE(record);
    // Two bars are 2 * 96000 = 192000 frames. The end position adds the count-in, and 192000
    // frames spread over 256 peaks give 750 frames a peak.
    EXPECT_EQ(record->left.size(), 192000u);
    EXPECT_EQ(record->countInSamples, 96000u);
    EXPECT_EQ(record->endPosition, 288000u);
    EXPECT_EQ(record->samplesPerPeak, 750u);

    // The 1000 frames past the end must not reach the take. Different seeds for the two sides make
    // swapped channels show up.
    const std::vector<float> left = Noise(288000 + 1000, 7), right = Noise(288000 + 1000, 8);
    Play(left, right);
    const auto progress = Sent("riffCaptureProgress");
    ASSERT_GE(progress.size(), 10u);
    std::uint64_t previous = 0;
    for (const json& p : progress) {
        // Progress messages lie at least 12000 frames (0.25 s) apart; starting from 0 holds the
        // first one to the same distance.
        EXPECT_GE(p["capturedSamples"].get<std::uint64_t>(), previous + 12000);
        EXPECT_EQ(p["waveformPeaks"].size(), 256u);
        previous = p["capturedSamples"];
    }
    const auto stopped = Sent("riffCaptureStopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["capturedSamples"], 192000u);
    EXPECT_EQ(stopped[0]["bars"], 2);
    EXPECT_TRUE(record->completed);

    Send({{"type", "saveRiffTake"}, {"title", "Noise"}});
    const auto saved = Sent("riffSaved");
    ASSERT_EQ(saved.size(), 1u);
    const std::vector<float> expectedL(left.begin() + 96000, left.begin() + 288000);
    const std::vector<float> expectedR(right.begin() + 96000, right.begin() + 288000);
    EXPECT_EQ(util::ReadFileBytes(saved[0]["path"].get<std::string>()),
              util::EncodeStereo16BitWav(expectedL, expectedR, 48000));
    // Saved once: the held take is gone.
    Send({{"type", "saveRiffTake"}});
    EXPECT_EQ(ErrorDetails().back(), "Riff Library / No completed take to save");
}

TEST_F(RiffCapture, AnArmedCaptureStartsAtTheFirstLoudEnoughSample) {
    for (float level : {0.000999f, 0.001f}) {
        // The first level leaves its capture armed, so it is cancelled here before the second pass
        // arms again.
        Send({{"type", "stopRiffCapture"}, {"canceled", true}});
        host.ClearSent();
        Send({{"type", "armRiffCapture"}, {"countInBars", 0}, {"bars", 1}});
        std::vector<float> silence(1100, 0.0f);  // the first 100 only switch to listening
        Play(silence, silence, 100);
        std::vector<float> block(100, 0.0f);
        block[37] = level;
        Play(block, block, 100);
        const auto started = Sent("riffCaptureStarted");
        if (level < 0.001f) {
            EXPECT_TRUE(started.empty());
            continue;
        }
        ASSERT_EQ(started.size(), 1u);
        // Counted from the end of the 100 frames that switch to listening: 1000 silent frames plus
        // 37 in the loud block make 1037.
        EXPECT_EQ(started[0]["barAlignOffsetSamples"], 1037u);
        EXPECT_EQ(started[0]["countInBars"], 0);
        EXPECT_EQ(controller->riffCapture->left[37], 0.001f);  // the take starts with the block's frame 0
        EXPECT_EQ(controller->riffCapture->cursor, 100u);
    }
}

TEST_F(RiffCapture, RequestsAreBoundedAndAStopKeepsWhatWasRecorded) {
    Send({{"type", "armRiffCapture"}, {"bars", 100}});
    EXPECT_EQ(Sent("riffCaptureArmed").back()["bars"], 64);
    Send({{"type", "startRiffCapture"}});
    EXPECT_EQ(ErrorDetails().back(), "Riff Capture / Capture or arm is already active");
    // A plain stop, without the canceled flag, still ends as a cancel here, since an armed capture
    // has no samples to keep.
    Send({{"type", "stopRiffCapture"}});
    EXPECT_EQ(Sent("riffCaptureCanceled").size(), 1u);  // armed and never started
    EXPECT_FALSE(controller->riffCapture);

    // Too long a take is refused before its buffers exist.
    Send({{"type", "startRiffCapture"}, {"bars", 1e9}, {"tempoBpm", 30}, {"timeSigNum", 1000}});
    EXPECT_EQ(ErrorDetails().back(), "Riff Capture / Capture is too long");
    EXPECT_FALSE(controller->riffCapture);

    // 72000 of the 192000 requested frames are played, which is 0.75 of a bar. The stop reports 1
    // bar, not the 2 asked for.
    Send({{"type", "startRiffCapture"}, {"tempoBpm", 120}, {"bars", 2}, {"countInBars", 0}});
    const std::vector<float> input = Noise(72000, 3);
    Play(input, input, 100);
    Send({{"type", "stopRiffCapture"}});
    const json stopped = Sent("riffCaptureStopped").back();
    EXPECT_EQ(stopped["capturedSamples"], 72000u);
    EXPECT_EQ(stopped["bars"], 1);
    EXPECT_EQ(stopped["hasAudio"], true);
    EXPECT_EQ(stopped["waveformPeaks"].size(), 256u);

    // A take is held: a new capture replaces it.
    Send({{"type", "startRiffCapture"}, {"countInBars", 0}});
    EXPECT_TRUE(controller->riffCapture->capturing);
}

// A count past 64 bits is held at the top, not wrapped round to a negative one.
TEST_F(RiffCapture, ACountPast64BitsIsHeldAtTheTop) {
    // Read as a signed 64-bit number this value would be -1, which could not end up at the upper
    // limit of 64.
    Send({{"type", "armRiffCapture"}, {"bars", std::numeric_limits<std::uint64_t>::max()}});
    EXPECT_EQ(Sent("riffCaptureArmed").back()["bars"], 64);
}

TEST_F(RiffCapture, RecordingAllocatesNothing) {
    Send({{"type", "startRiffCapture"}, {"tempoBpm", 120}, {"bars", 4}, {"countInBars", 1}});
    const std::vector<float> input = Noise(128, 9);
    std::vector<float> inL = input, inR = input, outL(128), outR(128);
    float* in[2] = {inL.data(), inR.data()};
    float* out[2] = {outL.data(), outR.data()};
    // The buffers and the first block come before the guard, so their allocations are not counted.
    controller->ProcessAudio(in, out, 128);
    AllocationGuard guard;
    // Five bars with the count-in are 5 * 96000 = 480000 frames; 3800 blocks of 128 are 486400, so
    // the end of the take falls under the guard too.
    for (int b = 0; b < 3800; ++b)  // count-in, recording, progress and the end
        controller->ProcessAudio(in, out, 128);
    EXPECT_EQ(guard.HeapOperations(), 0u);
    EXPECT_TRUE(controller->riffCapture->completed);
}

TEST_F(RiffCapture, ImportTrimAndTheirErrors) {
    // 88200 frames at 44.1 kHz last 2 s, one bar at 120 BPM. The take keeps the file's rate, and
    // the single channel fills both sides.
    const std::vector<float> mono = Noise(88200, 4, 0.9f);
    const std::vector<float>* channels[1] = {&mono};
    const std::string takeId = Import(util::Encode16BitWav(channels, 44100), {{"tempoBpm", 120}});
    const json imported = Sent("riffCaptureStopped").back();
    EXPECT_EQ(imported["source"], "import");
    EXPECT_EQ(imported["capturedSamples"], 88200u);
    EXPECT_EQ(imported["sampleRate"], 44100.0);
    EXPECT_EQ(imported["bars"], 1);
    EXPECT_FALSE(imported.contains("patternId"));
    EXPECT_EQ(controller->riffCapture->left, controller->riffCapture->right);

    std::vector<float> ramp(1000);
    // Neighbouring values differ by 0.0005, about 16 steps of 16-bit audio, so a trimmed take's
    // first sample tells which frame it came from.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 2000.0f;
    // Ratios are scaled by the 1000 frames: 0.25 to 0.5 keeps 250 frames from 250 on. An end
    // before the start, or a start at the very end, still leaves one frame.
    struct Case {
        double start, end;
        std::size_t first, count;
    } cases[] = {{0.25, 0.5, 250, 250}, {0.9, 0.1, 900, 1}, {1.0, 1.0, 999, 1}};
    for (const Case& c : cases) {
        const std::string id = Import(util::EncodeStereo16BitWav(ramp, ramp, 48000), {{"bars", 0}});
        EXPECT_EQ(controller->riffCapture->config.bars, 1);
        const std::vector<float> before = controller->riffCapture->left;
        Send({{"type", "trimCapturedRiff"}, {"startRatio", c.start}, {"endRatio", c.end}});
        const json trimmed = Sent("riffCaptureStopped").back();
        EXPECT_EQ(trimmed["source"], "trim");
        EXPECT_EQ(trimmed["takeId"], id);
        ASSERT_EQ(controller->riffCapture->left.size(), c.count) << c.start;
        EXPECT_EQ(controller->riffCapture->left[0], before[c.first]) << c.start;
    }
    EXPECT_NE(takeId, "");

    host.ClearSent();
    Send({{"type", "importRiffWav"}});
    Send({{"type", "importRiffWav"}, {"data", "@@"}});
    Send({{"type", "importRiffWav"}, {"data", util::EncodeBase64(std::vector<std::uint8_t>{'f', 'L', 'a', 'C', 1})}});
    // Discards the held take so that the trim below has nothing to work on. The cancel itself adds
    // no entry to the error list.
    Send({{"type", "stopRiffCapture"}, {"canceled", true}});
    Send({{"type", "trimCapturedRiff"}});
    EXPECT_EQ(ErrorDetails(),
              (std::vector<std::string>{"Riff Library / Dropped audio data is missing",
                                        "Riff Library / Failed to decode dropped audio data",
                                        "Riff Library / Unsupported audio format (expected WAV, AIFF, or MP3)",
                                        "Riff Library / No captured take available to trim"}));
}

// The import arrives while the count-in is still guiding; it must take over the record as a
// completed take and stop the click.
TEST_F(RiffCapture, AnImportReplacingARecordingEndsItsGuidance) {
    host.standalone = true;
    Send({{"type", "startRiffCapture"}, {"countInBars", 1}});
    ASSERT_TRUE(controller->metronome->GuidanceActive());
    const std::vector<float> x = Noise(4800, 2);
    Import(util::EncodeStereo16BitWav(x, x, 48000));
    EXPECT_FALSE(controller->metronome->GuidanceActive());
    EXPECT_TRUE(controller->riffCapture->completed);
}

}  // namespace
}  // namespace raredazo::test
