/*
 * Designs the filters and sizes the state that let a callback run at a different sample rate from
 * its host. Reset drives the work: it reads the environment settings, checks the rates, derives
 * the ratio, then builds either a chain of factor-two stages or a Lanczos path that it primes with
 * silence, and works out the latency. The static design functions depend only on their arguments,
 * while the member ones read the stored rates and settings and fill shared vectors. Rates, ratio
 * and mStages must therefore be set before any stage list is built.
 */
#include "engine/effects/neural/ResamplingContainer.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <numbers>

namespace dsp {

namespace {

constexpr double kPi = std::numbers::pi;

// The rates a container converts between and how far apart they may lie. A
// model's render rate is its own rate (8 kHz to 1 MHz) or a multiple of it near
// at most 32 times the host's, so a wider ratio comes only from a corrupted
// rate; every size derived from the ratio stays small within these bounds.
constexpr double kMinRate = 1.0;
constexpr double kMaxRate = 1e9;
constexpr double kMaxRatio = 1024.0;

// Keeps a cutoff, given as a fraction of the sample rate, within 0.001 to 0.49, just under Nyquist
// at 0.5. The comparison is written so that NaN fails it and becomes 0.49.
double ClampCutoff(double v) {
    v = v < 0.49 ? v : 0.49;
    return v > 0.001 ? v : 0.001;
}

// Only the first character decides: "0", "False" and "no" read as off, as do an unset or empty
// variable, and "1" reads as on.
bool EnvFlag(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || v[0] == '\0') return false;
    switch (v[0]) {
        case '0':
        case 'F':
        case 'f':
        case 'N':
        case 'n':
            return false;
        default:
            return true;
    }
}

// Decimal integer prefix (leading blanks and a sign allowed), saturated to the
// int range; 0 when unset or without digits.
int EnvInt(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return 0;
    // strtoll itself saturates at the long long limits, so the two range checks below also cover
    // digit strings too long for 64 bits.
    const long long parsed = std::strtoll(v, nullptr, 10);
    if (parsed > INT_MAX) return INT_MAX;
    if (parsed < INT_MIN) return INT_MIN;
    return static_cast<int>(parsed);
}

// The fallback applies only when the variable is unset; a value without a leading number reads as
// 0.0.
double EnvDouble(const char* name, double unset) {
    const char* v = std::getenv(name);
    if (v == nullptr) return unset;
    return std::strtod(v, nullptr);
}

// Scales the taps to sum to 1, which gives the filter unity gain at DC. A sum too close to zero
// leaves them unscaled, because dividing by it would blow them up; an empty list passes through
// unchanged.
void NormaliseBySum(std::vector<double>& h) {
    double sum = 0.0;
    for (double v : h) sum += v;
    if (std::fabs(sum) > 1e-20)
        for (double& v : h) v /= sum;
}

// Narrows the taps to float for the cascade stages. Exact zeros stay exact, which the zero test in
// BuildCascadedFIRStageData relies on.
std::vector<float> ToFloat(const std::vector<double>& h) {
    return {h.begin(), h.end()};
}

}  // namespace

// The order must be even because DesignButterworthLowpass builds order / 2 second-order sections.
// A setting of 5 becomes 6 and gives three sections, 100 becomes 64, and 0, the value of an unset
// variable, gives the default.
int IirOrder(int setting, int defaultOrder) {
    if (setting < 2) return defaultOrder;
    int order = std::min(setting, 64);
    if (order % 2 != 0) ++order;
    return order;
}

void RenderCallback::operator()(double** inputs, double** outputs, int frames) const {
    if (mFn == nullptr) throw std::bad_function_call();
    mFn(mContext, inputs, outputs, frames);
}

// A model rate that is zero, negative or NaN falls back to the render rate. The render rate is
// stored as given and is first checked in Reset.
ResamplingContainer::ResamplingContainer(EAntiAliasFilterPhase phase, double renderRate, double modelRate)
    : mPhase(phase), mRenderRate(renderRate), mModelRate(modelRate > 0.0 ? modelRate : renderRate) {}

ResamplingContainer::~ResamplingContainer() = default;

// ---- Designs -------------------------------------------------------------

double ResamplingContainer::BesselI0(double x) {
    // Sums the power series whose k-th term is q^k / (k!)^2, getting each term from the last by
    // multiplying with q / k^2. It stops once a term is below 1e-12 of the sum, or after k = 31.
    // For x = 0 it returns exactly 1.
    const double q = x * x / 4.0;
    double sum = 1.0 + q;
    double term = q;
    for (int k = 2; k <= 31; ++k) {
        if (term < 1e-12 * sum) break;
        term = term * q / (static_cast<double>(k) * k);
        sum += term;
    }
    return sum;
}

