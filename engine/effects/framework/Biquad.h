#pragma once

namespace raredazo::biquad {

// One second-order section normalised to a0 = 1:
// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
struct Coeffs {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;

    bool operator==(const Coeffs&) const = default;
};

// Cookbook designs with the bandwidth given as Q. The design frequency is kept
// within 1 Hz .. 0.49 x sampleRate; a gain of exactly 0 dB gives the identity.
Coeffs LowPass(double frequencyHz, double q, double sampleRate);
Coeffs LowShelf(double frequencyHz, double q, double gainDb, double sampleRate);
Coeffs HighShelf(double frequencyHz, double q, double gainDb, double sampleRate);
Coeffs Peaking(double frequencyHz, double q, double gainDb, double sampleRate);

}  // namespace raredazo::biquad
