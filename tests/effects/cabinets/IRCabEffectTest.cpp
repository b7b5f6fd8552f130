/*
 * Tests the impulse response cabinet through its public calls: parameters, file loading, impulse
 * trimming, deferred rebuilds and rendered sound. Most tests write small WAV files into a
 * temporary home folder, load them into a freshly prepared IRCabEffect and compare the rendered
 * output with values worked out by hand or by direct convolution. One-sample impulses serve where
 * the convolver should be neutral, so that only gains, delays or filters show. Failures to load
 * are also checked in the session log, which lands in the same temporary folder.
 */
#include "engine/effects/cabinets/IRCabEffect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "engine/graph/SignalGraph.h"
#include "tests/effects/cabinets/CabTestSupport.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

using test::FloatWav;
using test::Render;
using test::UnitImpulse;

class IRCab : public testing::Test {
protected:
    // With two channels the samples must already be interleaved. The default rate equals the rate
    // most tests prepare with, so no resampling takes part.
    std::filesystem::path Wav(const std::string& name, const std::vector<float>& samples, std::uint16_t channels = 1,
                              std::uint32_t rate = 48000) {
        return home.folder().Write(name, FloatWav(samples, channels, rate));
    }
    // Without a slotIndex the metadata entry is left out, and the slot then follows from the
    // position in the list. The value of the second entry arrives as irBlend.
    static ResourceRef Ref(const char* slotIndex = nullptr, std::optional<double> value = std::nullopt) {
        ResourceRef ref;
        if (slotIndex) ref.metadata["resourceSlotIndex"] = slotIndex;
        ref.parameterValue = value;
        return ref;
    }
    test::ScopedHome home;
};

TEST_F(IRCab, DefaultsAndClampedParameters) {
    IRCabEffect cab;
    EXPECT_EQ(cab.GetType(), "cab_ir");
    EXPECT_EQ(cab.GetCategory(), "cab");
    const std::vector<std::pair<const char*, double>> defaults = {
        {"quality", 1},   {"normalizeIR", 1}, {"lowLatency", 1},   {"mix", 1},          {"outputGain", 0},
        {"slotAGain", 0}, {"enabled", 1},     {"autoGainComp", 1}, {"highCutHz", 20000}};
    for (const auto& [key, value] : defaults) EXPECT_NEAR(cab.GetParam(key), value, 1e-12) << key;

    struct Case {
        const char* key;
        double set, expected;
    };
    // Values out of range stop at the nearest limit, and whole-number settings drop their fraction
    // instead of rounding: quality 2.9 becomes 2. An unknown key is ignored and reads 0.
    const std::vector<Case> cases = {{"slotAGain", -100, -24}, {"lowCutHz", 5, 20},       {"highCutHz", 50000, 20000},
                                     {"slotBOffset", 25, 10},  {"quality", 2.9, 2},       {"airMode", 1.7, 1},
                                     {"mix", -1, 0},           {"outputGain", 1e300, 24}, {"unknown", 3, 0}};
    for (const auto& c : cases) {
        cab.SetParam(c.key, c.set);
        EXPECT_NEAR(cab.GetParam(c.key), c.expected, 1e-9) << c.key;
    }
    // The table above left mix at 0, and NaN must not replace it.
    cab.SetParam("mix", std::nan(""));
    EXPECT_EQ(cab.GetParam("mix"), 0.0);
}

