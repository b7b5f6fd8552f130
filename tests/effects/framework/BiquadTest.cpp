/*
 * Checks second-order filter designs and the sections that run them, along with the one-pole
 * filter and the parameter smoothers. Magnitudes are tested by rendering a sine through the
 * running code and comparing it with a formula worked out separately, Prototype for the section
 * designs. Forms that should do the same arithmetic, such as block, stereo, gliding and lane
 * forms, are compared bit for bit, so reordering operations in one of them can break a test even
 * when the sound is the same. Section arithmetic in float or double is held against DirectForm,
 * which runs the difference equation in long double.
 */
#include "engine/effects/framework/Biquad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <numbers>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/effects/framework/OnePole.h"
#include "engine/effects/framework/Smoother.h"
#include "tests/support/SampleTypes.h"

namespace raredazo::biquad {
namespace {

// Magnitude of the section's response at frequency f.
double Gain(const Coeffs& k, double f, double fs) {
    // z1 stands for a delay of one sample at frequency f. The denominator starts with a plain 1
    // because the coefficients are already divided by a0.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
    const std::complex<double> z2 = z1 * z1;
    return std::abs((k.b0 + k.b1 * z1 + k.b2 * z2) / (1.0 + k.a1 * z1 + k.a2 * z2));
}

TEST(Biquad, LowPassFollowsTheCookbookAndPassesDcAtUnity) {
    const Coeffs k = LowPass(1000.0, 0.7071, 48000.0);
    const double w0 = 2.0 * std::numbers::pi * 1000.0 / 48000.0;
    const double a0 = 1.0 + std::sin(w0) / (2.0 * 0.7071);
    EXPECT_DOUBLE_EQ(k.b0, (1.0 - std::cos(w0)) / 2.0 / a0);
    EXPECT_EQ(k.b2, k.b0);
    EXPECT_DOUBLE_EQ(k.b1, 2.0 * k.b0);
    // At 0 Hz z is 1, so the response is the sum of the b values over the sum of the a values, and
    // equal sums mean unity gain.
    EXPECT_NEAR(k.b0 + k.b1 + k.b2, 1.0 + k.a1 + k.a2, 1e-15);
    EXPECT_NEAR(Gain(k, 1000.0, 48000.0), 0.7071, 1e-3);  // -3 dB at the corner
}

// The upper limit is 0.49 of the rate, 23520 Hz at 48 kHz, because the design breaks down at half
// the rate. The last line shows that 23000 Hz is still below the limit and is used as it stands.
TEST(Biquad, DesignFrequencyIsKeptBetweenOneHertzAndJustBelowNyquist) {
    EXPECT_EQ(LowPass(0.5, 0.7071, 48000.0), LowPass(1.0, 0.7071, 48000.0));
    EXPECT_EQ(Peaking(-20.0, 1.0, 3.0, 48000.0), Peaking(1.0, 1.0, 3.0, 48000.0));
    EXPECT_EQ(LowPass(30000.0, 0.7071, 48000.0), LowPass(0.49 * 48000.0, 0.7071, 48000.0));
    EXPECT_EQ(HighShelf(30000.0, 0.7071, 6.0, 48000.0), HighShelf(23520.0, 0.7071, 6.0, 48000.0));
    EXPECT_NE(LowPass(23000.0, 0.7071, 48000.0), LowPass(23520.0, 0.7071, 48000.0));
}

// Filled in as they stand, the formulas give b1 equal to a1 at 0 dB but not zero: a filter that
// cancels itself only up to rounding. The test asks for exactly {1, 0, 0, 0, 0}, so a flat band
// passes samples unchanged. Negative zero has to count as 0 dB too.
TEST(Biquad, ZeroDecibelsIsExactlyTheIdentity) {
    const Coeffs identity{1.0, 0.0, 0.0, 0.0, 0.0};
    for (double f : {1.0, 120.0, 3000.0, 40000.0}) {
        for (double q : {0.1, 0.7071, 12.0}) {
            EXPECT_EQ(LowShelf(f, q, 0.0, 48000.0), identity) << f << " " << q;
            EXPECT_EQ(HighShelf(f, q, 0.0, 48000.0), identity) << f << " " << q;
            EXPECT_EQ(Peaking(f, q, 0.0, 48000.0), identity) << f << " " << q;
            EXPECT_EQ(Peaking(f, q, -0.0, 48000.0), identity) << f << " " << q;
        }
    }
}

TEST(Biquad, ShelvesReachTheirGainAtTheirEnd) {
    const double sixDb = std::pow(10.0, 6.0 / 20.0);
    const Coeffs low = LowShelf(200.0, 0.7071, 6.0, 48000.0);
    // A low shelf reaches its full gain at 0 Hz, where z is 1 and the coefficients simply add up.
    EXPECT_NEAR((low.b0 + low.b1 + low.b2) / (1.0 + low.a1 + low.a2), sixDb, 1e-9);
    EXPECT_NEAR(Gain(low, 20000.0, 48000.0), 1.0, 1e-3);

    const Coeffs high = HighShelf(3000.0, 0.7071, 6.0, 48000.0);
    // A high shelf reaches its full gain at half the rate, where z is -1, so b1 and a1 change sign
    // in the sums.
    EXPECT_NEAR((high.b0 - high.b1 + high.b2) / (1.0 - high.a1 + high.a2), sixDb, 1e-9);
    EXPECT_NEAR(Gain(high, 10.0, 48000.0), 1.0, 1e-4);

    const Coeffs cut = LowShelf(200.0, 0.7071, -12.0, 48000.0);
    EXPECT_NEAR((cut.b0 + cut.b1 + cut.b2) / (1.0 + cut.a1 + cut.a2), std::pow(10.0, -12.0 / 20.0), 1e-9);
}

TEST(Biquad, PeakingHasItsGainAtTheCentre) {
    const Coeffs k = Peaking(1000.0, 2.0, -9.0, 44100.0);
    EXPECT_NEAR(Gain(k, 1000.0, 44100.0), std::pow(10.0, -9.0 / 20.0), 1e-12);
    EXPECT_NEAR(Gain(k, 0.0, 44100.0), 1.0, 1e-12);
}

// The cookbook's analog prototypes, taken to the unit circle by the bilinear
// transform warped so that w0 lands on the design frequency:
// s = j tan(w / 2) / tan(w0 / 2).
enum class Kind { LowPass, HighPass, BandPass, Notch, AllPass, Peaking, LowShelf, HighShelf };

// At f = f0 the two tangents cancel and s is j, which puts the corner where the analog formulas
// have it. A is the square root of the linear gain, since the peaking and shelf forms apply it
// twice: for 9 dB, A is 1.679 and A * A is 2.818, the gain at the centre. The first five kinds
// ignore gainDb.
double Prototype(Kind kind, double f, double f0, double q, double gainDb, double fs) {
    const std::complex<double> s(0.0, std::tan(std::numbers::pi * f / fs) / std::tan(std::numbers::pi * f0 / fs));
    const double A = std::pow(10.0, gainDb / 40.0);
    const double r = std::sqrt(A) / q;
    const std::complex<double> den = s * s + s / q + 1.0;
    switch (kind) {
        case Kind::LowPass:
            return std::abs(1.0 / den);
        case Kind::HighPass:
            return std::abs(s * s / den);
        case Kind::BandPass:
            return std::abs(s / q / den);
        case Kind::Notch:
            return std::abs((s * s + 1.0) / den);
        case Kind::AllPass:
            return std::abs((s * s - s / q + 1.0) / den);
        case Kind::Peaking:
            return std::abs((s * s + s * (A / q) + 1.0) / (s * s + s / (A * q) + 1.0));
        case Kind::LowShelf:
            return std::abs(A * (s * s + r * s + A) / (A * s * s + r * s + 1.0));
        case Kind::HighShelf:
            return std::abs(A * (A * s * s + r * s + 1.0) / (s * s + r * s + A));
    }
    return 0.0;
}

// Has to pair each Kind with the same filter as Prototype does. A new kind needs a case in both,
// or the comparison would fall through to the empty coefficients and the 0.0 at their ends.
Coeffs Design(Kind kind, double f0, double q, double gainDb, double fs) {
    switch (kind) {
        case Kind::LowPass:
            return LowPass(f0, q, fs);
        case Kind::HighPass:
            return HighPass(f0, q, fs);
        case Kind::BandPass:
            return BandPass(f0, q, fs);
        case Kind::Notch:
            return Notch(f0, q, fs);
        case Kind::AllPass:
            return AllPass(f0, q, fs);
        case Kind::Peaking:
            return Peaking(f0, q, gainDb, fs);
        case Kind::LowShelf:
            return LowShelf(f0, q, gainDb, fs);
        case Kind::HighShelf:
            return HighShelf(f0, q, gainDb, fs);
    }
    return {};
}

// Amplitude of the steady-state output of `process` for a unit sine at f:
// one second to settle, then the sine and cosine parts over a whole number of periods.
double RenderedGain(const std::function<double(double)>& process, double f, double fs) {
    const int settle = static_cast<int>(fs);
    // Half a second holds f / 2 periods, for example 20 at 40 Hz. Over whole periods the sine and
    // cosine parts do not leak into each other.
    const int measure = static_cast<int>(fs) / 2;  // f is a whole number of hertz: whole periods
    double sc = 0.0, cc = 0.0;
    for (int n = 0; n < settle + measure; ++n) {
        const double phase = 2.0 * std::numbers::pi * f * n / fs;
        const double y = process(std::sin(phase));
        if (n >= settle) {
            sc += y * std::sin(phase);
            cc += y * std::cos(phase);
        }
    }
    // A sine of amplitude g gives sums of size g * measure / 2, hence the factor 2. Taking the
    // length of both parts together makes the result independent of the phase shift of the filter.
    return 2.0 * std::hypot(sc, cc) / measure;
}

TEST(BiquadSection, EveryDesignRendersTheTextbookMagnitude) {
    const double fs = 48000.0;
    struct Case {
        Kind kind;
        double f0, q, gainDb;
    };
    const Case cases[] = {
        {Kind::LowPass, 1000.0, 0.7071, 0.0},  {Kind::LowPass, 6000.0, 3.0, 0.0},
        {Kind::HighPass, 1000.0, 0.7071, 0.0}, {Kind::HighPass, 150.0, 1.5, 0.0},
        {Kind::BandPass, 2000.0, 2.0, 0.0},    {Kind::Notch, 1000.0, 4.0, 0.0},
        {Kind::AllPass, 700.0, 0.8, 0.0},      {Kind::Peaking, 1000.0, 2.0, 9.0},
        {Kind::Peaking, 3000.0, 0.7, -12.0},   {Kind::LowShelf, 200.0, 0.7071, 6.0},
        {Kind::LowShelf, 400.0, 1.2, -9.0},    {Kind::HighShelf, 3000.0, 0.7071, 6.0},
        {Kind::HighShelf, 5000.0, 0.5, -10.0},
    };
    for (const Case& c : cases) {
        for (double f : {40.0, 200.0, 700.0, 1000.0, 2000.0, 3000.0, 6000.0, 15000.0}) {
            // A new section for each frequency, so no ringing from the previous tone reaches the
            // measurement.
            Section section;
            section.coeffs = Design(c.kind, c.f0, c.q, c.gainDb, fs);
            const double rendered = RenderedGain([&](double x) { return section.Process(x); }, f, fs);
            EXPECT_NEAR(rendered, Prototype(c.kind, f, c.f0, c.q, c.gainDb, fs), 1e-6)
                << static_cast<int>(c.kind) << " at " << c.f0 << " Hz, heard at " << f << " Hz";
        }
    }
}

TEST(Biquad, ShelfQFollowsTheSlopeRelation) {
    // Slope 1 is the Butterworth-like shelf at every gain; the others are worked values.
    for (double g : {-15.0, -3.0, 4.0, 12.0}) EXPECT_NEAR(ShelfQ(1.0, g), std::sqrt(0.5), 1e-15) << g;
    // The relation is 1 / Q = sqrt((A + 1 / A) * (1 / slope - 1) + 2) with A = 10^(dB / 40). For a
    // slope of 0.5 and 6 dB, A + 1 / A is 2.1205, the root of 4.1205 is 2.0299, and Q is 0.4926.
    // At a slope of 1 the first term vanishes, which is why the gain does not matter there.
    EXPECT_NEAR(ShelfQ(0.5, 6.0), 0.49263574367414176, 1e-14);
    EXPECT_NEAR(ShelfQ(0.7, -12.0), 0.5707387950452335, 1e-14);
}

TEST(BiquadSection, FloatBlockMatchesTheSampleFormAndResetClearsTheState) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    // An odd length, so block code that works in groups of two or four would also have to get its
    // remainder right.
    std::vector<float> block(257);
    for (float& x : block) x = noise(rng);