// Windowed-sinc low-pass: the ideal response sampled around the centre tap, shaped by a Kaiser
// window, then normalised. Cutoff is a fraction of the rate the filter runs at. The taps are
// symmetric, so the delay is (taps - 1) / 2 samples, for example 64 for 129 taps.
std::vector<double> ResamplingContainer::DesignKaiserLowpassFIR(int taps, double cutoff, double beta) {
    // The negated test also sends NaN to 30. A beta of 0 makes the window flat, since BesselI0(0)
    // is 1 everywhere.
    if (!(beta < 30.0)) beta = 30.0;
    if (beta <= 0.0) beta = 0.0;
    if (taps <= 0) return {};
    std::vector<double> h(static_cast<std::size_t>(taps));
    const double i0Beta = BesselI0(beta);
    const double centre = (taps - 1) / 2.0;
    for (int i = 0; i < taps; ++i) {
        const double m = i - centre;
        // At the centre the quotient would be 0 / 0, so its limit, 2 * cutoff, is used.
        const double ideal = std::fabs(m) < 1e-12 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * m) / (kPi * m);
        const double x = taps > 1 ? 2.0 * i / (taps - 1) - 1.0 : 0.0;
        // At both ends x * x reaches 1 and the Bessel argument becomes 0, hence 1 / i0Beta. The
        // branch also keeps rounding from passing a negative number to sqrt.
        const double window = x * x < 1.0 ? BesselI0(beta * std::sqrt(1.0 - x * x)) / i0Beta : 1.0 / i0Beta;
        h[static_cast<std::size_t>(i)] = ideal * window;
    }
    NormaliseBySum(h);
    return h;
}

std::vector<ResamplingContainer::Section> ResamplingContainer::DesignButterworthLowpass(double cutoff, int order) {
    double fc = cutoff;
    // These negated tests do the work of ClampCutoff: NaN ends up as 0.49.
    if (!(fc < 0.49)) fc = 0.49;
    if (!(fc > 0.001)) fc = 0.001;
    if (order < 2) return {};
    std::vector<Section> sections;
    sections.reserve(static_cast<std::size_t>(order / 2));
    // All sections share one cutoff and differ only in Q, which depends on the position k within
    // the order.
    for (int k = 0; k < order / 2; ++k)
        sections.push_back(raredazo::biquad::LowPassAt(fc, raredazo::biquad::ButterworthQ(order, k)));
    return sections;
}

std::vector<double> ResamplingContainer::DesignBlackmanLowpassFIR(int taps, double cutoff) {
    if (taps <= 0) return {};
    std::vector<double> h(static_cast<std::size_t>(taps));
    // Holding the span at 1 or more avoids a division by zero for a single tap.
    const int span = std::max(taps - 1, 1);
    const double centre = (taps - 1) / 2.0;
    for (int i = 0; i < taps; ++i) {
        const double m = i - centre;
        const double w = 0.42 - 0.5 * std::cos(2.0 * kPi * i / span) + 0.08 * std::cos(4.0 * kPi * i / span);
        const double ideal = std::fabs(m) < 1e-12 ? 2.0 * cutoff : std::sin(2.0 * kPi * cutoff * m) / (kPi * m);
        h[static_cast<std::size_t>(i)] = w * ideal;
    }
    NormaliseBySum(h);
    return h;
}

// Order-32 low-pass as 16 second-order sections, one per conjugate pole pair. The argument is the
// render rate divided by the band rate, so the passband edge scales down as the render rate rises.
// The poles are placed in the analogue plane and mapped to digital sections by the bilinear
// transform.
std::vector<ResamplingContainer::Section> ResamplingContainer::DesignChebyshevAntiAlias(double renderOverBand) {
    const double q = renderOverBand;
    // The tangent prewarps the edge so that it lands at the intended digital frequency. The
    // constant is the same formula at q = 1, so ratios of 1 or less, and NaN, all use that design.
    const double W = q > 1.0 ? 2.0 * std::tan(1.398008730847458 / q) : 11.459483293448631;
    std::vector<Section> sections;
    sections.reserve(16);
    for (int k = 0; k < 16; ++k) {
        const double theta = (2.0 * k + 1.0) * kPi / 64.0;
        const std::complex<double> p(W * -0.08067229671767871 * std::sin(theta),
                                     W * 1.003248732597109 * std::cos(theta));
        const double P = std::norm(p);
        const double D = 4.0 - 4.0 * p.real() + P;
        // Substituting s = 2(1 - z^-1) / (1 + z^-1) into P / (s^2 - 2 Re(p) s + P) gives these
        // terms, divided by D so the leading denominator coefficient is 1. At DC both numerator
        // and denominator sum to 4P / D, so each section has unity gain.
        sections.push_back({P / D, 2.0 * P / D, P / D, (2.0 * P - 8.0) / D, (4.0 + 4.0 * p.real() + P) / D});
    }
    return sections;
}

