/*
 * Feeds synthetic sines and silence into the analyser and checks the band levels it reports in
 * decibels, with -96 as the floor. Samples enter through a push into a ring, and a later analysis
 * call turns the newest ones into a target level per band and moves a smoothed display level
 * toward it. Time is passed in by the caller, so the smoothing and silence tests step the clock by
 * hand and do not sleep.
 */
#include "engine/graph/SpectrumTap.h"

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace raredazo {
namespace {

using Clock = SpectrumTap::Clock;

std::vector<float> Sine(double frequency, double rate, int count, double amplitude = 1.0) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        samples[static_cast<std::size_t>(i)] =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * i / rate));
    return samples;
}

// Inverse of the logarithmic band scale from 20 Hz to 20 kHz, a ratio of 1000 over 127 steps. For
// 1000 Hz it gives 127 * ln(50) / ln(1000) = 71.9, so band 72.
int BandOf(double frequency) {
    return static_cast<int>(std::lround(127.0 * std::log(frequency / 20.0) / std::log(1000.0)));
}

TEST(SpectrumTap, FftSizeFollowsTheSampleRate) {
    // In the cases with a usable rate, bins are at most 6 Hz apart: 49152 / 8192 is exactly 6, and
    // 88200 needs 16384 to get below it. Zero and NaN fall back to 8192.
    const std::pair<double, int> cases[] = {{0.0, 8192},     {NAN, 8192},      {12288.0, 2048},
                                            {24576.0, 4096}, {44100.0, 8192},  {48000.0, 8192},
                                            {49152.0, 8192}, {88200.0, 16384}, {96000.0, 16384}};
    for (const auto& [rate, size] : cases) EXPECT_EQ(SpectrumTap::FftSizeFor(rate), size) << rate;
    EXPECT_DOUBLE_EQ(SpectrumTap::BinFrequencyHz(0), 20.0);
    EXPECT_NEAR(SpectrumTap::BinFrequencyHz(127), 20000.0, 1e-9);
}

TEST(SpectrumTap, PushKeepsOnlyTheLastRingFullAndAveragesStereo) {
    SpectrumTap tap;
    std::vector<float> big(40000, 0.25f);
    // An oversized push counts just the 32768 samples that are kept, not the 40000 offered. A null
    // right channel is accepted as mono, while a null left channel or a zero count changes
    // nothing.
    tap.Push(big.data(), nullptr, 40000);
    EXPECT_EQ(tap.WriteCount(), 32768u);
    tap.Push(nullptr, big.data(), 10);
    tap.Push(big.data(), big.data(), 0);
    EXPECT_EQ(tap.WriteCount(), 32768u);

    // Opposite channels average to silence.
    SpectrumTap stereo;
    const auto left = Sine(1000.0, 48000.0, 8192);
    auto right = left;
    for (auto& sample : right) sample = -sample;
    stereo.Push(left.data(), right.data(), 8192);
    std::array<float, SpectrumTap::kBands> out{};
    stereo.Analyze(48000.0, out, Clock::now());
    EXPECT_EQ(out[static_cast<std::size_t>(BandOf(1000.0))], -96.0f);
}

TEST(SpectrumTap, BandTableAtCommonRates) {
    SpectrumTap tap;
    tap.Configure(44100.0);
    EXPECT_EQ(tap.FftSize(), 8192);
    // loBin above hiBin means that no whole bin lies inside the band. At 44100 Hz a bin is 5.38 Hz
    // wide, so 20 Hz sits at position 3.715, between bins 3 and 4.
    EXPECT_EQ(tap.Bands()[0].loBin, 4);
    EXPECT_EQ(tap.Bands()[0].hiBin, 3);
    EXPECT_NEAR(tap.Bands()[0].position, 20.0 * 8192 / 44100.0, 1e-9);

    tap.Configure(48000.0);
    for (const auto& band : tap.Bands()) EXPECT_FALSE(band.disabled);

    // Half of 32000 is 16000 Hz. Band 122 is centred near 15.2 kHz and band 123 near 16.1 kHz, so
    // bands from 123 up have nothing to measure.
    tap.Configure(32000.0);
    for (int i = 0; i < SpectrumTap::kBands; ++i)
        EXPECT_EQ(tap.Bands()[static_cast<std::size_t>(i)].disabled, i >= 123) << i;
}

