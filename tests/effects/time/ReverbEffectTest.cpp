#include "engine/effects/time/ReverbEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "tests/effects/time/ReverbTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

using test::Impulse;
using test::Noise;
using test::RenderStereo;

constexpr double kReverbRate = 48000.0;

std::size_t FirstNonZero(const test::StereoSignal& s) {
    for (std::size_t i = 0; i < s.left.size(); ++i)
        if (s.left[i] != 0.0f || s.right[i] != 0.0f) return i;
    return s.left.size();
}

struct DerivedCase {
    int voicing;
    int character;
    double decay;  // NaN: the voicing's default
    double rt60;
    double feedback;
};

TEST(ReverbEffect, DerivedValuesFollowTheTunings) {
    const DerivedCase cases[] = {
        {ReverbEffect::kRoom, 0, NAN, 0.65314, 0.73688},     {ReverbEffect::kChamber, 0, NAN, 1.69876, 0.85595},
        {ReverbEffect::kAdvanced, 0, NAN, 1.72642, 0.87794}, {ReverbEffect::kAdvanced, 1, NAN, 3.36864, 0.92519},
        {ReverbEffect::kAdvanced, 2, NAN, 2.13374, 0.92457}, {ReverbEffect::kRoom, 0, 0.0, 0.25, 0.45037},
        {ReverbEffect::kRoom, 0, 1.0, 2.2, 0.91334},
    };
    for (const DerivedCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "voicing " << c.voicing << " character " << c.character << " decay "
                                        << c.decay);
        ReverbEffect reverb(c.voicing);
        if (c.character != 0) reverb.SetParam("character", c.character);
        if (!std::isnan(c.decay)) reverb.SetParam("decay", c.decay);
        reverb.Prepare(kReverbRate, 256);
        EXPECT_NEAR(reverb.CurrentTargets().rt60, c.rt60, 1e-5);
        EXPECT_NEAR(reverb.CurrentTargets().feedback, c.feedback, 1e-5);
    }

    ReverbEffect room(ReverbEffect::kRoom);
    room.Prepare(kReverbRate, 256);
    EXPECT_NEAR(room.CurrentTargets().sizeScale, 0.9832, 1e-6);
    EXPECT_NEAR(room.CurrentTargets().directGain, 0.7448, 1e-6);
    EXPECT_FLOAT_EQ(room.CurrentTargets().wetGain, 0.40917587f);
    ReverbEffect chamber(ReverbEffect::kChamber);
    chamber.Prepare(kReverbRate, 256);
    EXPECT_FLOAT_EQ(chamber.CurrentTargets().wetGain, 0.6485f);
    ReverbEffect advanced(ReverbEffect::kAdvanced);
    advanced.Prepare(kReverbRate, 256);
    EXPECT_FLOAT_EQ(advanced.CurrentTargets().wetGain, 0.59143907f);
}

// The impulse reaches the output only through the shortest line: predelay plus
// the line's scaled length.
TEST(ReverbEffect, FirstArrivalIsPredelayPlusShortestLine) {
    struct Case {
        int voicing;
        double preDelayMs;  // NaN: default
        std::size_t first;
    };
    const Case cases[] = {
        {ReverbEffect::kRoom, NAN, 1313},     // 384 + trunc(0.9832 * 945)
        {ReverbEffect::kChamber, NAN, 1977},  // 720 + 1257
        {ReverbEffect::kRoom, 0.0, 930},      // preDelay 0 still delays one sample
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.voicing);
        ReverbEffect reverb(c.voicing);
        reverb.SetParam("mix", 1.0);
        if (!std::isnan(c.preDelayMs)) reverb.SetParam("preDelay", c.preDelayMs);
        reverb.Prepare(kReverbRate, 128);
        const auto out = RenderStereo(reverb, Impulse(4000), 128);
        EXPECT_EQ(FirstNonZero(out), c.first);
    }
}