// Kaiser-windowed sinc with its cutoff at a quarter of the rate. Every even offset from the centre
// except 0 is a zero of the sinc and is left at exactly 0.0 rather than computed, so only 17 of
// the 33 taps are non-zero and later code can skip the rest.
std::vector<double> ResamplingContainer::DesignHalfBand33() {
    std::vector<double> h(33, 0.0);
    const double i0Six = BesselI0(6.0);
    for (int i = 0; i < 33; ++i) {
        const int m = i - 16;
        if (m == 0) {
            h[16] = 0.5;
        } else if (m % 2 != 0) {
            const double x = i / 16.0 - 1.0;
            h[static_cast<std::size_t>(i)] =
                std::sin(m * kPi / 2.0) / (kPi * m) * BesselI0(6.0 * std::sqrt(1.0 - x * x)) / i0Six;
        }
    }
    NormaliseBySum(h);
    return h;
}

namespace {

struct Band {
    double B, N, E, X;
};

// Derives the usable band from the lower of host and model rate: B is that rate, N its Nyquist, E
// the passband edge and X the room between E and N. At 48 kHz E is 20000 and X is 4000; at 96 kHz
// E is 40000 and X is 8000; at 8 kHz the 0.95 limit wins, giving 3800 and 200.
Band ModelBand(double fs, double M) {
    Band b{};
    b.B = std::min(fs, M);
    b.N = b.B / 2.0;
    const double C = b.B > 48000.0 ? b.N * 0.8333333333333334 : 20000.0;
    b.E = std::min(0.95 * b.N, C);
    b.X = std::max(b.N - b.E, 0.0);
    return b;
}

}  // namespace

// Places a cutoff a fraction t of the way from passband edge to Nyquist. The factor 0.5 makes it
// relative to twice the host rate, where the stage next to the host runs. With host and model at
// 48 kHz, t = 0.75 gives 23000 * 0.5 / 48000, about 0.2396.
double ResamplingContainer::GetCascadedEdgeCutoff(double t) const {
    const Band b = ModelBand(mSampleRate, mModelRate);
    return ClampCutoff((b.E + t * b.X) * 0.5 / mSampleRate);
}

// Same band as the cascade cutoff, but relative to the host rate itself. A bias outside 0 to 1,
// including the -1 of an unset variable and NaN, selects 0.4224. With a 96 kHz host and a 48 kHz
// model that gives 21689.6 / 96000, about 0.226.
double ResamplingContainer::GetMinimumPhaseOutputModelStrictIIRCutoff() const {
    const Band b = ModelBand(mSampleRate, mModelRate);
    const double bias = (mOutputIIRCutoffBias >= 0.0 && mOutputIIRCutoffBias <= 1.0) ? mOutputIIRCutoffBias : 0.4224;
    return ClampCutoff((b.E + bias * b.X) / mSampleRate);
}

// Clears the old design first, so every early return leaves the filter empty. One is built only
// for minimum phase and when the host rate exceeds the model rate by more than 0.1 percent; at
// equal rates there is no band above the model's Nyquist to remove.
void ResamplingContainer::DesignUpsamplingInputAntiImageFilter() {
    mInputAntiImageSections.clear();
    mInputAntiImageStates.clear();
    const double B = std::min(mSampleRate, mModelRate);
    if (mPhase != EAntiAliasFilterPhase::MinimumPhase) return;
    if (!(B > 0.0 && mSampleRate > 0.0 && mSampleRate > 1.001 * B)) return;
    mInputAntiImageSections =
        DesignButterworthLowpass(GetMinimumPhaseOutputModelStrictIIRCutoff(), IirOrder(mOutputIIROrderSetting, 40));
    mInputAntiImageStates.assign(mInputAntiImageSections.size(), BiquadState{});
}