TEST_F(IRCab, RebuildSettingsRequestARebuildOnlyWithAnImpulse) {
    // The counter is shared by all effects, so the test compares it with a value taken just before
    // each step.
    auto& requests = DeferredRebuild::Requests();
    IRCabEffect cab;
    std::uint64_t before = requests.load();
    // Without an impulse there is nothing to rebuild: the value is stored, but the counter stands
    // still and no record is handed out.
    cab.SetParam("normalizeIR", 0);
    EXPECT_EQ(cab.GetParam("normalizeIR"), 0.0);
    EXPECT_EQ(requests.load(), before);
    EXPECT_EQ(cab.TakeDeferredRebuild(), nullptr);

    IRCabEffect loaded;
    loaded.Prepare(48000, 128);
    ASSERT_TRUE(loaded.LoadResource(Wav("a.wav", test::DecayingNoise(3000, 1))));
    before = requests.load();
    loaded.SetParam("normalizeIR", 0);
    EXPECT_EQ(requests.load(), before + 1);
    // Setting the value it already has is not a change and must not count.
    loaded.SetParam("normalizeIR", 0);
    EXPECT_EQ(requests.load(), before + 1);
    // Returning to 1 counts as a request, yet the settings again match the convolvers already
    // built, so the take below finds no work.
    loaded.SetParam("normalizeIR", 1);
    EXPECT_EQ(requests.load(), before + 2);
    EXPECT_EQ(loaded.TakeDeferredRebuild(), nullptr);

    // A quality change is a rebuild of its own.
    loaded.SetParam("quality", 2.9);
    EXPECT_EQ(requests.load(), before + 3);
    EXPECT_EQ(loaded.GetParam("quality"), 2.0);
    // A rebuild goes in three steps: take the record, build it, commit it to the effect. After the
    // commit nothing is left pending.
    auto rebuild = loaded.TakeDeferredRebuild();
    ASSERT_NE(rebuild, nullptr);
    rebuild->Build();
    loaded.CommitDeferredRebuild(*rebuild);
    EXPECT_EQ(loaded.GetParam("quality"), 2.0);
    EXPECT_EQ(loaded.TakeDeferredRebuild(), nullptr);
}

TEST_F(IRCab, StaleOrChangedRebuildRecordsAreDropped) {
    IRCabEffect cab;
    cab.Prepare(48000, 128);
    ASSERT_TRUE(cab.LoadResource(Wav("a.wav", test::DecayingNoise(3000, 1))));

    cab.SetParam("normalizeIR", 0);
    // The record holds the settings of this moment. Because normalizeIR is back at 1 by the
    // commit, the record no longer fits and the parameter must stay at 1.
    auto record = cab.TakeDeferredRebuild();
    ASSERT_NE(record, nullptr);
    record->Build();
    cab.SetParam("normalizeIR", 1);  // back before the commit
    cab.CommitDeferredRebuild(*record);
    EXPECT_EQ(cab.GetParam("normalizeIR"), 1.0);
    EXPECT_EQ(cab.TakeDeferredRebuild(), nullptr);

    cab.SetParam("lowLatency", 0);
    record = cab.TakeDeferredRebuild();
    ASSERT_NE(record, nullptr);
    record->Build();
    cab.Prepare(48000, 128);  // a new generation: the record is stale
    cab.CommitDeferredRebuild(*record);
    EXPECT_EQ(cab.GetLatencySamples(), 256);  // Prepare took the pending setting: uniform, P = 256

    // Two changes before one take end up in a single record, so one commit settles both.
    cab.SetParam("normalizeIR", 0);
    cab.SetParam("quality", 2);
    record = cab.TakeDeferredRebuild();
    ASSERT_NE(record, nullptr);
    record->Build();
    cab.CommitDeferredRebuild(*record);
    EXPECT_EQ(cab.GetParam("quality"), 2.0);
    EXPECT_EQ(cab.GetParam("normalizeIR"), 0.0);
    EXPECT_EQ(cab.TakeDeferredRebuild(), nullptr);
}