// Reverberation time of the 100-500 Hz band of rendered impulse responses;
// the character is set before Prepare, or after it when `characterLater`.
double MeasuredRt60(int voicing, double decay, int character = 0, bool characterLater = false) {
    ReverbEffect reverb(voicing);
    reverb.SetParam("mix", 1.0);
    reverb.SetParam("damping", 0.0);
    reverb.SetParam("tone", 1.0);
    if (!std::isnan(decay)) reverb.SetParam("decay", decay);
    if (!characterLater) reverb.SetParam("character", character);
    reverb.Prepare(kReverbRate, 256);
    if (characterLater) reverb.SetParam("character", character);
    const auto out = RenderStereo(reverb, Impulse(static_cast<std::size_t>(kReverbRate * 6)));
    std::vector<double> sum(out.left.size());
    for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = double(out.left[i]) + double(out.right[i]);
    return test::SchroederRt60(test::Band(sum, 100.0, 500.0, kReverbRate), kReverbRate, -5.0, -35.0);
}

TEST(ReverbEffect, MeasuredDecayRisesWithDecay) {
    const double room = MeasuredRt60(ReverbEffect::kRoom, NAN);
    const double roomLong = MeasuredRt60(ReverbEffect::kRoom, 1.0);
    const double chamber = MeasuredRt60(ReverbEffect::kChamber, NAN);
    std::printf("measured RT60 (100-500 Hz): room %.3f s, room decay 1 %.3f s, chamber %.3f s\n", room, roomLong,
                chamber);
    EXPECT_GT(room, 0.2);
    EXPECT_LT(room, 0.65314 * 1.2);
    // The side mode loses 12 % per pass to the cross-feed, so the early slope of
    // the sum is steeper than the nominal time; the rise with decay still shows.
    EXPECT_GT(roomLong, 1.8 * room);
    EXPECT_GT(chamber, room);
    EXPECT_LT(chamber, 1.69876 * 1.2);
}

TEST(ReverbEffect, CharacterIsRoundedOnAdvancedAndIgnoredElsewhere) {
    ReverbEffect advanced(ReverbEffect::kAdvanced);
    advanced.SetParam("character", 1.5);
    EXPECT_EQ(advanced.GetParam("character"), 2.0);
    advanced.SetParam("character", 0.49);
    EXPECT_EQ(advanced.GetParam("character"), 0.0);

    // On Room the key changes nothing: the tail goes on exactly like a twin's.
    ReverbEffect room(ReverbEffect::kRoom), twin(ReverbEffect::kRoom);
    for (ReverbEffect* r : {&room, &twin}) {
        r->SetParam("mix", 1.0);
        r->Prepare(kReverbRate, 128);
        RenderStereo(*r, Impulse(4096), 128);
    }
    room.SetParam("character", 2.0);
    EXPECT_EQ(room.GetParam("character"), 0.0);
    const auto a = RenderStereo(room, std::vector<float>(2048, 0.0f), 128);
    const auto b = RenderStereo(twin, std::vector<float>(2048, 0.0f), 128);
    EXPECT_EQ(a.left, b.left);
    EXPECT_GT(std::fabs(a.left[100]), 0.0f);
}

