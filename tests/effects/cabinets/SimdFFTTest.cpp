#include "engine/effects/cabinets/SimdFFT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

// The FFT against the DFT as defined, summed directly in double, at every
// size from 2 to 2^16, forward and inverse, on both of its paths (four-wide
// and, where the processor has AVX, eight-wide) and in place.

namespace raredazo::simd_fft_test {
namespace {

using Spectrum = std::vector<std::complex<double>>;

// Sizes up to this are checked at every output; above it at a fixed sample
// of outputs (the direct sums cost N each).
constexpr std::uint64_t kLargestFullCheck = 8192;

// The bound on the error of a radix-2 FFT in floating point (Higham,
// Accuracy and Stability of Numerical Algorithms, theorem 24.2):
//   |y' - y| / |y| <= L eta / (1 - L eta),  eta = mu + g4 (sqrt 2 + mu),
// with L = log2 N, |.| the 2-norm over all outputs, g4 = 4u / (1 - 4u) and mu
// the largest error of a twiddle. Each twiddle is cosf and sinf (within an
// ulp, 2u) of the float angle j * float(-2 pi / m), |angle| < pi, which two
// roundings put off by up to 2 pi u: each part is off by at most (2 pi + 2) u,
// the complex twiddle by sqrt 2 times that.
double ErrorBound(std::uint64_t log2Size) {
    const double u = std::ldexp(1.0, -24);
    const double mu = std::numbers::sqrt2 * (2.0 * std::numbers::pi + 2.0) * u;
    const double g4 = 4.0 * u / (1.0 - 4.0 * u);
    const double eta = mu + g4 * (std::numbers::sqrt2 + mu);
    const double l = static_cast<double>(log2Size);
    return l * eta / (1.0 - l * eta);
}

// The outputs checked: all of them, or for the largest sizes both ends, the
// middle, the bins the test signals put their energy in and 60 more at random.
std::vector<std::uint64_t> CheckedBins(std::uint64_t n) {
    std::vector<std::uint64_t> bins;
    if (n <= kLargestFullCheck) {
        for (std::uint64_t k = 0; k < n; ++k) bins.push_back(k);
        return bins;
    }
    bins = {0, 1, 2, n / 4 - 1, n / 4, n / 2 - 1, n / 2, n / 2 + 1, n - 1};
    std::mt19937_64 random(n);
    for (int i = 0; i < 60; ++i) bins.push_back(random() % n);
    return bins;
}

// X[k] = sum_j x[j] e^(sign 2 pi i j k / N) at each of `bins`, in double, the
// exponentials from a table of the N roots of unity (index j k mod N).
Spectrum DirectDft(const std::vector<float>& re, const std::vector<float>& im, int sign,
                   const std::vector<std::uint64_t>& bins) {
    const std::uint64_t n = re.size();
    // Only the non-zero inputs add to the sums (an impulse's cost N, not N^2).
    std::vector<std::uint64_t> nonZero;
    for (std::uint64_t j = 0; j < n; ++j) {
        if (re[j] != 0.0f || (!im.empty() && im[j] != 0.0f)) nonZero.push_back(j);
    }
    std::vector<std::complex<double>> roots(n);
    for (std::uint64_t m = 0; m < n; ++m) {
        roots[m] = std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(n));
    }
    Spectrum out;
    for (const std::uint64_t k : bins) {
        double sumRe = 0.0, sumIm = 0.0;
        for (const std::uint64_t j : nonZero) {
            const std::complex<double> w = roots[(j * k) & (n - 1)];
            const double xr = re[j], xi = im.empty() ? 0.0 : im[j];
            sumRe += xr * w.real() - xi * w.imag();
            sumIm += xr * w.imag() + xi * w.real();
        }
        out.emplace_back(sumRe, sumIm);
    }
    return out;
}

// sqrt(sum |x|^2) in double: by Parseval, |X| = sqrt(N) times it.
double Norm(const std::vector<float>& re, const std::vector<float>& im) {
    double sum = 0.0;
    for (std::size_t j = 0; j < re.size(); ++j) {
        sum += static_cast<double>(re[j]) * re[j] + (im.empty() ? 0.0 : static_cast<double>(im[j]) * im[j]);
    }
    return std::sqrt(sum);
}

struct Signal {
    std::string name;
    std::vector<float> re;
    std::vector<float> im;  // empty for a real signal
};

// Random values in [-1, 1], impulses at both ends and the middle, and a
// sine exactly on a bin (a complex exponential, or its real part).
std::vector<Signal> TestSignals(std::uint64_t n, bool real) {
    std::vector<Signal> signals;
    std::mt19937 random(static_cast<unsigned>(n) + (real ? 1u : 0u));
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    Signal noise{"random", std::vector<float>(n), real ? std::vector<float>{} : std::vector<float>(n)};
    for (float& v : noise.re) v = value(random);
    for (float& v : noise.im) v = value(random);
    signals.push_back(noise);
    for (const std::uint64_t at : {std::uint64_t{0}, std::uint64_t{1}, n / 2, n - 1}) {
        Signal impulse{"impulse at " + std::to_string(at), std::vector<float>(n, 0.0f),
                       real ? std::vector<float>{} : std::vector<float>(n, 0.0f)};
        impulse.re[at] = 0.75f;
        if (!real) impulse.im[at] = -0.5f;
        signals.push_back(impulse);
    }
    const std::uint64_t bin = n >= 8 ? n / 4 - 1 : 1;
    Signal sine{"sine on bin " + std::to_string(bin), std::vector<float>(n),
                real ? std::vector<float>{} : std::vector<float>(n)};
    for (std::uint64_t j = 0; j < n; ++j) {
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(bin * j % n) / static_cast<double>(n);
        sine.re[j] = static_cast<float>(std::cos(phase));
        if (!real) sine.im[j] = static_cast<float>(std::sin(phase));
    }
    signals.push_back(sine);
    return signals;
}

// Lets the FFT use AVX again however a test ends.
struct AvxAllowedAfterwards {
    ~AvxAllowedAfterwards() { DisableAvxForTesting(false); }
};

class SimdFFTSize : public testing::TestWithParam<std::uint64_t> {
protected:
    SimdFFTSize() : n(std::uint64_t{1} << GetParam()), fft(n) {
        fft.PrecomputeTwiddles();
        fft.FillBitReverse();
    }