TEST_F(IRCab, ProcessedImpulseLengths) {
    using Q = IRQuality;
    const auto noise = test::DecayingNoise(4800, 3, 0.0f);
    // Economy keeps 10 ms: 480 samples at 48 kHz. Full keeps all 4800. A rate of 0 gives way to
    // the last argument, hence 441 samples at 44.1 kHz.
    EXPECT_EQ(IRCabEffect::GetProcessedImpulse(noise, 48000, Q::Economy, 48000).size(), 480u);
    EXPECT_EQ(IRCabEffect::GetProcessedImpulse(noise, 48000, Q::Full, 48000).size(), 4800u);
    EXPECT_EQ(IRCabEffect::GetProcessedImpulse(noise, 0, Q::Economy, 44100).size(), 441u);

    // 99.9 % of the energy is reached at sample 9: cut 256 samples after it.
    std::vector<float> early(10000, 0.0f);
    // The total energy is 10, so the threshold is 9.99. Nine samples reach only 9; the tenth, at
    // index 9, crosses it.
    for (int i = 0; i < 10; ++i) early[i] = 1.0f;
    EXPECT_EQ(IRCabEffect::GetProcessedImpulse(early, 48000, Q::High, 48000).size(), 9u + 256u);

    // Silence has no energy to trim by, so only the length cap of Standard applies: 43 ms, or 2064
    // samples at 48 kHz.
    const auto silent = IRCabEffect::GetProcessedImpulse(std::vector<float>(10000, 0.0f), 48000, Q::Standard, 48000);
    EXPECT_EQ(silent.size(), 2064u);

    std::vector<float> ones(5000, 1.0f);
    // The last 64 samples fade linearly to zero. Index 416 still has gain 1 and index 479 has 0;
    // index 447 lies 31 of 63 steps in, which leaves 32/63.
    const auto faded = IRCabEffect::GetProcessedImpulse(ones, 48000, Q::Economy, 48000);
    ASSERT_EQ(faded.size(), 480u);
    EXPECT_EQ(faded.back(), 0.0f);
    EXPECT_EQ(faded[480 - 64], 1.0f);
    EXPECT_NEAR(faded[480 - 33], 32.0f / 63.0f, 1e-7);
    // 64 samples or fewer are not faded.
    const auto shortOne = IRCabEffect::GetProcessedImpulse(ones, 6000, Q::Economy, 48000);
    ASSERT_EQ(shortOne.size(), 60u);
    EXPECT_EQ(shortOne.back(), 1.0f);
}

// A rate too large for any length cap leaves the impulse whole; one that is
// not a number falls back like a missing one.
TEST_F(IRCab, ProcessedImpulseOfAnAbsurdRate) {
    // The noise has 4800 samples, so that size means nothing was cut. The rates of 1e19 and above
    // exceed a signed 64-bit integer. NaN and minus infinity use the fallback of 48000, giving 480
    // samples for Economy and 2064 for Standard.
    const auto noise = test::DecayingNoise(4800, 3, 0.0f);
    const struct {
        double rate;
        std::size_t economy, standard, high;
    } cases[] = {{1e300, 4800, 4800, 4800},
                 {INFINITY, 4800, 4800, 4800},
                 {1e19, 4800, 4800, 4800},
                 {NAN, 480, 2064, 4800},
                 {-INFINITY, 480, 2064, 4800}};
    for (const auto& c : cases) {
        EXPECT_EQ(IRCabEffect::GetProcessedImpulse(noise, c.rate, IRQuality::Economy, 48000).size(), c.economy)
            << c.rate;
        EXPECT_EQ(IRCabEffect::GetProcessedImpulse(noise, c.rate, IRQuality::Standard, 48000).size(), c.standard)
            << c.rate;
        EXPECT_EQ(IRCabEffect::GetProcessedImpulse(noise, c.rate, IRQuality::High, 48000).size(), c.high) << c.rate;
    }
}

