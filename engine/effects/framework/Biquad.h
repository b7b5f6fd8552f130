#pragma once

// The biquad block every effect family builds its filters from: the cookbook
// designs, the response of a design, and one section in transposed direct
// form II, its step written once over the sample type (float, double or
// simd::Lanes of either) and run by every form here and by the lane kernels:
// a section with its coefficients, states run with a design held elsewhere,
// a design with a state per channel, a section whose states are flushed to
// zero, and a section whose coefficients glide to a new design.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <type_traits>

#include "engine/effects/framework/Lanes.h"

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

    // The coefficients by index in the order b0, b1, b2, a1, a2 (for tables of designs).
    double operator[](std::size_t i) const {
        switch (i) {
            case 0:
                return b0;
            case 1:
                return b1;
            case 2:
                return b2;
            case 3:
                return a1;
            default:
                return a2;
        }
    }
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

// The low-pass at a design frequency given in cycles per sample, without the
// limits above (for designs made at a normalised frequency).
Coeffs LowPassAt(double cyclesPerSample, double q);

// The Q of section k (0 .. order / 2 - 1) of an even-order Butterworth
// low-pass built from cookbook low-pass sections: 1 / (2 cos((2k + 1) pi / (2 order))).
double ButterworthQ(int order, int k);

// The response of a design at zInv = e^(-j w): (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2).
inline std::complex<double> Response(const Coeffs& c, std::complex<double> zInv) {
    return (c.b0 + c.b1 * zInv + c.b2 * zInv * zInv) / (1.0 + c.a1 * zInv + c.a2 * zInv * zInv);
}
// The response at frequencyHz.
std::complex<double> Response(const Coeffs& c, double frequencyHz, double sampleRate);

// The Q that gives a shelf of gainDb the cookbook's shelf slope S (1: the
// steepest without overshoot): 1 / Q = sqrt((A + 1 / A)(1 / S - 1) + 2).
double ShelfQ(double slope, double gainDb);

// One step of a section in transposed direct form II, the one every form
// below and every lane kernel runs:
//   y = b0 x + s1;  s1 <- b1 x + s2 - a1 y;  s2 <- b2 x - a2 y.
// x and y are of the sample type T: float, double, or simd::Lanes of either
// (a channel, band or stage per lane). k holds b0 .. a2 as scalars, one design
// for every lane, or as lanes of T (CoeffsOf), a design per lane. The states
// are of type S, T itself or narrower: a section worked in double may keep
// its states in float.
template <typename K, typename T, typename S>
QM_LANES_INLINE T Step(const K& k, T x, S& s1, S& s2) {
    const T y = k.b0 * x + s1;
    s1 = static_cast<S>(k.b1 * x + s2 - k.a1 * y);
    s2 = static_cast<S>(k.b2 * x - k.a2 * y);
    return y;
}

// The coefficients of a section as values of type V: a design rounded to
// float, or lanes with a design of their own each (the rotary's crossover runs
// its low-pass and high-pass side by side, the delays their two channels) or
// one design in every lane.
template <typename V>
struct CoeffsOf {
    V b0{}, b1{}, b2{}, a1{}, a2{};

    // The design in every lane (a scalar V: the design rounded to V).
    template <typename K>
    QM_LANES_INLINE static CoeffsOf Splat(const K& k) {
        return {Lane(k.b0), Lane(k.b1), Lane(k.b2), Lane(k.a1), Lane(k.a2)};
    }
    // Design i in lane i; the lanes past the designs given are zero.
    template <typename... K>
    QM_LANES_INLINE static CoeffsOf PerLane(const K&... k) {
        using E = simd::ScalarOf<V>;
        return {V{static_cast<E>(k.b0)...}, V{static_cast<E>(k.b1)...}, V{static_cast<E>(k.b2)...},
                V{static_cast<E>(k.a1)...}, V{static_cast<E>(k.a2)...}};
    }

private:
    QM_LANES_INLINE static V Lane(double c) {
        using E = simd::ScalarOf<V>;
        if constexpr (std::is_arithmetic_v<V>) {
            return static_cast<V>(c);
        } else {
            return simd::Splat<V>(static_cast<E>(c));
        }
    }
};

// The two states of a section, of type T, run with a design held elsewhere:
// one design for several states (channels, stages, cascaded sections).
template <typename T>
struct BiquadState {
    T s1{};
    T s2{};

    void Reset() { s1 = s2 = T{}; }

    template <typename K>
    QM_LANES_INLINE T Process(const K& k, T x) {
        return Step(k, x, s1, s2);
    }
};

// One section: its coefficients (a design in double, or CoeffsOf) and its
// states, of the sample type T.
template <typename T, typename K = Coeffs>
struct BiquadSection {
    K coeffs{};
    T s1{};
    T s2{};

    void Reset() { s1 = s2 = T{}; }

    QM_LANES_INLINE T Process(T x) { return Step(coeffs, x, s1, s2); }

    // In place over a block of floats (a scalar section). Audio thread: no allocation.
    void Process(float* data, int n) {
        for (int i = 0; i < n; ++i) data[i] = static_cast<float>(Process(static_cast<T>(data[i])));
    }
};