void ResamplingContainer::DesignMinimumPhaseIIRDownsampleFilter() {
    mDownIIRSections.clear();
    mDownIIRStates.clear();
    mDownIIRPhase.clear();
    if (mSampleRate <= 0.0 || mRenderRate <= 0.0) return;
    const std::size_t stages = static_cast<std::size_t>(std::max(mStages, 0));
    mDownIIRSections = DesignButterworthLowpass(GetDownCutoff(), IirOrder(mDownIIROrderSetting, 16));
    // All stages share one set of coefficients but each needs its own memory. A ratio of 16 at the
    // default order 16 has 4 stages of 8 sections, hence 32 states.
    mDownIIRStates.assign(mDownIIRSections.size() * stages, BiquadState{});
    mDownIIRPhase.assign(stages, 0);
    mOutputIIRSections.clear();
    mOutputIIRStates.clear();
    const double B = std::min(mSampleRate, mModelRate);
    if (B > 0.0 && mSampleRate > 0.0 && mSampleRate > 1.001 * B) {
        mOutputIIRSections =
            DesignButterworthLowpass(GetMinimumPhaseOutputModelStrictIIRCutoff(), IirOrder(mOutputIIROrderSetting, 40));
        mOutputIIRStates.assign(mOutputIIRSections.size(), BiquadState{});
    }
}

// Allots six states per stage to each of the two sets, 24 each for four stages. It reassigns them
// on every call, so calling it in mid-stream discards the filter memory.
void ResamplingContainer::EnsureIIRPolyphaseDecimatorState() {
    const std::size_t count = 6 * static_cast<std::size_t>(std::max(mStages, 0));
    mPolyphaseDecimatorStatesA.assign(count, OnePoleAllpassState{});
    mPolyphaseDecimatorStatesB.assign(count, OnePoleAllpassState{});
}

// ---- Configuration ---------------------------------------------------------

void ResamplingContainer::ReadSettings() {
    mProfileEnabled = EnvFlag("NAM_RESAMPLER_PROFILE");
    mCleanFusedIIR = EnvFlag("NAM_MINPHASE_IIR_CLEAN_FUSED");
    mDownIIROrderSetting = EnvInt("NAM_MINPHASE_DOWN_IIR_ORDER");
    mOutputIIROrderSetting = EnvInt("NAM_MINPHASE_OUTPUT_IIR_ORDER");
    mOutputIIRCutoffBias = EnvDouble("NAM_MINPHASE_OUTPUT_IIR_CUTOFF_BIAS", -1.0);
    mProfileLogDir.clear();
    if (mProfileEnabled) {
        const char* temp = std::getenv("TEMP");
        const char* tmp = std::getenv("TMP");
        if (temp != nullptr && temp[0] != '\0')
            mProfileLogDir = temp;
        else if (tmp != nullptr)
            mProfileLogDir = tmp;
        StartResamplerProfileWriter(mProfileLogDir);
    }
}

