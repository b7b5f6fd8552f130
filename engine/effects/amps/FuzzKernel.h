#pragma once

// The fuzz circuit for both channels, one per lane of a Double2, over the
// oversampled values of one sub-block (the frame's Traits::Kernel). Held to
// the scalar circuit of FuzzCircuit.h in the tests; the two differ by
// rounding. Compiled twice, in FuzzKernel.cpp and FuzzKernelAvx2.cpp.

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

#include "engine/effects/amps/FuzzClippers.h"
#include "engine/effects/amps/FuzzEffect.h"

namespace raredazo::fuzz {

// The circuit of both channels, one per lane, for one sub-block.
class Traits::Kernel {
public:
    Kernel(const Coefficients& c, const ChannelState& a, const ChannelState& b)
        : c_(c),
          clips_{drive::ClipKernel2(c.stages[0].clip), drive::ClipKernel2(c.stages[1].clip),
                 drive::ClipKernel2(c.stages[2].clip)} {
        using drive::Lanes;
        inputHighPassState_ = Lanes(a.inputHighPassState, b.inputHighPassState);
        inputLowPassState_ = Lanes(a.inputLowPassState, b.inputLowPassState);
        for (std::size_t j = 0; j < 3; ++j) {
            preHighPassState_[j] = Lanes(a.preHighPassState[j], b.preHighPassState[j]);
            postLowPassState_[j] = Lanes(a.postLowPassState[j], b.postLowPassState[j]);
            clippers_[j].Load(a.clippers[j], b.clippers[j]);
        }
        toneLowPassState_ = Lanes(a.toneLowPassState, b.toneLowPassState);
        toneHighPassState_ = Lanes(a.toneHighPassState, b.toneHighPassState);
        midPeakZ1_ = Lanes(a.midPeakZ1, b.midPeakZ1);
        midPeakZ2_ = Lanes(a.midPeakZ2, b.midPeakZ2);
        outputHighPassState_ = Lanes(a.outputHighPassState, b.outputHighPassState);
        rectifier_.previousInput = Lanes(a.rectifier.previousInput, b.rectifier.previousInput);
        rectifier_.previousAntiderivative =
            Lanes(a.rectifier.previousAntiderivative, b.rectifier.previousAntiderivative);
        feedbackLowPassState_ = Lanes(a.feedbackLowPassState, b.feedbackLowPassState);
        feedbackLowPassOutput_ = Lanes(a.feedbackLowPassOutput, b.feedbackLowPassOutput);
        // The curve at the bias point, taken the way the stage's clipper takes
        // its curve, so that a constant input at the bias point gives exactly 0.
        for (std::size_t j = 0; j < 3; ++j) {
            const StageCoefficients& S = c.stages[j];
            biasValue_[j] = drive::Double2{};
            if (S.bias == 0.0) continue;
            const drive::Double2 bias = drive::Splat(S.bias);
            biasValue_[j] =
                AlgebraicQuotient::Applies(clips_[j])
                    ? bias / AlgebraicQuotient::Root(bias, drive::Splat(clips_[j].positive.inverseThreshold))
                    : clips_[j].Value(bias);
        }
    }

    void Store(ChannelState& s, int lane) const {
        s.inputHighPassState = inputHighPassState_[lane];
        s.inputLowPassState = inputLowPassState_[lane];
        for (std::size_t j = 0; j < 3; ++j) {
            s.preHighPassState[j] = preHighPassState_[j][lane];
            s.postLowPassState[j] = postLowPassState_[j][lane];
            clippers_[j].Store(s.clippers[j], lane);
        }
        s.toneLowPassState = toneLowPassState_[lane];
        s.toneHighPassState = toneHighPassState_[lane];
        s.midPeakZ1 = midPeakZ1_[lane];
        s.midPeakZ2 = midPeakZ2_[lane];
        s.outputHighPassState = outputHighPassState_[lane];
        s.rectifier.previousInput = rectifier_.previousInput[lane];
        s.rectifier.previousAntiderivative = rectifier_.previousAntiderivative[lane];
        s.feedbackLowPassState = feedbackLowPassState_[lane];
        s.feedbackLowPassOutput = feedbackLowPassOutput_[lane];
    }

