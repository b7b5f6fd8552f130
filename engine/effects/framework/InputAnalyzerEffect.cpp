/*
 * Passes two channels of audio through unchanged while measuring level, loudness and spectrum, and
 * publishes the results as atomics that another thread can copy without a lock. Prepare sizes the
 * buffers and designs the filters; Process then copies a block, updates the meters and hands the
 * same samples to the loudness and spectrum stages. Loudness runs sample by sample through filters
 * and two sliding windows into a history that is gated afresh at each hop, whereas the spectrum is
 * computed anew per block and smoothed between blocks. The smoothing and window state is plain
 * data used by Process and Reset, so those calls must not overlap; only the atomics cross threads.
 */
#include "engine/effects/framework/InputAnalyzerEffect.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/NominalOperatingLevel.h"

namespace raredazo {
namespace {

constexpr double kNoValue = InputAnalyzerSnapshot::kNoValue;
constexpr int kBands = InputAnalyzerSnapshot::kSpectrumBands;
constexpr int kBarkBands = InputAnalyzerSnapshot::kBarkBands;
// A channel counts as active only if its block peak exceeds this linear value, which is -140 dBFS.
constexpr double kSilence = 1e-7;
constexpr float kSpectrumFloorDb = -120.0f;
constexpr float kBarkFloorDb = -96.0f;
// Keep and take add up to one, so a steady input settles at its own level. From -120 dB, a band
// measuring -20 dB goes to 0.72 * -120 + 0.28 * -20 = -92 dB after one block.
constexpr float kSpectrumKeep = 0.72f;
constexpr float kSpectrumTake = 1.0f - kSpectrumKeep;  // 0.27999997 as a float
constexpr float kBarkKeep = 0.68f;
constexpr double kBarkTake = 0.32;
constexpr std::size_t kDefaultScratch = 512;

// Turns a duration into samples, for example 0.4 s at 48000 Hz into 19200. The minimum of 1
// matters: an empty ring would break the modulo in Push, and a hop of 0 would keep the loop in
// FeedLoudness from ending.
std::int64_t RoundedLength(double seconds, double fs) {
    const auto length = static_cast<std::int64_t>(std::round(seconds * fs));
    return std::max<std::int64_t>(length, 1);
}

// One-pole smoothing towards target with separate rise and fall times.
double Smooth(double target, double previous, double blockSeconds, bool smoothing, double riseTau, double fallTau) {
    // NaN, infinite and negative values count as 0. The result is fed back as the next previous
    // value, so a NaN let in here would stay in the envelope.
    const double p = (target > 0.0 && std::isfinite(target)) ? target : 0.0;
    const double e = (previous > 0.0 && std::isfinite(previous)) ? previous : 0.0;
    if (!smoothing) return p;
    const double tau = (p > e && p > 0.0) ? riseTau : fallTau;
    // The coefficient follows the block's duration, so meter speed does not depend on block size.
    // With 480 samples at 48000 Hz and a rise time of 0.02 s, c is exp(-0.5) = 0.607, and a step
    // from 0 to 1 reaches 0.393 after one block.
    const double c = std::exp(-blockSeconds / tau);
    return (1.0 - c) * p + c * e;
}

// Converts K-weighted mean square to LUFS, so 1.0 gives -0.691. The negated comparison also
// catches NaN, which like near-silence yields kNoValue instead of a bad logarithm.
double LoudnessOf(double meanSquare) {
    if (!(meanSquare > 1e-9) || !std::isfinite(meanSquare)) return kNoValue;
    return -0.691 + 10.0 * std::log10(meanSquare);
}

}  // namespace

// Keeps a running sum so that the window mean costs the same for any window length. The ring must
// not be empty; FeedLoudness checks this before calling.
void InputAnalyzerEffect::Window::Push(double q) {
    if (fill < ring.size()) {
        ring[writeIndex] = q;
        sum += q;
        ++fill;
    } else {
        // In a full ring writeIndex points at the oldest value, which must leave the sum before it
        // is overwritten.
        sum += q - ring[writeIndex];
        ring[writeIndex] = q;
    }
    writeIndex = (writeIndex + 1) % ring.size();
}

// Empties the window but keeps the ring's size, so it allocates nothing and the window is ready to
// fill again.
void InputAnalyzerEffect::Window::Clear() {
    std::fill(ring.begin(), ring.end(), 0.0);
    fill = 0;
    writeIndex = 0;
    sum = 0.0;
}

// Sets up the scratch buffer, band table and floor values so that Process can run before Prepare.
// Loudness alone waits for Prepare, since its rings are still empty.
InputAnalyzerEffect::InputAnalyzerEffect() : weighted_(kDefaultScratch, 0.0) {
    DesignBands();
    Reset();
}

void InputAnalyzerEffect::DesignBands() {
    const double fs = std::max(1.0, sampleRate);
    for (int k = 0; k < kBands; ++k) {
        // Spaces the 64 centres evenly in pitch: the exponent reaches ln(1000) at k = 63, so they
        // run from 20 Hz to 20000 Hz, each about 11.6 % above the last.
        const double f = 20.0 * std::exp(k * 0.10964690919019264);
        goertzelCoeff_[k] = 2.0 * std::cos(2.0 * std::numbers::pi * f / fs);
        int bark = -1;
        if (f >= 20.0 && f <= 15500.0) {
            // The edge test below is half-open, so a centre at exactly 15500 Hz matches no
            // interval and keeps this last band. Centres above that, from k = 61 (about 16062 Hz)
            // on, stay at -1 and count towards no critical band.
            bark = kBarkBands - 1;
            for (int b = 0; b < kBarkBands; ++b) {
                if (f >= kBarkBandEdgesHz[b] && f < kBarkBandEdgesHz[b + 1]) {
                    bark = b;
                    break;
                }
            }
        }
        barkOfBand_[k] = bark;
    }
}

void InputAnalyzerEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    // Arguments that cannot be used, including a NaN rate, leave the previous setup fully in
    // place.
    if (!(newSampleRate > 0.0) || newMaxBlockSize <= 0) return;
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    momentaryLength_ = RoundedLength(0.4, newSampleRate);
    shortTermLength_ = RoundedLength(3.0, newSampleRate);
    hopLength_ = RoundedLength(0.1, newSampleRate);
    // All storage the audio path needs is allocated here. At 48000 Hz the rings hold 19200 and
    // 144000 values.
    momentary_.ring.assign(static_cast<std::size_t>(momentaryLength_), 0.0);
    shortTerm_.ring.assign(static_cast<std::size_t>(shortTermLength_), 0.0);
    weighted_.assign(std::max<std::size_t>(static_cast<std::size_t>(newMaxBlockSize), kDefaultScratch), 0.0);