    enum class Kind { kForward, kInverse, kForwardReal, kInverseRealUpperHalf };

    // One transform of x: out of place on the eight-wide path, then on the
    // four-wide one and in place, which must give the same floats.
    void Run(Kind kind, const Signal& x, std::vector<float>& outRe, std::vector<float>& outIm) {
        const AvxAllowedAfterwards allowed;
        const std::uint64_t outputs = kind == Kind::kInverseRealUpperHalf ? n / 2 : n;
        std::vector<std::vector<float>> results;
        for (const int pass : {0, 1, 2}) {
            DisableAvxForTesting(pass != 0);
            std::vector<float> re = x.re, im = x.im;
            outRe.assign(outputs, std::numeric_limits<float>::quiet_NaN());
            outIm.assign(n, std::numeric_limits<float>::quiet_NaN());
            const bool inPlace = pass == 2;
            float* toRe = inPlace ? re.data() : outRe.data();
            float* toIm = inPlace && !im.empty() ? im.data() : outIm.data();
            switch (kind) {
                case Kind::kForward:
                    fft.Forward(re.data(), im.data(), toRe, toIm);
                    break;
                case Kind::kInverse:
                    fft.Inverse(re.data(), im.data(), toRe, toIm);
                    break;
                case Kind::kForwardReal:
                    fft.ForwardReal(re.data(), toRe, toIm);
                    break;
                case Kind::kInverseRealUpperHalf:
                    fft.InverseRealUpperHalf(re.data(), im.data(), toRe);
                    break;
            }
            if (inPlace) {
                outRe.assign(re.begin(), re.begin() + static_cast<std::ptrdiff_t>(outputs));
                if (!im.empty() && kind != Kind::kInverseRealUpperHalf) outIm = im;
            }
            results.push_back(outRe);
            if (kind != Kind::kInverseRealUpperHalf) results.push_back(outIm);
        }
        const std::size_t perPass = results.size() / 3;
        for (std::size_t i = 0; i < perPass; ++i) {
            EXPECT_EQ(results[i], results[perPass + i]) << "four-wide path, output " << i;
            EXPECT_EQ(results[i], results[2 * perPass + i]) << "in place, output " << i;
        }
    }