// A rate outside 8 kHz to 1 MHz is refused when the file is read, with the
// file and the rate in the log line: a 100-byte impulse at 1 Hz would otherwise
// be resampled to a million samples at every preparation.
TEST_F(IRCab, ImpulseFileWithAnAbsurdRateIsRefusedWithItsReason) {
    test::Bytes body;
    body.Tag("AIFF");
    // AIFF numbers are big-endian, which the true arguments select. The chunk size of 18 is 2 + 4
    // + 2 bytes for channels, frames and bit depth, plus 10 for the rate.
    body.Tag("COMM").U32(18, true).U16(1, true).U32(2, true).U16(16, true);
    body.Raw({0x7F, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0});  // infinity
    // The size of 12 covers two 4-byte fields and two 16-bit samples, matching the frame count of
    // 2 above.
    body.Tag("SSND").U32(12, true).U32(0, true).U32(0, true).Raw({0x40, 0, 0x20, 0});
    test::Bytes infinite;
    // The FORM size counts everything after itself, so the body has to be complete first.
    infinite.Tag("FORM").U32(static_cast<std::uint32_t>(body.size()), true).Append(body);
    const struct {
        std::filesystem::path path;
        const char* why;
    } cases[] = {
        {home.folder().Write("inf.aiff", infinite), "(sample rate inf Hz is outside 8 kHz to 1 MHz)"},
        {Wav("one-hertz.wav", test::DecayingNoise(16, 5), 1, 1), "(sample rate 1 Hz is outside 8 kHz to 1 MHz)"},
    };
    for (const auto& c : cases) {
        IRCabEffect cab;
        cab.Prepare(48000, 128);
        EXPECT_FALSE(cab.LoadResource(c.path)) << c.path;
        EXPECT_FALSE(cab.HasResource()) << c.path;
        // The log keeps growing over both cases, but the expected line contains the file's path,
        // so one case cannot match the other's entry.
        const std::string log = home.Log();
        const std::string line =
            "[IRCabEffect] ERROR: Failed to load/parse IR WAV file: " + util::PathToUtf8(c.path) + " " + c.why;
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
}

// Energy of a convolver's impulse response, read by rendering a unit impulse.
double RenderedEnergy(RealtimeConvolver& conv, std::size_t length) {
    // A unit impulse makes the output equal to the response itself, so the sum of its squares is
    // the energy. The length must cover the response and any latency, or the end is missed.
    const auto in = UnitImpulse(length);
    std::vector<float> out(length);
    conv.Process(in.data(), out.data(), static_cast<int>(length));
    double e = 0.0;
    for (float v : out) e += static_cast<double>(v) * v;
    return e;
}

TEST_F(IRCab, NormalisedPairHasTheSameLoudnessAtEveryRate) {
    IRCabEffect::SlotImpulse stereo;
    stereo.left = test::DecayingNoise(1500, 5);
    stereo.right = test::DecayingNoise(1500, 6);
    // Unequal channels make the average below a test of the pair, not of one side repeated.
    for (float& v : stereo.right) v *= 0.3f;
    stereo.stereo = true;
    stereo.sampleRate = 48000;
    for (double fs : {44100.0, 48000.0, 96000.0}) {
        IRCabEffect::ConvolverBuildSettings settings;
        settings.sampleRate = fs;
        settings.blockSize = 128;
        settings.quality = IRQuality::Full;
        RealtimeConvolver left, right;
        ASSERT_TRUE(IRCabEffect::BuildConvolverPair(settings, stereo, left, right));
        const double mean = (RenderedEnergy(left, 8192) + RenderedEnergy(right, 8192)) / 2.0;
        // At twice the rate a response has twice the samples at half the height, so equal loudness
        // means half the energy: 0.5 at 96 kHz, 1 at 48 kHz, about 1.088 at 44.1 kHz.
        EXPECT_NEAR(mean, 48000.0 / fs, 1e-4) << fs;
    }
}

TEST_F(IRCab, FilterResponsesMeasured) {
    struct Case {
        std::vector<std::pair<const char*, double>> params;
        double frequency;
        double expectedDb;
    };
    // The corner value -3.0103 dB is a gain of 1/√2. A low cut at 20.5 Hz still passes 0 Hz
    // unchanged, while one at 21 Hz blocks it. The 12 dB at 24 kHz also shows that the default
    // high cut of 20 kHz filters nothing.
    const std::vector<Case> cases = {
        {{{"air", 1}, {"airMode", 0}}, 7000, 6.0},    // shelf: half its gain at the corner
        {{{"air", 1}, {"airMode", 0}}, 24000, 12.0},  // and all of it at Nyquist
        {{{"air", 1}, {"airMode", 1}}, 3600, 8.0},    // peak
        {{{"air", 1}, {"airMode", 2}}, 0, 0.0},
        {{{"air", 0.0001}, {"airMode", 0}}, 24000, 0.0},
        {{{"lowCutHz", 20.5}}, 0, 0.0},
        {{{"lowCutHz", 21}}, 0, -300.0},
        {{{"lowCutHz", 21}}, 21, -3.0103},
        {{{"highCutHz", 5000}}, 5000, -3.0103},
    };
    for (const auto& c : cases) {
        IRCabEffect cab;
        cab.Prepare(48000, 256);
        // A one-sample impulse leaves the signal as it is, so the rendered output is the response
        // of the filters alone.
        ASSERT_TRUE(cab.LoadResource(Wav("unit.wav", {1.0f})));
        for (const auto& [key, value] : c.params) cab.SetParam(key, value);
        const auto x = UnitImpulse(48000);
        const auto y = Render(cab, x, x, 256).left;
        const double db = test::MagnitudeDb(y, c.frequency, 48000);
        // An expected value under -200 stands for complete blocking, where rounding decides the
        // exact figure; being under -100 dB is enough.
        if (c.expectedDb < -200) {
            EXPECT_LT(db, -100) << c.params[0].first << " at " << c.frequency;
        } else {
            EXPECT_NEAR(db, c.expectedDb, 0.01) << c.params[0].first << " at " << c.frequency;
        }
    }
}

TEST_F(IRCab, CrossfadeLengthFollowsTheRate) {
    IRCabEffect cab;
    cab.Prepare(48000, 128);
    // The fade lasts 30 ms: 48000 × 0.03 = 1440 samples and 44100 × 0.03 = 1323.
    EXPECT_EQ(cab.CrossfadeLength(), 1440);
    cab.Prepare(44100, 128);
    EXPECT_EQ(cab.CrossfadeLength(), 1323);
}

TEST_F(IRCab, LoadResourcesAssignsSlots) {
    const auto a = Wav("a.wav", {1.0f});
    const auto b = Wav("b.wav", {0.5f, 0.5f});
    IRCabEffect cab;
    cab.Prepare(48000, 128);

    // Neither reference names a slot, so a goes to slot A and b to slot B. The value 1.7 is
    // limited to 1 before it becomes irBlend.
    EXPECT_TRUE(cab.LoadResources({Ref(), Ref(nullptr, 1.7)}, {a, b}));
    EXPECT_EQ(cab.GetResourcePath(), a);
    EXPECT_EQ(cab.GetParam("irBlend"), 1.0);

    // Only slot B: slot A is empty, so the load fails and the cabinet passes audio through.
    EXPECT_FALSE(cab.LoadResources({Ref("1")}, {b}));
    EXPECT_TRUE(cab.GetResourcePath().empty());
    // Slot B did load, so the effect holds a resource even though the call reported failure and
    // slot A has no path.
    EXPECT_TRUE(cab.HasResource());

    // There is no slot 2. The call also drops what slot B held from the call before, so nothing
    // remains.
    EXPECT_FALSE(cab.LoadResources({Ref("2")}, {a}));
    EXPECT_FALSE(cab.HasResource());

    // An unreadable index is skipped with a warning; the other entry still counts.
    EXPECT_TRUE(cab.LoadResources({Ref("slot one"), Ref(" 0")}, {b, a}));
    // The index with a leading space still reads as 0, so a lands in slot A although it is second
    // in the list.
    EXPECT_EQ(cab.GetResourcePath(), a);
    EXPECT_NE(home.Log().find("[IRCabEffect] WARNING: Ignoring unreadable resourceSlotIndex"), std::string::npos);

    // More paths than references: the second path still fills slot B.
    EXPECT_TRUE(cab.LoadResources({Ref()}, {a, b}));
    EXPECT_TRUE(cab.HasResource());

    // The message tells the two calls apart: LoadResources names the slot, LoadResource does not.
    EXPECT_FALSE(cab.LoadResources({Ref()}, {home.folder().path() / "missing.wav"}));
    EXPECT_NE(home.Log().find("[IRCabEffect] ERROR: IR A file not found: "), std::string::npos);
    EXPECT_FALSE(cab.LoadResource(home.folder().path() / "missing.wav"));
    EXPECT_NE(home.Log().find("[IRCabEffect] ERROR: IR file not found: "), std::string::npos);
    // This file exists but cannot be parsed, which must give a different error from a missing one.
    const auto bad = home.folder().Write("bad.wav", test::Bytes().Tag("JUNK"));
    EXPECT_FALSE(cab.LoadResource(bad));
    EXPECT_NE(home.Log().find("[IRCabEffect] ERROR: Failed to load/parse IR WAV file: "), std::string::npos);
}

TEST_F(IRCab, MixZeroIsAnExactPassThrough) {
    IRCabEffect cab;
    cab.Prepare(48000, 128);
    ASSERT_TRUE(cab.LoadResource(Wav("a.wav", test::DecayingNoise(2000, 9))));
    cab.SetParam("mix", 0);
    const auto x = test::DecayingNoise(1000, 2, 0.0f);
    const auto y = Render(cab, x, x, 128);
    // Exact equality demands that the dry path add neither rounding nor delay, from the first
    // sample on. The last block is short: 1000 = 7 × 128 + 104.
    EXPECT_EQ(y.left, x);
    EXPECT_EQ(y.right, x);
}

TEST_F(IRCab, SlotBOffsetDelaysOneSlotAgainstTheOther) {
    // Blend 1 hears only slot B, blend 0 only slot A; +5 ms delays B, -5 ms delays A.
    for (const auto& [offsetMs, blend] : std::vector<std::pair<double, double>>{{5, 1}, {-5, 0}, {5, 0}}) {
        IRCabEffect cab;
        cab.Prepare(48000, 128);
        ASSERT_TRUE(cab.LoadResources({Ref(), Ref(nullptr, blend)}, {Wav("a.wav", {1.0f}), Wav("b.wav", {1.0f})}));
        cab.SetParam("slotBOffset", offsetMs);
        const std::vector<float> silence(48000, 0.0f);
        Render(cab, silence, silence, 128);  // 1 s: the delay settles
        const auto x = UnitImpulse(1024, 10);
        const auto y = Render(cab, x, x, 128).left;
        // 5 ms are 240 samples, so the impulse at 10 arrives at 250 when the slot being heard is
        // the delayed one. The third case hears A while B is delayed, and the impulse stays at 10.
        const std::size_t expected = (offsetMs > 0) == (blend > 0.5) ? 250 : 10;
        for (std::size_t i = 0; i < y.size(); ++i)
            ASSERT_NEAR(y[i], i == expected ? 1.0 : 0.0, 1e-4) << i << " at " << offsetMs << " ms";
    }
}

TEST_F(IRCab, PanBlendAndCompensation) {
    const auto unit = Wav("unit.wav", {1.0f});
    const auto x = UnitImpulse(256);
    {
        IRCabEffect cab;
        cab.Prepare(48000, 256);
        ASSERT_TRUE(cab.LoadResource(unit));
        cab.SetParam("slotAPan", -1);
        const auto y = Render(cab, x, x, 256);
        // A hard left pan raises the left side to √2 and empties the right, so the total power
        // equals that of two sides at gain 1.
        EXPECT_NEAR(y.left[0], std::numbers::sqrt2, 1e-6);
        EXPECT_NEAR(y.right[0], 0.0, 1e-6);
    }
    {
        IRCabEffect cab;
        cab.Prepare(48000, 256);
        ASSERT_TRUE(cab.LoadResources({Ref(), Ref(nullptr, 0.5)}, {unit, unit}));
        const auto y = Render(cab, x, x, 256);
        // At blend 0.5 two equal shares of about 0.7071 of the same impulse add up to 1.4142.
        EXPECT_NEAR(y.left[0], std::numbers::sqrt2, 1e-6);
        EXPECT_NEAR(y.right[0], std::numbers::sqrt2, 1e-6);
    }
}

TEST_F(IRCab, CrossfadesToTheNewImpulse) {
    IRCabEffect cab;
    cab.Prepare(48000, 128);
    ASSERT_TRUE(cab.LoadResource(Wav("plus.wav", {1.0f})));
    const std::vector<float> dc(4096, 0.5f);
    EXPECT_EQ(Render(cab, dc, dc, 128).left[100], 0.5f);
    ASSERT_TRUE(cab.LoadResource(Wav("minus.wav", {-1.0f})));
    // No audio has been rendered since the load, so the whole fade is still ahead.
    EXPECT_EQ(cab.CrossfadeRemaining(), 1440);
    const auto y = Render(cab, dc, dc, 128).left;
    EXPECT_NEAR(y[0], 0.5f, 1e-3);
    // Halfway through the 1440 samples both impulses have weight 0.5, and 0.25 - 0.25 cancels.
    EXPECT_NEAR(y[720], 0.0f, 1e-3);
    // Once the fade is over the output must be exactly the new impulse's, with no remainder of the
    // old one.
    for (std::size_t i = 1440; i < y.size(); ++i) ASSERT_EQ(y[i], -0.5f) << i;
}

// Direct convolution of x with h, delayed by `latency`; input before `from` is
// taken as silence (a convolver that starts listening at that sample).
std::vector<double> Convolve(const std::vector<float>& x, const std::vector<float>& h, std::size_t latency,
                             std::size_t from = 0) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t n = latency; n < x.size(); ++n) {
        // The bound on k + latency keeps the unsigned index below from wrapping under zero. With
        // latency 2, output 5 starts at x[3] and goes back from there.
        for (std::size_t k = 0; k < h.size() && k + latency <= n; ++k) {
            const std::size_t i = n - latency - k;
            if (i >= from) y[n] += static_cast<double>(h[k]) * x[i];
        }
    }
    return y;
}