    // K-weighting after BS.1770-4: a high shelf, then a high pass.
    const double fs = newSampleRate;
    // The sample rate enters both filters only through K, so the other constants serve every rate.
    // These coefficients give a gain of 1 at 0 Hz and 1.585, about +4 dB, at half the sample rate.
    Section shelf;
    {
        const double K = std::tan(5284.078578647624 / fs);
        const double a0 = K * K + 1.4140766640886218 * K + 1.0;
        shelf.coeffs.b0 = (K * K + 1.7799278940418206 * K + 1.5848647011302448) / a0;
        shelf.coeffs.b1 = 2.0 * (K * K - 1.5848647011302448) / a0;
        shelf.coeffs.b2 = (K * K - 1.7799278940418206 * K + 1.5848647011302448) / a0;
        shelf.coeffs.a1 = 2.0 * (K * K - 1.0) / a0;
        shelf.coeffs.a2 = (K * K - 1.4140766640886218 * K + 1.0) / a0;
    }
    Section highPass;
    {
        const double K = std::tan(119.80611514566837 / fs);
        const double a0 = K * K + 1.998692705766438 * K + 1.0;
        // The numerators 1, -2 and 1 cancel at 0 Hz, so a constant offset adds nothing to the
        // loudness once the filter has settled.
        highPass.coeffs.b0 = 1.0 / a0;
        highPass.coeffs.b1 = -2.0 / a0;
        highPass.coeffs.b2 = 1.0 / a0;
        highPass.coeffs.a1 = 2.0 * (K * K - 1.0) / a0;
        highPass.coeffs.a2 = (K * K - 1.998692705766438 * K + 1.0) / a0;
    }
    // Each channel gets its own copy of both sections, because filter state must not be shared
    // between channels.
    for (auto& chain : kWeighting_) chain = {shelf, highPass};

    DesignBands();
    // Reset comes last because it takes the first gating position from the new momentaryLength_
    // and clears the newly assigned filters and rings.
    Reset();
}