    Section byBlock, bySample;
    byBlock.coeffs = bySample.coeffs = Peaking(900.0, 1.4, 7.0, 44100.0);
    std::vector<float> out = block;
    byBlock.Process(out.data(), static_cast<int>(out.size()));
    // Exact equality holds only if the block form keeps its running state in full precision and
    // rounds to float just for the output sample.
    for (std::size_t i = 0; i < block.size(); ++i)
        ASSERT_EQ(out[i], static_cast<float>(bySample.Process(block[i]))) << i;

    // Reset clears the running state but not the design. The fresh section gets the same
    // coefficients, so equal first outputs mean that nothing of the noise is left.
    byBlock.Reset();
    Section fresh;
    fresh.coeffs = byBlock.coeffs;
    EXPECT_EQ(byBlock.Process(0.5), fresh.Process(0.5));
}

TEST(BiquadSection, StereoFormIsTwoMonoSections) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> left(300), right(300);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = noise(rng);
        right[i] = noise(rng);
    }
    // One set of coefficients serves both channels while each channel keeps its own state.
    // Different noise on left and right would show up any mixing between them.
    StereoSection stereo;
    Section monoL, monoR;
    stereo.coeffs = monoL.coeffs = monoR.coeffs = HighShelf(2500.0, 0.9, -6.0, 48000.0);
    std::vector<float> outL = left, outR = right;
    stereo.Process(outL.data(), outR.data(), 100);
    for (int i = 100; i < 300; ++i) {  // the sample form continues the same state
        outL[i] = static_cast<float>(stereo.Process(left[i], 0));
        outR[i] = static_cast<float>(stereo.Process(right[i], 1));
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_EQ(outL[i], static_cast<float>(monoL.Process(left[i]))) << i;
        ASSERT_EQ(outR[i], static_cast<float>(monoR.Process(right[i]))) << i;
    }
}