void ResamplingContainer::Reset(double sampleRate, int blockSize) {
    ReadSettings();
    // SetPhase only stores the new phase, so mConfiguredPhase records the one the current designs
    // were made for. A changed phase therefore forces a full redesign even at the same rate and
    // block size.
    if (sampleRate == mSampleRate && blockSize == mBlockSize && mPhase == mConfiguredPhase) {
        ClearBuffers();
        return;
    }
    // Checked before anything is sized from the ratio (NaN fails every test).
    const double ratio = mRenderRate / sampleRate;
    if (!(sampleRate >= kMinRate && sampleRate <= kMaxRate && mRenderRate >= kMinRate && mRenderRate <= kMaxRate &&
          ratio <= kMaxRatio && ratio >= 1.0 / kMaxRatio))
        throw std::runtime_error(
            "ResamplingContainer::Reset() needs rates between 1 Hz and 1 GHz, at most 1024 times apart.");

    mSampleRate = sampleRate;
    mDownRatio = sampleRate / mRenderRate;
    mUpRatio = ratio;
    mRatio = static_cast<int>(std::round(mUpRatio));
    // The ratio must be above 1 to count as an integer one, so equal rates take the general
    // Lanczos path. 48 to 192 kHz gives 4, a power of two that selects the cascade; 48 to 144 kHz
    // gives 3, an integer ratio handled in Lanczos mode.
    mIntegerRatio = mRatio > 1 && std::fabs(mUpRatio - mRatio) < 1e-9;
    const bool powerOfTwo = mIntegerRatio && (mRatio & (mRatio - 1)) == 0;
    const double block = std::max(blockSize, 0);
    // Kept in double so that the size can be compared with INT_MAX before the cast. A block of 512
    // from 44.1 to 48 kHz needs 557.3 render samples, rounded up to 558.
    const double renderBlock = powerOfTwo ? mRatio * block : std::ceil(block / mDownRatio);
    if (renderBlock > static_cast<double>(INT_MAX))
        throw std::runtime_error("ResamplingContainer::Reset() got a block too long for its rate ratio.");
    mCascade = powerOfTwo;
    mMinimumPhaseCascade = powerOfTwo && mPhase == EAntiAliasFilterPhase::MinimumPhase;
    mMaxRenderBlock = static_cast<int>(renderBlock);
    mBlockSize = blockSize;
    mDecimatePhase = 0;

    mInputBuffer.assign(static_cast<std::size_t>(std::max(mBlockSize, 0)), 0.0);
    const std::size_t render = static_cast<std::size_t>(std::max(mMaxRenderBlock, 0));
    mRenderInputBuffer.assign(render, 0.0);
    mRenderOutputBuffer.assign(render, 0.0);
    mFilteredBuffer.assign(render, 0.0);
    // The assignments above may move the storage, so the channel pointers are taken again after
    // them.
    mInputPointers[0] = mInputBuffer.empty() ? nullptr : mInputBuffer.data();
    mRenderInputPointers[0] = mRenderInputBuffer.empty() ? nullptr : mRenderInputBuffer.data();
    mRenderOutputPointers[0] = mRenderOutputBuffer.empty() ? nullptr : mRenderOutputBuffer.data();
    mFilteredPointers[0] = mFilteredBuffer.empty() ? nullptr : mFilteredBuffer.data();

    if (mCascade) {
        DesignCascadedHalfBandAntiAliasFilter();
        mConfiguredPhase = mPhase;
        mUpResampler.reset();
        mDownResampler.reset();
        ClearBuffers();
        if (mPhase == EAntiAliasFilterPhase::MinimumPhase) {
            // Recursive filters delay each frequency differently, so no single figure fits and
            // zero is reported.
            mLatency = 0;
            return;
        }
        // Each symmetric filter delays by (taps - 1) / 2 samples at its own rate; dividing by that
        // rate over the host's converts to host samples. With 129-tap filters and a ratio of 4,
        // the up stages add 64 / 2 + 16 / 4 = 36 and the down stages the same, 72 in all.
        const int S = mStages;
        double total = 0.0;
        if (static_cast<int>(mUpStageTaps.size()) == S)
            for (int i = 0; i < S; ++i)
                total += (static_cast<double>(mUpStageTaps[i].size()) - 1.0) / 2.0 / std::ldexp(1.0, i + 1);
        if (static_cast<int>(mDownStageTaps.size()) == S)
            for (int j = 0; j < S; ++j)
                total += (static_cast<double>(mDownStageTaps[j].size()) - 1.0) / 2.0 / std::ldexp(1.0, S - j);
        mLatency = static_cast<int>(std::round(total));
        if (S < 1 || mLatency <= 0)
            throw std::runtime_error("Linear cascaded FIR selected but reported latency is zero.");
        return;
    }

    // Lanczos mode.
    mAntiAliasActive = mRenderRate > sampleRate * 1.000001 || sampleRate > mModelRate * 1.000001;
    mAntiAliasFIR.clear();
    mAntiAliasFIRHistory.clear();
    mAntiAliasIIRSections.clear();
    mAntiAliasIIRStates.clear();
    // With zero stages the call below empties every per-stage list, releasing what an earlier
    // cascade configuration left.
    mStages = 0;
    BuildCascadedFIRStageData();
    mUpHistory.clear();
    mDownHistory.clear();
    mDownStagePhase.clear();
    mDownStageBuffers.clear();
    mUpStageBuffers.clear();

    const double band = std::min(sampleRate, mModelRate);
    const bool minimumPhase = mPhase == EAntiAliasFilterPhase::MinimumPhase;
    int filterDelay = 0;
    if (mAntiAliasActive) {
        if (minimumPhase) {
            mAntiAliasIIRSections = DesignChebyshevAntiAlias(mRenderRate / band);
            mAntiAliasIIRStates.assign(mAntiAliasIIRSections.size(), BiquadState{});
        } else if (!mIntegerRatio) {
            const double fc = std::min(0.475 * band / mRenderRate, 0.49);
            mAntiAliasFIR = DesignBlackmanLowpassFIR(255, fc);
            // A filter of 255 taps needs the 254 samples before the current one.
            mAntiAliasFIRHistory.assign(254, 0.0);
            // Its delay is not a whole number of host samples: the latency is
            // set once the path is primed (AlignLinearPathToWholeSamples).
        } else {
            // Integer ratios keep every mRatio-th render sample; a linear-phase
            // low-pass at the host's Nyquist comes first. Its half-length is a
            // whole number of host samples so the reported latency is exact.
            const int half = std::max(1, static_cast<int>(std::lround(127.0 / mRatio))) * mRatio;
            const double fc = std::min(0.475 * band / mRenderRate, 0.49);
            // With a ratio of 3, half is round(127 / 3) * 3 = 126, so there are 253 taps and the
            // delay is 126 render samples, exactly 42 host samples.
            mAntiAliasFIR = DesignBlackmanLowpassFIR(2 * half + 1, fc);
            mAntiAliasFIRHistory.assign(static_cast<std::size_t>(2 * half), 0.0);
            filterDelay = half / mRatio;
        }
        if (minimumPhase) DesignUpsamplingInputAntiImageFilter();
    }
    mConfiguredPhase = mPhase;
    mUpResampler = std::make_unique<LanczosResampler>(sampleRate, mRenderRate);
    if (mIntegerRatio)
        mDownResampler.reset();
    else
        mDownResampler = std::make_unique<LanczosResampler>(mRenderRate, sampleRate);
    ClearBuffers();

    // Works backwards from one host output sample: O is the number of render samples it takes, and
    // pushed the number of host samples the up resampler needs to supply them.
    const int O = mIntegerRatio ? mRatio : static_cast<int>(mDownResampler->InputSamplesRequiredFor(1));
    const int pushed = static_cast<int>(mUpResampler->InputSamplesRequiredFor(O));
    mLatency = pushed + filterDelay;
    // The priming loop advances by at most mBlockSize a turn, so a block size of zero or less
    // would never finish it.
    if (blockSize <= 0) throw std::runtime_error("ResamplingContainer::Reset() needs a positive block size.");

    // Pre-population: run the pipeline once on silence so the first real block
    // meets settled filters and counters.
    for (int done = 0; done < pushed;) {
        const int chunk = std::min(mBlockSize, pushed - done);
        mUpResampler->PushInput(mInputBuffer.data(), chunk);
        done += chunk;
    }
    std::vector<double> primed(static_cast<std::size_t>(O), 0.0);
    if (mUpResampler->PopOutput(primed.data(), O) < O)
        throw std::runtime_error("Didn't get enough samples required for pre-population!");
    std::vector<double> filtered(primed.size(), 0.0);
    // The primed samples go straight from the up side to the down side; the render callback takes
    // no part in Reset.
    if (mIntegerRatio) {
        if (mAntiAliasActive) {
            FilterRenderOutput(primed.data(), filtered.data(), O);
            DecimateBlock(filtered.data(), O, nullptr, 0);
        } else {
            DecimateBlock(primed.data(), O, nullptr, 0);
        }
    } else if (mAntiAliasActive) {
        FilterRenderOutput(primed.data(), filtered.data(), O);
        mDownResampler->PushInput(filtered.data(), O);
    } else {
        mDownResampler->PushInput(primed.data(), O);
    }
    // Comes last because it replaces the provisional mLatency set above.
    if (!mIntegerRatio && !minimumPhase) AlignLinearPathToWholeSamples(pushed);
}

