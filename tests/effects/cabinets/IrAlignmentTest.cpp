/*
 * Tests the analysis that lines up two impulse responses and the smoothed spectrum that feeds the
 * cabinet match. Most inputs are single clicks, because their delay, polarity and flat spectrum
 * are known exactly and the expected values follow by arithmetic. The last test joins the parts:
 * it renders the cabinet effect's impulse, takes its smoothed magnitude on the matching grid and
 * fits the cabinet model to that curve.
 */
#include "engine/effects/cabinets/IrAlignment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/effects/cabinets/SimpleCabEffect.h"

namespace raredazo {
namespace {

std::vector<float> ClickAt(std::size_t n, std::size_t at, float value = 1.0f) {
    std::vector<float> x(n, 0.0f);
    x[at] = value;
    return x;
}

TEST(IrAlignment, BandLimitCornersAndLength) {
    const auto x = ClickAt(10, 0);
    EXPECT_TRUE(ir_alignment::BandLimit(x, 48000, 0).empty());
    const auto cut = ir_alignment::BandLimit(x, 48000, 4);
    const auto longer = ir_alignment::BandLimit(x, 48000, 4000);
    ASSERT_EQ(cut.size(), 4u);
    ASSERT_EQ(longer.size(), 4000u);
    // Equality is exact because the requested length may only cut the output off, not change
    // earlier samples.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(cut[i], longer[i]);
    // The response of a 100 Hz high-pass: no DC; of the 6 kHz low-pass: -3 dB at 6 kHz.
    double dc = 0.0;
    // The sum of an impulse response is its gain at 0 Hz.
    for (double v : longer) dc += v;
    EXPECT_NEAR(dc, 0.0, 1e-6);
    auto magnitudeAt = [&](double f, double fs, const std::vector<double>& h) {
        std::complex<double> s = 0.0;
        // Evaluates the Fourier sum at the single frequency f; the -3.01 dB expected below is a
        // magnitude of 1 / sqrt(2).
        for (std::size_t k = 0; k < h.size(); ++k) s += h[k] * std::polar(1.0, -2.0 * std::numbers::pi * f * k / fs);
        return 20.0 * std::log10(std::abs(s));
    };
    EXPECT_NEAR(magnitudeAt(6000, 48000, longer), -3.01, 0.05);
    // At 10 kHz the low-pass corner sits at 0.49 x rate = 4900 Hz.
    const auto slow = ir_alignment::BandLimit(x, 10000, 4000);
    EXPECT_NEAR(magnitudeAt(4900, 10000, slow), -3.01, 0.05);
}

TEST(IrAlignment, AnalyseFindsOffsetInversionAndMatch) {
    const auto a = ClickAt(4800, 100);
    const auto b = ClickAt(4800, 124);
    const auto r = ir_alignment::Analyse(a, b, 48000, 10, 100);
    ASSERT_TRUE(r.valid);
    // B's click comes 24 samples late, 24 / 48 = 0.5 ms, and the negative sign means that B has to
    // move earlier.
    EXPECT_NEAR(r.alignedOffsetMs, -0.5, 1e-12);
    EXPECT_FALSE(r.invertB);
    EXPECT_NEAR(r.match, 1.0, 1e-12);
    EXPECT_NEAR(r.onsetAMs, 100.0 / 48.0, 1e-12);
    EXPECT_NEAR(r.onsetBMs, 124.0 / 48.0, 1e-12);
    EXPECT_EQ(r.maxOffsetSamples, 480);
    // 10 ms is 480 samples, and the lags from -480 to 480 make 961 entries.
    EXPECT_EQ(r.matchByOffset.size(), 961u);

    const auto self = ir_alignment::Analyse(a, a, 48000, 10, 100);
    EXPECT_NEAR(self.alignedOffsetMs, 0.0, 1e-12);
    EXPECT_NEAR(self.match, 1.0, 1e-12);
    const auto inverted = ir_alignment::Analyse(a, ClickAt(4800, 100, -1.0f), 48000, 10, 100);
    EXPECT_NEAR(inverted.alignedOffsetMs, 0.0, 1e-12);
    EXPECT_TRUE(inverted.invertB);

    // 0.001 ms is only 0.048 samples, yet the range keeps at least one sample each way: lags -1, 0
    // and 1.
    const auto tiny = ir_alignment::Analyse(a, b, 48000, 0.001, 100);
    EXPECT_EQ(tiny.maxOffsetSamples, 1);
    EXPECT_EQ(tiny.matchByOffset.size(), 3u);
    // The best lag sits at the edge of the range and is not refined.
    EXPECT_NEAR(tiny.alignedOffsetMs * 48.0, -1.0, 1e-12);
}

TEST(IrAlignment, SilentOrEmptyInputIsInvalid) {
    const auto a = ClickAt(480, 10);
    EXPECT_FALSE(ir_alignment::Analyse(a, std::vector<float>(480, 0.0f), 48000, 10, 100).valid);
    EXPECT_FALSE(ir_alignment::Analyse(a, {}, 48000, 10, 100).valid);
    const auto bad = ir_alignment::Analyse(a, a, 0, 10, 100);
    EXPECT_FALSE(bad.valid);
    EXPECT_TRUE(bad.matchByOffset.empty());
}

TEST(SmoothedMagnitude, KnownResponses) {
    const std::vector<double> freqs = {100, 1000, 10000};
    for (double v : SmoothedMagnitudeDb(ClickAt(1000, 0), 48000, freqs, 1.0 / 6.0, 0.05)) EXPECT_NEAR(v, 0.0, 1e-9);
    for (double v : SmoothedMagnitudeDb(std::vector<float>(100, 0.0f), 48000, freqs, 1.0 / 6.0, 0.05))
        EXPECT_EQ(v, -200.0);
    EXPECT_TRUE(SmoothedMagnitudeDb({}, 48000, freqs, 1.0 / 6.0, 0.05).empty());
    EXPECT_TRUE(SmoothedMagnitudeDb(ClickAt(10, 0), 48000, {}, 1.0 / 6.0, 0.05).empty());

    const std::vector<float> pair = {1.0f, 1.0f};
    const auto db = SmoothedMagnitudeDb(pair, 48000, std::vector<double>{24000, 30000}, 1.0 / 6.0, 0.05);
    // The two taps cancel at 24000 Hz, but smoothing mixes in neighbouring frequencies and lifts
    // the null to -21.58 dB. 30000 Hz is above half the rate and gets the same floor value as
    // silence.
    EXPECT_NEAR(db[0], -21.58, 0.01);
    EXPECT_EQ(db[1], -200.0);
}

TEST(SmoothedMagnitude, FeedsTheCabinetMatch) {
    // An impulse rendered from the designed cabinet's own defaults is matched
    // back closely (the render differs from the analytic design only by the
    // smoothing and the window).
    SimpleCabEffect cab;
    cab.Prepare(48000, 512);
    cab.Reset();
    std::vector<float> x(2400, 0.0f), y(2400);
    x[0] = 1.0f;
    // Both channels read the same click and write to the same buffer, so a single 50 ms response
    // is left in y.
    float* in[2] = {x.data(), x.data()};
    float* out[2] = {y.data(), y.data()};
    cab.Process(in, out, 2400);
    const auto grid = simple_cab::MatchingGrid();
    const auto target = SmoothedMagnitudeDb(y, 48000, grid, 1.0 / 6.0, 0.05);
    ASSERT_EQ(target.size(), 42u);
    const auto fit = simple_cab::MatchResponse(target, cab.GetVoicer());
    EXPECT_GE(fit.rmsErrorDb, 0.0);
    EXPECT_LT(fit.rmsErrorDb, 1.0);
}

}  // namespace
}  // namespace raredazo
