#pragma once

// Cascaded 2x polyphase IIR half-band oversampler of the drive pedals. Each 2x
// stage splits the signal into two allpass chains (the two polyphase branches
// of an elliptic half-band filter); up to three stages give 8x. The filters
// are minimum-phase IIR: no fixed latency, and everything is double precision.

#include <array>

#include "engine/effects/amps/Double2.h"

namespace raredazo::halfband {

using drive::Double2;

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
        switch (stageCount) {
            case 0: out[0] = x; break;
            case 1: UpStages<1>(x, out); break;
            case 2: UpStages<2>(x, out); break;
            default: UpStages<3>(x, out); break;
        }
    }

    // Reads 2^stageCount values.
    double Down(const double* in) {
        switch (stageCount) {
            case 0: return in[0];
            case 1: return DownStages<1>(in);
            case 2: return DownStages<2>(in);
            default: return DownStages<3>(in);
        }
    }

    // The same with the stage count fixed at compile time (it must equal stageCount).
    template <int Stages>
    void UpStages(double x, double* out) {
        out[0] = x;
        UpStage<0, Stages>(out);
    }

    template <int Stages>
    double DownStages(const double* in) {
        double work[1 << Stages];
        for (int i = 0; i < (1 << Stages); ++i) work[i] = in[i];
        DownStage<Stages - 1>(work);
        return work[0];
    }

    // Two channels' oversamplers side by side, one lane each, over a batch of
    // m base-rate samples (m <= 16): UpBlock writes m 2^Stages values, DownBlock
    // reads them and writes m. Each chain sees its values in the same order as
    // sample-by-sample Up and Down, so the results are the same. Only the
    // lanes whose store flag is set write their memory back; a and b may be
    // one object when only lane 0 is kept.
    template <int Stages>
    static void UpBlock(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                        Double2* out) {
        for (int i = 0; i < m; ++i) out[i] = in[i];
        UpBlockStage<0, Stages>(a, b, storeA, storeB, out, m);
    }

    template <int Stages>
    static void DownBlock(Oversampler& a, Oversampler& b, bool storeA, bool storeB, Double2* work, int m,
                          Double2* out) {
        DownBlockStage<Stages - 1>(a, b, storeA, storeB, work, m << (Stages - 1));
        for (int i = 0; i < m; ++i) out[i] = work[i];
    }

    std::array<Stage2x, 3> stages{};
    int stageCount = 0;

