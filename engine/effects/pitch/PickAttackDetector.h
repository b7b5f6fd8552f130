#pragma once

#include <array>

#include "engine/effects/framework/Biquad.h"

namespace raredazo {

// Finds the instant a string is picked: the short-term energy of the
// high-passed signal standing clearly above the range of energies of the
// preceding 45 ms. Fixed storage, no allocation, one sample at a time.
class PickAttackDetector {
public:
    void Prepare(double sampleRate);
    // Clears the signal state and re-arms; coefficients and lengths stay.
    void Clear();
    // True when a pick attack starts at this sample.
    bool Process(float sample);

    int SubWindowLength() const { return subWindowLength_; }
    // Samples after which the detector's state no longer depends on what came before.
    int HistoryLength() const { return subWindowLength_ * (ringLength_ + 1); }
    int HoldOffLength() const { return holdOffLength_; }

private:
    static constexpr int kSlots = 64;

    biquad::Section highPass_;
    double envelopeCoefficient_ = 0.0;
    double envelope_ = 0.0;
    std::array<double, kSlots> maxima_{};
    std::array<double, kSlots> minima_{};
    double runningMax_ = 0.0;
    double runningMin_ = 0.0;
    double referenceMax_ = 0.0;
    double referenceMin_ = 0.0;
    int subWindowLength_ = 48;
    int sampleCount_ = 0;
    int ringIndex_ = 0;
    int excluded_ = 3;
    int ringLength_ = 45;
    int holdOffLength_ = 1680;
    int holdOffCounter_ = 0;
};

}  // namespace raredazo
