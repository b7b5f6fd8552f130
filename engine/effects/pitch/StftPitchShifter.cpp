/*
 * Shifts pitch in the frequency domain, one overlapping frame at a time. Configure must come
 * first, since it sizes the buffers and builds the windows the other methods use. Transform then
 * steps through the input by one hop, and each step windows the samples, turns them into a
 * spectrum, lets ShiftFrame rewrite it in place and adds the result to the output. Phase memory
 * carries over from frame to frame, so frames must be processed in time order, one hop apart.
 */
#include "engine/effects/pitch/StftPitchShifter.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/framework/EffectMath.h"

namespace raredazo::stft {

namespace {

using effect_math::kTwoPi;

double WrapPhase(double x) {
    return x - kTwoPi * std::round(x / kTwoPi);
}

}  // namespace

void StftPitchShifter::Configure(int analysis, int synthesis, int hop, double sampleRate) {
    analysis_ = analysis;
    synthesis_ = synthesis;
    hop_ = hop;
    sampleRate_ = sampleRate;
    const auto a = static_cast<std::size_t>(analysis);
    const auto s = static_cast<std::size_t>(synthesis);
    // Periodic Hann analysis window; the synthesis window makes the product
    // over each frame's synthesis span a Hann of length S scaled so that the
    // frames overlapping at hop h sum to one.
    analysisWindow_.resize(a);
    for (std::size_t n = 0; n < a; ++n) analysisWindow_[n] = 0.5 - 0.5 * std::cos(kTwoPi * double(n) / double(a));
    synthesisWindow_.resize(s);
    // The analysis length must exceed 2S, so that this span starts past the window's zero first
    // sample and the division below stays finite.
    const std::size_t offset = a - 2 * s;
    for (std::size_t m = 0; m < s; ++m) {
        // With S = 256 and h = 64, four overlapping Hanns sum to 2 and the factor 2h/S = 0.5
        // brings that to one.
        const double product = (0.5 - 0.5 * std::cos(kTwoPi * double(m) / double(s))) * 2.0 * hop / double(s);
        synthesisWindow_[m] = product / analysisWindow_[offset + m];
    }
    const std::size_t bins = a / 2 + 1;
    samples_.assign(a, 0.0);
    frame_.assign(bins, {});
    cepstrum_.assign(a, 0.0);
    logSpectrum_.assign(bins, {});
    fft_.SetFlag(Eigen::FFT<double>::HalfSpectrum);
    fft_.SetFlag(Eigen::FFT<double>::Unscaled);
    // Grow the transform's plan and scratch now, off the audio thread.
    fft_.fwd(frame_.data(), samples_.data(), static_cast<Eigen::Index>(a));
    fft_.inv(samples_.data(), frame_.data(), static_cast<Eigen::Index>(a));
    for (auto* v : {&magnitude_, &frequency_, &lastPhase_, &sumPhase_, &shiftedMagnitude_, &shiftedFrequency_,
                    &envelope_, &flat_})
        v->assign(bins, 0.0);
    Reset();
}

// Takes effect from the next frame and leaves the phases alone. A quefrency of zero or less turns
// envelope handling off, and the timbre is then unused.
void StftPitchShifter::SetOptions(double factor, double quefrencySeconds, double timbre, bool normalize) {
    factor_ = factor;
    quefrency_ = quefrencySeconds;
    timbre_ = timbre;
    normalize_ = normalize;
}

void StftPitchShifter::Reset() {
    std::fill(lastPhase_.begin(), lastPhase_.end(), 0.0);
    std::fill(sumPhase_.begin(), sumPhase_.end(), 0.0);
}

// Spectral envelope by cepstral smoothing: the low quefrencies of log |X|.
void StftPitchShifter::Envelope(const std::vector<double>& magnitude, std::vector<double>& envelope) {
    const int n = analysis_;
    const int bins = n / 2 + 1;
    for (int k = 0; k < bins; ++k) logSpectrum_[std::size_t(k)] = std::log(magnitude[std::size_t(k)] + 1e-12);
    fft_.inv(cepstrum_.data(), logSpectrum_.data(), n);
    // At least one coefficient is kept, so the mean log level survives. 1 ms at 48 kHz gives a cut
    // of 48.
    const int cut = std::clamp(static_cast<int>(quefrency_ * sampleRate_), 1, n / 2);
    for (int q = 0; q < n; ++q) {
        // The upper half mirrors the lower, so both sides are cut alike and the smoothed log
        // spectrum stays real.
        const int folded = q <= n / 2 ? q : n - q;
        cepstrum_[std::size_t(q)] = folded < cut ? cepstrum_[std::size_t(q)] / double(n) : 0.0;
    }
    fft_.fwd(logSpectrum_.data(), cepstrum_.data(), n);
    for (int k = 0; k < bins; ++k) envelope[std::size_t(k)] = std::exp(logSpectrum_[std::size_t(k)].real());
}

void StftPitchShifter::ShiftFrame() {
    const int n = analysis_;
    const int bins = n / 2 + 1;
    const double expected = kTwoPi * hop_ / n;  // phase advance of bin 1 per hop
    double energyIn = 0.0;
    for (int k = 0; k < bins; ++k) {
        const auto i = static_cast<std::size_t>(k);
        const double mag = std::abs(frame_[i]);
        const double phase = std::arg(frame_[i]);
        // What remains after the advance expected of bin k is the offset from the bin centre. With
        // n = 1024 and a hop of 256, bin 1 advances pi/2, so a deviation of pi/4 at bin 10 reads
        // as 10.5.
        const double deviation = WrapPhase(phase - lastPhase_[i] - k * expected);
        lastPhase_[i] = phase;
        magnitude_[i] = mag;
        frequency_[i] = k + deviation / expected;  // in bins
        energyIn += mag * mag;
    }

    const bool formants = quefrency_ > 0.0;
    if (formants) {
        Envelope(magnitude_, envelope_);
        for (int k = 0; k < bins; ++k) flat_[std::size_t(k)] = magnitude_[std::size_t(k)] / envelope_[std::size_t(k)];
    }
    const std::vector<double>& source = formants ? flat_ : magnitude_;

    std::fill(shiftedMagnitude_.begin(), shiftedMagnitude_.end(), 0.0);
    std::fill(shiftedFrequency_.begin(), shiftedFrequency_.end(), 0.0);
    for (int k = 0; k < bins; ++k) {
        const auto j = static_cast<long>(std::lround(k * factor_));
        if (j < 0 || j >= bins) continue;
        const auto ji = static_cast<std::size_t>(j);
        // Compared with the sum already landed here, so the test must come before the add.
        if (source[std::size_t(k)] > shiftedMagnitude_[ji])
            shiftedFrequency_[ji] = frequency_[std::size_t(k)] * factor_;
        shiftedMagnitude_[ji] += source[std::size_t(k)];
    }
    if (formants) {
        // Put back the envelope, read at frequencies scaled by the timbre factor.
        for (int j = 0; j < bins; ++j) {
            // A timbre of 1.2 makes bin 120 read the envelope at bin 100, moving formants up.
            // Reads past the top hold the last bin.
            const double at = j / timbre_;
            const auto lo = static_cast<int>(std::floor(at));
            double env;
            if (lo >= bins - 1)
                env = envelope_[std::size_t(bins - 1)];
            else {
                const double t = at - lo;
                env = envelope_[std::size_t(lo)] * (1.0 - t) + envelope_[std::size_t(lo + 1)] * t;
            }
            shiftedMagnitude_[std::size_t(j)] *= env;
        }
    }
    double scale = 1.0;
    if (normalize_) {
        double energyOut = 0.0;
        for (double m : shiftedMagnitude_) energyOut += m * m;
        // Also makes up for energy dropped above the top bin; a silent frame gets zero instead of
        // a division by zero.
        scale = energyOut > 1e-30 ? std::sqrt(energyIn / energyOut) : 0.0;
    }
    for (int j = 0; j < bins; ++j) {
        const auto i = static_cast<std::size_t>(j);
        // Accumulating the phase keeps each partial continuous across hops; empty bins have
        // frequency 0 and hold theirs.
        sumPhase_[i] = WrapPhase(sumPhase_[i] + shiftedFrequency_[i] * expected);
        frame_[i] = std::polar(shiftedMagnitude_[i] * scale, sumPhase_[i]);
    }
}

// Frames end at A + h, A + 2h, ..., A + S; each one's synthesis span is its
// samples A - 2S .. A - S, overlap-added S later in the output window.
void StftPitchShifter::Transform(const double* inputWindow, double* outputWindow) {
    // Reads up to A + S input samples. Output is added to, not overwritten, so the caller supplies
    // its starting contents.
    for (int p = hop_; p <= synthesis_; p += hop_) TransformFrame(inputWindow, outputWindow, p);
}

void StftPitchShifter::TransformFrame(const double* inputWindow, double* outputWindow, int p) {
    const int a = analysis_;
    const int s = synthesis_;
    for (int n = 0; n < a; ++n) samples_[std::size_t(n)] = inputWindow[p + n] * analysisWindow_[std::size_t(n)];
    fft_.fwd(frame_.data(), samples_.data(), a);
    ShiftFrame();
    fft_.inv(samples_.data(), frame_.data(), a);
    // The inverse transform is unscaled, so the division by A happens here.
    const double norm = 1.0 / a;
    const int from = a - 2 * s;
    for (int m = 0; m < s; ++m)
        outputWindow[p + a - s + m] += samples_[std::size_t(from + m)] * norm * synthesisWindow_[std::size_t(m)];
}

}  // namespace raredazo::stft
