// The metronome's riff guidance as riff capture and the riff library drive it
// (standalone program: the plug-in never guides).

#include <string>
#include <vector>

#include "tests/practice/PracticeTestSignals.h"
#include "tests/practice/RiffFixture.h"

namespace raredazo::test {
namespace {

using json = nlohmann::json;

class RiffGuidance : public RiffFixture {
protected:
    void SetUp() override {
        host.standalone = true;
        RiffFixture::SetUp();
    }

    // The output of `seconds` of silent input.
    std::vector<float> Listen(double seconds) {
        std::vector<float> out;
        std::vector<float> l(128), r(128);
        for (std::size_t at = 0; at < static_cast<std::size_t>(seconds * 48000.0); at += 128) {
            std::fill(l.begin(), l.end(), 0.0f);
            std::fill(r.begin(), r.end(), 0.0f);
            float* io[2] = {l.data(), r.data()};
            controller->ProcessAudio(io, io, 128);
            out.insert(out.end(), l.begin(), l.end());
        }
        return out;
    }
};

TEST_F(RiffGuidance, ACaptureClicksAtItsOwnTempoUntilItEnds) {
    Send({{"type", "startRiffCapture"}, {"tempoBpm", 300}, {"timeSigNum", 3}, {"bars", 8}, {"countInBars", 1}});
    ASSERT_TRUE(controller->metronome->GuidanceActive());
    EXPECT_FALSE(controller->metronome->guidanceTiedToPreview.load());
    const std::vector<float> out = Listen(2.0);
    const std::vector<std::size_t> onsets = Onsets(out, 0.05, 4800);
    ASSERT_GE(onsets.size(), 8u);
    for (std::size_t i = 1; i < onsets.size(); ++i)
        EXPECT_EQ(onsets[i] - onsets[i - 1], 9600u) << i;  // 300 BPM at 48 kHz

    // Stopping a demo preview leaves a capture's guidance alone; stopping the capture ends it.
    Send({{"type", "stopDemoAudio"}});
    EXPECT_TRUE(controller->metronome->GuidanceActive());
    Send({{"type", "stopRiffCapture"}});
    EXPECT_FALSE(controller->metronome->GuidanceActive());
    const std::vector<float> after = Listen(0.5);
    float loudest = 0.0f;
    for (float v : after) loudest = std::max(loudest, std::fabs(v));
    EXPECT_LT(loudest, 1e-4f);  // the metronome itself is off
}

TEST_F(RiffGuidance, ACaptureWithoutClickEndsRunningGuidanceAndPreviewGuidanceEndsWithThePreview) {
    const std::vector<float> x = Noise(4800, 1);
    Import(util::EncodeStereo16BitWav(x, x, 48000), {{"tempoBpm", 150}});
    Send({{"type", "previewCapturedRiff"}});
    ASSERT_TRUE(controller->metronome->GuidanceActive());
    EXPECT_TRUE(controller->metronome->guidanceTiedToPreview.load());
    EXPECT_EQ(controller->metronome->GuidanceTempoBpm(), 150.0);
    Listen(0.2);  // the 0.1 s take plays out: its guidance goes with it
    EXPECT_FALSE(controller->metronome->GuidanceActive());

    Send({{"type", "previewCapturedRiff"}, {"repeat", true}});
    ASSERT_TRUE(controller->metronome->GuidanceActive());
    Send({{"type", "startRiffCapture"}, {"metronomeClickEnabled", false}});
    EXPECT_FALSE(controller->metronome->GuidanceActive());
}

TEST_F(RiffGuidance, ThePluginNeverGuides) {
    host.standalone = false;
    Send({{"type", "startRiffCapture"}});
    EXPECT_FALSE(controller->metronome->GuidanceActive());
}

}  // namespace
}  // namespace raredazo::test