    // sqrt(sum |out[k] - reference[k]|^2) over the checked bins, against the
    // bound times |X| = sqrt(N) |x|.
    void ExpectWithinBound(const std::vector<float>& outRe, const std::vector<float>* outIm, const Spectrum& reference,
                           const std::vector<std::uint64_t>& bins, const Signal& x) {
        double squared = 0.0;
        for (std::size_t i = 0; i < bins.size(); ++i) {
            const std::complex<double> got(outRe[bins[i]], outIm != nullptr ? (*outIm)[bins[i]] : 0.0f);
            const std::complex<double> want =
                outIm != nullptr ? reference[i] : std::complex<double>(reference[i].real(), 0.0);
            squared += std::norm(got - want);
        }
        const double allowed = ErrorBound(fft.log2Size) * std::sqrt(static_cast<double>(n)) * Norm(x.re, x.im);
        EXPECT_LE(std::sqrt(squared), allowed) << x.name;
        EXPECT_TRUE(std::isfinite(squared)) << x.name;
    }

    const std::uint64_t n;
    SimdFFT fft;
};

TEST_P(SimdFFTSize, ForwardIsTheDirectDft) {
    const std::vector<std::uint64_t> bins = CheckedBins(n);
    std::vector<float> re, im;
    for (const Signal& x : TestSignals(n, false)) {
        Run(Kind::kForward, x, re, im);
        ExpectWithinBound(re, &im, DirectDft(x.re, x.im, -1, bins), bins, x);
    }
    for (const Signal& x : TestSignals(n, true)) {
        Run(Kind::kForwardReal, x, re, im);
        ExpectWithinBound(re, &im, DirectDft(x.re, x.im, -1, bins), bins, x);
    }
}

TEST_P(SimdFFTSize, InverseIsTheUnscaledDirectDftWithTheConjugateKernel) {
    const std::vector<std::uint64_t> bins = CheckedBins(n);
    std::vector<float> re, im;
    for (const Signal& x : TestSignals(n, false)) {
        Run(Kind::kInverse, x, re, im);
        ExpectWithinBound(re, &im, DirectDft(x.re, x.im, 1, bins), bins, x);
    }
}

// Only the real parts of outputs N/2 .. N - 1, of any spectrum (not only of
// a real signal's).
TEST_P(SimdFFTSize, InverseRealUpperHalfIsTheRealPartOfTheDirectDftsUpperHalf) {
    std::vector<std::uint64_t> upper, kept;
    for (const std::uint64_t k : CheckedBins(n)) {
        if (k >= n / 2) {
            upper.push_back(k);
            kept.push_back(k - n / 2);
        }
    }
    std::vector<float> out, unused;
    for (const Signal& x : TestSignals(n, false)) {
        Run(Kind::kInverseRealUpperHalf, x, out, unused);
        ExpectWithinBound(out, nullptr, DirectDft(x.re, x.im, 1, upper), kept, x);
    }
}

// Inverse(Forward(x)) / N is x: with y' = F x + e1 and |e1| <= B |F x|, the
// inverse adds at most B |I y'|, so the round trip is off by (2B + B^2) |x|.
TEST_P(SimdFFTSize, RoundTripGivesTheInputBack) {
    const double b = ErrorBound(fft.log2Size);
    for (const Signal& x : TestSignals(n, false)) {
        std::vector<float> re, im, backRe, backIm;
        Run(Kind::kForward, x, re, im);
        Run(Kind::kInverse, Signal{x.name, re, im}, backRe, backIm);
        double squared = 0.0;
        for (std::uint64_t j = 0; j < n; ++j) {
            squared += std::norm(std::complex<double>(backRe[j], backIm[j]) / static_cast<double>(n) -
                                 std::complex<double>(x.re[j], x.im[j]));
        }
        EXPECT_LE(std::sqrt(squared), (2.0 * b + b * b) * Norm(x.re, x.im)) << x.name;
    }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, SimdFFTSize, testing::Range<std::uint64_t>(1, 17),
                         [](const testing::TestParamInfo<std::uint64_t>& info) {
                             return std::to_string(std::uint64_t{1} << info.param);
                         });

}  // namespace
}  // namespace raredazo::simd_fft_test