TEST(BiquadSection, SmoothedFormGlidesOntoItsTargetAndThenFiltersLikeIt) {
    const double fs = 48000.0;
    SmoothedSection smoothed;
    smoothed.target = LowPass(500.0, 0.7071, fs);
    // The target is set before Prepare, which then starts from it without a glide. 10 ms at 48 kHz
    // are the 480 samples checked below.
    smoothed.Prepare(fs, 10.0);  // 480 samples
    ASSERT_EQ(smoothed.rampLength, 480);
    EXPECT_EQ(smoothed.current, smoothed.target);

    const Coeffs next = HighPass(3000.0, 0.7071, fs);
    smoothed.SetTarget(next);
    // After 479 of 480 steps the glide must still be running, and the next one must end it. The
    // final coefficients are compared exactly, so the last step has to take over the target itself
    // and not the sum of many rounded steps.
    for (int n = 0; n < 479; ++n) smoothed.Process(0.0);
    EXPECT_TRUE(smoothed.Gliding());
    EXPECT_NE(smoothed.current, next);
    EXPECT_GT(std::abs(smoothed.current.b0 - next.b0), 0.0);
    smoothed.Process(0.0);
    EXPECT_FALSE(smoothed.Gliding());
    EXPECT_EQ(smoothed.current, next);

    // Halfway, each coefficient sits halfway between the two designs.
    SmoothedSection half;
    half.target = LowPass(500.0, 0.7071, fs);
    half.Prepare(fs, 10.0);
    half.SetTarget(next);
    // 240 of the 480 steps, so b0 must be the mean of the two designs.
    for (int n = 0; n < 240; ++n) half.Process(0.0);
    EXPECT_NEAR(half.current.b0, 0.5 * (LowPass(500.0, 0.7071, fs).b0 + next.b0), 1e-12);

    // A path that is silent for a while still glides in time when Glide runs every sample.
    SmoothedSection muted;
    SmoothedSection heard;
    muted.target = heard.target = LowPass(500.0, 0.7071, fs);
    muted.Prepare(fs, 10.0);
    heard.Prepare(fs, 10.0);
    muted.SetTarget(next);
    heard.SetTarget(next);
    // Process does two things for a sample: it moves the coefficients on and then filters. Glide
    // and Run are those halves on their own, so a path can skip the filtering and still keep its
    // coefficients on time.
    for (int n = 0; n < 600; ++n) {
        const double x = std::sin(0.05 * n);
        muted.Glide();
        const double y = heard.Process(x);
        // The reset comes after both have finished sample 299, so they start sample 300 with the
        // same empty state. It must not disturb the glide itself. The comparison then covers the
        // last 180 gliding samples and 120 more after the landing.
        if (n == 299) {  // mid-glide (480 samples): from here both filter from cleared states
            muted.Reset();
            heard.Reset();
        } else if (n >= 300) {
            ASSERT_EQ(muted.Run(x), y) << n;
        }
    }

    // The section keeps its state from one frequency to the next. The settling second in
    // RenderedGain lets that die away before anything is measured.
    for (double f : {500.0, 3000.0, 12000.0}) {
        const double rendered = RenderedGain([&](double x) { return smoothed.Process(x); }, f, fs);
        EXPECT_NEAR(rendered, Prototype(Kind::HighPass, f, 3000.0, 0.7071, 0.0, fs), 1e-6) << f;
    }
}