void ResamplingContainer::AlignLinearPathToWholeSamples(int pushed) {
    // Host sample m of the output is input sample m - D with
    //   D = pushed + 1 + (F + 1)·fs/R:
    // the up resampler's output k sits at input k·fs/R - 1, the down
    // resampler's output m at render sample m·R/fs - 1, and the symmetric
    // anti-alias filter adds F = (taps - 1)/2 render samples. D is rarely
    // whole. Counted in 1/(R/g) host samples (g = gcd(fs, R)) it is an integer,
    // and the down resampler's output grid moves in steps of that size, so
    // moving it back by the missing fraction makes D whole: the latency
    // reported is then the delay itself, and a dry path delayed by it lines up
    // with this one.
    const std::int64_t renderStep = mDownResampler->PhaseOutIncrement();  // R/g
    const std::int64_t hostStep = mDownResampler->PhaseDenominator();     // fs/g
    const std::int64_t filterDelay =
        mAntiAliasFIR.empty() ? 0 : static_cast<std::int64_t>(mAntiAliasFIR.size() - 1) / 2;
    // For 44.1 to 48 kHz the steps are 160 and 147, and the 255-tap filter delays 127. The second
    // part is 128 * 147 = 18816, which leaves 96 over a multiple of 160, so missing is 64 and the
    // latency becomes pushed + 119.
    const std::int64_t units = (static_cast<std::int64_t>(pushed) + 1) * renderStep + (filterDelay + 1) * hostStep;
    // The outer modulo turns a full step into 0 when the delay is already whole.
    const std::int64_t missing = (renderStep - units % renderStep) % renderStep;
    mDownResampler->DelayOutput(missing);
    mLatency = static_cast<int>((units + missing) / renderStep);
}