// Returns measurement state and published values to their starting point but keeps lengths,
// coefficients and storage from Prepare.
void InputAnalyzerEffect::Reset() {
    peakEnvelope_ = 0.0;
    rmsEnvelope_ = 0.0;
    stereoState_ = false;
    samplesSeen_ = 0;
    // The first gating block ends once the momentary window is full, at sample 19200 for 48000 Hz.
    // Later ones follow every 4800 samples, so neighbours overlap by 75 %.
    nextBlockAt_ = momentaryLength_;
    momentary_.Clear();
    shortTerm_.Clear();
    momentaryLufs_ = kNoValue;
    history_.fill(0.0);
    historyCount_ = 0;
    historyWrite_ = 0;
    for (auto& chain : kWeighting_) {
        for (Section& s : chain) s.Reset();
    }
    spectrumDb_.fill(kSpectrumFloorDb);
    barkDb_.fill(kBarkFloorDb);

    constexpr auto relaxed = std::memory_order_relaxed;
    published_.peakPercent.store(0.0, relaxed);
    published_.rmsPercent.store(0.0, relaxed);
    published_.levelDbu.store(0.0, relaxed);
    published_.levelDbv.store(0.0, relaxed);
    published_.levelVolts.store(0.0, relaxed);
    published_.loudnessValid.store(false, relaxed);
    published_.momentaryLufs.store(kNoValue, relaxed);
    published_.shortTermLufs.store(kNoValue, relaxed);
    published_.integratedLufs.store(kNoValue, relaxed);
    published_.activeChannels.store(0, relaxed);
    published_.stereo.store(false, relaxed);
    for (auto& v : published_.spectrumDb) v.store(kSpectrumFloorDb, relaxed);
    for (auto& v : published_.barkDb) v.store(kBarkFloorDb, relaxed);
    published_.timestampMs.store(0, relaxed);
    published_.snapshotReady.store(false, std::memory_order_release);
}