TEST(BiquadSection, ResponseIsWhatTheSectionRenders) {
    const double fs = 44100.0;
    for (const Coeffs& k : {Peaking(1200.0, 2.5, -8.0, fs), LowShelf(180.0, 0.8, 5.0, fs), Notch(3000.0, 6.0, fs)}) {
        for (double f : {60.0, 1200.0, 3000.0, 9000.0}) {
            Section section;
            section.coeffs = k;
            const double rendered = RenderedGain([&](double x) { return section.Process(x); }, f, fs);
            EXPECT_NEAR(std::abs(Response(k, f, fs)), rendered, 1e-6) << f;
            // The second form takes the one-sample delay as a complex number instead of a
            // frequency. Both must agree bit for bit.
            EXPECT_EQ(Response(k, f, fs), Response(k, std::polar(1.0, -2.0 * std::numbers::pi * f / fs)));
        }
    }
    // Indexing follows the order b0, b1, b2, a1, a2.
    const Coeffs k{0.1, 0.2, 0.3, 0.4, 0.5};
    EXPECT_EQ((std::vector<double>{k[0], k[1], k[2], k[3], k[4]}), (std::vector<double>{0.1, 0.2, 0.3, 0.4, 0.5}));
}

// A low-pass of order N is built from N / 2 sections at the same corner that differ only in Q. At
// f = fc the ratio is 1 and the magnitude is 1 / sqrt(2) for each order, while the slope above it
// grows with N.
TEST(Biquad, ButterworthCascadeHasTheButterworthMagnitude) {
    // The bilinear Butterworth low-pass: |H|^2 = 1 / (1 + (tan(pi f) / tan(pi fc))^(2 N)), f in cycles per sample.
    for (int order : {2, 4, 8}) {
        for (double fc : {0.002, 0.1, 0.3}) {
            std::vector<Coeffs> cascade;
            for (int k = 0; k < order / 2; ++k) cascade.push_back(LowPassAt(fc, ButterworthQ(order, k)));
            for (double f : {0.5 * fc, fc, 1.3 * fc, 0.45}) {
                std::complex<double> h = 1.0;
                // Sections in series multiply their responses. The rate is 1.0 because the
                // frequencies here are fractions of the sample rate.
                for (const Coeffs& c : cascade) h *= Response(c, f, 1.0);
                const double ratio = std::tan(std::numbers::pi * f) / std::tan(std::numbers::pi * fc);
                EXPECT_NEAR(std::abs(h), 1.0 / std::sqrt(1.0 + std::pow(ratio, 2.0 * order)), 1e-9)
                    << order << " " << fc << " " << f;
            }
        }
    }
    EXPECT_NEAR(ButterworthQ(2, 0), std::sqrt(0.5), 1e-15);
    // LowPassAt is the low-pass design at the same frequency as a fraction of the rate.
    const Coeffs a = LowPassAt(1000.0 / 48000.0, 0.9), b = LowPass(1000.0, 0.9, 48000.0);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(a[i], b[i], 1e-15) << i;
}

