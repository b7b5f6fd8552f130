#include "engine/effects/time/StereoDelayChunk.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/time/AnalogDelayEffect.h"
#include "engine/effects/time/TapeDelayEffect.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"

// What the analog and the tape delay share, the stereo passes of
// StereoDelayChunk.h above all: one test for both, each with its own cases.

namespace raredazo::stereo_delay_test {
namespace {

using Params = std::vector<std::pair<const char*, double>>;

void ConfigureDelay(EffectProcessor& e, const Params& params) {
    for (const auto& [k, v] : params) e.SetParam(k, v);
}

// A decaying two-tone phrase per channel, with a NaN in the left and an
// infinity in the right input.
void PhraseWithFaults(double fs, std::size_t frames, std::vector<float>& left, std::vector<float>& right) {
    left.resize(frames);
    right.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / fs;
        const double env = std::exp(-std::fmod(t, 0.25) * 12.0);
        left[i] = static_cast<float>(0.8 * env * std::sin(2.0 * std::numbers::pi * 220.0 * t));
        right[i] = static_cast<float>(0.6 * env * std::sin(2.0 * std::numbers::pi * 331.0 * t + 1.0));
    }
    left[frames / 3] = std::numeric_limits<float>::quiet_NaN();
    right[frames / 2] = std::numeric_limits<float>::infinity();
}

// One case of the channels-together-or-alone check. With `later` set, the
// phrase is rendered in two halves and `later` applied between them.
struct ChannelsCase {
    const char* name;
    double fs;
    int block;
    Params params;
    Params later;
};

// A block longer than the prepared largest block, against the same signal in
// blocks of the prepared size.
struct LongBlockCase {
    int prepared;
    int longBlock;
    std::size_t frames;
    std::uint32_t seed;
    Params params;
};

template <typename Delay>
struct StereoDelayTraits;

template <>
struct StereoDelayTraits<AnalogDelayEffect> {
    static constexpr const char* kType = "delay_analog";
    static LongBlockCase LongBlock() { return {64, 1024, 2048, 11, {{"modDepth", 3}, {"time", 20}}}; }
    // The settings that switch parts of the loop on and off: compander,
    // noise, saturation, ducking, spread, the LFO, a gliding time, over-unity
    // feedback, a low rate whose short reads shrink the passes to a few
    // frames, and odd block lengths.
    static std::vector<ChannelsCase> ChannelsCases() {
        return {
            {"defaults, time change", 48000.0, 128, {}, {{"time", 200}}},
            {"modulated, ducking, spread, noise",
             48000.0,
             77,
             {{"time", 500}, {"modRate", 0.6}, {"modDepth", 6}, {"ducking", 0.5}, {"spread", 20}, {"noise", 1}},
             {{"compander", 1}}},
            {"linear runaway",
             48000.0,
             128,
             {{"compander", 0}, {"saturation", 0}, {"feedback", 1.15}, {"stages", 0}},
             {{"tone", 0.1}}},
            {"short time at a low rate",
             2000.0,
             51,
             {{"time", 20}, {"modRate", 8}, {"modDepth", 12}, {"noise", 1}},
             {{"time", 25}}},
        };
    }
};

template <>
struct StereoDelayTraits<TapeDelayEffect> {
    static constexpr const char* kType = "delay_tape";
    static LongBlockCase LongBlock() { return {512, 1024, 1024, 3, {}}; }
    // Heads, hiss and dropouts, saturation, ducking, spread, over-unity
    // feedback, a low rate whose short reads shrink the passes to a few
    // frames, and odd block lengths.
    static std::vector<ChannelsCase> ChannelsCases() {
        return {
            {"defaults", 48000.0, 128, {}, {}},
            {"three heads, ducking, spread",
             48000.0,
             77,
             {{"headMode", 6}, {"time", 480}, {"feedback", 0.45}, {"headBump", 0.5}, {"ducking", 0.5}, {"spread", 13}},
             {}},
            {"two heads, clean, runaway",
             48000.0,
             128,
             {{"headMode", 5}, {"saturation", 0}, {"age", 0}, {"feedback", 1.1}, {"wow", 0}},
             {}},
            {"short time at a low rate",
             2000.0,
             51,
             {{"time", 20}, {"headMode", 6}, {"age", 1}, {"wow", 1}, {"flutter", 1}},
             {}},
        };
    }
};

template <typename Delay>
class StereoDelay : public testing::Test {};

using StereoDelays = testing::Types<AnalogDelayEffect, TapeDelayEffect>;

struct DelayName {
    template <typename Delay>
    static std::string GetName(int) {
        return StereoDelayTraits<Delay>::kType;
    }
};

TYPED_TEST_SUITE(StereoDelay, StereoDelays, DelayName);

TYPED_TEST(StereoDelay, ABlockLongerThanPreparedIsProcessedWhole) {
    const LongBlockCase c = StereoDelayTraits<TypeParam>::LongBlock();
    TypeParam a, b;
    a.Prepare(48000.0, c.prepared);
    b.Prepare(48000.0, c.prepared);
    ConfigureDelay(a, c.params);
    ConfigureDelay(b, c.params);
    std::vector<float> x(c.frames);
    std::uint32_t seed = c.seed;
    for (float& v : x) v = 0.5f * delay_line::SignedNoise(seed);
    const auto whole = test::RenderStereo(a, x, x, c.longBlock);
    const auto pieces = test::RenderStereo(b, x, x, c.prepared);
    EXPECT_EQ(whole.left, pieces.left);
    EXPECT_EQ(whole.right, pieces.right);
}

// Both channels connected run side by side; each channel alone runs on its
// own. The two must agree to the bit.
TYPED_TEST(StereoDelay, BothChannelsTogetherMatchEachChannelAloneBitForBit) {
    for (const ChannelsCase& c : StereoDelayTraits<TypeParam>::ChannelsCases()) {
        SCOPED_TRACE(c.name);
        std::vector<float> left, right;
        PhraseWithFaults(c.fs, static_cast<std::size_t>(c.fs * 1.5), left, right);
        TypeParam both, leftAlone, rightAlone;
        for (TypeParam* d : {&both, &leftAlone, &rightAlone}) {
            d->Prepare(c.fs, 128);
            ConfigureDelay(*d, c.params);
        }
        const std::size_t split = c.later.empty() ? left.size() : left.size() / 2;
        test::StereoSignal stereo{{}, {}};
        std::vector<float> l, r;
        for (const auto& [begin, end] : {std::pair{std::size_t{0}, split}, std::pair{split, left.size()}}) {
            if (begin == end) continue;
            if (begin > 0) {
                for (TypeParam* d : {&both, &leftAlone, &rightAlone}) ConfigureDelay(*d, c.later);
            }
            const std::vector<float> partLeft(left.begin() + static_cast<std::ptrdiff_t>(begin),
                                              left.begin() + static_cast<std::ptrdiff_t>(end));
            const std::vector<float> partRight(right.begin() + static_cast<std::ptrdiff_t>(begin),
                                               right.begin() + static_cast<std::ptrdiff_t>(end));
            const auto s = test::RenderStereo(both, partLeft, partRight, c.block);
            const auto pl = test::RenderOneChannel(leftAlone, partLeft, 0, c.block);
            const auto pr = test::RenderOneChannel(rightAlone, partRight, 1, c.block);
            stereo.left.insert(stereo.left.end(), s.left.begin(), s.left.end());
            stereo.right.insert(stereo.right.end(), s.right.begin(), s.right.end());
            l.insert(l.end(), pl.begin(), pl.end());
            r.insert(r.end(), pr.begin(), pr.end());
        }
        ASSERT_EQ(l.size(), left.size());
        for (std::size_t i = 0; i < left.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(stereo.left[i]), std::bit_cast<std::uint32_t>(l[i])) << "left " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(stereo.right[i]), std::bit_cast<std::uint32_t>(r[i]))
                << "right " << i;
        }
    }
}

TYPED_TEST(StereoDelay, CreatedByTheRegistryAndProcessesWithoutHeapOperations) {
    const char* type = StereoDelayTraits<TypeParam>::kType;
    RegisterAllEffects();
    auto fx = EffectRegistry::Instance().Create(type);
    ASSERT_NE(fx, nullptr);
    EXPECT_EQ(fx->GetType(), type);
    fx->Prepare(48000.0, 128);
    std::vector<float> l(512, 0.25f), r(512, -0.25f);
    float* in[2] = {l.data(), r.data()};
    EXPECT_EQ(test::CountHeapOperations([&] { fx->Process(in, in, 512); }), 0u);
}

}  // namespace
}  // namespace raredazo::stereo_delay_test
