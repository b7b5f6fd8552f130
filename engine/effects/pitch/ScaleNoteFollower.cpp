/*
 * Prepares and resets the parts that turn a played pitch into a scale note, and estimates the
 * pitch of a freshly picked one. Push fills the estimator's capture with decimated samples and
 * calls Analyse after each hop; Analyse runs a short YIN over the capture and reports a note once
 * two results agree. The setters keep the lag range, the tracker hold-off and the held note in
 * step with the settings.
 */
#include "engine/effects/pitch/ScaleNoteFollower.h"

#include "engine/effects/framework/EffectMath.h"

namespace raredazo {

namespace {

using effect_math::RoundToInt;

}  // namespace

// No gap in the scale table is wider than three semitones, so the candidates from base - 2 to base
// + 3 include the nearest scale note. The 1e-9 margin keeps the lower one on a tie: with key 0 and
// the major scale, 61.0 is equally far from 60 and 62 and gives 60.
int ScaleNoteFollower::Snap(double m, int key, int scale) {
    const auto base = static_cast<int>(std::floor(m));
    int best = base;
    double bestDistance = 1e300;
    for (int j = base - 2; j <= base + 3; ++j) {
        if (!music::InScale(j, key, scale)) continue;
        const double d = std::fabs(m - j);
        if (d < bestDistance - 1e-9) {
            bestDistance = d;
            best = j;
        }
    }
    return best;
}

void ScaleNoteFollower::SizeForLowest() {
    OnsetPitchEstimator& e = estimator_;
    e.maximumLag = std::max(e.minimumLag + 2, static_cast<int>(std::ceil(e.analysisRate / lowestFrequency_)) + 1);
    const double l = tracker_.DecimatedRate();
    trackerHoldOff_ =
        l > 0.0 ? RoundToInt(sampleRate_ * (2.0 * tracker_.Window() / l + 0.005)) : RoundToInt(sampleRate_ * 0.005);
}

void ScaleNoteFollower::Prepare(double fs) {
    sampleRate_ = fs;
    attack_.Prepare(fs);
    tracker_.Prepare(fs);

    OnsetPitchEstimator& e = estimator_;
    e.sampleRate = fs;
    e.decimation = std::max(1, RoundToInt(fs / 12000.0));
    e.analysisRate = fs / e.decimation;
    e.minimumLag = std::max(2, static_cast<int>(std::floor(e.analysisRate * 0.0005)));
    e.hop = std::max(1, RoundToInt(e.analysisRate * 0.0025));
    e.skip = RoundToInt(e.analysisRate * 0.003);
    const int capacity = static_cast<int>(std::ceil(e.analysisRate * 0.06)) + 4;
    e.stage1 = biquad::LowPass(2000.0, 0.541196100146197, fs);
    e.stage2 = biquad::LowPass(2000.0, 1.3065629648763764, fs);
    e.capture.assign(static_cast<std::size_t>(capacity), 0.0f);
    e.analysis.assign(static_cast<std::size_t>(capacity), 1.0f);
    const double l = std::isfinite(lowestFrequency_) && lowestFrequency_ > 1.0 ? lowestFrequency_ : 45.0;
    e.maximumLag = std::max(e.minimumLag + 2, static_cast<int>(std::ceil(e.analysisRate / l)) + 1);
    e.state1.Reset();
    e.state2.Reset();
    e.capturing = e.confident = false;
    e.estimate = 0.0;

    // A changed lowest frequency makes the tracker resize its window, so this must come before the
    // hold-off is computed from Window.
    tracker_.SetLowestFrequency(std::isfinite(lowestFrequency_) ? std::clamp(lowestFrequency_, 45.0, 500.0) : 45.0);
    const double rate = tracker_.DecimatedRate();
    trackerHoldOff_ = rate > 0.0 ? RoundToInt(fs * (2.0 * tracker_.Window() / rate + 0.005)) : RoundToInt(fs * 0.005);
    settleTime_ = 0.035;
    settleLength_ = RoundToInt(fs * settleTime_);
    Reset();
}

void ScaleNoteFollower::Reset() {
    attack_.Clear();
    tracker_.Reset();
    estimator_.capturing = estimator_.confident = false;
    estimator_.estimate = 0.0;
    lastDetection_ = 0;
    note_ = -1;
    pending_ = false;
    // Counts as a pick long past, so the tracker can report a note before any attack.
    samplesSinceAttack_ = kSinceAttackCap;
    onsetCandidate_ = trackerCandidate_ = -1;
    onsetAgreements_ = trackerAgreements_ = 0;
}

void ScaleNoteFollower::SetKeyAndScale(int key, int scale) {
    if (key == key_ && scale == scale_) return;
    key_ = key;
    scale_ = scale;
    if (note_ < 0) return;
    int best = note_;
    double bestDistance = 1e300;
    for (int j = note_ - 2; j <= note_ + 3; ++j) {
        if (!music::InScale(j, key_, scale_)) continue;
        const double d = std::abs(j - note_);
        if (d < bestDistance - 1e-9) {
            bestDistance = d;
            best = j;
        }
    }
    note_ = best;
}

void ScaleNoteFollower::SetLowestFrequency(double hz) {
    const double f = std::isfinite(hz) ? std::clamp(hz, 45.0, 500.0) : 45.0;
    if (f == lowestFrequency_) return;
    lowestFrequency_ = f;
    tracker_.SetLowestFrequency(f);
    SizeForLowest();
    pending_ = false;
    note_ = -1;
    // Marks the current reading as already seen, so Push waits for a later detection before using
    // the tracker.
    lastDetection_ = tracker_.GetDetectionCount();
}

bool ScaleNoteFollower::Analyse(int& accepted) {
    OnsetPitchEstimator& e = estimator_;
    e.confident = false;
    e.estimate = 0.0;
    const int n = e.capturedCount - e.skip;
    // Half of the usable capture is the comparison window; the other half provides room to shift
    // it by up to n - h - 1 lags.
    const int h = n / 2;
    if (h < 2 * e.minimumLag) return false;
    const int tauMax = std::min(n - h - 1, e.maximumLag);
    if (e.minimumLag + 1 >= tauMax) return false;
    const float* x = e.capture.data() + e.skip;
    float* d = e.analysis.data();
    d[0] = 1.0f;
    float s = 0.0f;
    int best = 0;
    for (int tau = 1; tau <= tauMax; ++tau) {
        const float diff = OnsetPitchEstimator::SquaredDifference(x, x + tau, h);
        s += diff;
        d[tau] = s > 0.0f ? static_cast<float>(tau) * diff / s : 1.0f;
        if (best == 0) {
            if (d[tau] < 0.2f && tau >= e.minimumLag) best = tau;
        } else if (d[tau] >= d[best]) {
            break;
        } else {
            best = tau;
        }
    }
    // A minimum at the last lag has not yet been closed by a rise, and d[best + 1] would not have
    // been computed for the parabola.
    if (best == 0 || best >= tauMax) return false;
    const double den = static_cast<double>(d[best - 1]) + d[best + 1] - 2.0 * d[best];
    const double delta = std::fabs(den) <= 1e-12
                             ? 0.0
                             : std::clamp(0.5 * (static_cast<double>(d[best - 1]) - d[best + 1]) / den, -1.0, 1.0);
    const double f = e.analysisRate / (best + delta);
    if (f <= 0.0 || f > 2000.0) return false;
    // Confident means the lags reached twice the period, or the longest lag allowed. With best =
    // 100 and maximumLag = 173, tauMax must be 173, which at 12 kHz takes 390 captured samples, or
    // 32.5 ms. Before that, only an estimate within 19 semitones of the held note counts.
    e.confident = std::min(2 * best + 2, e.maximumLag) <= tauMax;
    e.estimate = f;
    const double m = 12.0 * std::log2(f / 440.0) + 69.0;
    if (!(e.confident || (note_ >= 0 && std::fabs(m - note_) <= 19.0))) return false;
    const int j = Snap(m, key_, scale_);
    // Analyses that return earlier leave the candidate alone, so the two agreeing results need not
    // be adjacent.
    if (j == onsetCandidate_) {
        if (++onsetAgreements_ >= 2) {
            accepted = j;
            return true;
        }
    } else {
        onsetCandidate_ = j;
        onsetAgreements_ = 1;
    }
    return false;
}

}  // namespace raredazo