// One gliding design can drive several channels that each hold only a State. This must equal two
// complete smoothed sections that glide side by side.
TEST(BiquadSection, SharedDesignStatesAreSectionsOfTheirOwn) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    CoeffGlide glide;
    glide.target = LowPass(800.0, 0.7071, 48000.0);
    // Jump makes the first design current at once. Without it the glide would not start from the
    // low-pass.
    glide.Jump();
    glide.SetRampLength(64);
    glide.SetTarget(HighPass(2000.0, 1.2, 48000.0));
    SmoothedSection left, right;
    // SetTarget has not moved the current coefficients yet, so both sections start from the same
    // low-pass as the shared glide.
    left.target = right.target = glide.current;
    left.Jump();
    right.Jump();
    left.SetRampLength(64);
    right.SetRampLength(64);
    left.SetTarget(glide.target);
    right.SetTarget(glide.target);
    State l, r;
    for (int n = 0; n < 200; ++n) {
        const double x = noise(rng), y = noise(rng);
        // The glide moves once per sample, before either channel filters. Moving it once per
        // channel would run the ramp at double speed and give the two channels different
        // coefficients.
        glide.Glide();
        ASSERT_EQ(l.Process(glide.current, x), left.Process(x)) << n;
        ASSERT_EQ(r.Process(glide.current, y), right.Process(y)) << n;
    }
    EXPECT_EQ(glide.current, glide.target);
}

// The difference equation run directly in long double: the reference for every precision.
struct DirectForm {
    Coeffs k;
    long double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    long double Process(long double x) {
        const long double y = k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2;
        // The older values are shifted first. Storing x or y before that would overwrite the value
        // that x2 or y2 still needs.
        x2 = x1, x1 = x, y2 = y1, y1 = y;
        return y;
    }
};

template <typename C, typename S>
void ExpectFlushedSectionFollowsTheDifferenceEquation(double tolerance) {
    // C is the type of the coefficients and S that of the samples and the state. The first part
    // compares the sound with the reference, the second watches the ringing die out.
    const double fs = 48000.0;
    const S floor = S(1e-25);
    const Coeffs k = BandPass(1500.0, 4.0, fs);  // rings for a while
    FlushedSection<C, S> section;
    section.SetCoeffs(k);
    DirectForm reference{k};
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (int n = 0; n < 4000; ++n) {
        // Noise for 2000 samples, then silence, so the free decay is compared with the reference
        // as well.
        const double x = n < 2000 ? noise(rng) : 0.0;
        const double y = static_cast<double>(section.Process(static_cast<S>(x), floor));
        // The reference gets the input already rounded to S. The tolerance then covers only the
        // rounding of coefficients and arithmetic.
        ASSERT_NEAR(y, static_cast<double>(reference.Process(static_cast<S>(x))), tolerance) << n;
    }
    // Silence from here on: the states reach exactly zero and never hold a value below the floor.
    int n = 0;
    // A state is either exactly zero or at least as large as the floor. Without the flush, a
    // decaying state would pass through extremely small values, which many processors handle
    // slowly. The cap on n ends the loop if the states never reach zero.
    for (; n < 200000 && (section.s1 != S(0) || section.s2 != S(0)); ++n) {
        section.Process(0, floor);
        for (S v : {section.s1, section.s2}) ASSERT_TRUE(v == S(0) || std::fabs(v) >= floor) << n;
    }
    EXPECT_LT(n, 200000);
    EXPECT_EQ(section.Process(0, floor), 0);
}