private:
    // The two branches of a stage in one loop: the chains are independent,
    // so interleaving them lets the processor overlap their recurrences
    // (each section's output feeds its own next step). Every chain sees its
    // values in the same order, with the same arithmetic, as on its own.
    template <int CountA, int CountB>
    static void RunBranches2(AllpassChain& aa, AllpassChain& ba, AllpassChain& ab, AllpassChain& bb, bool storeA,
                             bool storeB, Double2* even, Double2* odd, int n) {
        Double2 ca[CountA], xa[CountA], ya[CountA];
        Double2 cb[CountB], xb[CountB], yb[CountB];
        for (int i = 0; i < CountA; ++i) {
            ca[i] = Double2{aa.coefficients[i], ba.coefficients[i]};
            xa[i] = Double2{aa.previousInput[i], ba.previousInput[i]};
            ya[i] = Double2{aa.previousOutput[i], ba.previousOutput[i]};
        }
        for (int i = 0; i < CountB; ++i) {
            cb[i] = Double2{ab.coefficients[i], bb.coefficients[i]};
            xb[i] = Double2{ab.previousInput[i], bb.previousInput[i]};
            yb[i] = Double2{ab.previousOutput[i], bb.previousOutput[i]};
        }
        // Each section's y = a (x - y1) + x1 taken as (a x + x1) - a y1: the
        // recurrence through y1 is one multiply-add, the rest is known before.
        Double2 na[CountA], nb[CountB];
        for (int i = 0; i < CountA; ++i) na[i] = -ca[i];
        for (int i = 0; i < CountB; ++i) nb[i] = -cb[i];
        for (int v = 0; v < n; ++v) {
            Double2 x = even[v];
            for (int i = 0; i < CountA; ++i) {
                const Double2 y = na[i] * ya[i] + (ca[i] * x + xa[i]);
                xa[i] = x;
                ya[i] = y;
                x = y;
            }
            even[v] = x;
            Double2 z = odd[v];
            for (int i = 0; i < CountB; ++i) {
                const Double2 y = nb[i] * yb[i] + (cb[i] * z + xb[i]);
                xb[i] = z;
                yb[i] = y;
                z = y;
            }
            odd[v] = z;
        }
        for (int i = 0; i < CountA; ++i) {
            if (storeA) {
                aa.previousInput[i] = xa[i][0];
                aa.previousOutput[i] = ya[i][0];
            }
            if (storeB) {
                ba.previousInput[i] = xa[i][1];
                ba.previousOutput[i] = ya[i][1];
            }
        }
        for (int i = 0; i < CountB; ++i) {
            if (storeA) {
                ab.previousInput[i] = xb[i][0];
                ab.previousOutput[i] = yb[i][0];
            }
            if (storeB) {
                bb.previousInput[i] = xb[i][1];
                bb.previousOutput[i] = yb[i][1];
            }
        }
    }

    // Stage S turns n values in out into 2n.
    template <int S, int Stages>
    static void UpBlockStage(Oversampler& a, Oversampler& b, bool storeA, bool storeB, Double2* out, int n) {
        if constexpr (S < Stages) {
            Double2 even[64];
            Double2 odd[64];
            for (int i = 0; i < n; ++i) even[i] = odd[i] = out[i];
            RunBranches2<SectionsA(S), SectionsB(S)>(a.stages[S].interpolatorA, b.stages[S].interpolatorA,
                                                     a.stages[S].interpolatorB, b.stages[S].interpolatorB, storeA,
                                                     storeB, even, odd, n);
            for (int i = 0; i < n; ++i) {
                out[2 * i] = even[i];
                out[2 * i + 1] = odd[i];
            }
            UpBlockStage<S + 1, Stages>(a, b, storeA, storeB, out, 2 * n);
        }
    }

    // Stage S turns 2n values in work into n (n pairs).
    template <int S>
    static void DownBlockStage(Oversampler& a, Oversampler& b, bool storeA, bool storeB, Double2* work, int n) {
        if constexpr (S >= 0) {
            Double2 even[64];
            Double2 odd[64];
            for (int j = 0; j < n; ++j) {
                even[j] = work[2 * j];
                odd[j] = work[2 * j + 1];
            }
            RunBranches2<SectionsA(S), SectionsB(S)>(a.stages[S].decimatorA, b.stages[S].decimatorA,
                                                     a.stages[S].decimatorB, b.stages[S].decimatorB, storeA,
                                                     storeB, even, odd, n);
            Double2 delay{a.stages[S].decimatorDelay, b.stages[S].decimatorDelay};
            for (int j = 0; j < n; ++j) {
                work[j] = 0.5 * (even[j] + delay);
                delay = odd[j];
            }
            if (storeA) a.stages[S].decimatorDelay = delay[0];
            if (storeB) b.stages[S].decimatorDelay = delay[1];
            DownBlockStage<S - 1>(a, b, storeA, storeB, work, n / 2);
        }
    }

    // Sections per branch of stage s: A gets the odd-numbered coefficients.
    static constexpr int SectionsA(int s) { return (kSections[s] + 1) / 2; }
    static constexpr int SectionsB(int s) { return kSections[s] / 2; }

    // Runs `n` values in order through the first Count sections of a chain,
    // in place, with the chain's memory held in locals for the batch.
    template <int Count, int n>
    static void RunChain(AllpassChain& chain, double* values) {
        double a[Count], x1[Count], y1[Count];
        for (int i = 0; i < Count; ++i) {
            a[i] = chain.coefficients[i];
            x1[i] = chain.previousInput[i];
            y1[i] = chain.previousOutput[i];
        }
        for (int v = 0; v < n; ++v) {
            double x = values[v];
            for (int i = 0; i < Count; ++i) {
                const double y = a[i] * (x - y1[i]) + x1[i];
                x1[i] = x;
                y1[i] = y;
                x = y;
            }
            values[v] = x;
        }
        for (int i = 0; i < Count; ++i) {
            chain.previousInput[i] = x1[i];
            chain.previousOutput[i] = y1[i];
        }
    }

    template <int S, int Stages>
    void UpStage(double* out) {
        if constexpr (S < Stages) {
            Stage2x& stage = stages[S];
            constexpr int n = 1 << S;
            double even[n];
            double odd[n];
            for (int i = 0; i < n; ++i) even[i] = odd[i] = out[i];
            RunChain<SectionsA(S), n>(stage.interpolatorA, even);
            RunChain<SectionsB(S), n>(stage.interpolatorB, odd);
            for (int i = 0; i < n; ++i) {
                out[2 * i] = even[i];
                out[2 * i + 1] = odd[i];
            }
            UpStage<S + 1, Stages>(out);
        }
    }

    template <int S>
    void DownStage(double* work) {
        if constexpr (S >= 0) {
            Stage2x& stage = stages[S];
            constexpr int n = 1 << S;
            double even[n];
            double odd[n];
            for (int j = 0; j < n; ++j) {
                even[j] = work[2 * j];
                odd[j] = work[2 * j + 1];
            }
            RunChain<SectionsA(S), n>(stage.decimatorA, even);
            RunChain<SectionsB(S), n>(stage.decimatorB, odd);
            for (int j = 0; j < n; ++j) {
                work[j] = 0.5 * (even[j] + stage.decimatorDelay);
                stage.decimatorDelay = odd[j];
            }
            DownStage<S - 1>(work);
        }
    }
};

}  // namespace raredazo::halfband