// A change of impulse under a steady signal: the outgoing impulse keeps
// playing (history and tail) and fades out linearly over 30 ms while the new
// one, which hears the input from the change on, fades in.
TEST_F(IRCab, ChangeOfImpulseFadesFromTheSoundAlreadyPlaying) {
    const std::vector<float> irA = test::DecayingNoise(400, 11, 0.004f);
    const std::vector<float> irB = test::DecayingNoise(400, 12, 0.004f);
    // 6016 is 47 blocks of 128, so the change falls between two full blocks. The 4096 samples
    // after it leave room for the whole fade of 1440.
    constexpr std::size_t kChange = 6016, kTotal = kChange + 4096;
    constexpr int kBlock = 128;
    std::vector<float> x(kTotal);
    for (std::size_t n = 0; n < kTotal; ++n)
        x[n] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * n / 48000.0));

    IRCabEffect cab;
    cab.Prepare(48000, kBlock);
    // With normalisation off the convolvers hold the samples as written to the file, so they can
    // be compared with a direct convolution.
    cab.SetParam("normalizeIR", 0);
    cab.SetParam("quality", 3);  // the impulses go into the convolvers untrimmed
    ASSERT_TRUE(cab.LoadResource(Wav("a.wav", irA)));
    const std::vector<float> before(x.begin(), x.begin() + kChange), after(x.begin() + kChange, x.end());
    // Both parts run through the same effect object, so the history and tail of the first impulse
    // carry over into the second render.
    std::vector<float> y = Render(cab, before, before, kBlock).left;
    ASSERT_TRUE(cab.LoadResource(Wav("b.wav", irB)));
    const std::size_t fade = static_cast<std::size_t>(cab.CrossfadeRemaining());
    ASSERT_EQ(fade, 1440u);
    const std::vector<float> tail = Render(cab, after, after, kBlock).left;
    y.insert(y.end(), tail.begin(), tail.end());

    // One latency serves both expected signals; the two impulses have the same length.
    const auto latency = static_cast<std::size_t>(cab.GetLatencySamples());
    const std::vector<double> yA = Convolve(x, irA, latency);
    const std::vector<double> yB = Convolve(x, irB, latency, kChange);
    double peak = 0.0, deviation = 0.0;
    for (std::size_t n = 0; n < kTotal; ++n) {
        // The weight of the new impulse is 0 up to the change, 0.5 after 720 samples and 1 from
        // 1440 on.
        const double w = n < kChange ? 0.0 : std::min(1.0, static_cast<double>(n - kChange) / fade);
        const double expected = (1.0 - w) * yA[n] + w * yB[n];
        peak = std::max(peak, std::abs(expected));
        if (n >= 1024) deviation = std::max(deviation, std::abs(y[n] - expected));
    }
    // Makes sure there is real signal, since the errors below are divided by this peak.
    ASSERT_GT(peak, 0.1);
    EXPECT_LT(deviation / peak, 1e-4);

    // The largest step at the change is no larger than the steady sine's own.
    auto largestStep = [&](std::size_t from, std::size_t to) {
        // Looks back one sample, so from must be at least 1.
        double step = 0.0;
        for (std::size_t n = from; n < to; ++n) step = std::max(step, std::abs(double{y[n]} - y[n - 1]));
        return step / peak;
    };
    const double steady = largestStep(2048, kChange);
    // The new impulse starts with no input history and so is nearly silent at first; a hard switch
    // would show as a large step in these 64 samples.
    const double atChange = largestStep(kChange, kChange + 64);
    EXPECT_LT(atChange, 1.5 * steady) << "steady " << steady;
}