// Both pointer arrays must have two entries, though an entry may be null: a null input gives a
// silent output, and a null output is skipped while its input is still measured.
void InputAnalyzerEffect::Process(float** inputs, float** outputs, int numSamples) {
    // Audio path: no allocation, no lock, no throw.
    if (outputs == nullptr) return;
    const float* left = inputs != nullptr ? inputs[0] : nullptr;
    const float* right = inputs != nullptr ? inputs[1] : nullptr;
    for (int c = 0; c < 2; ++c) {
        float* out = outputs[c];
        if (out == nullptr || numSamples < 1) continue;
        const float* in = c == 0 ? left : right;
        if (in != nullptr)
            std::copy_n(in, numSamples, out);
        else
            std::fill_n(out, numSamples, 0.0f);
    }
    // The outputs may alias the inputs; the copy above left them equal, so
    // measuring the inputs afterwards reads the same samples.

    constexpr auto relaxed = std::memory_order_relaxed;
    double peak[2] = {0.0, 0.0};
    double energy[2] = {0.0, 0.0};
    const float* channels[2] = {left, right};
    if (numSamples >= 1) {
        for (int c = 0; c < 2; ++c) {
            if (channels[c] == nullptr) continue;
            for (int i = 0; i < numSamples; ++i) {
                const double x = channels[c][i];
                peak[c] = std::max(peak[c], std::abs(x));
                energy[c] += x * x;
            }
        }
    }
    const bool activeL = left != nullptr && peak[0] > kSilence;
    const bool activeR = right != nullptr && peak[1] > kSilence;
    // A silent or empty block ends here, so envelopes, loudness windows, history and spectrum
    // stand still rather than decay. Published levels keep their last values, and the cleared
    // snapshotReady tells the reader they are not current. Clearing stereoState_ makes the next
    // sound meet the higher stereo threshold again.
    if (numSamples < 1 || (!activeL && !activeR)) {
        stereoState_ = false;
        published_.activeChannels.store(0, relaxed);
        published_.stereo.store(false, relaxed);
        published_.snapshotReady.store(false, std::memory_order_release);
        return;
    }

    const double n = static_cast<double>(numSamples);
    bool stereo = false;
    int activeChannels = 1;
    double blockRms = 0.0;
    if (activeL && activeR) {
        double diffEnergy = 0.0;
        for (int i = 0; i < numSamples; ++i) {
            const double d = static_cast<double>(left[i]) - static_cast<double>(right[i]);
            diffEnergy += d * d;
        }
        const double louder = std::max(std::sqrt(energy[0] / n), std::sqrt(energy[1] / n));
        const double difference = louder <= 1e-9 ? 0.0 : std::sqrt(diffEnergy / n) / louder;
        // Two thresholds stop the flag from flickering. Constant channels of 0.5 and 0.48 differ
        // by 0.02 / 0.5 = 0.04, which keeps a stereo signal stereo but does not turn a mono one
        // into stereo.
        stereo = difference > (stereoState_ ? 0.02 : 0.05);
        activeChannels = 2;
        blockRms = std::sqrt((energy[0] + energy[1]) / (2.0 * n));
    } else {
        // Only the active channel is averaged; counting the silent one as well would read 3 dB
        // low.
        blockRms = std::sqrt(energy[activeL ? 0 : 1] / n);
    }
    const double blockPeak = std::max(peak[0], peak[1]);
    stereoState_ = stereo;

    // Meters.
    const double blockSeconds = sampleRate > 0.0 ? n / sampleRate : 0.0;
    // Without a usable block duration Smooth returns the raw block value instead of dividing time
    // by an unknown rate.
    const bool smoothing = sampleRate > 0.0 && blockSeconds > 0.0 && std::isfinite(blockSeconds);
    peakEnvelope_ = Smooth(blockPeak, peakEnvelope_, blockSeconds, smoothing, 0.02, 0.3);
    rmsEnvelope_ = Smooth(blockRms, rmsEnvelope_, blockSeconds, smoothing, 0.06, 0.35);

    const double nominal = NominalOperatingLevelStorage().load(relaxed);
    const double levelDbfs = rmsEnvelope_ > 1e-9 ? 20.0 * std::log10(rmsEnvelope_) : -120.0;
    // Level relative to the nominal operating level, which is loaded again for each block. A
    // signal exactly at nominal gives 0 here, and so +4 dBu, 1.79 dBV and 0.775 * 10^0.2 = 1.228
    // V.
    const double relative = levelDbfs - nominal;
    published_.peakPercent.store(std::clamp(100.0 * peakEnvelope_, 0.0, 100.0), relaxed);
    published_.rmsPercent.store(std::clamp(100.0 * rmsEnvelope_, 0.0, 100.0), relaxed);
    published_.levelDbu.store(relative + 4.0, relaxed);
    published_.levelDbv.store(relative + 1.79, relaxed);
    published_.levelVolts.store(std::max(0.0, 0.775 * std::pow(10.0, (relative + 4.0) / 20.0)), relaxed);
    published_.activeChannels.store(activeChannels, relaxed);
    published_.stereo.store(stereo, relaxed);

    FeedLoudness(left, right, numSamples);
    // With a single active channel that channel is analysed alone, since averaging it with silence
    // would halve it and lower the spectrum by 6 dB.
    if (activeChannels == 2)
        AnalyseSpectrum(left, right, true, numSamples);
    else
        AnalyseSpectrum(activeL ? left : right, nullptr, false, numSamples);

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    published_.timestampMs.store(std::chrono::duration_cast<std::chrono::milliseconds>(now).count(), relaxed);
    published_.snapshotReady.store(true, std::memory_order_release);
}

// Filters both channels, sums their squares and pushes that energy into both windows. A null
// channel counts as zeros, so its filters keep running.
void InputAnalyzerEffect::FeedLoudness(const float* left, const float* right, int numSamples) {
    // Before the first Prepare the windows have no storage.
    if (momentary_.ring.empty() || shortTerm_.ring.empty()) return;
    constexpr auto relaxed = std::memory_order_relaxed;
    auto& [sectionsL, sectionsR] = kWeighting_;
    for (int i = 0; i < numSamples; ++i) {
        const double xL = left != nullptr ? left[i] : 0.0;
        const double xR = right != nullptr ? right[i] : 0.0;
        const double yL = sectionsL[1].Process(sectionsL[0].Process(xL));
        const double yR = sectionsR[1].Process(sectionsR[0].Process(xR));
        const double q = yL * yL + yR * yR;
        momentary_.Push(q);
        shortTerm_.Push(q);
        ++samplesSeen_;
        // Nothing is published until the momentary window is full. That happens on the very sample
        // where samplesSeen_ first reaches nextBlockAt_, so the first gating block is recorded at
        // once.
        if (momentary_.fill < momentary_.ring.size()) continue;

        // The short-term mean divides by its full length even while it fills.
        momentaryLufs_ = LoudnessOf(momentary_.sum / static_cast<double>(momentaryLength_));
        // After 0.4 s of a steady tone 19200 of 144000 slots hold energy, so this reads about 8.75
        // below the momentary value and climbs until 3 s have passed.
        const double shortTerm = LoudnessOf(shortTerm_.sum / static_cast<double>(shortTermLength_));
        published_.momentaryLufs.store(momentaryLufs_, relaxed);
        published_.shortTermLufs.store(shortTerm, relaxed);
        published_.loudnessValid.store(true, relaxed);
        while (samplesSeen_ >= nextBlockAt_) {
            if (momentaryLufs_ != kNoValue) {
                // The ring holds 4096 blocks at 0.1 s spacing, so integrated loudness covers
                // roughly the latest 6.8 minutes of recorded blocks. Recomputing walks the whole
                // history, which is why it happens per hop and not per sample.
                history_[historyWrite_] = momentaryLufs_;
                historyWrite_ = (historyWrite_ + 1) % kHistoryLength;
                historyCount_ = std::min(historyCount_ + 1, kHistoryLength);
                RecomputeIntegratedLoudness();
            }
            nextBlockAt_ += hopLength_;
        }
    }
}