// A character change clears the tank, but the tail it cuts fades out first.
// A +-0.3 burst rings for 300 ms, then the character changes under silence:
// the largest step where the change lands stays within the ringing tail's own
// steps, 5 ms later the output is silent, and the new character's tuning
// drives the tank. A second change during the fade lets the fade run on.
// Nothing on the way allocates.
TEST(ReverbEffect, CharacterChangeFadesTheOldTailOutWithinFiveMilliseconds) {
    struct Case {
        int from, to;
        int then;     // set again 128 frames into the fade, or -1
        double rt60;  // the new character's
    };
    const Case cases[] = {
        {0, 1, -1, 3.36864}, {1, 2, -1, 2.13374}, {2, 0, -1, 1.72642}, {1, 1, -1, 3.36864}, {0, 1, 2, 2.13374},
    };
    constexpr std::size_t kChange = 14400, kFade = 240, kAfter = 9600;  // kFade: 5 ms at 48 kHz
    constexpr int kBlock = 128;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "character " << c.from << " to " << c.to << " then " << c.then);
        ReverbEffect reverb(ReverbEffect::kAdvanced);
        reverb.SetParam("character", c.from);
        reverb.SetParam("mix", 1.0);
        reverb.Prepare(kReverbRate, kBlock);
        std::vector<float> input = test::ToneBurst(220.0, kReverbRate, 4800, 0.3);
        input.resize(kChange, 0.0f);
        const auto before = RenderStereo(reverb, input, kBlock);

        reverb.SetParam("character", c.to);
        EXPECT_EQ(reverb.GetParam("character"), c.to);
        const int last = c.then >= 0 ? c.then : c.to;
        const std::vector<float> silence(kAfter, 0.0f);
        std::vector<float> after[2] = {std::vector<float>(kAfter), std::vector<float>(kAfter)};
        const auto heap = test::CountHeapOperations([&] {
            for (std::size_t at = 0; at < kAfter; at += kBlock) {
                if (at == kBlock) reverb.SetParam("character", last);
                float* in[2] = {const_cast<float*>(silence.data() + at), const_cast<float*>(silence.data() + at)};
                float* out[2] = {after[0].data() + at, after[1].data() + at};
                reverb.Process(in, out, kBlock);
            }
        });
        EXPECT_EQ(heap, 0u);
        EXPECT_EQ(reverb.GetParam("character"), last);
        EXPECT_NEAR(reverb.CurrentTargets().rt60, c.rt60, 1e-5);

        for (int side = 0; side < 2; ++side) {
            const test::TailCut cut = test::MeasureTailCut(side == 0 ? before.left : before.right, after[side], kFade);
            ASSERT_GT(cut.tailStep, 1e-3);
            EXPECT_LT(cut.stepAtCut, 1.5 * cut.tailStep) << "side " << side;
            EXPECT_EQ(cut.leftAfterFade, 0.0f) << "side " << side;
        }
    }
}

// The sum of squares of the difference of two renders, both channels: what
// the one input they differ by added to the output.
double DifferenceEnergy(const test::StereoSignal& a, const test::StereoSignal& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.left.size(); ++i) {
        const double l = double(a.left[i]) - b.left[i], r = double(a.right[i]) - b.right[i];
        sum += l * l + r * r;
    }
    return sum;
}

// An advanced reverb made fully wet and linear (no ducking, no drive).
void WetAndLinear(ReverbEffect& reverb, int character) {
    reverb.SetParam("character", character);
    reverb.SetParam("mix", 1.0);
    reverb.SetParam("ducking", 0.0);
}