// Silences the signal memory while keeping designs and sizes, so it allocates nothing. Vectors
// unused by the current mode are empty or harmless to zero, which lets one list serve every mode.
void ResamplingContainer::ClearBuffers() {
    auto zero = [](auto& v) { std::fill(v.begin(), v.end(), std::remove_reference_t<decltype(v[0])>{}); };
    zero(mInputBuffer);
    zero(mRenderInputBuffer);
    zero(mRenderOutputBuffer);
    zero(mFilteredBuffer);
    zero(mAntiAliasFIRHistory);
    zero(mInputAntiImageStates);
    zero(mDownIIRStates);
    zero(mOutputIIRStates);
    zero(mAntiAliasIIRStates);
    zero(mDownIIRPhase);
    zero(mDownHistory);
    zero(mDownStagePhase);
    zero(mUpHistory);
    for (auto& b : mIIRStageBuffersFloat) zero(b);
    zero(mIIRHalfBandStatesA);
    zero(mIIRHalfBandStatesB);
    zero(mPolyphaseDecimatorStatesA);
    zero(mPolyphaseDecimatorStatesB);
    // Both resamplers are null in cascade mode, and the down one also at integer ratios.
    if (mUpResampler) mUpResampler->ClearRing();
    if (mDownResampler) mDownResampler->ClearRing();
    mDecimatePhase = 0;
    mDecimatedCount = 0;
}

void ResamplingContainer::DesignCascadedHalfBandAntiAliasFilter() {
    mStages = 0;
    // Counts the halvings down to 1: a ratio of 16 gives 4 stages.
    for (int r = mRatio; r > 1; r >>= 1) ++mStages;
    BuildCascadedFIRStageData();
    const int S = mStages;
    const std::size_t stages = static_cast<std::size_t>(std::max(S, 0));
    mUpStageBuffers.assign(stages, {});
    mDownStageBuffers.assign(stages, {});
    mIIRStageBuffersDouble.assign(stages, {});
    mIIRStageBuffersFloat.assign(stages, {});
    mUpStageLinearBuffers.assign(stages, {});
    mDownStageLinearBuffers.assign(stages, {});
    const std::size_t n = static_cast<std::size_t>(std::max(mBlockSize, 0));
    std::size_t jPrev = static_cast<std::size_t>(std::max(mMaxRenderBlock, 0));
    for (int k = 1; k <= S; ++k) {
        // Half the stage's input plus 2 leaves room for the extra sample of an odd count. A host
        // block of 64 at ratio 4 starts from 256 render samples and gives 130, then 67.
        const std::size_t jk = jPrev / 2 + 2;
        const std::size_t up = n << k;
        const std::size_t s = static_cast<std::size_t>(k - 1);
        mUpStageBuffers[s].assign(up, 0.0f);
        mDownStageBuffers[s].assign(jk, 0.0f);
        // Sized for the larger of the up and down lengths at this index, so either direction fits.
        mIIRStageBuffersDouble[s].assign(std::max(up, jk), 0.0);
        mIIRStageBuffersFloat[s].assign(std::max(up, jk), 0.0f);
        // Only stages without zero taps get a linear buffer, long enough for a block plus the taps
        // - 1 samples of history before it.
        if (!mUpStageDenseTaps[s].empty()) mUpStageLinearBuffers[s].assign(up + mUpStageDenseTaps[s].size() - 1, 0.0f);
        if (!mDownStageDenseTaps[s].empty())
            mDownStageLinearBuffers[s].assign(jPrev + mDownStageDenseTaps[s].size() - 1, 0.0f);
        // Must stay last: the down linear buffer above is sized from this stage's input length,
        // not its output length.
        jPrev = jk;
    }
    mDownStagePhase.assign(stages, 0);
    mIIRHalfBandStatesA.assign(6 * stages, OnePoleAllpassState{});
    mIIRHalfBandStatesB.assign(6 * stages, OnePoleAllpassState{});
    mInputAntiImageSections.clear();
    mInputAntiImageStates.clear();
    if (mPhase == EAntiAliasFilterPhase::MinimumPhase) DesignUpsamplingInputAntiImageFilter();
}

