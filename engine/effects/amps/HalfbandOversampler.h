#pragma once

// Cascaded 2x polyphase IIR half-band oversampler of the drive pedals. Each 2x
// stage splits the signal into two allpass chains (the two polyphase branches
// of an elliptic half-band filter); up to three stages give 8x. The filters
// are minimum-phase IIR: no fixed latency, and everything is double precision.

#include <array>

#include "engine/effects/amps/LaneMath.h"

namespace raredazo::halfband {

using drive::Double2;
using drive::Double4;
using drive::High;
using drive::Join;
using drive::Low;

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
std::array<double, 12> DesignHalfBandCoefficients(int sections, double transition);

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
            double values[4];
            const int n = 1 << s;
            for (int i = 0; i < n; ++i) values[i] = out[i];
            for (int i = 0; i < n; ++i) {
                out[2 * i] = stages[s].interpolatorA.Process(values[i]);
                out[2 * i + 1] = stages[s].interpolatorB.Process(values[i]);
            }
        }
    }

    // Reads 2^stageCount values.
    double Down(const double* in) {
        double work[8];
        for (int i = 0; i < (1 << stageCount); ++i) work[i] = in[i];
        for (int s = stageCount - 1; s >= 0; --s) {
            Stage2x& stage = stages[s];
            for (int j = 0; j < (1 << s); ++j) {
                const double a = stage.decimatorA.Process(work[2 * j]);
                const double b = stage.decimatorB.Process(work[2 * j + 1]);
                work[j] = 0.5 * (a + stage.decimatorDelay);
                stage.decimatorDelay = b;
            }
        }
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
    // Both branches of a stage run side by side in one Double4; each stage
    // runs in a pass of its own over the batch.
    template <int Stages>
    static void UpBlock(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                        Double2* out) {
        static_assert(Stages >= 1 && Stages <= 3);
        if (m > 0) UpPass<0, Stages>(a, b, storeA, storeB, in, m, out);
    }

    template <int Stages>
    static void DownBlock(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                          Double2* out) {
        static_assert(Stages >= 1 && Stages <= 3);
        if (m > 0) DownPass<Stages - 1>(a, b, storeA, storeB, in, m << Stages, out);
    }

    // The largest batch UpBlock and DownBlock take.
    static constexpr int kMaxBatch = 16;

    std::array<Stage2x, 3> stages{};
    int stageCount = 0;

private:
    // Two successive values of both lanes, or both branches of both lanes,
    // as one Double4: [lane 0, lane 1] of the first, then of the second.
    QM_DRIVE_INLINE static Double4 Load4(const Double2* p) {
        return simd::Load<Double4>(reinterpret_cast<const double*>(p));
    }
    QM_DRIVE_INLINE static void Store4(Double2* p, Double4 v) { simd::Store(reinterpret_cast<double*>(p), v); }

    // The memory of one stage's two branches for two oversamplers (one lane
    // each), held in registers over a batch. The sections both branches have
    // run side by side in a Double4, [A lane 0, A lane 1, B lane 0, B lane 1];
    // branch A's one extra section (odd coefficient counts) runs alone.
    template <int CountA, int CountB>
    struct BranchPair {
        static_assert(CountB >= 1 && (CountA == CountB || CountA == CountB + 1));
        static constexpr bool kExtra = CountA > CountB;
        // A section's previous input is the previous output of the section
        // before it (a chain hands each output on as the next input), so
        // only the first section keeps its own: x1.
        Double4 c[CountB], y1[CountB], x1;
        Double2 ce, ye;  // branch A's extra section

        QM_DRIVE_INLINE void Load(const AllpassChain& a0, const AllpassChain& a1, const AllpassChain& b0,
                                  const AllpassChain& b1) {
            for (int i = 0; i < CountB; ++i) {
                c[i] = Double4{a0.coefficients[i], a1.coefficients[i], b0.coefficients[i], b1.coefficients[i]};
                y1[i] = Double4{a0.previousOutput[i], a1.previousOutput[i], b0.previousOutput[i], b1.previousOutput[i]};
            }
            x1 = Double4{a0.previousInput[0], a1.previousInput[0], b0.previousInput[0], b1.previousInput[0]};
            if constexpr (kExtra) {
                ce = Double2{a0.coefficients[CountB], a1.coefficients[CountB]};
                ye = Double2{a0.previousOutput[CountB], a1.previousOutput[CountB]};
            }
        }

        QM_DRIVE_INLINE void Store(AllpassChain& a0, AllpassChain& a1, AllpassChain& b0, AllpassChain& b1, bool store0,
                                   bool store1) const {
            for (int i = 0; i < CountB; ++i) {
                const Double4 input = i == 0 ? x1 : y1[i - 1];
                if (store0) {
                    a0.previousInput[i] = input[0];
                    a0.previousOutput[i] = y1[i][0];
                    b0.previousInput[i] = input[2];
                    b0.previousOutput[i] = y1[i][2];
                }
                if (store1) {
                    a1.previousInput[i] = input[1];
                    a1.previousOutput[i] = y1[i][1];
                    b1.previousInput[i] = input[3];
                    b1.previousOutput[i] = y1[i][3];
                }
            }
            if constexpr (kExtra) {
                if (store0) {
                    a0.previousInput[CountB] = y1[CountB - 1][0];
                    a0.previousOutput[CountB] = ye[0];
                }
                if (store1) {
                    a1.previousInput[CountB] = y1[CountB - 1][1];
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
            Double4 previous = x1;
            x1 = x;
            for (int i = 0; i < CountB; ++i) {
                const Double4 y =
                    InputFirst ? c[i] * x + (previous - c[i] * y1[i]) : (c[i] * x + previous) - c[i] * y1[i];
                previous = y1[i];
                y1[i] = y;
                x = y;
            }
            if constexpr (kExtra) {
                const Double2 y = (ce * Low(x) + Low(previous)) - ce * ye;
                ye = y;
                return Join(y, High(x));
            }
            return x;
        }
    };

    // Stage 0 takes one value per sample, so its recurrence has time to
    // spare: its sections take the InputFirst form, which halves the path of
    // a sample through its ten sections. Stages 1 and 2 take two and four
    // values per sample and keep the short recurrence.
    static constexpr int kInputFirstStages = 1;
    template <int S>
    using StageMemory = BranchPair<(kSections[S] + 1) / 2, kSections[S] / 2>;

    template <int S>
    QM_DRIVE_INLINE static StageMemory<S> LoadInterpolators(const Oversampler& a, const Oversampler& b) {
        StageMemory<S> memory;
        memory.Load(a.stages[S].interpolatorA, b.stages[S].interpolatorA, a.stages[S].interpolatorB,
                    b.stages[S].interpolatorB);
        return memory;
    }
    template <int S>
    QM_DRIVE_INLINE static void StoreInterpolators(const StageMemory<S>& memory, Oversampler& a, Oversampler& b,
                                                   bool storeA, bool storeB) {
        memory.Store(a.stages[S].interpolatorA, b.stages[S].interpolatorA, a.stages[S].interpolatorB,
                     b.stages[S].interpolatorB, storeA, storeB);
    }

    // A stage's decimator memory with its delayed branch-B output.
    template <int S>
    struct Decimator {
        StageMemory<S> memory;
        Double2 delay;

        QM_DRIVE_INLINE void Load(const Oversampler& a, const Oversampler& b) {
            memory.Load(a.stages[S].decimatorA, b.stages[S].decimatorA, a.stages[S].decimatorB, b.stages[S].decimatorB);
            delay = Double2{a.stages[S].decimatorDelay, b.stages[S].decimatorDelay};
        }
        QM_DRIVE_INLINE void Store(Oversampler& a, Oversampler& b, bool storeA, bool storeB) const {
            memory.Store(a.stages[S].decimatorA, b.stages[S].decimatorA, a.stages[S].decimatorB, b.stages[S].decimatorB,
                         storeA, storeB);
            if (storeA) a.stages[S].decimatorDelay = delay[0];
            if (storeB) b.stages[S].decimatorDelay = delay[1];
        }

        // One pair, [even value, odd value]: half the sum of branch A's output
        // for the even value and branch B's for the odd value of the pair before.
        QM_DRIVE_INLINE Double2 Pair(Double4 pair) {
            const Double4 y = memory.template Step<(S < kInputFirstStages)>(pair);
            const Double2 out = 0.5 * (Low(y) + delay);
            delay = High(y);
            return out;
        }
    };

    // Stage S's interpolators over n values: value i yields out[2i] and
    // out[2i + 1]; then the next stage over those.
    template <int S, int Stages>
    static void UpPass(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int n,
                       Double2* out) {
        constexpr bool kLast = S + 1 == Stages;
        Double2 next[kLast ? 1 : (2 << S) * kMaxBatch];
        Double2* to = kLast ? out : next;
        StageMemory<S> memory = LoadInterpolators<S>(a, b);
        for (int i = 0; i < n; ++i) {
            Store4(to + 2 * i, memory.template Step<(S < kInputFirstStages)>(Join(in[i], in[i])));
        }
        StoreInterpolators<S>(memory, a, b, storeA, storeB);
        if constexpr (!kLast) UpPass<S + 1, Stages>(a, b, storeA, storeB, next, 2 * n, out);
    }

    // Stage S's decimator over n values (n/2 pairs); then the stage before.
    template <int S>
    static void DownPass(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int n,
                         Double2* out) {
        Double2 next[S == 0 ? 1 : (1 << S) * kMaxBatch];
        Double2* to = S == 0 ? out : next;
        Decimator<S> decimator;
        decimator.Load(a, b);
        for (int j = 0; j < n / 2; ++j) to[j] = decimator.Pair(Load4(in + 2 * j));
        decimator.Store(a, b, storeA, storeB);
        if constexpr (S > 0) DownPass<S - 1>(a, b, storeA, storeB, next, n / 2, out);
    }
};

}  // namespace raredazo::halfband
