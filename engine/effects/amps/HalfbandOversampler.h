#pragma once

// Cascaded 2x polyphase IIR half-band oversampler of the drive pedals. Each 2x
// stage splits the signal into two allpass chains (the two polyphase branches
// of an elliptic half-band filter); up to three stages give 8x. The filters
// are minimum-phase IIR: no fixed latency, and everything is double precision.

#include <array>

#include "engine/effects/amps/Double2.h"

namespace raredazo::halfband {

using drive::Double2;
using drive::Double4;
using drive::Join;
using drive::Low;
using drive::High;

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
    // in sample-by-sample Up and Down; the results differ from theirs only by
    // rounding (multiply-adds, and stage 0's sections written in another
    // order, below). Only the lanes whose store flag is set write their memory
    // back; a and b may be one object when only lane 0 is kept.
    //
    // Every stage runs in one loop over the base-rate samples, both branches
    // of a stage side by side in one Double4. A sample's path down the cascade
    // is long (ten sections in stage 0 alone), far longer than the recurrence
    // that paces the loop (stage 2's sections take four values per sample), so
    // the loop is skewed by one sample per stage: in one pass the stages work
    // on different samples and depend on nothing of each other in that pass,
    // and the processor overlaps them without holding many passes in flight.
    template <int Stages>
    static void UpBlock(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                        Double2* out) {
        CascadeMemory<Stages> memory;
        memory.LoadInterpolators(a, b);
        // In pass t, stage s works on sample t - s.
        Double2 pipe0[2];
        Double2 pipe1[4];
        for (int t = 0; t < m + Stages - 1; ++t) {
            if constexpr (Stages > 2) {
                if (t >= 2 && t - 2 < m) memory.template Interpolate<2>(pipe1, out + ((t - 2) << 3));
            }
            if constexpr (Stages > 1) {
                if (t >= 1 && t - 1 < m) {
                    memory.template Interpolate<1>(pipe0, Stages == 2 ? out + ((t - 1) << 2) : pipe1);
                }
            }
            if (t < m) memory.template Interpolate<0>(in + t, Stages == 1 ? out + (t << 1) : pipe0);
        }
        memory.StoreInterpolators(a, b, storeA, storeB);
    }

    template <int Stages>
    static void DownBlock(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                          Double2* out) {
        CascadeMemory<Stages> memory;
        memory.LoadDecimators(a, b);
        // In pass t, stage s works on sample t - (Stages - 1 - s).
        Double2 toStage0[2];
        Double2 toStage1[4];
        for (int t = 0; t < m + Stages - 1; ++t) {
            const int t0 = t - (Stages - 1);
            if (t0 >= 0) memory.template Decimate<0>(Stages == 1 ? in + (t0 << 1) : toStage0, out + t0);
            if constexpr (Stages > 2) {
                if (t >= 1 && t - 1 < m) memory.template Decimate<1>(toStage1, toStage0);
            }
            if constexpr (Stages > 1) {
                if (t < m) memory.template Decimate<Stages - 1>(in + (t << Stages), Stages == 2 ? toStage0 : toStage1);
            }
        }
        memory.StoreDecimators(a, b, storeA, storeB);
    }

    std::array<Stage2x, 3> stages{};
    int stageCount = 0;

private:
    // Two successive values of both lanes, or both branches of both lanes,
    // as one Double4: [lane 0, lane 1] of the first, then of the second.
    QM_DRIVE_INLINE static Double4 Load4(const Double2* p) {
        Double4 v;
        __builtin_memcpy(&v, p, sizeof v);
        return v;
    }
    QM_DRIVE_INLINE static void Store4(Double2* p, Double4 v) { __builtin_memcpy(p, &v, sizeof v); }

    // The memory of one stage's two branches for two oversamplers (one lane
    // each), held in registers over a batch. The sections both branches have
    // run side by side in a Double4, [A lane 0, A lane 1, B lane 0, B lane 1];
    // branch A's one extra section (odd coefficient counts) runs alone.
    template <int CountA, int CountB>
    struct BranchPair {
        static_assert(CountB >= 1 && (CountA == CountB || CountA == CountB + 1));
        static constexpr bool kExtra = CountA > CountB;
        Double4 c[CountB], nc[CountB], x1[CountB], y1[CountB];
        Double2 ce, nce, xe, ye;  // branch A's extra section