// One section in double precision.
using Section = BiquadSection<double>;

// The state of one section in double precision, run with a design held elsewhere.
using State = BiquadState<double>;

// One design shared by two channels, each with its own state.
struct StereoSection {
    Coeffs coeffs;
    double s1[2] = {0.0, 0.0};
    double s2[2] = {0.0, 0.0};

    void Reset() { s1[0] = s1[1] = s2[0] = s2[1] = 0.0; }

    double Process(double x, int channel) { return Step(coeffs, x, s1[channel], s2[channel]); }

    // In place over a block of each channel. Audio thread: no allocation.
    void Process(float* left, float* right, int n) {
        for (int i = 0; i < n; ++i) left[i] = static_cast<float>(Process(static_cast<double>(left[i]), 0));
        for (int i = 0; i < n; ++i) right[i] = static_cast<float>(Process(static_cast<double>(right[i]), 1));
    }
};

// One section of coefficient type C and state type S, worked in the wider
// of the two, whose states are set to zero as they are written once their
// magnitude is below the owner's floor: a ringing section left to itself would
// otherwise decay through the subnormal range after its input falls silent.
// The floor is an argument, so that an owner's constant folds into the loop.
// C and S may be lanes (the same lane type for both), each lane flushed on
// its own.
template <typename C, typename S>
struct FlushedSection {
    using Work = std::common_type_t<C, S>;
    using Floor = simd::ScalarOf<S>;

    C b0 = C(1), b1 = C(0), b2 = C(0), a1 = C(0), a2 = C(0);
    S s1 = S(0), s2 = S(0);

    // The coefficients of a design, rounded to C; the states are kept.
    void SetCoeffs(const Coeffs& k) {
        b0 = static_cast<C>(k.b0);
        b1 = static_cast<C>(k.b1);
        b2 = static_cast<C>(k.b2);
        a1 = static_cast<C>(k.a1);
        a2 = static_cast<C>(k.a2);
    }
    void Reset() { s1 = s2 = S{}; }

    QM_LANES_INLINE Work Process(Work x, Floor floor) {
        const Work y = Step(*this, x, s1, s2);
        s1 = Flush(s1, floor);
        s2 = Flush(s2, floor);
        return y;
    }

    QM_LANES_INLINE static S Flush(S v, Floor floor) {
        if constexpr (std::is_arithmetic_v<S>) {
            return std::fabs(v) < floor ? S(0) : v;
        } else {
            return simd::Abs(v) < floor ? S{} : v;
        }
    }
};

// Sections side by side in the lanes of V, section i in lane i (the lanes past
// them idle at zero): the lane form of scalar sections, for a kernel that runs
// them together. Store gives lane i's states back to section i.
template <typename V, typename C, typename S, typename... More>
QM_LANES_INLINE FlushedSection<V, V> InLanes(const FlushedSection<C, S>& first, const More&... more) {
    using E = simd::ElementOf<V>;
    auto lanes = [](auto member, const FlushedSection<C, S>& a, const More&... b) {
        return V{static_cast<E>(a.*member), static_cast<E>(b.*member)...};
    };
    using F = FlushedSection<C, S>;
    return {lanes(&F::b0, first, more...), lanes(&F::b1, first, more...), lanes(&F::b2, first, more...),
            lanes(&F::a1, first, more...), lanes(&F::a2, first, more...), lanes(&F::s1, first, more...),
            lanes(&F::s2, first, more...)};
}
template <typename V, typename C, typename S>
QM_LANES_INLINE void Store(const FlushedSection<V, V>& lanes, int lane, FlushedSection<C, S>& section) {
    section.s1 = static_cast<S>(lanes.s1[lane]);
    section.s2 = static_cast<S>(lanes.s2[lane]);
}

// Coefficients that move in equal steps from the design in use to a new
// target over a fixed number of samples, so a control change does not click;
// the last step lands on the target exactly. An owner with states of its own
// (several channels) runs them with `current` and steps the glide once per sample.
struct CoeffGlide {
    Coeffs current;
    Coeffs target;
    Coeffs step;
    int rampLength = 1;
    int remaining = 0;

    void SetRampLength(int samples) { rampLength = samples > 1 ? samples : 1; }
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
        step = {(target.b0 - current.b0) / length, (target.b1 - current.b1) / length, (target.b2 - current.b2) / length,
                (target.a1 - current.a1) / length, (target.a2 - current.a2) / length};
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
};

// A section whose coefficients glide (CoeffGlide) with one state. Process
// glides and filters; an owner that skips filtering some samples (a muted
// path) calls Glide every sample and Run when it filters, so the glide keeps time.
struct SmoothedSection : CoeffGlide {
    double s1 = 0.0;
    double s2 = 0.0;

    // The glide takes rampMs (at least one sample). Jumps to the target and clears the state.
    void Prepare(double sampleRate, double rampMs) {
        const double samples = sampleRate * rampMs * 0.001;
        SetRampLength(samples >= 1.0 ? static_cast<int>(samples + 0.5) : 1);
        Jump();
        Reset();
    }
    void Reset() { s1 = s2 = 0.0; }

    // Filters with the coefficients in use, no glide.
    double Run(double x) { return Step(current, x, s1, s2); }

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
