#pragma once

// A control value that glides toward its target by a fixed fraction of the
// remaining distance per sample, so a parameter change does not click; the
// same with each step held to a largest size; and a value that moves in equal
// steps to its target over a set number of samples.

#include <algorithm>
#include <cmath>

#include "engine/effects/framework/OnePole.h"

namespace raredazo {

template <typename T>
struct Smoother {
    T current = T(0);
    T target = T(0);
    T coefficient = T(1);

    // Fraction per sample of a time constant in ms: 1 - exp(-1000 / (ms x fs));
    // no time constant (or no rate) jumps.
    static double Coefficient(double timeConstantMs, double sampleRate) {
        if (!(timeConstantMs > 0.0) || !(sampleRate > 0.0)) return 1.0;
        return OnePoleSmoothingCoefficient(1000.0 / timeConstantMs, sampleRate);
    }

    void Prepare(double sampleRate, double timeConstantMs) {
        coefficient = static_cast<T>(Coefficient(timeConstantMs, sampleRate));
        Jump();
    }
    // A new time constant; the value glides on from where it is.
    void SetTimeConstant(double sampleRate, double timeConstantMs) {
        coefficient = static_cast<T>(Coefficient(timeConstantMs, sampleRate));
    }
    void SetTarget(T value) { target = value; }
    // The value to its target at once.
    void Jump() { current = target; }
    void Reset(T value) { current = target = value; }

    T Next() {
        current += (target - current) * coefficient;
        return current;
    }
    // One step of a fraction of the caller's (a step that spans several
    // samples, or a time constant that moves), landing on the target once
    // closer to it than threshold.
    T NextSnapping(T fraction, T threshold) {
        current += (target - current) * fraction;
        if (std::fabs(target - current) < threshold) current = target;
        return current;
    }
    // True once a further step would not change the value.
    bool Settled() const { return current + (target - current) * coefficient == current; }

    // Fills a block with the gliding value. Audio thread: no allocation.
    void Process(T* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = Next();
    }
};

// A smoother whose step per sample is also held to at most maxStep either way
// (0: no limit), so a long jump moves at a bounded rate: a delay time that
// glides this way never bends the pitch further than the limit allows. With a
// coefficient of 1 it is a plain slew limiter.
template <typename T>
struct SlewLimitedSmoother : Smoother<T> {
    T maxStep = T(0);

    T Next() {
        T step = (this->target - this->current) * this->coefficient;
        if (maxStep > T(0)) step = std::clamp(step, -maxStep, maxStep);
        this->current += step;
        return this->current;
    }
    // Fills a block with the gliding value. Audio thread: no allocation.
    void Process(T* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = Next();
    }
};

// A value that moves in equal steps from where it is to its target over a
// given number of samples; the last step lands on the target exactly. Owners
// that start many ramps together count the samples once for all of them and
// tell each step whether it is the last.
template <typename T>
struct LinearRamp {
    T current = T(0);
    T target = T(0);
    T step = T(0);

    void Start(int samples) { step = (target - current) / static_cast<T>(samples); }
    void Advance(bool last) { current = last ? target : current + step; }
    // The value to its target at once.
    void Jump() {
        current = target;
        step = T(0);
    }
};

}  // namespace raredazo
