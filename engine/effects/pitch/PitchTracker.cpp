/*
 * Tracks the pitch of a single voice with the YIN method. Push low-passes each sample, stores it
 * at full rate and at a decimated rate of about 12 kHz, and runs Detect about every 5 ms. Detect
 * finds a coarse period in the decimated signal, rejects silence and decaying sound, and has
 * RefinePeriod sharpen the period at full rate. A short history of detections decides which
 * frequency counts as tracked, and Unvoiced falls back to a steady one when the note ends. Prepare
 * sizes the buffers and must run before Push has any effect.
 */
#include "engine/effects/pitch/PitchTracker.h"

#include <algorithm>
#include <cmath>

namespace raredazo {

namespace {

constexpr double kTargetRate = 12000.0;
constexpr double kHighestFrequency = 2000.0;
// Sizes the buffers, so lowestFrequency_ must not go below it: the window and lags would outgrow
// them.
constexpr double kLowestPossible = 45.0;
constexpr float kYinThreshold = 0.2f;
constexpr float kSilencePerSample = 3.162351e-6f;
// The newest stretch must keep at least half the energy of an older one, or the note counts as
// dying.
constexpr float kDecayThreshold = 0.5f;
constexpr float kSteadyThreshold = 0.9f;

// Eight running partial sums so the loop vectorises without reassociating.
float SumOfSquares(const float* x, int n) {
    float lanes[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) lanes[k] += x[i + k] * x[i + k];
    float sum = 0.0f;
    for (int k = 0; k < 8; ++k) sum += lanes[k];
    for (; i < n; ++i) sum += x[i] * x[i];
    return sum;
}

double Semitones(double f, double reference) {
    return 12.0 * std::log2(f / reference);
}

}  // namespace

float PitchTracker::SquaredDifference(const float* a, const float* b, int n) {
    if (n < 1) return 0.0f;
    float lanes[8] = {};
    int i = 0;
    for (; i + 8 <= n; i += 8)
        for (int k = 0; k < 8; ++k) {
            const float d = a[i + k] - b[i + k];
            lanes[k] += d * d;
        }
    float sum = 0.0f;
    for (int k = 0; k < 8; ++k) sum += lanes[k];
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        sum += d * d;
    }
    return sum;
}

// The window and the longest lag each cover one period of the lowest note. At 12 kHz and 45 Hz
// that is 267 periods' worth of samples rounded up, giving a window of 268 and a span of 538.
void PitchTracker::SizeWindow() {
    const int periods = static_cast<int>(std::ceil(decimatedRate_ / lowestFrequency_));
    maxLag_ = window_ = periods + 1;
    span_ = 2 * periods + 4;
}

void PitchTracker::Prepare(double sampleRate) {
    int q;
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) {
        sampleRate_ = 48000.0;
        decimation_ = 4;
        decimatedRate_ = 12000.0;
        minLag_ = 6;
        hop_ = 60;
        refineHalfWidth_ = 4;
        q = 267;
    } else {
        sampleRate_ = sampleRate;
        // The nearest whole divisor: 48000 Hz gives 4 and 12000 Hz, 44100 Hz also gives 4 and
        // 11025 Hz.
        decimation_ = std::max(1, static_cast<int>(std::lround(sampleRate / kTargetRate)));
        decimatedRate_ = sampleRate / decimation_;
        minLag_ = std::max(2, static_cast<int>(std::floor(decimatedRate_ / kHighestFrequency)));
        hop_ = std::max(1, static_cast<int>(std::lround(decimatedRate_ * 0.005)));
        // The cap of 10 matches RefinePeriod's array of 23 correlations, 2 * 10 + 3.
        refineHalfWidth_ = std::min(decimation_ / 2 + 2, 10);
        q = static_cast<int>(std::ceil(decimatedRate_ / kLowestPossible));
    }
    n1_ = std::max(1, 2 * q + 4);
    n2_ = std::max(1, (2 * q + 4) * decimation_ + refineHalfWidth_ + 2);
    // Twice the length, because Push stores each sample in both halves; a window ending at the
    // upper copy can then be read backwards without wrapping.
    decimated_.assign(static_cast<std::size_t>(2 * n1_), 0.0f);
    fullRate_.assign(static_cast<std::size_t>(2 * n2_), 0.0f);
    yin_.assign(static_cast<std::size_t>(q + 3), 1.0f);

    // Fourth-order Butterworth low-pass as two cookbook sections.
    stage1_.coeffs = biquad::LowPass(kHighestFrequency, 0.541196100146197, sampleRate_);
    stage2_.coeffs = biquad::LowPass(kHighestFrequency, 1.3065629648763764, sampleRate_);

    // Reset copies window_ into fill_, so the window must be sized first.
    SizeWindow();
    Reset();
}

