/*
 * Follows the energy of the high-passed input with a 1 ms smoother and reports the sample at which
 * it jumps above its recent range. Process gathers the envelope's maximum and minimum over 1 ms
 * sub-windows, keeps them in a ring and derives the reference range from the older slots. Prepare
 * has to come first, since it sets the filter and the lengths that Clear and Process work with.
 */
#include "engine/effects/pitch/PickAttackDetector.h"

#include <algorithm>
#include <cmath>

namespace raredazo {

void PickAttackDetector::Prepare(double fs) {
    highPass_.coeffs = biquad::HighPass(1500.0, 0.7071067811865476, fs);
    envelopeCoefficient_ = std::exp(-1000.0 / fs);
    subWindowLength_ = std::max(1, static_cast<int>(std::lround(0.001 * fs)));
    holdOffLength_ = static_cast<int>(std::lround(0.035 * fs));
    excluded_ = 3;
    ringLength_ = 45;
    Clear();
}

void PickAttackDetector::Clear() {
    highPass_.Reset();
    envelope_ = 0.0;
    maxima_.fill(0.0);
    minima_.fill(0.0);
    runningMax_ = runningMin_ = 0.0;
    referenceMax_ = referenceMin_ = 0.0;
    sampleCount_ = 0;
    ringIndex_ = 0;
    // A full counter means armed, so the first sound after a clear can fire at once.
    holdOffCounter_ = holdOffLength_;
}

// Audio thread: no allocation.
bool PickAttackDetector::Process(float sample) {
    const double x = sample;
    const double y = highPass_.Process(x);
    const double c = envelopeCoefficient_;
    envelope_ = (1.0 - c) * y * y + c * envelope_;
    const double env = envelope_;

    runningMax_ = std::max(env, runningMax_);
    runningMin_ = sampleCount_ == 0 ? env : std::min(env, runningMin_);
    if (++sampleCount_ >= subWindowLength_) {
        maxima_[static_cast<std::size_t>(ringIndex_)] = runningMax_;
        minima_[static_cast<std::size_t>(ringIndex_)] = runningMin_;
        ringIndex_ = (ringIndex_ + 1) % ringLength_;
        sampleCount_ = 0;
        runningMax_ = 0.0;
        referenceMax_ = 0.0;
        referenceMin_ = 1e30;
        // Sub-windows of age 2 to 43: the two newest and the oldest are left out.
        for (int back = excluded_; back < ringLength_; ++back) {
            const int slot = (ringIndex_ - back + 2 * ringLength_) % ringLength_;
            referenceMax_ = std::max(referenceMax_, maxima_[static_cast<std::size_t>(slot)]);
            referenceMin_ = std::min(referenceMin_, minima_[static_cast<std::size_t>(slot)]);
        }
    }

    if (holdOffCounter_ < holdOffLength_) {
        ++holdOffCounter_;
        return false;
    }
    if (env < 1e-7) return false;

    const int newest = (ringIndex_ - 1 + ringLength_) % ringLength_;
    const double floor = std::min(minima_[static_cast<std::size_t>(newest)], runningMin_);
    // An envelope more than 30 times its latest minimum has to pass only 1.6 times the reference
    // maximum; a slower rise needs 2.5 times.
    const double ratio = 30.0 * floor < env ? 1.6 : 2.5;
    if (env > ratio * referenceMax_ && env > 8.0 * referenceMin_) {
        holdOffCounter_ = 0;
        // Filling the ring with the attack's own level makes the next attack stand out against
        // this one, not against the quiet before it.
        maxima_.fill(env);
        minima_.fill(env);
        referenceMax_ = referenceMin_ = env;
        return true;
    }
    return false;
}

}  // namespace raredazo