        QM_DRIVE_INLINE void Load(const AllpassChain& a0, const AllpassChain& a1, const AllpassChain& b0,
                                  const AllpassChain& b1) {
            for (int i = 0; i < CountB; ++i) {
                c[i] = Double4{a0.coefficients[i], a1.coefficients[i], b0.coefficients[i], b1.coefficients[i]};
                x1[i] = Double4{a0.previousInput[i], a1.previousInput[i], b0.previousInput[i], b1.previousInput[i]};
                y1[i] = Double4{a0.previousOutput[i], a1.previousOutput[i], b0.previousOutput[i],
                                b1.previousOutput[i]};
                nc[i] = -c[i];
            }
            if constexpr (kExtra) {
                ce = Double2{a0.coefficients[CountB], a1.coefficients[CountB]};
                xe = Double2{a0.previousInput[CountB], a1.previousInput[CountB]};
                ye = Double2{a0.previousOutput[CountB], a1.previousOutput[CountB]};
                nce = -ce;
            }
        }

        QM_DRIVE_INLINE void Store(AllpassChain& a0, AllpassChain& a1, AllpassChain& b0, AllpassChain& b1, bool store0,
                                   bool store1) const {
            for (int i = 0; i < CountB; ++i) {
                if (store0) {
                    a0.previousInput[i] = x1[i][0];
                    a0.previousOutput[i] = y1[i][0];
                    b0.previousInput[i] = x1[i][2];
                    b0.previousOutput[i] = y1[i][2];
                }
                if (store1) {
                    a1.previousInput[i] = x1[i][1];
                    a1.previousOutput[i] = y1[i][1];
                    b1.previousInput[i] = x1[i][3];
                    b1.previousOutput[i] = y1[i][3];
                }
            }
            if constexpr (kExtra) {
                if (store0) {
                    a0.previousInput[CountB] = xe[0];
                    a0.previousOutput[CountB] = ye[0];
                }
                if (store1) {
                    a1.previousInput[CountB] = xe[1];
                    a1.previousOutput[CountB] = ye[1];
                }
            }
        }

        // One value through both branches: x holds branch A's input in its
        // low half and branch B's in its high half; returns their outputs
        // the same way. Each section's y = a (x - y1) + x1 is taken either as
        // (a x + x1) - a y1, whose recurrence through y1 is one multiply-add,
        // or (InputFirst) as a x + (x1 - a y1), whose path from x to y is one
        // multiply-add and whose recurrence is two.
        template <bool InputFirst = false>
        QM_DRIVE_INLINE Double4 Step(Double4 x) {
            for (int i = 0; i < CountB; ++i) {
                const Double4 y = InputFirst ? c[i] * x + (x1[i] - c[i] * y1[i]) : nc[i] * y1[i] + (c[i] * x + x1[i]);
                x1[i] = x;
                y1[i] = y;
                x = y;
            }
            if constexpr (kExtra) {
                const Double2 xa = Low(x);
                const Double2 y = nce * ye + (ce * xa + xe);
                xe = xa;
                ye = y;
                return Join(y, High(x));
            }
            return x;
        }
    };

    // Sections per branch of stage s: A gets the odd-numbered coefficients.
    static constexpr int SectionsA(int s) { return (kSections[s] + 1) / 2; }
    static constexpr int SectionsB(int s) { return kSections[s] / 2; }

    // Stage 0 takes one value per sample, so its recurrence has time to
    // spare: its sections take the InputFirst form, which halves the path of
    // a sample through its ten sections. Stages 1 and 2 take two and four
    // values per sample and keep the short recurrence.
    static constexpr int kInputFirstStages = 1;
    template <int S>
    using StageMemory = BranchPair<(kSections[S] + 1) / 2, kSections[S] / 2>;