TEST(BiquadSection, FlushedFormsFollowTheDifferenceEquationAndFallToZero) {
    // The tolerance grows as precision drops: first double throughout, then a float state, and at
    // last float coefficients, whose rounding also shifts the filter slightly.
    ExpectFlushedSectionFollowsTheDifferenceEquation<double, double>(1e-12);
    ExpectFlushedSectionFollowsTheDifferenceEquation<double, float>(2e-6);
    ExpectFlushedSectionFollowsTheDifferenceEquation<float, float>(2e-5);

    // A floor of 1e-9 stops the tail long before one of 1e-25 does.
    FlushedSection<double, double> coarse, fine;
    // One impulse sets both ringing in the same way; only the floor used from here on differs.
    for (FlushedSection<double, double>* s : {&coarse, &fine}) {
        s->SetCoeffs(BandPass(1500.0, 4.0, 48000.0));
        s->Process(1.0, 1e-9);
    }
    int coarseSamples = 0, fineSamples = 0;
    while (coarse.s1 != 0.0 || coarse.s2 != 0.0) coarse.Process(0.0, 1e-9), ++coarseSamples;
    while (fine.s1 != 0.0 || fine.s2 != 0.0) fine.Process(0.0, 1e-25), ++fineSamples;
    // The decay is exponential, so its length follows the logarithm of the floor. Falling to 1e-9
    // takes roughly nine decades against twenty-five, well under half the samples.
    EXPECT_LT(coarseSamples, fineSamples / 2);
    // New coefficients keep the running state.
    coarse.Process(1.0, 1e-9);
    const double s1 = coarse.s1;
    coarse.SetCoeffs(LowPass(400.0, 0.7, 48000.0));
    EXPECT_EQ(coarse.s1, s1);
    coarse.Reset();
    EXPECT_EQ(coarse.s1, 0.0);
}

// One section under every sample type: each lane (the one value of a scalar)
// runs a design of its own, with its coefficients rounded to the lane's
// precision, and follows the difference equation run in long double with
// those coefficients.
template <typename T>
class BiquadSampleType : public ::testing::Test {};
TYPED_TEST_SUITE(BiquadSampleType, test::SampleTypes);

TYPED_TEST(BiquadSampleType, EachLaneFollowsTheDifferenceEquationOfItsDesign) {
    using T = TypeParam;
    using E = test::LaneElement<T>;
    constexpr int kLanes = test::LaneCount<T>();
    const double fs = 48000.0;
    // Four designs are enough for the widest sample type this test can take; narrower ones use the
    // first few, and a scalar just the first.
    const Coeffs designs[4] = {BandPass(1500.0, 4.0, fs), LowShelf(150.0, 0.8, -6.0, fs), HighPass(2000.0, 1.3, fs),
                               Peaking(900.0, 2.0, 9.0, fs)};
    // The coefficients a lane runs, as rounded to its precision, are the reference's.
    auto rounded = [](const Coeffs& k) {
        // Rounding a coefficient moves the filter a little. The reference runs the rounded values
        // too, so that shift does not count as an error of the section.
        return Coeffs{static_cast<E>(k.b0), static_cast<E>(k.b1), static_cast<E>(k.b2), static_cast<E>(k.a1),
                      static_cast<E>(k.a2)};
    };
    BiquadSection<T, CoeffsOf<T>> section;
    // The index pack turns the array into separate arguments, so PerLane receives one design for
    // each lane the type has.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        section.coeffs = CoeffsOf<T>::PerLane(designs[I]...);
    }
    (std::make_index_sequence<kLanes>{});
    std::vector<DirectForm> reference;
    for (int lane = 0; lane < kLanes; ++lane) reference.push_back(DirectForm{rounded(designs[lane])});

    const double tolerance = std::is_same_v<E, double> ? 1e-12 : 1e-4;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    for (int n = 0; n < 3000; ++n) {
        T x{};
        // Each lane gets its own noise, so a value that ends up in the wrong lane cannot go
        // unnoticed.
        for (int lane = 0; lane < kLanes; ++lane) test::SetLane(x, lane, static_cast<E>(n < 2000 ? noise(rng) : 0.0));
        const T y = section.Process(x);
        for (int lane = 0; lane < kLanes; ++lane) {
            ASSERT_NEAR(test::GetLane(y, lane), static_cast<double>(reference[lane].Process(test::GetLane(x, lane))),
                        tolerance)
                << "lane " << lane << ", sample " << n;
        }
    }
    // One design in every lane: every lane renders what the first did alone.
    BiquadSection<T, CoeffsOf<T>> splat{CoeffsOf<T>::Splat(designs[0])};
    BiquadSection<T, CoeffsOf<T>> single{CoeffsOf<T>::PerLane(designs[0])};
    for (int n = 0; n < 64; ++n) {
        T x{};
        const auto v = static_cast<E>(noise(rng));
        for (int lane = 0; lane < kLanes; ++lane) test::SetLane(x, lane, v);
        const T a = splat.Process(x), b = single.Process(x);
        // Only lane 0 of the single form has a design given, so each lane of the splat is compared
        // with that one.
        for (int lane = 0; lane < kLanes; ++lane) ASSERT_EQ(test::GetLane(a, lane), test::GetLane(b, 0)) << lane;
    }
}