// What is played just after a character change is reverberated by the new
// character at once: the tail of the old one fades out beside it. A burst
// rings in the old character for 300 ms; k frames after the change an impulse
// arrives. Its contribution (the render minus a twin's without the impulse,
// the network being linear) carries the energy of the new character's answer
// to the same impulse in a reverb prepared with that character.
TEST(ReverbEffect, InputRightAfterACharacterChangeIsReverberatedByTheNewCharacter) {
    struct Change {
        int from, to;
    };
    constexpr std::size_t kChange = 14400, kListen = 48000;
    constexpr int kBlock = 128;
    for (const Change change : {Change{0, 1}, Change{1, 2}, Change{2, 0}}) {
        ReverbEffect fresh(ReverbEffect::kAdvanced);
        WetAndLinear(fresh, change.to);
        fresh.Prepare(kReverbRate, kBlock);
        const auto answer = RenderStereo(fresh, Impulse(kListen), kBlock);
        const auto quiet = test::StereoSignal{std::vector<float>(kListen), std::vector<float>(kListen)};
        const double expected = DifferenceEnergy(answer, quiet);
        ASSERT_GT(expected, 0.1);
        for (const std::size_t k : {0, 1, 100, 239, 240, 1000}) {
            SCOPED_TRACE(testing::Message()
                         << "character " << change.from << " to " << change.to << ", impulse " << k << " frames after");
            ReverbEffect played(ReverbEffect::kAdvanced), twin(ReverbEffect::kAdvanced);
            std::vector<float> burst = test::ToneBurst(220.0, kReverbRate, 4800, 0.3);
            burst.resize(kChange, 0.0f);
            for (ReverbEffect* r : {&played, &twin}) {
                WetAndLinear(*r, change.from);
                r->Prepare(kReverbRate, kBlock);
                RenderStereo(*r, burst, kBlock);
                r->SetParam("character", change.to);
            }
            const auto heard = RenderStereo(played, Impulse(kListen + k, k), kBlock);
            const auto tail = RenderStereo(twin, std::vector<float>(kListen + k, 0.0f), kBlock);
            const double energy = DifferenceEnergy(heard, tail);
            std::printf("character %d to %d, impulse %zu frames after: energy %.3f, fresh %.3f\n", change.from,
                        change.to, k, energy, expected);
            EXPECT_NEAR(energy / expected, 1.0, 0.03);
        }
    }
}

// The reverberation time of each advanced character set after Prepare, measured
// by rendering, is the one a reverb prepared with that character shows. (Both
// fall short of the feedback's nominal time: the cross-feed between the sides,
// whose lines differ, takes a fifth of the energy per pass.)
TEST(ReverbEffect, CharacterSetAfterPrepareDecaysAsAFreshOne) {
    const double nominal[] = {1.72642, 3.36864, 2.13374};
    for (int character : {0, 1, 2}) {
        SCOPED_TRACE(testing::Message() << "character " << character);
        const double changed = MeasuredRt60(ReverbEffect::kAdvanced, NAN, character, true);
        const double fresh = MeasuredRt60(ReverbEffect::kAdvanced, NAN, character, false);
        std::printf("character %d: RT60 (100-500 Hz) set after Prepare %.3f s, fresh %.3f s, nominal %.3f s\n",
                    character, changed, fresh, nominal[character]);
        EXPECT_GT(fresh, 0.6);
        EXPECT_NEAR(changed, fresh, 0.05 * fresh);
    }
}