void PitchTracker::Reset() {
    std::fill(decimated_.begin(), decimated_.end(), 0.0f);
    std::fill(fullRate_.begin(), fullRate_.end(), 0.0f);
    decimatedIndex_ = fullRateIndex_ = 0;
    decimationPhase_ = hopPhase_ = 0;
    stage1_.Reset();
    stage2_.Reset();
    frequency_ = 0.0;
    clarity_ = 0.0f;
    voiced_ = false;
    trackedFrequency_ = 0.0;
    candidateFrequency_ = 0.0;
    candidateCount_ = 0;
    detectionCount_ = 0;
    historyCount_ = 0;
    // Starts out as full, unlike after Unvoiced, so the first note's steadiness counts from its
    // first detection.
    fill_ = window_;
}

// Audio thread: no allocation.
void PitchTracker::Push(float sample) {
    if (yin_.empty()) return;
    const double x = sample;
    // Filtering comes before decimation, since content above half the decimated rate would fold
    // down into false pitches.
    const double y2 = stage2_.Process(stage1_.Process(x));
    const auto y = static_cast<float>(y2);

    if (++fullRateIndex_ == n2_) fullRateIndex_ = 0;
    fullRate_[static_cast<std::size_t>(fullRateIndex_)] = y;
    fullRate_[static_cast<std::size_t>(fullRateIndex_ + n2_)] = y;

    if (++decimationPhase_ < decimation_) return;
    decimationPhase_ = 0;
    if (++decimatedIndex_ == n1_) decimatedIndex_ = 0;
    decimated_[static_cast<std::size_t>(decimatedIndex_)] = y;
    decimated_[static_cast<std::size_t>(decimatedIndex_ + n1_)] = y;
    // With a decimation of 4 and a hop of 60, Detect runs every 240 input samples, 5 ms at 48 kHz.
    if (++hopPhase_ < hop_) return;
    hopPhase_ = 0;
    Detect();
}

void PitchTracker::Unvoiced(bool keepClarity) {
    voiced_ = false;
    frequency_ = 0.0;
    if (!keepClarity) clarity_ = 0.0f;
    // The next note has to fill the window afresh before its steadiness counts.
    fill_ = 0;
    if (historyCount_ < 2) return;
    int chosen = 0;
    // Searches back from the second newest entry, as the newest may already belong to the dying
    // note. Steadiness values 0.95, 0.92, 0.97, 0.6 select the 0.97; with no match the oldest
    // entry is kept.
    for (int i = historyCount_ - 2; i >= 1; --i) {
        if (history_[static_cast<std::size_t>(i)].steadiness >= kSteadyThreshold) {
            chosen = i;
            break;
        }
    }
    history_[0] = history_[static_cast<std::size_t>(chosen)];
    historyCount_ = 1;
    trackedFrequency_ = history_[0].frequency;
}