TEST_F(IRCab, LatencyComesFromSlotA) {
    IRCabEffect cab;
    cab.Prepare(48000, 128);
    EXPECT_EQ(cab.GetLatencySamples(), 0);
    // With the default low latency setting, a 64-sample impulse adds no delay, while the
    // 24000-sample one below adds a block of 128.
    ASSERT_TRUE(cab.LoadResource(Wav("short.wav", std::vector<float>(64, 0.1f))));
    EXPECT_EQ(cab.GetLatencySamples(), 0);
    ASSERT_TRUE(cab.LoadResource(Wav("long.wav", test::DecayingNoise(24000, 1, 0.0f))));
    EXPECT_EQ(cab.GetLatencySamples(), 128);
}

TEST_F(IRCab, StereoFileAndResampledImpulseSoundInBothChannels) {
    IRCabEffect cab;
    cab.Prepare(48000, 128);
    // Left channel a unit impulse, right channel half of one, recorded at 96 kHz.
    std::vector<float> left(200, 0.0f), right(200, 0.0f);
    left[0] = 1.0f;
    right[0] = 0.5f;
    // Normalisation would change the levels; without it the right side must stay 6.02 dB under the
    // left.
    cab.SetParam("normalizeIR", 0);
    ASSERT_TRUE(cab.LoadResource(Wav("st.wav", test::Interleave({left, right}), 2, 96000)));
    const auto x = UnitImpulse(4096);
    const auto y = Render(cab, x, x, 128);
    // Halving the rate keeps a unit impulse a unit impulse.
    EXPECT_NEAR(test::MagnitudeDb(y.left, 1000, 48000), 0.0, 0.01);
    EXPECT_NEAR(test::MagnitudeDb(y.right, 1000, 48000), 20 * std::log10(0.5), 0.01);
}