// Runs one Goertzel filter per band over a Hann-weighted block, then smooths the result in
// decibels. The right channel is read only when mixBoth is set, so it may be null otherwise.
void InputAnalyzerEffect::AnalyseSpectrum(const float* left, const float* right, bool mixBoth, int numSamples) {
    const double n = static_cast<double>(numSamples);
    const bool useScratch = static_cast<std::size_t>(numSamples) <= weighted_.size();
    auto analysis = [&](int i) {
        return mixBoth ? (static_cast<double>(left[i]) + static_cast<double>(right[i])) * 0.5
                       : static_cast<double>(left[i]);
    };
    auto hann = [&](int i) { return 0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * i / n)); };
    if (useScratch) {
        for (int i = 0; i < numSamples; ++i) weighted_[i] = hann(i) * analysis(i);
    }

    // All bands advance together, sample by sample: the bands are independent,
    // so the inner loop vectorises.
    std::array<double, kBands> s1{};
    // The filter states start from zero in each block; only the smoothed decibel values carry over
    // to the next one.
    std::array<double, kBands> s2{};
    for (int i = 0; i < numSamples; ++i) {
        // Blocks longer than the scratch (never prepared for them) weight on the fly.
        const double x = useScratch ? weighted_[i] : hann(i) * analysis(i);
        for (int k = 0; k < kBands; ++k) {
            const double s = x + goertzelCoeff_[k] * s1[k] - s2[k];
            s2[k] = s1[k];
            s1[k] = s;
        }
    }

    std::array<double, kBarkBands> barkSum{};
    std::array<int, kBarkBands> barkCount{};
    constexpr auto relaxed = std::memory_order_relaxed;
    for (int k = 0; k < kBands; ++k) {
        const double c = goertzelCoeff_[k];
        // Rounding can push the squared magnitude slightly below zero, and the square root would
        // then be NaN. Dividing by n makes block sizes comparable: a full-scale sine on a band
        // centre, over many cycles, gives about 0.25, or -12 dB.
        const double m = std::sqrt(std::max(0.0, s1[k] * s1[k] + s2[k] * s2[k] - c * s1[k] * s2[k])) / n;
        float d = kSpectrumFloorDb;
        if (m > 1e-9 && std::isfinite(m)) d = static_cast<float>(std::clamp(20.0 * std::log10(m), -120.0, 0.0));
        spectrumDb_[k] = kSpectrumKeep * spectrumDb_[k] + kSpectrumTake * d;
        published_.spectrumDb[k].store(spectrumDb_[k], relaxed);

        if (const int b = barkOfBand_[k]; b >= 0) {
            ++barkCount[b];
            // Critical bands average power, not decibels, hence 10 * log10 of the mean further
            // down.
            barkSum[b] += m * m;
        }
    }

    for (int b = 0; b < kBarkBands; ++b) {
        // v already carries the 0.32 weight. A band without usable energy moves towards the floor:
        // 0.68 * -96 + 0.32 * -96 stays at -96.
        double v = kBarkTake * static_cast<double>(kBarkFloorDb);
        if (barkCount[b] > 0) {
            const double mean = barkSum[b] / barkCount[b];
            if (mean > 1e-18 && std::isfinite(mean))
                v = kBarkTake * std::max(-96.0, std::min(0.0, 10.0 * std::log10(mean)));
        }
        barkDb_[b] = kBarkKeep * barkDb_[b] + static_cast<float>(v);
        published_.barkDb[b].store(barkDb_[b], relaxed);
    }
}

