/*
 * Drives a DemoPreviewService by hand, with no audio thread: clips are encoded in memory, started
 * as previews and pulled out block by block through MixIntoInput. What is heard is compared sample
 * for sample with the same clip after WAV decoding. Messages and errors go to callbacks that
 * collect them in vectors, so the tests can check their order and wording. Completion is looked
 * for after OnIdle, which the tests call themselves once the clip has been mixed to its end.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/Base64.h"
#include "engine/foundation/Wav.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "engine/practice/DemoPreviewService.h"
#include "tests/practice/PracticeTestSignals.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/FakePluginHost.h"

namespace raredazo::test {
namespace {

// A clip whose left sample i is i + 1 (as 16-bit steps) and right is -3 (i + 1):
// every frame can be told from every other after the WAV round trip.
std::vector<std::uint8_t> CountingClip(std::size_t frames, int rate, std::vector<float>* leftOut = nullptr,
                                       std::vector<float>* rightOut = nullptr) {
    // The count wraps after 10000 frames so that the right channel stays in range: its largest
    // size is 3 * 10000 = 30000 steps of 32767. Frames 10000 apart therefore carry equal values.
    std::vector<float> l(frames), r(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        l[i] = static_cast<float>((i % 10000) + 1) / 32767.0f;
        r[i] = -3.0f * l[i];
    }
    std::vector<std::uint8_t> bytes = util::EncodeStereo16BitWav(l, r, rate);
    // Callers get the decoded samples, not the floats computed above, because 16-bit rounding
    // changes them and the tests compare with exact equality.
    const auto decoded = util::DecodePcmWav(bytes);
    if (leftOut) leftOut->assign(decoded->samples[0].begin(), decoded->samples[0].end());
    if (rightOut) rightOut->assign(decoded->samples[1].begin(), decoded->samples[1].end());
    return bytes;
}

// Holds the service with everything handed to it. The service is declared last and so destroyed
// first, while the host, mixer, mutex, flag and the vectors its callbacks write to still exist.
class DemoPreview : public ::testing::Test {
protected:
    void SetUp() override {
        // Errors are kept as "title / detail" so that one string comparison covers both parts.
        // Messages are parsed on arrival, so text that is not valid JSON throws here instead of
        // being stored.
        service = std::make_unique<DemoPreviewService>(
            host, mixer, engineMutex, signalTest,
            [this](const std::string& title, const std::string& detail) { errors.push_back(title + " / " + detail); },
            [this](const std::string& text) { sent.push_back(nlohmann::json::parse(text)); });
    }

    // One block of `n` frames mixed into silence.
    std::vector<float> Block(int n, std::vector<float>* rightOut = nullptr) {
        // The buffers start at zero, so what comes back is the preview alone. Without rightOut the
        // second channel pointer is null, which makes the input mono and the result the average of
        // both clip channels; tests that need the plain left channel must pass a right buffer.
        std::vector<float> l(static_cast<std::size_t>(n)), r(static_cast<std::size_t>(n));
        float* in[2] = {l.data(), rightOut ? r.data() : nullptr};
        service->MixIntoInput(in, n);
        if (rightOut) *rightOut = r;
        return l;
    }

    std::vector<std::string> Types() const {
        std::vector<std::string> out;
        for (const auto& m : sent) out.push_back(m.at("type"));
        return out;
    }

    FakePluginHost host;
    MultiPresetMixer mixer;
    std::mutex engineMutex;
    // While this is true, starting a preview is refused with an error.
    std::atomic<bool> signalTest{false};
    std::vector<std::string> errors;
    std::vector<nlohmann::json> sent;
    std::unique_ptr<DemoPreviewService> service;
};

TEST_F(DemoPreview, AOneShotClipEndsInsideABlockAndIsReportedOnce) {
    std::vector<float> clip, clipR;
    ASSERT_TRUE(service->StartPreviewFromBytes(CountingClip(1000, 48000, &clip, &clipR), "c1", "", false));
    // The empty title given above is replaced by the id.
    EXPECT_EQ(sent.back(), (nlohmann::json{{"type", "previewStarted"}, {"id", "c1"}, {"title", "c1"}}));
    std::vector<float> heard;
    // Four blocks of 256 make 1024 frames, so the 1000-frame clip runs out 232 frames into the
    // last one.
    for (int b = 0; b < 4; ++b) {
        const std::vector<float> block = Block(256);
        heard.insert(heard.end(), block.begin(), block.end());
    }
    ASSERT_EQ(heard.size(), 1024u);
    for (std::size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(heard[i], (clip[i] + clipR[i]) * 0.5f) << i;  // a mono input hears the average
    EXPECT_FALSE(service->IsPreviewActive());
    // The second call is there to catch a repeated report, which would show up as a third entry in
    // the list below.
    service->OnIdle();
    service->OnIdle();
    EXPECT_EQ(Types(), (std::vector<std::string>{"previewStarted", "previewComplete"}));
    EXPECT_EQ(sent.back()["title"], "c1");
}

TEST_F(DemoPreview, StereoInputGetsEachChannelAndTheLastFramesStayUntouched) {
    std::vector<float> clip, clipR;
    ASSERT_TRUE(service->StartPreviewFromBytes(CountingClip(1000, 48000, &clip, &clipR), "c", "Clip", false));
    std::vector<float> right;
    // Plays 3 * 256 = 768 frames, which leaves 1000 - 768 = 232 for the block under test.
    for (int b = 0; b < 3; ++b) Block(256, &right);
    // A non-zero start value shows that the preview is added to the input rather than written over
    // it, and that the 24 frames after the clip's end are left alone.
    std::vector<float> l(256, 7.0f), r(256, 7.0f);
    float* in[2] = {l.data(), r.data()};
    service->MixIntoInput(in, 256);
    for (std::size_t i = 0; i < 232; ++i) {
        ASSERT_EQ(l[i], 7.0f + clip[768 + i]);
        ASSERT_EQ(r[i], 7.0f + clipR[768 + i]);
    }
    for (std::size_t i = 232; i < 256; ++i) ASSERT_EQ(l[i], 7.0f) << i;
}

TEST_F(DemoPreview, ALoopingRegionPlaysItsSeamThenContinuesAfterIt) {
    std::vector<float> clip;
    const std::vector<std::uint8_t> bytes = CountingClip(3 * 48000, 48000, &clip);
    const std::string data = util::EncodeBase64(bytes);
    service->StartPreview({{"audio", {{"data", data}, {"id", "x"}}},
                           {"region", {{"startSec", 1.0}, {"endSec", 2.0}, {"looping", true}}}});
    const auto region = service->CurrentRegion();
    ASSERT_TRUE(region);
    // At 48000 Hz the region from 1 s to 2 s is frames 48000 up to, but not including, 96000.
    EXPECT_EQ(region->startFrame, 48000u);
    EXPECT_EQ(region->endFrame, 96000u);
    // 384 frames are 8 ms at this rate.
    ASSERT_EQ(region->seamLeft.size(), 384u);
    std::vector<float> heard;
    while (heard.size() < 48000 + 384 + 100) {
        // Passed so that the input is stereo and the block holds the left channel unaveraged.
        std::vector<float> right;
        const std::vector<float> block = Block(500, &right);
        heard.insert(heard.end(), block.begin(), block.end());
    }
    EXPECT_EQ(heard[0], clip[48000]);  // the new preview starts at its first frame
    EXPECT_EQ(heard[47999], clip[95999]);
    EXPECT_EQ(heard[48000], region->seamLeft[0]);  // then the seam
    EXPECT_EQ(heard[48383], region->seamLeft[383]);
    // The seam stands in for the region's first 384 frames, so playback goes on at 48000 + 384.
    // The indices into heard and clip agree here because one pass of the region is as long as the
    // clip part before it.
    EXPECT_EQ(heard[48384], clip[48384]);  // then on after it

    // Becoming a one-shot region and back: the seam is not played at once.
    service->SetPreviewRegion(1.0, 2.0, false);
    service->SetPreviewRegion(1.0, 2.0, true);
    // Read after both region changes, since the next block has to go on from exactly this frame.
    const std::uint64_t at = service->Position();
    std::vector<float> right;
    const std::vector<float> next = Block(10, &right);
    EXPECT_EQ(next[0], clip[at]);
}

// A loop whose end is the clip's end plays the clip again and again, sample
// for sample, whatever its length in seconds comes to: the whole-clip loop of
// a demo clip, a region ending at 0 s (the clip's end) and one ending at the
// clip's length in seconds. The lengths are ones whose end, turned into
// seconds and back, falls a fraction of a frame short.
TEST_F(DemoPreview, AWholeClipLoopRepeatsTheClipWithNoFrameSkipped) {
    // The clips of 49 and 46 frames are shorter than a block of 256, so they wrap several times
    // within one call; the longer ones wrap after many blocks.
    const std::pair<std::size_t, int> clips[] = {{49, 48000}, {96001, 48000}, {46, 44100}, {44109, 44100}};
    for (const auto& [frames, rate] : clips) {
        // Host and clip share one rate, so heard frames can be compared with the decoded clip one
        // for one.
        host.sampleRate = rate;
        std::vector<float> clip, clipR;
        const std::vector<std::uint8_t> bytes = CountingClip(frames, rate, &clip, &clipR);
        const double seconds = static_cast<double>(frames) / rate;
        // For the demo clip the end time is not used: looping is asked for by the last argument of
        // StartPreviewFromBytes, without a region.
        const struct {
            const char* name;
            bool demoClip;
            double endSec;
        } ways[] = {
            {"demo clip looping", true, 0.0}, {"region to 0 s", false, 0.0}, {"region to its length", false, seconds}};
        for (const auto& way : ways) {
            const std::string where = std::to_string(frames) + " at " + std::to_string(rate) + ", " + way.name;
            if (way.demoClip)
                ASSERT_TRUE(service->StartPreviewFromBytes(bytes, "x", "", true)) << where;
            else
                ASSERT_TRUE(
                    service->StartPreview({{"audio", {{"data", util::EncodeBase64(bytes)}}},
                                           {"region", {{"startSec", 0.0}, {"endSec", way.endSec}, {"looping", true}}}}))
                    << where;
            const auto region = service->CurrentRegion();
            ASSERT_TRUE(region) << where;
            EXPECT_EQ(region->endFrame, frames) << where;
            std::vector<float> heard, heardR;
            // Long enough for at least three full passes, so an error that builds up from pass to
            // pass shows as well.
            while (heard.size() < 3 * frames + 300) {
                std::vector<float> right;
                const std::vector<float> block = Block(256, &right);
                heard.insert(heard.end(), block.begin(), block.end());
                heardR.insert(heardR.end(), right.begin(), right.end());
            }
            // A result equal to the length heard means that no frame left the loop.
            EXPECT_EQ(FirstFrameOffTheLoop(heard, clip), heard.size()) << where;
            EXPECT_EQ(FirstFrameOffTheLoop(heardR, clipR), heardR.size()) << where;
        }
    }
}

TEST_F(DemoPreview, RefusalsAreReportedAndLeaveThePreviewAsItWas) {
    ASSERT_TRUE(service->StartPreviewFromBytes(CountingClip(1000, 48000), "keep", "Keep", false));
    signalTest = true;
    EXPECT_FALSE(service->StartPreviewFromBytes(CountingClip(10, 48000), "b", "", false));
    // This data is no audio file either, yet the expected error is the one about the signal path
    // test: that check comes before decoding.
    service->StartPreview({{"audio", {{"data", "AAAA"}}}});
    signalTest = false;
    service->StartPreview({{"type", "previewDemoAudio"}});
    service->StartPreview({{"audio", {{"id", "x"}}}});
    service->StartPreview({{"audio", {{"data", "%%%"}}}});
    service->StartPreview(
        {{"audio", {{"data", util::EncodeBase64(std::vector<std::uint8_t>{'f', 'L', 'a', 'C', 0, 0})}}}});
    // One entry for each refused call, in call order.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Demo preview unavailable / Signal path test is currently running",
                          "Demo preview unavailable / Signal path test is currently running",
                          "Demo preview unavailable / Audio payload is missing",
                          "Demo preview unavailable / Audio payload did not include data",
                          "Demo preview unavailable / Unable to decode audio data",
                          "Demo preview unavailable / Unsupported audio format (expected WAV, AIFF, or MP3)"}));
    EXPECT_EQ(service->CurrentBuffer()->id, "keep");
    EXPECT_TRUE(service->IsPreviewActive());
    // Data of the wrong JSON type is not reported through the error callback; the JSON library's
    // exception reaches the caller.
    EXPECT_THROW(service->StartPreview({{"audio", {{"data", 5}}}}), nlohmann::json::type_error);

    // Drops the start message so that the two stops are entries 0 and 1.
    sent.clear();
    service->StopPreview();
    service->StopPreview();
    EXPECT_EQ(sent[0], (nlohmann::json{{"type", "previewStopped"}, {"id", "keep"}, {"title", "Keep"}}));
    // With nothing left to stop, the message is still sent but carries no id or title.
    EXPECT_EQ(sent[1], (nlohmann::json{{"type", "previewStopped"}}));
}

TEST_F(DemoPreview, MixingAllocatesNothing) {
    ASSERT_TRUE(service->StartPreviewFromBytes(CountingClip(48000, 48000), "c", "", true));
    // Allocated before counting starts, so that the count covers the mixing calls and not the
    // test's own buffers.
    std::vector<float> l(128), r(128);
    float* in[2] = {l.data(), r.data()};
    EXPECT_EQ(CountHeapOperations([&] {
                  // 800 * 128 = 102400 frames pass the end of the 48000-frame clip twice, so the
                  // loop's wrap is counted too.
                  for (int b = 0; b < 800; ++b) service->MixIntoInput(in, 128);
              }),
              0u);
}

}  // namespace
}  // namespace raredazo::test