void ResamplingContainer::BuildCascadedFIRStageData() {
    const std::size_t S = static_cast<std::size_t>(std::max(mStages, 0));
    // Every list gets S entries even when the function returns early below, because the caller
    // indexes the dense taps of each stage in all phases.
    mUpStageTaps.assign(S, {});
    mDownStageTaps.assign(S, {});
    mUpStagePhaseTapIndices.assign(S, {});
    mUpStagePhaseTaps.assign(S, {});
    mDownStageTapIndices.assign(S, {});
    mDownStageSparseTaps.assign(S, {});
    mUpStageDenseTaps.assign(S, {});
    mDownStageDenseTaps.assign(S, {});
    mUpStageLinearBuffers.assign(S, {});
    mDownStageLinearBuffers.assign(S, {});
    mUpStageHistoryOffsets.assign(S, 0);
    mDownStageHistoryOffsets.assign(S, 0);
    mUpHistory.clear();
    mDownHistory.clear();
    if (mPhase == EAntiAliasFilterPhase::MinimumPhase || S == 0) return;

    const bool longFilters = mPhase == EAntiAliasFilterPhase::LinearPhase1025;
    const int n = longFilters ? 1025 : 129;
    // The longer filter has a steeper transition, so its cutoff can sit closer to Nyquist. With
    // host and model at 48 kHz, 0.95 puts the short one at 23800 / 96000, about 0.248.
    const std::vector<float> interp =
        ToFloat(DesignKaiserLowpassFIR(n, GetCascadedEdgeCutoff(longFilters ? 0.9938 : 0.95), 6.0));
    const std::vector<float> decim =
        ToFloat(DesignKaiserLowpassFIR(n, GetCascadedEdgeCutoff(longFilters ? 0.9913 : 0.93), 6.0));
    const std::vector<float> halfBand = ToFloat(DesignHalfBand33());

    std::size_t upOffset = 0;
    std::size_t downOffset = 0;
    for (std::size_t i = 0; i < S; ++i) {
        // The long filter goes next to the host rate, where the transition is narrowest: first on
        // the way up, last on the way down. With a single stage both directions use it.
        mUpStageTaps[i] = i == 0 ? interp : halfBand;
        mDownStageTaps[i] = i + 1 == S ? decim : halfBand;
        // All stages share one history vector per direction, each owning a slice of taps - 1
        // samples. Three stages with 129-tap filters start at 0, 128 and 160 going up and at 0, 32
        // and 64 going down, 192 samples in total either way.
        mUpStageHistoryOffsets[i] = upOffset;
        mDownStageHistoryOffsets[i] = downOffset;
        upOffset += mUpStageTaps[i].size() - 1;
        downOffset += mDownStageTaps[i].size() - 1;
        bool upDense = true;
        for (std::size_t l = 0; l < mUpStageTaps[i].size(); ++l) {
            const float v = mUpStageTaps[i][l];
            if (v == 0.0f) {
                upDense = false;
                continue;
            }
            // Splits the taps by index parity, since interpolation by 2 uses only the even or only
            // the odd taps for each output. For the half-band filter the even branch holds just
            // the centre tap, 16, and the odd branch the other sixteen.
            mUpStagePhaseTapIndices[i][l & 1].push_back(l);
            mUpStagePhaseTaps[i][l & 1].push_back(v);
        }
        bool downDense = true;
        for (std::size_t l = 0; l < mDownStageTaps[i].size(); ++l) {
            const float v = mDownStageTaps[i][l];
            if (v == 0.0f) {
                downDense = false;
                continue;
            }
            mDownStageTapIndices[i].push_back(l);
            mDownStageSparseTaps[i].push_back(v);
        }
        // A dense copy exists only when no tap was zero; an empty one marks the stage as sparse.
        if (upDense) mUpStageDenseTaps[i] = mUpStageTaps[i];
        if (downDense) mDownStageDenseTaps[i] = mDownStageTaps[i];
    }
    mUpHistory.assign(upOffset, 0.0f);
    mDownHistory.assign(downOffset, 0.0f);
}

}  // namespace dsp