// The lane form of flushed sections is each section on its own, bit for bit,
// the flush included (a ringing float section keeps flushing states near zero
// long after its input stops); Store gives each its states back.
TEST(BiquadSection, FlushedSectionsInLanesAreTheSectionsAlone) {
    const double fs = 44100.0;
    FlushedSection<float, float> left, right, leftAlone, rightAlone;
    left.SetCoeffs(BandPass(1200.0, 6.0, fs));
    right.SetCoeffs(LowPass(400.0, 1.3, fs));
    // Copied while the states are still untouched. The copies then run on their own as the
    // reference for the lanes.
    leftAlone = left;
    rightAlone = right;
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const float floor = 1e-25f;
    for (int block = 0; block < 3; ++block) {
        // The lanes are packed afresh for each block and written back after it. Blocks 1 and 2
        // have no input, so what they render depends on the states that Store returned.
        FlushedSection<simd::Float4, simd::Float4> lanes = InLanes<simd::Float4>(left, right);
        for (int n = 0; n < 20000; ++n) {
            const float a = block == 0 && n < 500 ? noise(rng) : 0.0f;
            const float b = block == 0 && n < 500 ? noise(rng) : 0.0f;
            const simd::Float4 y = lanes.Process(simd::Float4{a, b, 0.0f, 0.0f}, floor);
            ASSERT_EQ(y[0], leftAlone.Process(a, floor)) << block << " " << n;
            ASSERT_EQ(y[1], rightAlone.Process(b, floor)) << block << " " << n;
            // The third lane has no section behind it. With zero input it must stay at exactly
            // zero.
            ASSERT_EQ(y[2], 0.0f);
            for (float v : {lanes.s1[0], lanes.s2[0], lanes.s1[1], lanes.s2[1]})
                ASSERT_TRUE(v == 0.0f || std::fabs(v) >= floor) << block << " " << n;
        }
        Store(lanes, 0, left);
        Store(lanes, 1, right);
        EXPECT_EQ(left.s1, leftAlone.s1);
        EXPECT_EQ(right.s2, rightAlone.s2);
    }
}

TEST(OnePole, RendersTheOnePoleMagnitude) {
    const double fs = 48000.0;
    for (double corner : {100.0, 1000.0, 5000.0}) {
        OnePole<double> pole;
        pole.Prepare(corner, fs);
        // The low-pass moves by the fraction a of the distance to the input on each sample, which
        // gives a / (1 - (1 - a) z1). For a corner of 1000 Hz at 48 kHz, a is about 0.123. The
        // high-pass is the input minus that low-pass.
        const double a = 1.0 - std::exp(-2.0 * std::numbers::pi * corner / fs);
        for (double f : {50.0, 1000.0, 8000.0}) {
            const std::complex<double> z1 = std::polar(1.0, -2.0 * std::numbers::pi * f / fs);
            const double low = std::abs(a / (1.0 - (1.0 - a) * z1));
            const double high = std::abs(1.0 - a / (1.0 - (1.0 - a) * z1));
            EXPECT_NEAR(RenderedGain([&](double x) { return pole.LowPass(x); }, f, fs), low, 1e-6)
                << corner << " " << f;
            // Both outputs share one state, so it is cleared before the other one is measured.
            pole.Reset();
            EXPECT_NEAR(RenderedGain([&](double x) { return pole.HighPass(x); }, f, fs), high, 1e-6)
                << corner << " " << f;
            pole.Reset();
        }
    }
}

TEST(Smoother, FollowsTheExponentialOfItsTimeConstant) {
    const double fs = 44100.0;
    Smoother<double> s;
    // Reset sets the starting value, so the fall from 1.0 to 0.25 covers a distance of 0.75.
    s.Reset(1.0);
    s.Prepare(fs, 20.0);
    s.SetTarget(0.25);
    // After n samples the distance left is 0.75 exp(-n / (tau fs)).
    for (int n = 1; n <= 4410; ++n) {
        s.Next();
        if (n % 441 == 0) {
            // The time constant of 20 ms is 882 samples. The last check at 4410 is five of them,
            // where 0.75 * exp(-5), about 0.005, is left.
            EXPECT_NEAR(s.current - 0.25, 0.75 * std::exp(-n / (0.020 * fs)), 1e-9) << n;
        }
    }
    for (int n = 0; n < 200000 && !s.Settled(); ++n) s.Next();
    EXPECT_TRUE(s.Settled());
    EXPECT_NEAR(s.current, 0.25, 1e-12);  // it stops where a step rounds away: ulp / coefficient

    Smoother<float> instant;
    // A time of zero must give a full step, so the first Next is already at the target.
    instant.Prepare(fs, 0.0);
    instant.SetTarget(3.0f);
    EXPECT_EQ(instant.Next(), 3.0f);
}

