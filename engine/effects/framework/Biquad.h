#pragma once

// The biquad block every effect family builds its filters from: the cookbook
// designs, one section with its state, a section with a state per channel and
// a section whose coefficients glide to a new design.

#include <algorithm>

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
Coeffs HighPass(double frequencyHz, double q, double sampleRate);
// Band pass with 0 dB at its centre.
Coeffs BandPass(double frequencyHz, double q, double sampleRate);
Coeffs Notch(double frequencyHz, double q, double sampleRate);
Coeffs AllPass(double frequencyHz, double q, double sampleRate);
Coeffs LowShelf(double frequencyHz, double q, double gainDb, double sampleRate);
Coeffs HighShelf(double frequencyHz, double q, double gainDb, double sampleRate);
Coeffs Peaking(double frequencyHz, double q, double gainDb, double sampleRate);

// The Q that gives a shelf of gainDb the cookbook's shelf slope S (1: the
// steepest without overshoot): 1 / Q = sqrt((A + 1 / A)(1 / S - 1) + 2).
double ShelfQ(double slope, double gainDb);

// One section in transposed direct form II, double precision.
struct Section {
    Coeffs coeffs;
    double s1 = 0.0;
    double s2 = 0.0;

    void Reset() { s1 = s2 = 0.0; }

    double Process(double x) {
        const double y = coeffs.b0 * x + s1;
        s1 = coeffs.b1 * x + s2 - coeffs.a1 * y;
        s2 = coeffs.b2 * x - coeffs.a2 * y;
        return y;
    }

    // In place over a block. Audio thread: no allocation.
    void Process(float* data, int n) {
        for (int i = 0; i < n; ++i) data[i] = static_cast<float>(Process(static_cast<double>(data[i])));
    }
};

// One design shared by two channels, each with its own state.
struct StereoSection {
    Coeffs coeffs;
    double s1[2] = {0.0, 0.0};
    double s2[2] = {0.0, 0.0};

    void Reset() { s1[0] = s1[1] = s2[0] = s2[1] = 0.0; }

    double Process(double x, int channel) {
        const double y = coeffs.b0 * x + s1[channel];
        s1[channel] = coeffs.b1 * x + s2[channel] - coeffs.a1 * y;
        s2[channel] = coeffs.b2 * x - coeffs.a2 * y;
        return y;
    }

    // In place over a block of each channel. Audio thread: no allocation.
    void Process(float* left, float* right, int n) {
        for (int i = 0; i < n; ++i) left[i] = static_cast<float>(Process(static_cast<double>(left[i]), 0));
        for (int i = 0; i < n; ++i) right[i] = static_cast<float>(Process(static_cast<double>(right[i]), 1));
    }
};

// A section whose coefficients move in equal steps from the design in use to
// a new target over a fixed number of samples, so a control change does not
// click; the last step lands on the target exactly. Process glides and
// filters; an owner that skips filtering some samples (a muted path) calls
// Glide every sample and Run when it filters, so the glide keeps time.
struct SmoothedSection {
    Coeffs current;
    Coeffs target;
    Coeffs step;
    double s1 = 0.0;
    double s2 = 0.0;
    int rampLength = 1;
    int remaining = 0;

    // The glide takes rampMs (at least one sample). Jumps to the target and clears the state.
    void Prepare(double sampleRate, double rampMs) {
        const double samples = sampleRate * rampMs * 0.001;
        SetRampLength(samples >= 1.0 ? static_cast<int>(samples + 0.5) : 1);
        Jump();
        Reset();
    }
    void SetRampLength(int samples) { rampLength = samples > 1 ? samples : 1; }
    void Reset() { s1 = s2 = 0.0; }
    // Coefficients to the target at once, no glide.
    void Jump() {
        current = target;
        step = Coeffs{0.0, 0.0, 0.0, 0.0, 0.0};
        remaining = 0;
    }
    void SetTarget(const Coeffs& next) {
        target = next;
        StartGlide();
    }
    // A fresh glide of the full length from the coefficients in use to the target.
    void StartGlide() {
        const double length = static_cast<double>(rampLength);
        step = {(target.b0 - current.b0) / length, (target.b1 - current.b1) / length,
                (target.b2 - current.b2) / length, (target.a1 - current.a1) / length,
                (target.a2 - current.a2) / length};
        remaining = rampLength;
    }
    bool Gliding() const { return remaining > 0; }

    // One sample of the glide.
    void Glide() {
        if (remaining <= 0) return;
        if (--remaining == 0) {
            current = target;
        } else {
            current.b0 += step.b0;
            current.b1 += step.b1;
            current.b2 += step.b2;
            current.a1 += step.a1;
            current.a2 += step.a2;
        }
    }

    // Filters with the coefficients in use, no glide.
    double Run(double x) {
        const double y = current.b0 * x + s1;
        s1 = current.b1 * x + s2 - current.a1 * y;
        s2 = current.b2 * x - current.a2 * y;
        return y;
    }

    double Process(double x) {
        Glide();
        return Run(x);
    }

    // In place over a block. Audio thread: no allocation.
    void Process(float* data, int n) {
        for (int i = 0; i < n; ++i) data[i] = static_cast<float>(Process(static_cast<double>(data[i])));
    }
};

}  // namespace raredazo::biquad