void PitchTracker::Detect() {
    voiced_ = false;
    frequency_ = 0.0;
    ++detectionCount_;
    fill_ = std::min(fill_ + hop_, window_);

    // A NaN or infinity in a filter's state would feed itself forever, so everything starts over.
    for (const biquad::Section* stage : {&stage1_, &stage2_}) {
        if (!std::isfinite(stage->s1) || !std::isfinite(stage->s2)) {
            Reset();
            return;
        }
    }

    const int w = window_;
    const float* x = NewestDecimated() - (w - 1);
    const float energy = SumOfSquares(x, w);
    if (energy <= static_cast<float>(w) * kSilencePerSample) return Unvoiced(false);

    float* d = yin_.data();
    d[0] = 1.0f;
    float running = 0.0f;
    int candidate = -1;
    // Runs one lag past maxLag_ so that the interpolation below always has a right-hand neighbour.
    for (int tau = 1; tau <= maxLag_ + 1; ++tau) {
        const float diff = SquaredDifference(x, x - tau, w);
        running += diff;
        // The difference is divided by the mean of all differences so far: 4 then 2 give 2 * 2 / 6
        // = 0.67 at lag 2. Lag 1 always yields 1, so it can never be taken as a period.
        d[tau] = running > 0.0f ? static_cast<float>(tau) * diff / running : 1.0f;
        if (candidate < 0) {
            if (tau <= maxLag_ && d[tau] < kYinThreshold) {
                // A strong periodicity above the highest note: not a guitar pitch.
                if (tau < minLag_) return Unvoiced(false);
                candidate = tau;
            }
        } else {
            // Once under the threshold, the search walks down to the bottom of that first dip;
            // taking a later, deeper dip could land on a multiple of the period.
            if (tau > maxLag_ || d[tau] >= d[candidate]) break;
            candidate = tau;
        }
    }
    if (candidate < 0) return Unvoiced(false);

    const int c = candidate;
    clarity_ = 1.0f - d[c];
    const double den = double(d[c + 1]) + double(d[c - 1]) - 2.0 * double(d[c]);
    double delta = 0.0;
    // Vertex of the parabola through three points: 0.3, 0.1, 0.2 move the lag by 0.5 * 0.1 / 0.3 =
    // 0.17. A flat curve leaves it unmoved.
    if (std::fabs(den) > 1e-12) delta = std::clamp(0.5 * (double(d[c - 1]) - double(d[c + 1])) / den, -1.0, 1.0);
    const double tauRefined = c + delta;

    // Decay test: the newest stretch against one a whole number of periods older.
    const int p = w > 7 ? w / 4 : 1;
    // Whole periods keep both stretches at the same phase: a stretch of 67 and a period of 30 give
    // three periods, 90 samples. The cap keeps the older stretch inside the span.
    const int lag = std::min(span_ - p, static_cast<int>(std::lround(std::ceil(p / tauRefined) * tauRefined)));
    const float* newest = NewestDecimated();
    const float a = SumOfSquares(newest - (p - 1), p);
    const float b = SumOfSquares(newest - lag - (p - 1), p);
    float steadiness;
    // Sound after pure silence is an onset and counts as steady.
    if (b <= 0.0f) {
        if (a <= 0.0f) return Unvoiced(false);
        steadiness = 1.0f;
    } else {
        steadiness = a / b;
        if (steadiness < kDecayThreshold) return Unvoiced(false);
    }

    const double period = RefinePeriod(decimation_ * tauRefined);
    const double f = sampleRate_ / period;
    // The negated test also rejects NaN. Clarity is kept here because a clear period was found,
    // only outside the range.
    if (!(f >= lowestFrequency_ && f <= kHighestFrequency)) return Unvoiced(true);

    voiced_ = true;
    frequency_ = f;
    if (fill_ < w) steadiness = 0.0f;

    // A move of up to a semitone is followed at once. A larger jump becomes tracked only when the
    // next voiced detection agrees within half a semitone: from 110 Hz, a reading of 220 is held
    // as candidate and 221 confirms it. The reported frequency_ does not wait for this.
    if (trackedFrequency_ > 0.0 && std::fabs(Semitones(f, trackedFrequency_)) <= 1.0) {
        trackedFrequency_ = f;
        candidateCount_ = 0;
        if (historyCount_ == 4) {
            std::copy(history_.begin() + 1, history_.end(), history_.begin());
            historyCount_ = 3;
        }
        history_[static_cast<std::size_t>(historyCount_++)] = {f, steadiness};
    } else if (candidateCount_ > 0 && std::fabs(Semitones(f, candidateFrequency_)) <= 0.5) {
        candidateFrequency_ = f;
        candidateCount_ = 0;
        history_[0] = {f, steadiness};
        historyCount_ = 1;
        trackedFrequency_ = f;
    } else {
        candidateFrequency_ = f;
        candidateCount_ = 1;
    }
}

// Compares the newest window with copies shifted by lags around the coarse period and returns the
// lag of the best normalised correlation. Period 400.8 with a half width of 4 tests lags 396 to
// 406. Normalising by both energies keeps a fading note from favouring lags that reach louder
// samples.
double PitchTracker::RefinePeriod(double period) const {
    const int k = decimation_;
    const int n = window_ * k;
    const int m = refineHalfWidth_;
    const long rounded = std::isfinite(period) ? std::lround(period) : 0;
    // The lower limit keeps the first lag from going negative, the upper one keeps the furthest
    // read inside the full-rate buffer.
    const int centre = static_cast<int>(std::min<long>((maxLag_ + 1) * k, std::max<long>(m + 1, rounded)));
    const float* y = NewestFullRate() - (n - 1);

    auto dot = [n](const float* a, const float* b) {
        double lanes[4] = {};
        int i = 0;
        for (; i + 4 <= n; i += 4)
            for (int j = 0; j < 4; ++j) lanes[j] += double(a[i + j]) * double(b[i + j]);
        double sum = lanes[0] + lanes[1] + lanes[2] + lanes[3];
        for (; i < n; ++i) sum += double(a[i]) * double(b[i]);
        return sum;
    };

    const double e0 = dot(y, y);
    std::array<double, 23> r{};
    const int count = 2 * m + 3;
    const int firstLag = centre - m - 1;
    for (int j = 0; j < count; ++j) {
        const float* shifted = y - (firstLag + j);
        const double el = dot(shifted, shifted);
        const double cross = dot(y, shifted);
        r[static_cast<std::size_t>(j)] = e0 * el > 0.0 ? cross / std::sqrt(e0 * el) : 0.0;
    }
    // The first and last lags serve only as neighbours for the parabola, so the peak is sought
    // between them.
    int best = 1;
    for (int j = 2; j <= 2 * m + 1; ++j)
        if (r[static_cast<std::size_t>(j)] > r[static_cast<std::size_t>(best)]) best = j;
    const double rb = r[static_cast<std::size_t>(best)];
    const double rl = r[static_cast<std::size_t>(best - 1)];
    const double rr = r[static_cast<std::size_t>(best + 1)];
    const double den = rl + rr - 2.0 * rb;
    double delta = 0.0;
    if (std::fabs(den) > 1e-12) delta = std::clamp(0.5 * (rl - rr) / den, -1.0, 1.0);
    return firstLag + best + delta;
}

}  // namespace raredazo