// Needs two passes, because the relative threshold depends on the mean of all blocks that pass the
// absolute gate. For -20, -20 and -50 LUFS that mean is -21.76, the threshold is -31.76, the -50
// block drops out and the result is -20. If no block passes, both fields stay at kNoValue.
InputAnalyzerEffect::GatedLoudness InputAnalyzerEffect::ComputeGatedLoudness(std::span<const double> blockLufs) {
    GatedLoudness result;
    // The inverse of LoudnessOf: averaging must be done on power, not on LUFS values.
    auto power = [](double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); };
    auto passesAbsolute = [](double lufs) { return std::isfinite(lufs) && lufs >= -70.0; };

    double sum = 0.0;
    std::size_t kept = 0;
    for (double value : blockLufs) {
        if (!passesAbsolute(value)) continue;
        sum += power(value);
        ++kept;
    }
    if (kept == 0) return result;

    const double mean = sum / static_cast<double>(kept);
    const bool gated = mean > 1e-9;
    // The constant joins the -0.691 offset of the loudness formula with the 10 LU distance of the
    // gate.
    if (gated) result.relativeThresholdLufs = 10.0 * std::log10(mean) - 10.691;

    double passedSum = 0.0;
    std::size_t passed = 0;
    for (double value : blockLufs) {
        if (!passesAbsolute(value)) continue;
        const double p = power(value);
        if (!(p > 1e-9)) continue;
        if (gated && !(10.0 * std::log10(p) - 0.691 > result.relativeThresholdLufs)) continue;
        passedSum += p;
        ++passed;
    }
    if (passed == 0) return result;
    const double passedMean = passedSum / static_cast<double>(passed);
    if (passedMean > 1e-9) result.integratedLufs = 10.0 * std::log10(passedMean) - 0.691;
    return result;
}

// Writing starts at index 0, so the first historyCount_ entries are exactly the valid ones, both
// before and after the ring wraps.
void InputAnalyzerEffect::RecomputeIntegratedLoudness() {
    // The gate only sums, so the ring's rotation does not matter.
    const GatedLoudness gated = ComputeGatedLoudness(std::span<const double>(history_.data(), historyCount_));
    published_.integratedLufs.store(gated.integratedLufs, std::memory_order_relaxed);
}

// Each field is a separate atomic load, so a reader never makes the audio thread wait.
InputAnalyzerSnapshot InputAnalyzerEffect::ReadSnapshot() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    InputAnalyzerSnapshot s;
    // Acquire first: the fields of the block that set the flag are visible below.
    s.snapshotReady = published_.snapshotReady.load(std::memory_order_acquire);
    s.peakPercent = published_.peakPercent.load(relaxed);
    s.rmsPercent = published_.rmsPercent.load(relaxed);
    s.levelDbu = published_.levelDbu.load(relaxed);
    s.levelDbv = published_.levelDbv.load(relaxed);
    s.levelVolts = published_.levelVolts.load(relaxed);
    s.loudnessValid = published_.loudnessValid.load(relaxed);
    s.momentaryLufs = published_.momentaryLufs.load(relaxed);
    s.shortTermLufs = published_.shortTermLufs.load(relaxed);
    s.integratedLufs = published_.integratedLufs.load(relaxed);
    s.activeChannels = published_.activeChannels.load(relaxed);
    s.stereo = published_.stereo.load(relaxed);
    for (int k = 0; k < kBands; ++k) s.spectrumDb[k] = published_.spectrumDb[k].load(relaxed);
    for (int b = 0; b < kBarkBands; ++b) s.barkDb[b] = published_.barkDb[b].load(relaxed);
    s.timestampMs = published_.timestampMs.load(relaxed);
    return s;
}

void RegisterInputAnalyzerEffect() {
    EffectTypeInfo info;
    info.id = "2ea17ea3-8f2a-4eea-8e14-babf0d8be5a6";
    info.aliases = {"input_analyzer", "analyzer_input", "audio_analyzer"};
    info.name = "Signal Analyzer";
    info.category = "utility";
    info.description = "Live level analyzer with spectrogram";
    info.requiresResource = false;

    // Copied first, because info is moved from in the call below and its id could no longer be
    // relied on there.
    const std::string id = info.id;
    EffectRegistry::Instance().Register(id, std::move(info), [] { return std::make_unique<InputAnalyzerEffect>(); });
}

}  // namespace raredazo
