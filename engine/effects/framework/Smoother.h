#pragma once

// A control value that glides toward its target by a fixed fraction of the
// remaining distance per sample, so a parameter change does not click.

#include <cmath>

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
        return 1.0 - std::exp(-1000.0 / (timeConstantMs * sampleRate));
    }

    void Prepare(double sampleRate, double timeConstantMs) {
        coefficient = static_cast<T>(Coefficient(timeConstantMs, sampleRate));
        Jump();
    }
    void SetTarget(T value) { target = value; }
    // The value to its target at once.
    void Jump() { current = target; }
    void Reset(T value) { current = target = value; }

    T Next() {
        current += (target - current) * coefficient;
        return current;
    }
    // True once a further step would not change the value.
    bool Settled() const { return current + (target - current) * coefficient == current; }

    // Fills a block with the gliding value. Audio thread: no allocation.
    void Process(T* out, int n) {
        for (int i = 0; i < n; ++i) out[i] = Next();
    }
};

}  // namespace raredazo