    // The memory of all Stages stages of two oversamplers, interpolator or
    // decimator, as one tuple of register sets.
    template <int Stages>
    struct CascadeMemory {
        StageMemory<0> s0;
        StageMemory<(Stages > 1 ? 1 : 0)> s1;
        StageMemory<(Stages > 2 ? 2 : 0)> s2;
        Double2 delay[3];

        template <int S>
        QM_DRIVE_INLINE auto& Stage() {
            if constexpr (S == 0) {
                return s0;
            } else if constexpr (S == 1) {
                return s1;
            } else {
                return s2;
            }
        }

        QM_DRIVE_INLINE void LoadInterpolators(const Oversampler& a, const Oversampler& b) {
            ForEachStage([&](auto& memory, int s) {
                memory.Load(a.stages[s].interpolatorA, b.stages[s].interpolatorA, a.stages[s].interpolatorB,
                            b.stages[s].interpolatorB);
            });
        }
        QM_DRIVE_INLINE void StoreInterpolators(Oversampler& a, Oversampler& b, bool storeA, bool storeB) {
            ForEachStage([&](auto& memory, int s) {
                memory.Store(a.stages[s].interpolatorA, b.stages[s].interpolatorA, a.stages[s].interpolatorB,
                             b.stages[s].interpolatorB, storeA, storeB);
            });
        }
        QM_DRIVE_INLINE void LoadDecimators(const Oversampler& a, const Oversampler& b) {
            ForEachStage([&](auto& memory, int s) {
                memory.Load(a.stages[s].decimatorA, b.stages[s].decimatorA, a.stages[s].decimatorB,
                            b.stages[s].decimatorB);
                delay[s] = Double2{a.stages[s].decimatorDelay, b.stages[s].decimatorDelay};
            });
        }
        QM_DRIVE_INLINE void StoreDecimators(Oversampler& a, Oversampler& b, bool storeA, bool storeB) {
            ForEachStage([&](auto& memory, int s) {
                memory.Store(a.stages[s].decimatorA, b.stages[s].decimatorA, a.stages[s].decimatorB,
                             b.stages[s].decimatorB, storeA, storeB);
                if (storeA) a.stages[s].decimatorDelay = delay[s][0];
                if (storeB) b.stages[s].decimatorDelay = delay[s][1];
            });
        }

        template <typename F>
        QM_DRIVE_INLINE void ForEachStage(F f) {
            f(s0, 0);
            if constexpr (Stages > 1) f(s1, 1);
            if constexpr (Stages > 2) f(s2, 2);
        }

        // Stage S on the 2^S values of one base-rate sample: value i yields
        // out[2i] (branch A) and out[2i + 1] (branch B).
        template <int S>
        QM_DRIVE_INLINE void Interpolate(const Double2* values, Double2* out) {
            for (int i = 0; i < (1 << S); ++i) {
                Store4(out + 2 * i, Stage<S>().template Step<(S < kInputFirstStages)>(Join(values[i], values[i])));
            }
        }

        // Stage S on the 2^(S+1) values of one base-rate sample: pair j
        // yields out[j], half the sum of branch A's output for its even value
        // and branch B's for the odd value of the pair before.
        template <int S>
        QM_DRIVE_INLINE void Decimate(const Double2* values, Double2* out) {
            if constexpr (S == 0) {
                out[0] = DownPair<0>(values);
            } else {
                // Written two at a time: the next stage reads them as pairs.
                for (int j = 0; j < (1 << S); j += 2) {
                    const Double2 first = DownPair<S>(values + 2 * j);
                    Store4(out + j, Join(first, DownPair<S>(values + 2 * j + 2)));
                }
            }
        }

        template <int S>
        QM_DRIVE_INLINE Double2 DownPair(const Double2* pair) {
            const Double4 y = Stage<S>().template Step<(S < kInputFirstStages)>(Load4(pair));
            const Double2 out = 0.5 * (Low(y) + delay[S]);
            delay[S] = High(y);
            return out;
        }
    };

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
