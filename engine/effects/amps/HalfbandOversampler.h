#pragma once

// Cascaded 2x polyphase IIR half-band oversampler of the drive pedals. Each 2x
// stage splits the signal into two allpass chains (the two polyphase branches
// of an elliptic half-band filter); up to three stages give 8x. The filters
// are minimum-phase IIR: no fixed latency, and everything is double precision.

#include <array>

namespace raredazo::halfband {

// A chain of first-order allpass sections y = a (x - y1) + x1.
struct AllpassChain {
    std::array<double, 12> coefficients{};
    std::array<double, 12> previousInput{};
    std::array<double, 12> previousOutput{};
    int count = 0;

    double Process(double x) {
        for (int i = 0; i < count; ++i) {
            const double y = coefficients[i] * (x - previousOutput[i]) + previousInput[i];
            previousInput[i] = x;
            previousOutput[i] = y;
            x = y;
        }
        return x;
    }

    void ClearMemory() {
        previousInput.fill(0.0);
        previousOutput.fill(0.0);
    }
};

// One 2x stage: the interpolator's and the decimator's two branches.
struct Stage2x {
    AllpassChain interpolatorA;
    AllpassChain interpolatorB;
    AllpassChain decimatorA;
    AllpassChain decimatorB;
    double decimatorDelay = 0.0;

    // Clears the memory; coefficients and section counts stay.
    void Reset();
};

// Elliptic polyphase half-band coefficients: `sections` coefficients (1..12)
// for the transition half-width `transition` (in units of the higher rate),
// ascending; odd positions belong to branch A, even ones to branch B.
std::array<double, 12> DesignHalfbandCoefficients(int sections, double transition);

class Oversampler {
public:
    // Coefficients per stage, stage 0 (base rate <-> 2x) first.
    static constexpr std::array<int, 3> kSections{10, 4, 3};

    // factor 8 or more -> 3 stages, 4..7 -> 2, 2..3 -> 1, otherwise none.
    // All three stages are designed whatever the count; memory is cleared.
    void Prepare(int factor);
    void Reset();

    int StageCount() const { return stageCount; }

    // Writes 2^stageCount values to out.
    void Up(double x, double* out) {
        out[0] = x;
        for (int s = 0; s < stageCount; ++s) {
            Stage2x& stage = stages[s];
            const int n = 1 << s;
            double in[4];
            for (int i = 0; i < n; ++i) in[i] = out[i];
            for (int i = 0; i < n; ++i) {
                out[2 * i] = stage.interpolatorA.Process(in[i]);
                out[2 * i + 1] = stage.interpolatorB.Process(in[i]);
            }
        }
    }

    // Reads 2^stageCount values.
    double Down(const double* in) {
        double work[8];
        const int total = 1 << stageCount;
        for (int i = 0; i < total; ++i) work[i] = in[i];
        for (int s = stageCount - 1; s >= 0; --s) {
            Stage2x& stage = stages[s];
            const int n = 1 << s;
            for (int j = 0; j < n; ++j) {
                const double a = stage.decimatorA.Process(work[2 * j]);
                const double b = stage.decimatorB.Process(work[2 * j + 1]);
                work[j] = 0.5 * (a + stage.decimatorDelay);
                stage.decimatorDelay = b;
            }
        }
        return work[0];
    }

    std::array<Stage2x, 3> stages{};
    int stageCount = 0;
};

}  // namespace raredazo::halfband
