/*
 * Checks the helpers behind offline rendering: the choice of sample rate and file name, the
 * waveform overview, the preparation of a source clip and the render through a mixer. Most cases
 * feed small synthetic signals and compare exact lengths or error texts. The render test works
 * with one mixer throughout, first without a preset and then with an effect that never goes quiet,
 * to reach both ways a tail can end.
 */
#include <cmath>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/Wav.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "engine/practice/OfflineRenderSupport.h"
#include "engine/presets/Preset.h"
#include "tests/practice/PracticeTestSignals.h"

namespace raredazo::test {
namespace {

using namespace controller_detail;

// Never falls silent: a constant hum whatever comes in.
class HumEffect : public EffectProcessor {
public:
    // Fills both outputs with a constant and ignores the input, so a render through it never meets
    // the quiet that would end its tail early. Process writes two output channels and needs both
    // to exist.
    void Prepare(double rate, int block) override {
        sampleRate = rate;
        maxBlockSize = block;
    }
    void Reset() override {}
    void Process(float**, float** outputs, int n) QM_NONBLOCKING override {
        for (int i = 0; i < n; ++i) outputs[0][i] = outputs[1][i] = 0.1f;
    }
    void SetParam(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string&) const override { return 0.0; }
    std::string GetType() const override { return "qm-practice-hum"; }
    std::string GetCategory() const override { return "utility"; }
};

// Builds the smallest graph that runs one effect: input, a node "n" of the given type, output,
// joined by two edges. The type must be registered before the preset goes to a mixer.
Preset ChainOf(const std::string& type) {
    Preset preset;
    preset.id = preset.name = "p";
    for (const char* id : {"__input__", "n", "__output__"}) {
        GraphNode node;
        node.id = id;
        // The two outer nodes get their fixed types from their ids; the middle one gets the
        // caller's type.
        node.type = std::string(id) == "n" ? type : (std::string(id) == "__input__" ? "input" : "output");
        preset.graph.nodes.push_back(node);
    }
    for (auto [from, to] : {std::pair{"__input__", "n"}, std::pair{"n", "__output__"}}) {
        GraphEdge edge;
        edge.from = from;
        edge.to = to;
        preset.graph.edges.push_back(edge);
    }
    return preset;
}

TEST(OfflineRender, RenderRatesAndFileNames) {
    // A rate of 0 goes with an error text, and a usable rate with an empty one. The first two
    // cases sit on either side of the rounding point: 44100.4 counts as 44100, 44100.5 does not.
    // 32000 is refused when requested but accepted as the device's own rate, which is used when
    // the request is negative, null or absent.
    struct Case {
        nlohmann::json request;
        double device;
        double rate;
        std::string error;
    } cases[] = {
        {{{"renderSampleRate", 44100.4}}, 48000, 44100, ""},
        {{{"renderSampleRate", 44100.5}}, 48000, 0, "Unsupported render sample rate"},
        {{{"renderSampleRate", 32000}}, 48000, 0, "Unsupported render sample rate"},
        {{{"renderSampleRate", "48000"}}, 48000, 0, "Render sample rate is invalid"},
        {{{"renderSampleRate", -1}}, 32000, 32000, ""},
        {{{"renderSampleRate", nullptr}}, 22050, 22050, ""},
        {nlohmann::json::object(), 0, 0, "Audio device sample rate is unavailable"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(ResolveDemoRenderSampleRate(c.request, c.device, error), c.rate) << c.request.dump();
        EXPECT_EQ(error, c.error) << c.request.dump();
    }
    // The suffix is the rate in whole kHz, cut and not rounded: 22050 gives 22. An old extension
    // is dropped whatever its case, and spaces become underscores.
    EXPECT_EQ(BuildDemoRenderSuggestedFilename("", 48000), "demo-audio-48.wav");
    EXPECT_EQ(BuildDemoRenderSuggestedFilename("My Riff.WAV", 44100), "My_Riff-44.wav");
    EXPECT_EQ(BuildDemoRenderSuggestedFilename(".wav", 176400), "wav-176.wav");  // leading dots go first
    EXPECT_EQ(BuildDemoRenderSuggestedFilename("take", 22050), "take-22.wav");
}

TEST(OfflineRender, WaveformPeaks) {
    std::vector<float> x(100, 0.0f);
    x[3] = -0.5f;
    x[7] = 1.5f;
    const nlohmann::json peaks = BuildWaveformPeaks(x, x, 256);
    // With fewer frames than buckets there is one peak per frame, so 100 and not 256. Peaks are
    // magnitudes limited to 1, hence 0.5 for -0.5 and 1.0 for 1.5.
    ASSERT_EQ(peaks.size(), 100u);
    EXPECT_EQ(peaks[3], 0.5);
    EXPECT_EQ(peaks[7], 1.0);
    // Channels of unequal length, or zero buckets, give an empty list.
    EXPECT_TRUE(BuildWaveformPeaks(x, std::vector<float>(99), 256).empty());
    EXPECT_TRUE(BuildWaveformPeaks(x, x, 0).empty());
    // 1000 frames in 256 buckets: bucket i starts at floor(i * 1000 / 256).
    std::vector<float> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
    const nlohmann::json buckets = BuildWaveformPeaks(ramp, ramp, 256);
    ASSERT_EQ(buckets.size(), 256u);
    for (std::size_t i = 0; i < 256; ++i) {
        // The ramp rises, so each bucket's peak is its last frame. Bucket 0 covers frames 0 to 2
        // (1000 / 256 = 3) and peaks at ramp[2]; bucket 1 covers 3 to 6 (2000 / 256 = 7) and peaks
        // at ramp[6].
        const std::size_t end = std::max((i + 1) * 1000 / 256, i * 1000 / 256 + 1);
        EXPECT_FLOAT_EQ(buckets[i].get<float>(), ramp[end - 1]) << i;
    }
}

TEST(OfflineRender, PreparedSourcesLoseOnlyALongSilentEnd) {
    const std::vector<float> tone = Sine<float>(440.0, 48000.0, 48000, 0.5);
    struct Case {
        std::size_t silentFrames;
        std::size_t expected;
    } cases[] = {{96000, 48000 - 0}, {2000, 50000}, {0, 48000}};
    // 96000 silent frames are cut away, while 2000 are kept and count towards the expected 50000.
    for (const Case& c : cases) {
        std::vector<float> x = tone;
        x.resize(tone.size() + c.silentFrames, 0.0f);
        std::string error;
        const auto buffer =
            PrepareOfflineRenderBuffer(util::EncodeStereo16BitWav(x, x, 48000), 48000, "id", "T", error);
        ASSERT_TRUE(buffer) << error;
        // The tone's last audible sample ends the trimmed buffer.
        if (c.silentFrames >= 2400)
            EXPECT_LE(buffer->channels[0].size(), c.expected);
        else
            EXPECT_EQ(buffer->channels[0].size(), c.expected);
        // Trimming may take at most nine frames off the tone itself, whose last samples can be too
        // quiet to count as audible.
        EXPECT_GT(buffer->channels[0].size(), 47990u);
    }
    std::string error;
    const std::vector<float> silence(4800, 0.0f);
    const auto silent =
        PrepareOfflineRenderBuffer(util::EncodeStereo16BitWav(silence, silence, 48000), 48000, "", "", error);
    ASSERT_TRUE(silent);
    EXPECT_EQ(silent->channels[0].size(), 4800u);  // all silent: kept whole
    EXPECT_FALSE(PrepareOfflineRenderBuffer({'f', 'L', 'a', 'C', 0, 0}, 48000, "", "", error));
    EXPECT_EQ(error, "Unsupported audio format (expected WAV, AIFF, or MP3)");
    // The audio is valid here; the target rate of 0 alone causes the refusal.
    EXPECT_FALSE(PrepareOfflineRenderBuffer(util::EncodeStereo16BitWav(silence, silence, 48000), 0, "", "", error));
    EXPECT_EQ(error, "Target sample rate is invalid");
}

TEST(OfflineRender, TheTailEndsAfterAQuarterSecondOfQuietOrAtEightSeconds) {
    RegisterAllEffects();
    static std::once_flag once;
    // The registry is shared by the whole process, so the effect is registered once even if the
    // test is repeated in the same run.
    std::call_once(once, [] {
        EffectTypeInfo info;
        info.id = info.name = "qm-practice-hum";
        info.category = "utility";
        EffectRegistry::Instance().Register(info.id, info, [] { return std::make_unique<HumEffect>(); });
    });
    MultiPresetMixer mixer;
    std::mutex engineMutex;
    mixer.Prepare(48000.0, 256);
    OfflineRenderBuffer silent{"s", "S", 48000.0, {std::vector<float>(4800, 0.0f)}};
    std::vector<float> l, r;
    ASSERT_TRUE(RenderBufferThroughMixer(mixer, engineMutex, silent, 512, 48000.0, 256, 120.0, l, r));
    // All silent: nothing is trimmed, and the tail is 24 blocks of 512.
    EXPECT_EQ(l.size(), 4800u + 24u * 512u);
    EXPECT_EQ(r.size(), l.size());

    // The preset stays active in the mixer for the renders that follow, so their tails run to the
    // limit.
    ASSERT_TRUE(mixer.AddActivePreset(ChainOf("qm-practice-hum"), "p", "p"));
    ASSERT_TRUE(RenderBufferThroughMixer(mixer, engineMutex, silent, 512, 48000.0, 256, 120.0, l, r));
    // Eight seconds are 384000 frames, exactly 750 blocks of 512.
    EXPECT_EQ(l.size(), 4800u + 750u * 512u);
    // A block below 32 frames renders in blocks of 32: the limit is ceil(8 s / 32) blocks.
    ASSERT_TRUE(RenderBufferThroughMixer(mixer, engineMutex, silent, 8, 48000.0, 256, 120.0, l, r));
    EXPECT_EQ(l.size(), 4800u + 12000u * 32u);
    // A buffer without channels is refused rather than rendered as a tail alone.
    OfflineRenderBuffer empty;
    EXPECT_FALSE(RenderBufferThroughMixer(mixer, engineMutex, empty, 512, 48000.0, 256, 120.0, l, r));
}

}  // namespace
}  // namespace raredazo::test