TEST_F(IRCab, AudioPathIsRealtimeSafeAndFinite) {
    // Create finds the effect by its type name, so the registration has to come first.
    RegisterIRCabEffect();
    auto effect = EffectRegistry::Instance().Create("cab_ir");
    ASSERT_NE(dynamic_cast<IRCabEffect*>(effect.get()), nullptr);
    effect->Prepare(48000, 128);
    ASSERT_TRUE(effect->LoadResources(
        {Ref(), Ref()}, {Wav("a.wav", test::DecayingNoise(24000, 1)), Wav("b.wav", test::DecayingNoise(3000, 2))}));
    // Turns on the optional stages and the slot delay, so that they too run under the heap
    // counter.
    effect->SetParam("speakerDrive", 1);
    effect->SetParam("slotBOffset", -3);
    effect->SetParam("micEmulation", 1);
    effect->SetParam("air", 1);
    effect->SetParam("lowCutHz", 80);
    std::vector<float> l = test::DecayingNoise(1000, 7, 0.0f), r = l;
    // One bad sample per channel, each at a different place; neither may show in either output.
    l[17] = std::nanf("");
    r[33] = INFINITY;
    std::vector<float> outL(1000), outR(1000);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {outL.data(), outR.data()};
    // A block longer than the prepared one is processed whole, in chunks.
    EXPECT_EQ(test::CountHeapOperations([&] { effect->Process(in, out, 1000); }), 0u);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i])) << i;
        ASSERT_LT(std::abs(outL[i]), 64.0f);
    }
    // The last sample lies far behind the bad ones, so sound here shows that they did not silence
    // the effect for good.
    EXPECT_NE(outL[999], 0.0f);
}

}  // namespace
}  // namespace raredazo