TEST(ReverbEffect, DriveClipsInjectionsAtOne) {
    // drive 1: h = 6, norm 1, so an injection of 1 saturates to 1 and 3 clips to 1.
    EXPECT_FLOAT_EQ(reverb_dsp::Saturate(6.0f * 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(reverb_dsp::Saturate(6.0f * 3.0f), 1.0f);
    EXPECT_FLOAT_EQ(reverb_dsp::Saturate(-18.0f), -1.0f);
}

TEST(ReverbEffect, WidthZeroGivesIdenticalChannels) {
    ReverbEffect reverb(ReverbEffect::kAdvanced);
    reverb.SetParam("width", 0.0);
    reverb.SetParam("mix", 1.0);
    reverb.Prepare(kReverbRate, 128);
    const auto noiseL = Noise(9600, 0.5f, 1), noiseR = Noise(9600, 0.5f, 2);
    std::vector<float> outL(128), outR(128);
    for (std::size_t start = 0; start < noiseL.size(); start += 128) {
        std::vector<float> l(noiseL.begin() + long(start), noiseL.begin() + long(start) + 128);
        std::vector<float> r(noiseR.begin() + long(start), noiseR.begin() + long(start) + 128);
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {outL.data(), outR.data()};
        reverb.Process(in, out, 128);
    }
    EXPECT_EQ(outL, outR);
}

TEST(ReverbEffect, MixZeroCopiesInputOnceSettledAndTheTailResumes) {
    ReverbEffect reverb(ReverbEffect::kRoom);
    reverb.SetParam("mix", 1.0);
    reverb.Prepare(kReverbRate, 128);
    RenderStereo(reverb, Impulse(2000), 128);
    reverb.SetParam("mix", 0.0);
    RenderStereo(reverb, std::vector<float>(48000, 0.0f), 128);  // the smoother settles
    const auto noise = Noise(512, 0.5f);
    const auto copied = RenderStereo(reverb, noise, 128);
    EXPECT_EQ(copied.left, noise);
    EXPECT_EQ(copied.right, noise);
    reverb.SetParam("mix", 1.0);
    const auto resumed = RenderStereo(reverb, std::vector<float>(4800, 0.0f), 128);
    float peak = 0.0f;
    for (float v : resumed.left) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 1e-4f);  // the frozen tail is heard again
}

TEST(ReverbEffect, ProcessMonoLeavesTheRightResult) {
    ReverbEffect stereo(ReverbEffect::kChamber), mono(ReverbEffect::kChamber);
    stereo.SetParam("width", 1.2);
    mono.SetParam("width", 1.2);
    stereo.Prepare(kReverbRate, 256);
    mono.Prepare(kReverbRate, 256);
    const auto input = Noise(2048, 0.5f);
    const auto reference = RenderStereo(stereo, input, 256);
    std::vector<float> buffer = input;
    for (std::size_t start = 0; start < buffer.size(); start += 256)
        mono.ProcessMono(buffer.data() + start, buffer.data() + start, 256);
    EXPECT_EQ(buffer, reference.right);
    EXPECT_NE(reference.left, reference.right);
}

TEST(ReverbEffect, LongBlockEqualsTheSameInputInPreparedBlocks) {
    ReverbEffect whole(ReverbEffect::kAdvanced), pieces(ReverbEffect::kAdvanced);
    whole.SetParam("character", 2.0);
    pieces.SetParam("character", 2.0);
    whole.Prepare(kReverbRate, 64);
    pieces.Prepare(kReverbRate, 64);
    const auto input = Noise(1000, 0.5f);
    const auto a = RenderStereo(whole, input, 1000);
    const auto b = RenderStereo(pieces, input, 64);
    EXPECT_EQ(a.left, b.left);
    EXPECT_EQ(a.right, b.right);
}

// Process against the readable frame-by-frame form kept beside it: every
// voicing and character, with drive, modulation at its extremes, a mono input,
// one output missing and settings (the character among them, whose fade ends
// inside a block) changed between blocks; the output must be the same to the bit.
TEST(ReverbEffect, ProcessMatchesTheFrameByFrameReferenceToTheBit) {
    struct Case {
        const char* name;
        int voicing;
        int character;
        std::vector<std::pair<const char*, double>> params;
        bool monoInput;
        bool rightOut;
    };
    const std::vector<Case> cases = {
        {"room", 0, 0, {}, false, true},
        {"chamber driven", 1, 0, {{"drive", 0.6}, {"mix", 1}}, false, true},
        {"advanced room", 3, 0, {{"modDepth", 1}, {"modRate", 8}, {"size", 0}}, false, true},
        {"advanced chamber", 3, 1, {{"size", 1}, {"preDelay", 220}, {"drive", 1}}, true, true},
        {"advanced spring", 3, 2, {{"decay", 1}, {"ducking", 1}, {"width", 1.2}}, false, false},
    };
    const auto left = Noise(12000, 0.7f, 5);
    const auto right = Noise(12000, 0.7f, 9);
    for (const Case& c : cases) {
        ReverbEffect fast(c.voicing), reference(c.voicing);
        for (ReverbEffect* e : {&fast, &reference}) {
            e->SetParam("character", c.character);
            e->Prepare(kReverbRate, 128);
            for (const auto& [key, value] : c.params) e->SetParam(key, value);
        }
        std::vector<float> outFast[2] = {std::vector<float>(left.size()), std::vector<float>(left.size())};
        std::vector<float> outRef[2] = {std::vector<float>(left.size()), std::vector<float>(left.size())};
        for (std::size_t start = 0; start < left.size(); start += 100) {
            if (start == 6000) {
                for (ReverbEffect* e : {&fast, &reference}) {
                    e->SetParam("size", 0.3);
                    e->SetParam("damping", 0.9);
                    e->SetParam("mix", 0.7);
                    e->SetParam("character", (c.character + 1) % 3);
                }
            }
            const int n = static_cast<int>(std::min<std::size_t>(100, left.size() - start));
            float* in[2] = {const_cast<float*>(left.data() + start),
                            c.monoInput ? nullptr : const_cast<float*>(right.data() + start)};
            float* a[2] = {outFast[0].data() + start, c.rightOut ? outFast[1].data() + start : nullptr};
            float* b[2] = {outRef[0].data() + start, c.rightOut ? outRef[1].data() + start : nullptr};
            fast.Process(in, a, n);
            reference.ProcessReference(in, b, n);
        }
        EXPECT_EQ(outFast[0], outRef[0]) << c.name;
        EXPECT_EQ(outFast[1], outRef[1]) << c.name;
        EXPECT_NE(outFast[0][11000], 0.0f) << c.name;
    }
}

std::size_t CountSubnormal(const std::vector<float>& x) {
    std::size_t n = 0;
    for (float v : x) n += std::fpclassify(v) == FP_SUBNORMAL ? 1 : 0;
    return n;
}

#if defined(__SSE__) || defined(__x86_64__)
// Runs with flush-to-zero and denormals-are-zero off, as a thread that never
// set them would; the caller's mode is given back after.
struct GradualUnderflow {
    GradualUnderflow() : saved(_mm_getcsr()) { _mm_setcsr(saved & ~0x8040u); }
    ~GradualUnderflow() { _mm_setcsr(saved); }
    unsigned saved;
};

TEST(ReverbEffect, NoSubnormalLeavesTheTailOnAThreadWithoutFlushToZero) {
    // Every voicing and character, impulse response of 8 s: the spring
    // colouring's band-passes ring down through the subnormal range unless
    // their state is flushed.
    const GradualUnderflow gradual;
    struct Case {
        int voicing;
        int character;
    };
    for (const Case c : {Case{0, 0}, Case{1, 0}, Case{3, 0}, Case{3, 1}, Case{3, 2}}) {
        ReverbEffect reverb(c.voicing);
        reverb.SetParam("character", c.character);
        reverb.Prepare(44100.0, 256);
        const auto ir = RenderStereo(reverb, Impulse(8 * 44100), 256);
        ASSERT_NE(ir.left[4410], 0.0f);
        EXPECT_EQ(CountSubnormal(ir.left) + CountSubnormal(ir.right), 0u)
            << "voicing " << c.voicing << " character " << c.character;
    }
}
#endif

TEST(ReverbEffect, NonFiniteInputNeverLatches) {
    for (int voicing : {0, 1, 3}) {
        ReverbEffect reverb(voicing);
        reverb.SetParam("mix", 1.0);
        reverb.SetParam("decay", 1.0);
        reverb.Prepare(kReverbRate, 128);
        auto input = Noise(1024, 0.5f);
        input[10] = NAN;
        input[20] = INFINITY;
        input[30] = -INFINITY;
        const auto out = RenderStereo(reverb, input, 128);
        const auto after = RenderStereo(reverb, std::vector<float>(48000, 0.0f), 128);
        for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
        for (float v : after.right) ASSERT_TRUE(std::isfinite(v));
        EXPECT_NE(after.left[5000], 0.0f);  // the tail still rings
    }
}

}  // namespace
}  // namespace raredazo