TEST(Smoother, SlewLimitedFormMovesAtMostItsLargestStep) {
    // A plain slew limiter: whole half samples per step, exactly, then it stays.
    SlewLimitedSmoother<double> slew;
    // No time constant is set, so the step limit alone decides. 0.5 has an exact binary form,
    // which is why the sums can be compared with ASSERT_EQ.
    slew.maxStep = 0.5;
    slew.SetTarget(1000.0);
    for (int n = 1; n <= 2000; ++n) ASSERT_EQ(slew.Next(), 0.5 * n) << n;
    EXPECT_EQ(slew.Next(), 1000.0);

    // With a time constant: the limit holds while the exponential step would be larger,
    // then the distance left shrinks by (1 - coefficient) a step.
    const double fs = 48000.0;
    SlewLimitedSmoother<double> glide;
    glide.SetTimeConstant(fs, 40.0);
    glide.maxStep = 0.5;
    glide.SetTarget(2000.0);
    const double c = Smoother<double>::Coefficient(40.0, fs);
    int n = 0;
    // The plain smoother would step by c times the distance, which is more than 0.5 as long as the
    // distance is above 0.5 / c. Here c is about 0.00052 (40 ms are 1920 samples), so the limit
    // holds down to a distance of about 960, after some 2080 steps.
    while (2000.0 - glide.current > 0.5 / c) {
        const double before = glide.current;
        ASSERT_EQ(glide.Next() - before, 0.5) << n;
        ++n;
    }
    EXPECT_NEAR(n, (2000.0 - 0.5 / c) / 0.5, 1.0);
    for (int m = 0; m < 1000; ++m) {
        const double left = 2000.0 - glide.current;
        glide.Next();
        ASSERT_NEAR(2000.0 - glide.current, left * (1.0 - c), 1e-9) << m;
    }
    // No limit: the plain smoother.
    SlewLimitedSmoother<double> free;
    Smoother<double> plain;
    free.SetTimeConstant(fs, 5.0);
    plain.SetTimeConstant(fs, 5.0);
    free.SetTarget(10.0);
    plain.SetTarget(10.0);
    std::vector<double> block(64);
    // The block form must write the same values that repeated calls to Next would return.
    free.Process(block.data(), 64);
    for (int m = 0; m < 64; ++m) ASSERT_EQ(block[static_cast<std::size_t>(m)], plain.Next()) << m;
}

TEST(Smoother, SnappingStepLandsOnTheTargetOnceWithinItsThreshold) {
    // The fraction is passed in with each call, so no time constant is needed. After nine halvings
    // 2^-9, about 0.00195, is left, still above the threshold.
    Smoother<double> s;
    s.Reset(0.0);
    s.SetTarget(1.0);
    // A fraction of 0.5 per step halves the distance: 2^-k after k steps, until below 1e-3.
    for (int k = 1; k <= 9; ++k) ASSERT_EQ(s.NextSnapping(0.5, 1e-3), 1.0 - std::ldexp(1.0, -k)) << k;
    EXPECT_EQ(s.NextSnapping(0.5, 1e-3), 1.0);  // 2^-10 < 1e-3
    // Time constants change the step, not the law.
    s.SetTarget(-1.0);
    s.NextSnapping(0.25, 1e-6);
    // From 1 towards -1 the distance is -2, and a quarter of it leads to 0.5.
    EXPECT_EQ(s.current, 0.5);
}

TEST(LinearRamp, StepsEquallyAndLandsOnItsTarget) {
    LinearRamp<double> ramp;
    ramp.current = 1.0;
    ramp.target = 0.2;
    // Start fixes the step from the distance and the count: (0.2 - 1.0) / 480, about -0.00167 per
    // sample. Both current and target must therefore be set before it.
    ramp.Start(480);
    for (int n = 1; n < 480; ++n) {
        ramp.Advance(false);
        ASSERT_NEAR(ramp.current, 1.0 - 0.8 * n / 480.0, 1e-12) << n;
    }
    // The ramp is told by its caller when the last step comes. That step takes the target itself,
    // so the rounding of 479 additions does not remain in the value.
    ramp.Advance(true);
    EXPECT_EQ(ramp.current, 0.2);
    ramp.target = 3.0;
    ramp.Jump();
    EXPECT_EQ(ramp.current, 3.0);
    EXPECT_EQ(ramp.step, 0.0);
}

}  // namespace
}  // namespace raredazo::biquad
