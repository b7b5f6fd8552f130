#pragma once

// A drive pedal with its circuit as written: the one frame (DrivePedal) with
// the pedal's table, design and memory, whose kernel runs the traits' scalar
// circuit (Traits::InputStage, Circuit and OutputStage) one channel and one
// sample at a time in place of the pedal's two-lane kernel. It is not an
// effect of the catalogue: the tests hold each pedal against it, so that
// what they compare is the kernel alone. The frame is held to worked values
// of its own (DrivePedalFrame tests in tests/effects/amps/DrivePedalTest.cpp).
//
// Includes the frame's render: the unit that uses a ReferencePedal
// instantiates it for the readable circuit.

#include <array>

#include "engine/effects/amps/DrivePedalRender.h"

namespace raredazo::drive {

template <typename Traits>
struct ReadableCircuit {
    static constexpr const auto& kParams = Traits::kParams;
    static constexpr const char* kTypeName = Traits::kTypeName;
    using Coefficients = typename Traits::Coefficients;
    using ChannelState = typename Traits::ChannelState;

    static void Design(Coefficients& c, const std::array<double, kParams.size()>& values, double sampleRate,
                       double oversampledRate) {
        Traits::Design(c, values, sampleRate, oversampledRate);
    }

    // One channel per lane, each through the circuit as written. Kept out of
    // line, so that the frame's AVX2/FMA copy calls the circuit as compiled
    // for plain x86-64 rather than inlining it.
    class Kernel {
    public:
        Kernel(const Coefficients& c, const ChannelState& lane0, const ChannelState& lane1)
            : c_(c), state_{lane0, lane1} {}

        [[gnu::noinline]] Double2 Input(Double2 u) {
            return Lanes(Traits::InputStage(c_, state_[0], u[0]), Traits::InputStage(c_, state_[1], u[1]));
        }

        [[gnu::noinline]] void Circuit(Double2* x, int n) {
            for (int i = 0; i < n; ++i) {
                x[i] = Lanes(Traits::Circuit(c_, state_[0], x[i][0]), Traits::Circuit(c_, state_[1], x[i][1]));
            }
        }

        [[gnu::noinline]] Double2 Output(Double2 y) {
            return Lanes(Traits::OutputStage(c_, state_[0], y[0]), Traits::OutputStage(c_, state_[1], y[1]));
        }

        void Store(ChannelState& s, int lane) const { s = state_[lane]; }

    private:
        const Coefficients& c_;
        std::array<ChannelState, 2> state_;
    };
};

template <typename Traits>
using ReferencePedal = DrivePedal<ReadableCircuit<Traits>>;

}  // namespace raredazo::drive
