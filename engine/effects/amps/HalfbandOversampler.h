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
    // Both branches of a stage run side by side in one Double4. With three
    // stages all of them run in one loop over the base-rate samples. A
    // sample's path down the cascade is long (ten sections in stage 0 alone),
    // far longer than the recurrence that paces the loop (stage 2's sections
    // take four values per sample), so the loop is skewed by one sample per
    // stage: in one pass the stages work on different samples and depend on
    // nothing of each other in that pass, and the processor overlaps them.
    // The values between the stages stay in registers, and the loop runs
    // without branches (its first and last passes are written out). With one
    // or two stages each stage runs in a pass of its own.
    template <int Stages>
    static void UpBlock(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                        Double2* out) {
        static_assert(Stages >= 1 && Stages <= 3);
        if (m <= 0) return;
        if constexpr (Stages == 3) {
            UpStages012(a, b, storeA, storeB, in, m, out);
        } else if constexpr (Stages == 2) {
            Double2 first[2 * kMaxBatch];
            UpStage0(a, b, storeA, storeB, in, m, first);
            UpStage1(a, b, storeA, storeB, first, m, out);
        } else {
            UpStage0(a, b, storeA, storeB, in, m, out);
        }
    }

    template <int Stages>
    static void DownBlock(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                          Double2* out) {
        static_assert(Stages >= 1 && Stages <= 3);
        if (m <= 0) return;
        if constexpr (Stages == 3) {
            DownStages210(a, b, storeA, storeB, in, m, out);
        } else if constexpr (Stages == 2) {
            Double2 first[2 * kMaxBatch];
            DownStage1(a, b, storeA, storeB, in, m, first);
            DownStage0(a, b, storeA, storeB, first, m, out);
        } else {
            DownStage0(a, b, storeA, storeB, in, m, out);
        }
    }

    // The largest batch UpBlock and DownBlock take.
    static constexpr int kMaxBatch = 16;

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
        // A section's previous input is the previous output of the section
        // before it (a chain hands each output on as the next input), so
        // only the first section keeps its own: x1.
        Double4 c[CountB], y1[CountB], x1;
        Double2 ce, ye;  // branch A's extra section

        QM_DRIVE_INLINE void Load(const AllpassChain& a0, const AllpassChain& a1, const AllpassChain& b0,
                                  const AllpassChain& b1) {
            for (int i = 0; i < CountB; ++i) {
                c[i] = Double4{a0.coefficients[i], a1.coefficients[i], b0.coefficients[i], b1.coefficients[i]};
                y1[i] = Double4{a0.previousOutput[i], a1.previousOutput[i], b0.previousOutput[i],
                                b1.previousOutput[i]};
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
                const Double4 y = InputFirst ? c[i] * x + (previous - c[i] * y1[i])
                                             : (c[i] * x + previous) - c[i] * y1[i];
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
            memory.Load(a.stages[S].decimatorA, b.stages[S].decimatorA, a.stages[S].decimatorB,
                        b.stages[S].decimatorB);
            delay = Double2{a.stages[S].decimatorDelay, b.stages[S].decimatorDelay};
        }
        QM_DRIVE_INLINE void Store(Oversampler& a, Oversampler& b, bool storeA, bool storeB) const {
            memory.Store(a.stages[S].decimatorA, b.stages[S].decimatorA, a.stages[S].decimatorB,
                         b.stages[S].decimatorB, storeA, storeB);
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

    // Both halves of a Double4 set to its low or its high half.
    QM_DRIVE_INLINE static Double4 Twice(Double2 x) { return Join(x, x); }
    QM_DRIVE_INLINE static Double4 LowTwice(Double4 x) { return Twice(Low(x)); }
    QM_DRIVE_INLINE static Double4 HighTwice(Double4 x) { return Twice(High(x)); }

    // Stage 0 over m samples: sample t yields out[2t] and out[2t + 1].
    static void UpStage0(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                         Double2* out) {
        StageMemory<0> s0 = LoadInterpolators<0>(a, b);
        for (int t = 0; t < m; ++t) Store4(out + 2 * t, s0.template Step<(0 < kInputFirstStages)>(Twice(in[t])));
        StoreInterpolators<0>(s0, a, b, storeA, storeB);
    }

    // Stage 1 alone over the 2m values of m samples.
    static void UpStage1(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                         Double2* out) {
        StageMemory<1> s1 = LoadInterpolators<1>(a, b);
        for (int i = 0; i < 2 * m; ++i) Store4(out + 2 * i, s1.Step(Twice(in[i])));
        StoreInterpolators<1>(s1, a, b, storeA, storeB);
    }

    // All three stages over m samples: in pass t, stage 0 works on sample t,
    // stage 1 on sample t - 1 (from r, stage 0's two outputs for it) and
    // stage 2 on sample t - 2 (from q0 and q1, stage 1's four outputs).
    static void UpStages012(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                            Double2* out) {
        StageMemory<0> s0 = LoadInterpolators<0>(a, b);
        StageMemory<1> s1 = LoadInterpolators<1>(a, b);
        StageMemory<2> s2 = LoadInterpolators<2>(a, b);
        Double4 r;
        Double4 q0;
        Double4 q1;
        auto up0 = [&](int t) { r = s0.template Step<(0 < kInputFirstStages)>(Twice(in[t])); };
        auto up1 = [&] {
            q0 = s1.Step(LowTwice(r));
            q1 = s1.Step(HighTwice(r));
        };
        auto up2 = [&](int t) {
            Double2* o = out + 8 * t;
            Store4(o, s2.Step(LowTwice(q0)));
            Store4(o + 2, s2.Step(HighTwice(q0)));
            Store4(o + 4, s2.Step(LowTwice(q1)));
            Store4(o + 6, s2.Step(HighTwice(q1)));
        };
        up0(0);
        up1();
        if (m > 1) up0(1);
        for (int t = 2; t < m; ++t) {
            up2(t - 2);
            up1();
            up0(t);
        }
        if (m > 1) {
            up2(m - 2);
            up1();
        }
        up2(m - 1);
        StoreInterpolators<0>(s0, a, b, storeA, storeB);
        StoreInterpolators<1>(s1, a, b, storeA, storeB);
        StoreInterpolators<2>(s2, a, b, storeA, storeB);
    }

    // All three decimators over the 8m values of m samples: in pass t,
    // stage 2 works on sample t, stage 1 on sample t - 1 (from q0 and q1,
    // stage 2's four outputs for it as two pairs) and stage 0 on sample t - 2
    // (from r, stage 1's pair).
    static void DownStages210(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                              Double2* out) {
        Decimator<0> d0;
        Decimator<1> d1;
        Decimator<2> d2;
        d0.Load(a, b);
        d1.Load(a, b);
        d2.Load(a, b);
        Double4 q0;
        Double4 q1;
        Double4 r;
        // Each Pair call in a statement of its own: they run in order.
        auto down2 = [&](int t) {
            const Double2* v = in + 8 * t;
            const Double2 e0 = d2.Pair(Load4(v));
            q0 = Join(e0, d2.Pair(Load4(v + 2)));
            const Double2 e2 = d2.Pair(Load4(v + 4));
            q1 = Join(e2, d2.Pair(Load4(v + 6)));
        };
        auto down1 = [&] {
            const Double2 first = d1.Pair(q0);
            r = Join(first, d1.Pair(q1));
        };
        auto down0 = [&](int t) { out[t] = d0.Pair(r); };
        down2(0);
        down1();
        if (m > 1) down2(1);
        for (int t = 2; t < m; ++t) {
            down0(t - 2);
            down1();
            down2(t);
        }
        if (m > 1) {
            down0(m - 2);
            down1();
        }
        down0(m - 1);
        d0.Store(a, b, storeA, storeB);
        d1.Store(a, b, storeA, storeB);
        d2.Store(a, b, storeA, storeB);
    }

    // Stage 0's decimator over the 2m values of m samples.
    static void DownStage0(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                           Double2* out) {
        Decimator<0> d0;
        d0.Load(a, b);
        for (int t = 0; t < m; ++t) out[t] = d0.Pair(Load4(in + 2 * t));
        d0.Store(a, b, storeA, storeB);
    }

    // Stage 1's decimator alone over the 4m values of m samples.
    static void DownStage1(Oversampler& a, Oversampler& b, bool storeA, bool storeB, const Double2* in, int m,
                           Double2* out) {
        Decimator<1> d1;
        d1.Load(a, b);
        for (int j = 0; j < 2 * m; ++j) out[j] = d1.Pair(Load4(in + 2 * j));
        d1.Store(a, b, storeA, storeB);
    }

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