    // The bass-dependent input high-pass and the optional input low-pass.
    QM_DRIVE_INLINE drive::Double2 Input(drive::Double2 u) {
        drive::Double2 x = u - drive::OnePoleLowPass(u, inputHighPassState_, drive::Splat(c_.inputHighPassCoefficient));
        if (c_.inputLowPassEnabled) {
            x = drive::OnePoleLowPass(x, inputLowPassState_, drive::Splat(c_.inputLowPassCoefficient));
        }
        return x;
    }

    // The oversampled circuit over n values in place, in the AVX2/FMA copy
    // where the processor has it (FuzzKernelAvx2.cpp), else the plain one
    // (FuzzKernel.cpp).
    void Circuit(drive::Double2* buffer, int n);

    // The parts of the circuit; Avx: compiled into the AVX2/FMA copy.
    template <bool Avx>
    void Run(drive::Double2* buffer, int n);
    void RunAvx2(drive::Double2* buffer, int n);
    template <bool Avx>
    void Chain(drive::Double2* buffer, int n);
    template <std::size_t Count>
    void FeedbackLoop(drive::Double2* buffer, int n);

    // Tone, mid peak, output high-pass and makeup.
    QM_DRIVE_INLINE drive::Double2 Output(drive::Double2 x) {
        using drive::Double2;
        using drive::Splat;
        const Double2 lpA = drive::OnePoleLowPass(x, toneLowPassState_, Splat(c_.toneLowPassCoefficient));
        const Double2 lpB = drive::OnePoleLowPass(x, toneHighPassState_, Splat(c_.toneHighPassCoefficient));
        const Double2 t = lpA * c_.toneLowPassGain + (x - lpB) * c_.toneHighPassGain;
        const Double2 y = biquad::Step(c_.midPeak, t, midPeakZ1_, midPeakZ2_);
        const Double2 w = y - drive::OnePoleLowPass(y, outputHighPassState_, Splat(c_.outputHighPassCoefficient));
        return w * c_.makeupGain;
    }

private:
    const Coefficients& c_;
    std::array<drive::ClipKernel2, 3> clips_;
    drive::Double2 inputHighPassState_, inputLowPassState_;
    std::array<drive::Double2, 3> preHighPassState_;
    std::array<drive::Double2, 3> postLowPassState_;
    drive::Double2 toneLowPassState_, toneHighPassState_, midPeakZ1_, midPeakZ2_, outputHighPassState_;
    std::array<drive::AdaaClipper2, 3> clippers_;
    Rectifier2 rectifier_;
    std::array<drive::Double2, 3> biasValue_;
    drive::Double2 feedbackLowPassState_, feedbackLowPassOutput_;
};

// The biased clipping stages in order, the rectifier after the first and the
// feedback low-pass of the chain's output, once per oversampled value.
template <bool Avx>
inline void Traits::Kernel::Run(drive::Double2* buffer, int n) {
    using drive::Double2;
    using drive::Splat;
    const std::size_t count = std::min<std::uint64_t>(c_.stageCount, 3);
    const double feedbackAmount = c_.feedbackAmount;
    const bool feedback = feedbackAmount > 0.0;
    if (!feedback) {
        // In the AVX2/FMA copy a four-lane square root or mask test is one
        // 256-bit instruction.
        Chain<Avx>(buffer, n);
        return;
    }
    switch (count) {
        case 1:
            FeedbackLoop<1>(buffer, n);
            break;
        case 2:
            FeedbackLoop<2>(buffer, n);
            break;
        default:
            FeedbackLoop<3>(buffer, n);
            break;
    }
}

// Without the feedback loop the stages run over the batch one after the
// other, two values at a time (one per half of a Double4). Per stage: a
// pass that takes the root or antiderivative its clipper needs of every
// input (each independent of the others), then one loop with the clipper's quotients, its
// post low-pass and the next stage's pre high-pass, gain and bias, whose
// recurrences are short chains from one value to the next (the filters'
// outputs of both values taken as one Double4). The
// rectifier after the first stage takes its antiderivatives in a pass of
// their own between the two halves of that loop. An odd last value (a batch
// of odd length) runs through the stages on its own afterwards.
template <bool Avx>
inline void Traits::Kernel::Chain(drive::Double2* buffer, int n) {
    using drive::Double2;
    using drive::Double4;
    using drive::High;
    using drive::Join;
    using drive::Low;
    using drive::Splat;
    using Wide = drive::ClipKernel2::Lanes<Double4>;
    const std::size_t count = std::min<std::uint64_t>(c_.stageCount, 3);
    const double rectifierAmount = c_.rectifierAmount;
    const bool rectifier = rectifierAmount > 0.0;
    const int even = n & ~1;
    const Double2 nearStep = drive::lanes_detail::gTranscendental.nearStep;

    std::array<bool, 3> quotient{};
    std::array<Double2, 3> inverse2{};
    for (std::size_t j = 0; j < 3; ++j) {
        quotient[j] = AlgebraicQuotient::Applies(clips_[j]);
        inverse2[j] = Splat(clips_[j].positive.inverseThreshold);
    }
    // A stage's pre high-pass, gain and bias, its constants held here: the
    // batch's stores could otherwise alias the coefficients.
    struct Entry {
        drive::OnePoleBatch pre;
        Double2 gain, bias;
        bool highPass;
        explicit Entry(const StageCoefficients& S)
            : pre(S.preHighPassCoefficient), gain(Splat(S.gain)), bias(Splat(S.bias)), highPass(S.preHighPassEnabled) {}
        QM_DRIVE_INLINE Double2 operator()(Double2 x, Double2& state) const {
            if (highPass) x -= pre.LowPass(x, state);
            return gain * x + bias;
        }
    };

    // aux[i + 1]: what stage j's clipper needs of its input i (the root of
    // the quotient clipper, else the antiderivative); aux[0]: of its
    // previous input. Aligned so that the stores of two values, at
    // aux + i + 1 for even i, never straddle a cache line.
    alignas(32) Double2 auxLines[drive::kMaxBatch + 2];
    Double2* const aux = auxLines + 1;
    // Calls body with the antiderivative of stage j's clipper on four lanes
    // (a clipper that takes no root quotient). The clippers of the voicings
    // whose polarities have different curves get their own copy (measured
    // 15% faster on those voicings than the one below for every clipper).
    auto withAntiderivative = [&](std::size_t j, auto body) __attribute__((always_inline)) {
        using drive::ClipCurve;
        const drive::ClipKernel2& k = clips_[j];
        const Wide wide(k);
        auto as = [&](auto positive, auto negative) __attribute__((always_inline)) {
            body([&](Double4 x) __attribute__((always_inline)) {
                return MixedCurves::AntiderivativeAs<Avx, decltype(positive)::value, decltype(negative)::value>(wide,
                                                                                                                x);
            });
        };
        using Atan = std::integral_constant<ClipCurve, ClipCurve::Arctangent>;
        using Algebraic = std::integral_constant<ClipCurve, ClipCurve::Algebraic>;
        using Hard = std::integral_constant<ClipCurve, ClipCurve::Hard>;
        const ClipCurve p = k.positive.curve;
        const ClipCurve q = k.negative.curve;
        if (!k.limited && p == ClipCurve::Arctangent && q == ClipCurve::Algebraic) {
            as(Atan{}, Algebraic{});
        } else if (!k.limited && p == ClipCurve::Arctangent && q == ClipCurve::Hard) {
            as(Atan{}, Hard{});
        } else if (!k.limited && p == ClipCurve::Algebraic && q == ClipCurve::Hard) {
            as(Algebraic{}, Hard{});
        } else {
            body([&](Double4 x) __attribute__((always_inline)) { return wide.Antiderivative(x); });
        }
    };
    // Fills aux for stage j, two values (four lanes) at a time.
    auto prepare = [&](std::size_t j) __attribute__((always_inline)) {
        if (quotient[j]) {
            const Double4 w = drive::Splat<Double4>(clips_[j].positive.inverseThreshold);
            aux[0] = AlgebraicQuotient::Root(clippers_[j].previousInput, inverse2[j]);
            for (int i = 0; i < even; i += 2) {
                const Double4 r = Load4(buffer + i) * w;
                Store4(aux + i + 1, SquareRoot<Avx>(1.0 + r * r));
            }
        } else {
            aux[0] = clippers_[j].previousAntiderivative;
            withAntiderivative(
                j, [&](auto curve) __attribute__((always_inline)) {
                    for (int i = 0; i < even; i += 2) Store4(aux + i + 1, curve(Load4(buffer + i)));
                });
        }
    };

    {
        // The first stage's pre high-pass, gain and bias, and beside them the
        // roots of a quotient clipper: the filter's recurrence leaves the
        // square-root unit idle.
        const Entry enter(c_.stages[0]);
        Double2 state = preHighPassState_[0];
        if (quotient[0]) {
            const Double4 w = drive::Splat<Double4>(clips_[0].positive.inverseThreshold);
            aux[0] = AlgebraicQuotient::Root(clippers_[0].previousInput, inverse2[0]);
            for (int i = 0; i < even; i += 2) {
                buffer[i] = enter(buffer[i], state);
                buffer[i + 1] = enter(buffer[i + 1], state);
                const Double4 r = Join(buffer[i], buffer[i + 1]) * w;
                Store4(aux + i + 1, SquareRoot<Avx>(1.0 + r * r));
            }
        } else {
            for (int i = 0; i < even; ++i) buffer[i] = enter(buffer[i], state);
        }
        preHighPassState_[0] = state;
    }
    for (std::size_t j = 0; j < count && even > 0; ++j) {
        if (j > 0 || !quotient[0]) prepare(j);
        const StageCoefficients& S = c_.stages[j];
        const drive::ClipKernel2& shape = clips_[j];
        drive::AdaaClipper2 memory = clippers_[j];
        const bool rectify = j == 0 && rectifier;
        const bool next = j + 1 < count;
        const bool enterNext = next && !rectify;
        const std::size_t following = std::min<std::size_t>(j + 1, 2);
        const drive::OnePoleBatch post(S.postLowPassCoefficient);
        const bool postLowPass = S.postLowPassEnabled;
        const Entry enter(c_.stages[following]);
        Double2 postState = postLowPassState_[j];
        Double2 preState = preHighPassState_[following];
        const Double2 biasValue = biasValue_[j];
        const Double4 bias4 = Join(biasValue, biasValue);
        const Double4 postKeep = Join(post.keep, post.keep);
        const Double4 postG = Join(post.g, post.g);
        const Double4 preKeep = Join(enter.pre.keep, enter.pre.keep);
        const Double4 preG = Join(enter.pre.g, enter.pre.g);
        const Double4 entryGain = Join(enter.gain, enter.gain);
        const Double4 entryBias = Join(enter.bias, enter.bias);
        // The first value after a reset takes the plain curve.
        const bool fresh = drive::AnyLane(~memory.hasPrevious);
        Double2 previous = memory.previousInput;
        // The loop compiled for each kind of clipper and whether it enters
        // the next stage, so that neither is tested value by value.
        auto run = [&](auto isQuotient, auto entering) __attribute__((always_inline)) {
            for (int i = 0; i < even; i += 2) {
                const Double2 x0 = buffer[i];
                const Double2 x1 = buffer[i + 1];
                Double4 y;
                if constexpr (decltype(isQuotient)::value) {
                    y = Join(x0 + previous, x1 + x0) / (Load4(aux + i + 1) + Load4(aux + i));
                    if (__builtin_expect(fresh && i == 0, 0)) {
                        y = Join(drive::Select(memory.hasPrevious, Low(y), x0 / aux[1]), High(y));
                    }
                } else {
                    const Double4 dx = Join(x0 - previous, x1 - x0);
                    y = (Load4(aux + i + 1) - Load4(aux + i)) / dx;
                    const bool apart = drive::AllLanes<Avx>(drive::Abs(dx) > drive::Splat<Double4>(1e-7));
                    if (__builtin_expect(!apart || (fresh && i == 0), 0)) {
                        const drive::Mask2 first = i == 0 ? memory.hasPrevious : ~drive::Mask2{};
                        const drive::Mask2 plain0 = ~first | ~(drive::Abs(x0 - previous) > nearStep);
                        const drive::Mask2 plain1 = ~(drive::Abs(x1 - x0) > nearStep);
                        const Double2 at0 = drive::Select(first, 0.5 * (x0 + previous), x0);
                        const Double2 at1 = 0.5 * (x1 + x0);
                        y = Join(drive::Select(plain0, shape.Value(at0), Low(y)),
                                 drive::Select(plain1, shape.Value(at1), High(y)));
                    }
                }
                // The filters' steps for both values, with the outputs of
                // both taken at once from the states before each value.
                y -= bias4;
                if (postLowPass) {
                    const Double2 s1 = post.a * postState + post.b * Low(y);
                    const Double4 s = Join(postState, s1);
                    postState = post.a * s1 + post.b * High(y);
                    y = postKeep * s + postG * y;
                }
                if constexpr (decltype(entering)::value) {
                    if (enter.highPass) {
                        const Double2 s1 = enter.pre.a * preState + enter.pre.b * Low(y);
                        const Double4 s = Join(preState, s1);
                        preState = enter.pre.a * s1 + enter.pre.b * High(y);
                        y -= preKeep * s + preG * y;
                    }
                    y = entryGain * y + entryBias;
                }
                Store4(buffer + i, y);
                previous = x1;
            }
        };
        using On = std::true_type;
        using Off = std::false_type;
        if (quotient[j]) {
            enterNext ? run(On{}, On{}) : run(On{}, Off{});
        } else {
            enterNext ? run(Off{}, On{}) : run(Off{}, Off{});
        }
        postLowPassState_[j] = postState;
        memory.previousInput = previous;
        memory.previousAntiderivative = quotient[j] ? shape.Antiderivative(previous) : aux[even];
        memory.hasPrevious = ~drive::Mask2{};
        clippers_[j] = memory;
        if (rectify) {
            Double2 Q[drive::kMaxBatch];
            Rectifier2::Antiderivatives<Avx>(buffer, Q, even);
            Double2 input = rectifier_.previousInput;
            Double2 antiderivative = rectifier_.previousAntiderivative;
            for (int i = 0; i < even; i += 2) {
                Double2 y0 = buffer[i];
                Double2 y1 = buffer[i + 1];
                const Double4 du = Join(y0 - input, y1 - y0);
                Double4 r = Join(Q[i] - antiderivative, Q[i + 1] - Q[i]) / du;
                const drive::Mask4 apart = drive::Abs(du) > drive::Splat<Double4>(1e-7);
                if (__builtin_expect(!drive::AllLanes<Avx>(apart), 0)) {
                    const drive::Mask4 near = ~apart;
                    const Double4 mid = 0.5 * (Join(y0, y1) + Join(input, y0));
                    r = near ? SquareRoot<Avx>(mid * mid + 0.0025) - 0.05 : r;
                }
                input = y1;
                antiderivative = Q[i + 1];
                y0 += (Low(r) - y0) * rectifierAmount;
                y1 += (High(r) - y1) * rectifierAmount;
                if (next) {
                    y0 = enter(y0, preState);
                    y1 = enter(y1, preState);
                }
                buffer[i] = y0;
                buffer[i + 1] = y1;
            }
            rectifier_.previousInput = input;
            rectifier_.previousAntiderivative = antiderivative;
        }
        if (next) preHighPassState_[following] = preState;
    }
    if (n & 1) {
        // The last value through every stage, one step each.
        const int i = n - 1;
        Double2 x = Entry(c_.stages[0])(buffer[i], preHighPassState_[0]);
        for (std::size_t j = 0; j < count; ++j) {
            const StageCoefficients& S = c_.stages[j];
            drive::AdaaClipper2& memory = clippers_[j];
            Double2 y;
            if (quotient[j]) {
                const Double2 root = AlgebraicQuotient::Root(x, inverse2[j]);
                y = (x + memory.previousInput) / (root + AlgebraicQuotient::Root(memory.previousInput, inverse2[j]));
                y = drive::Select(memory.hasPrevious, y, x / root);
                memory.hasPrevious = ~drive::Mask2{};
                memory.previousInput = x;
                memory.previousAntiderivative = clips_[j].Antiderivative(x);
            } else {
                y = memory.Step(x, clips_[j]);
            }
            y -= biasValue_[j];
            if (S.postLowPassEnabled)
                y = drive::OnePoleBatch(S.postLowPassCoefficient).LowPass(y, postLowPassState_[j]);
            if (j == 0 && rectifier) y += (rectifier_.Step(y) - y) * rectifierAmount;
            if (j + 1 < count) {
                x = Entry(c_.stages[j + 1])(y, preHighPassState_[j + 1]);
            } else {
                buffer[i] = y;
            }
        }
    }
}

// The loop's stages unrolled (Count of them), every memory value a local.
template <std::size_t Count>
inline void Traits::Kernel::FeedbackLoop(drive::Double2* buffer, int n) {
    // With the feedback loop every value waits for the previous one through
    // all stages. What does not depend on the loop runs ahead over the batch
    // (the first stage's pre high-pass and gain). Inside the loop, between one
    // clipper's curve and the next value that waits for it (the next stage's
    // input, or after the last stage the next first-stage input through the
    // feedback low-pass) the circuit is linear: bias, post low-pass, the next
    // pre high-pass and gain. It is folded into next = scale y + offset, the
    // offset from filter states that are ready early, and the clipper's
    // output enters it in parts (LateSum), so that the path from one curve
    // to the next is one multiply-add. The filter states then follow from y
    // off that path.
    using drive::Double2;
    using drive::Splat;
    const double feedbackAmount = c_.feedbackAmount;
    const double rectifierAmount = c_.rectifierAmount;
    const bool rectifier = rectifierAmount > 0.0;
    // Locals, so that they stay in registers: the buffer could alias members.
    std::array<drive::AdaaClipper2, 3> clippers = clippers_;
    Rectifier2 rectifierMemory = rectifier_;
    const StageCoefficients& S0 = c_.stages[0];
    {
        const drive::OnePoleBatch pre(S0.preHighPassCoefficient);
        Double2 state = preHighPassState_[0];
        for (int i = 0; i < n; ++i) {
            Double2 x = buffer[i];
            if (S0.preHighPassEnabled) x -= pre.LowPass(x, state);
            buffer[i] = S0.gain * x + S0.bias;
        }
        preHighPassState_[0] = state;
    }
    const Double2 feedbackGain = Splat(S0.gain * feedbackAmount);
    const drive::OnePoleBatch feedbackBatch(c_.feedbackLowPassCoefficient);
    std::array<bool, 3> quotient{};
    std::array<Double2, 3> inverseThreshold{};
    std::array<Double2, 3> squaredThreshold{};
    std::array<Double2, 3> root{};
    std::array<Double2, 3> inputGain{};   // gain, times the pre high-pass's 1 - g where there is one
    std::array<Double2, 3> postGain{};    // the post low-pass's g, or 1
    std::array<Double2, 3> scale{};       // next = scale y + offset
    std::array<Double2, 3> inputScale{};  // the stage's input times this is what its curve starts from
#pragma GCC unroll 3
    for (std::size_t j = 0; j < Count; ++j) {
        const StageCoefficients& S = c_.stages[j];
        quotient[j] = AlgebraicQuotient::Applies(clips_[j]);
        inverseThreshold[j] = Splat(clips_[j].positive.inverseThreshold);
        squaredThreshold[j] = Splat(clips_[j].positive.threshold * clips_[j].positive.threshold);
        if (quotient[j]) root[j] = AlgebraicQuotient::Root(clippers[j].previousInput, inverseThreshold[j]);
        inputGain[j] = Splat(S.preHighPassEnabled ? S.gain * (1.0 - S.preHighPassCoefficient) : S.gain);
        postGain[j] = Splat(S.postLowPassEnabled ? S.postLowPassCoefficient : 1.0);
        inputScale[j] = quotient[j] ? inverseThreshold[j] : Splat(clips_[j].positive.kappa);
    }
#pragma GCC unroll 3
    for (std::size_t j = 0; j < Count; ++j) {
        scale[j] = j + 1 < Count ? inputGain[j + 1] * postGain[j] : -(feedbackGain * feedbackBatch.g * postGain[j]);
    }
    const std::array<drive::OnePoleBatch, 3> pres{drive::OnePoleBatch(c_.stages[0].preHighPassCoefficient),
                                                  drive::OnePoleBatch(c_.stages[1].preHighPassCoefficient),
                                                  drive::OnePoleBatch(c_.stages[2].preHighPassCoefficient)};
    const std::array<drive::OnePoleBatch, 3> posts{drive::OnePoleBatch(c_.stages[0].postLowPassCoefficient),
                                                   drive::OnePoleBatch(c_.stages[1].postLowPassCoefficient),
                                                   drive::OnePoleBatch(c_.stages[2].postLowPassCoefficient)};
    std::array<Double2, 3> preState = preHighPassState_;
    std::array<Double2, 3> postState = postLowPassState_;
    Double2 feedbackState = feedbackLowPassState_;
    Double2 feedbackOutput = feedbackLowPassOutput_;
    Double2 x = buffer[0] - feedbackGain * feedbackOutput;
    Double2 scaled = x * inputScale[0];
    for (int i = 0; i < n; ++i) {
        const Double2 following = buffer[i + 1 < n ? i + 1 : i];
#pragma GCC unroll 3
        for (std::size_t j = 0; j < Count; ++j) {
            const StageCoefficients& S = c_.stages[j];
            const LateSum parts = quotient[j] ? AlgebraicQuotient::StepParts(clippers[j], root[j], x, scaled,
                                                                             inverseThreshold[j], squaredThreshold[j])
                                              : ClipStepParts(clippers[j], x, scaled, clips_[j]);
            const std::size_t after = j + 1 < Count ? j + 1 : 0;  // the stage next waiting
            // The post low-pass output is postGain y + postOffset.
            const Double2 postOffset =
                S.postLowPassEnabled ? posts[j].keep * postState[j] - posts[j].g * biasValue_[j] : -biasValue_[j];
            Double2 next;
            if (j == 0 && rectifier) {
                // The rectifier's own curve sits between the stages: no fold.
                Double2 y = parts.Value() - biasValue_[j];
                if (S.postLowPassEnabled) y = posts[j].LowPass(y, postState[j]);
                y += (rectifierMemory.Step(y) - y) * rectifierAmount;
                next = y;
                if (j + 1 < Count) {
                    const StageCoefficients& N = c_.stages[j + 1];
                    if (N.preHighPassEnabled) {
                        const Double2 offset = N.bias - inputGain[j + 1] * preState[j + 1];
                        preState[j + 1] = pres[j + 1].a * preState[j + 1] + pres[j + 1].b * y;
                        next = inputGain[j + 1] * y + offset;
                    } else {
                        next = N.gain * y + N.bias;
                    }
                } else {
                    buffer[i] = y;
                    feedbackOutput = feedbackBatch.LowPass(y, feedbackState);
                    next = following - feedbackGain * feedbackOutput;
                }
                x = next;
                scaled = next * inputScale[after];
                continue;
            }
            if (j + 1 < Count) {
                const StageCoefficients& N = c_.stages[j + 1];
                const Double2 preOffset =
                    N.preHighPassEnabled ? N.bias - inputGain[j + 1] * preState[j + 1] : Splat(N.bias);
                const Double2 offset = inputGain[j + 1] * postOffset + preOffset;
                next = parts.Into(scale[j], offset);
                scaled = parts.Into(scale[j] * inputScale[after], offset * inputScale[after]);
            } else {
                // following - feedbackGain (keep s + g (postGain y + postOffset))
                const Double2 offset =
                    following - feedbackGain * (feedbackBatch.keep * feedbackState + feedbackBatch.g * postOffset);
                next = parts.Into(scale[j], offset);
                scaled = parts.Into(scale[j] * inputScale[after], offset * inputScale[after]);
            }
            // The filter states, from y, while the next stage runs.
            const Double2 y = parts.Value() - biasValue_[j];
            const Double2 out = S.postLowPassEnabled ? posts[j].LowPass(y, postState[j]) : y;
            if (j + 1 < Count) {
                if (c_.stages[j + 1].preHighPassEnabled) {
                    preState[j + 1] = pres[j + 1].a * preState[j + 1] + pres[j + 1].b * out;
                }
            } else {
                buffer[i] = out;
                feedbackOutput = feedbackBatch.LowPass(out, feedbackState);
            }
            x = next;
        }
    }
#pragma GCC unroll 3
    for (std::size_t j = 0; j < Count; ++j) {
        if (quotient[j]) clippers[j].previousAntiderivative = clips_[j].Antiderivative(clippers[j].previousInput);
        if (j > 0) preHighPassState_[j] = preState[j];
        postLowPassState_[j] = postState[j];
    }
    feedbackLowPassState_ = feedbackState;
    feedbackLowPassOutput_ = feedbackOutput;
    clippers_ = clippers;
    rectifier_ = rectifierMemory;
}

}  // namespace raredazo::fuzz