TEST(SpectrumTap, FullScaleSineReadsAboutZeroDbInItsBand) {
    SpectrumTap tap;
    const auto sine = Sine(1000.0, 48000.0, 16384);
    tap.Push(sine.data(), sine.data(), static_cast<int>(sine.size()));
    std::array<float, SpectrumTap::kBands> out{};
    tap.Analyze(48000.0, out, Clock::now());
    const int band = BandOf(1000.0);
    // At 48000 Hz the tone falls at bin 170.67, between two bins, hence the 1 dB allowance. The
    // reading must still not exceed 0.
    EXPECT_NEAR(out[static_cast<std::size_t>(band)], 0.0f, 1.0f);
    EXPECT_LE(out[static_cast<std::size_t>(band)], 0.0f);
    EXPECT_LT(out[static_cast<std::size_t>(BandOf(100.0))], -60.0f);
}

TEST(SpectrumTap, DisplaySmoothsTowardAnUnchangedTarget) {
    SpectrumTap tap;
    const auto loud = Sine(1000.0, 48000.0, 8192);
    const auto start = Clock::now();
    std::array<float, SpectrumTap::kBands> out{};
    const auto quiet = Sine(1000.0, 48000.0, 8192, 0.01);
    tap.Push(loud.data(), nullptr, 8192);
    tap.Analyze(48000.0, out, start);
    const int band = BandOf(1000.0);
    const float loudLevel = out[static_cast<std::size_t>(band)];

    // 8192 samples fill the whole analysis window at this rate, so none of the loud tone remains
    // in it and the target falls by about 40 dB at once, while the display lags behind.
    tap.Push(quiet.data(), nullptr, 8192);
    tap.Analyze(48000.0, out, start + std::chrono::milliseconds(50));
    const float target = tap.Target()[static_cast<std::size_t>(band)];
    const float first = out[static_cast<std::size_t>(band)];
    EXPECT_LT(target, loudLevel - 30.0f);
    EXPECT_LT(first, loudLevel);
    EXPECT_GT(first, target);

    // Nothing was pushed since the last call, so the target must stay put while the display goes
    // on falling. Over 50 ms it covers 1 - exp(-0.05 / 0.3), about 15 percent, of the remaining
    // gap.
    tap.Analyze(48000.0, out, start + std::chrono::milliseconds(100));
    EXPECT_EQ(tap.Target()[static_cast<std::size_t>(band)], target);
    EXPECT_LT(out[static_cast<std::size_t>(band)], first);
    // Falling with a 300 ms time constant over 50 ms.
    const float expected = first + (target - first) * static_cast<float>(1.0 - std::exp(-0.05 / 0.3));
    EXPECT_NEAR(out[static_cast<std::size_t>(band)], expected, 1e-3f);
}

TEST(SpectrumTap, SilenceForMoreThanAThirdOfASecondDropsTheTarget) {
    SpectrumTap tap;
    const auto sine = Sine(1000.0, 48000.0, 8192);
    const auto start = Clock::now();
    std::array<float, SpectrumTap::kBands> out{};
    tap.Push(sine.data(), nullptr, 8192);
    tap.Analyze(48000.0, out, start);
    // This call must not restart the silence timer. If it did, only 200 ms would have passed at
    // the next one and the target would not drop.
    tap.Analyze(48000.0, out, start + std::chrono::milliseconds(200));
    EXPECT_GT(tap.Target()[static_cast<std::size_t>(BandOf(1000.0))], -10.0f);
    tap.Analyze(48000.0, out, start + std::chrono::milliseconds(400));
    EXPECT_EQ(tap.Target()[static_cast<std::size_t>(BandOf(1000.0))], -96.0f);
}

}  // namespace
}  // namespace raredazo
