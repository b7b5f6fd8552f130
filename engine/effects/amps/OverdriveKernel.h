#pragma once

// The overdrive circuit for both channels, one per lane of a Double2, over
// the oversampled values of one sub-block (the frame's Traits::Kernel). Held
// to the scalar circuit of OverdriveCircuit.h in the tests; the two differ by
// rounding. Compiled twice, in OverdriveKernel.cpp and OverdriveKernelAvx2.cpp.

#include <array>

#include "engine/effects/amps/OverdriveEffect.h"

namespace raredazo::overdrive {

// The circuit of both channels, one per lane, for one sub-block.
class Traits::Kernel {
public:
    Kernel(const Coefficients& c, const ChannelState& a, const ChannelState& b)
        : c_(c), clip_(c.clip), feedbackClip_(c.feedbackClip) {
        inputHighPassState_ = drive::Lanes(a.inputHighPassState, b.inputHighPassState);
        bassHighPassState_ = drive::Lanes(a.bassHighPassState, b.bassHighPassState);
        gainLowPassState_ = drive::Lanes(a.gainLowPassState, b.gainLowPassState);
        feedbackClipper_.Load(a.feedbackClipper, b.feedbackClipper);
        correctionState_ = drive::Lanes(a.correctionState, b.correctionState);
        previousPreClip_ = drive::Lanes(a.previousPreClip, b.previousPreClip);
        postLowPassState_ = drive::Lanes(a.postLowPassState, b.postLowPassState);
        toneState_ = drive::Lanes(a.toneState, b.toneState);
        dcBlockState_ = drive::Lanes(a.dcBlockState, b.dcBlockState);
        outputClipper_.Load(a.outputClipper, b.outputClipper);
    }

    void Store(ChannelState& s, int lane) const {
        s.inputHighPassState = inputHighPassState_[lane];
        s.bassHighPassState = bassHighPassState_[lane];
        s.gainLowPassState = gainLowPassState_[lane];
        feedbackClipper_.Store(s.feedbackClipper, lane);
        s.correctionState = correctionState_[lane];
        s.previousPreClip = previousPreClip_[lane];
        s.postLowPassState = postLowPassState_[lane];
        s.toneState = toneState_[lane];
        s.dcBlockState = dcBlockState_[lane];
        outputClipper_.Store(s.outputClipper, lane);
    }

    // The input high-pass.
    QM_DRIVE_INLINE drive::Double2 Input(drive::Double2 u) {
        return u - drive::OnePoleLowPass(u, inputHighPassState_, drive::Splat(c_.inputHighPass));
    }

    // The oversampled circuit over n values in place, in the AVX2/FMA copy
    // where the processor has it (OverdriveKernelAvx2.cpp), else the plain
    // one (OverdriveKernel.cpp).
    void Circuit(drive::Double2* buffer, int n);
    void Run(drive::Double2* buffer, int n);
    void RunAvx2(drive::Double2* buffer, int n);

    // Tone, DC blocker and makeup.
    QM_DRIVE_INLINE drive::Double2 Output(drive::Double2 y) {
        const drive::Double2 lp = drive::OnePoleLowPass(y, toneState_, drive::Splat(c_.toneLowPass));
        const drive::Double2 t = c_.toneLowGain * lp + c_.toneHighGain * (y - lp);
        const drive::Double2 z = t - drive::OnePoleLowPass(t, dcBlockState_, drive::Splat(c_.dcBlock));
        return z * c_.makeupGain;
    }

private:
    void SteeredGainStage(const drive::Double2* buffer, drive::Double2* limited, int n, drive::Double2& sb,
                          drive::Double2& sl, drive::Double2& correctionState, drive::Double2& previousPreClip);
    void ClipLimited(drive::Double2* values, int n);

    const Coefficients& c_;
    drive::ClipKernel2 clip_;
    drive::ClipKernel2 feedbackClip_;
    drive::Double2 inputHighPassState_;
    drive::Double2 bassHighPassState_;
    drive::Double2 gainLowPassState_;
    drive::AdaaClipper2 feedbackClipper_;
    drive::Double2 correctionState_;
    drive::Double2 previousPreClip_;
    drive::Double2 postLowPassState_;
    drive::Double2 toneState_;
    drive::Double2 dcBlockState_;
    drive::AdaaClipper2 outputClipper_;
};

// The feedback limiter's hard curve on both lanes: x between -Tn and Tp and
// the limit beyond each.
struct HardLimits {
    drive::Double2 tp, mtn, tn;

    explicit HardLimits(const drive::ClipShape& shape)
        : tp(drive::Splat(shape.positiveThreshold)),
          mtn(drive::Splat(-shape.negativeThreshold)),
          tn(drive::Splat(shape.negativeThreshold)) {}

    QM_DRIVE_INLINE drive::Double2 Value(drive::Double2 x) const { return simd::Min(tp, simd::Max(mtn, x)); }

    // As ClipKernel2's hard curve.
    QM_DRIVE_INLINE drive::Double2 Antiderivative(drive::Double2 x) const {
        const drive::Double2 u = drive::Abs(x);
        const drive::Double2 t = x >= drive::Splat(0.0) ? tp : tn;
        return drive::Select(u <= t, 0.5 * u * u, (u - 0.5 * t) * t);
    }

    // The curve's mean over the segment q -> p. Where both ends lie on one
    // piece of the curve it is (q + p)/2 or the limit, which the quotient of
    // the antiderivatives gives up to rounding and the plain curve at the
    // midpoint gives exactly; only a segment across a limit takes the
    // quotient (or, too short for it, the curve at its midpoint).
    QM_DRIVE_INLINE drive::Double2 Mean(drive::Double2 q, drive::Double2 p) const {
        using drive::Double2;
        using drive::Mask2;
        const Mask2 up = (p >= tp) & (q >= tp);
        const Mask2 down = (p <= mtn) & (q <= mtn);
        const Mask2 inside = (p >= mtn) & (p <= tp) & (q >= mtn) & (q <= tp);
        Double2 y = up ? tp : (down ? mtn : 0.5 * (p + q));
        const Mask2 across = ~(up | down | inside);
        if (__builtin_expect(drive::AnyLane(across), 0)) {
            const Double2 dx = p - q;
            Double2 step = (Antiderivative(p) - Antiderivative(q)) / dx;
            const Mask2 near = ~(drive::Abs(dx) > drive::lanes_detail::gTranscendental.nearStep);
            if (drive::AnyLane(near)) step = near ? Value(0.5 * (p + q)) : step;
            y = across ? step : y;
        }
        return y;
    }
};

// The gain stage with the feedback limiter steering it (slope > 0) and the
// limiter's anti-aliased step, over n >= 1 values; limited receives the
// limiter's output.
//
// Everything from one value's output to the next one's is linear except the
// steering's shares, so the path from one output to the next is cut down to
// the shares and one multiply-add. With
//   u = (Tp - pre)·above + (-Tn - pre)·below,
// the steering target is u/slope and the corrected input
//   xc = x + kc·cs + gc·u/slope    (kc = 1 - Gc, gc = Gc),
// after which the memory moves on as
//   cs' = (1 - 2Gc)·cs + 2Gc·u/slope,
//   sl' = (1 - 2v)·sl + 2vS·(1 - Gb)·(xc - sb),
//   sb' = (1 - 2Gb)·sb + 2Gb·xc.
// The next output slope·(x' - sb') + (1 - v)·sl' is then A + K·u, where A
// is known before u; and the A after that is B + J·u, where B depends only
// on the memory before this value. Both are worked out beside the path
// while the shares are found; the memory itself follows behind. This is the
// same arithmetic, rounded in another order.
//
// The shares are 0 or 1 except where a lane crosses a threshold, a few times
// per period; only then are the crossing fractions divided out. Then
// u = h(pre) - pre, with h the limiter's hard curve; and where pre stays on
// one piece of h, the limiter's mean over the segment from the previous pre
// is (h(q) + h(pre))/2 (the limit, or the midpoint) exactly. The limiter's
// previous input is the gain stage's previous output, previousPreClip.
inline void Traits::Kernel::SteeredGainStage(const drive::Double2* buffer, drive::Double2* limited, int n,
                                             drive::Double2& sb, drive::Double2& sl, drive::Double2& correctionState,
                                             drive::Double2& previousPreClip) {
    using drive::Double2;
    using drive::Mask2;
    using drive::Splat;
    const double S = c_.driveGain;
    const double Gb = c_.bassHighPass;
    const double v = c_.gainLowPass;
    const double Gc = c_.correctionLowPass;
    const double slope = v * S * (1.0 - Gb);
    const double oneMinusV = 1.0 - v;
    const double inverseSlope = 1.0 / slope;
    const double bassDecay = 1.0 - 2.0 * Gb;
    const double bassTake = 2.0 * Gb;
    const double gainKeep = 1.0 - 2.0 * v;
    const double gainTake = 2.0 * v * S * (1.0 - Gb);  // of xc - sb
    const double correctionKeep = 1.0 - Gc;
    const double correctionDecay = 1.0 - 2.0 * Gc;
    const double inputFromSteering = Gc * inverseSlope;
    const double stateFromSteering = 2.0 * Gc * inverseSlope;
    // The next output from the memory, the corrected input and the next input:
    //   slope·x' + c1·sl - c2·sb + M·xc.
    const double c1 = oneMinusV * gainKeep;
    const double c2 = slope * bassDecay + oneMinusV * gainTake;
    const double M = oneMinusV * gainTake - slope * bassTake;
    // The same one value further on, from this value's memory:
    //   B = slope·x'' + M·x' + e0·x + e1·sl + e2·sb + e3·cs.
    const double e0 = c1 * gainTake - c2 * bassTake;
    const double e1 = c1 * gainKeep;
    const double e2 = -(c1 * gainTake + c2 * bassDecay);
    const double e3 = correctionKeep * (e0 + M * correctionDecay);
    const Double2 K = Splat(M * inputFromSteering);
    const Double2 J = Splat(e0 * inputFromSteering + M * correctionKeep * stateFromSteering);
    // u's share of the memory after it, and of B through that memory.
    const double slFromSteering = gainTake * inputFromSteering;
    const double sbFromSteering = bassTake * inputFromSteering;
    const Double2 L = Splat(e1 * slFromSteering + e2 * sbFromSteering + e3 * stateFromSteering);
    const HardLimits hard(c_.feedbackClip);
    const Double2 tp = hard.tp;
    const Double2 mtn = hard.mtn;
    // The inputs' part of B, for the whole batch first; the last repeated,
    // for the look-ahead at the batch's end.
    Double2 inputPart[drive::kMaxBatch + 1];
    for (int i = 0; i + 2 < n; ++i) inputPart[i] = slope * buffer[i + 2] + M * buffer[i + 1] + e0 * buffer[i];
    for (int i = n > 2 ? n - 2 : 0; i < n; ++i) {
        const Double2 x1 = buffer[i + 1 < n ? i + 1 : n - 1];
        const Double2 x2 = buffer[i + 2 < n ? i + 2 : n - 1];
        inputPart[i] = slope * x2 + M * x1 + e0 * buffer[i];
    }
    inputPart[n] = inputPart[n - 1];

    Double2 cs = correctionState;
    Double2 q = previousPreClip;
    Double2 p = slope * (buffer[0] - sb) + oneMinusV * sl;
    const Double2 first = p;
    Double2 A = slope * buffer[n > 1 ? 1 : 0] - c2 * sb + c1 * sl + M * (buffer[0] + correctionKeep * cs);
    Double2 B = inputPart[0] + (e1 * sl + e2 * sb) + e3 * cs;
    // Which side of each limit the previous value lay on: a lane whose side
    // changes may cross, and takes the crossing fractions (which also give
    // the plain 0 or 1 where it only touches a limit) and the limiter's
    // mean in full. The side is one lane value: -1 above Tp, 1 below -Tn, 0
    // between.
    Mask2 qSide = (q > tp) - (q < mtn);
    Double2 hq = hard.Value(q);
    for (int i = 0; i < n; ++i) {
        // Beside the path: the memory moved on by this input alone, and the
        // next B from it. u then adds to each in one multiply-add.
        const Double2 base = buffer[i] + correctionKeep * cs;
        const Double2 csHeld = correctionDecay * cs;
        const Double2 slHeld = gainKeep * sl + gainTake * (base - sb);
        const Double2 sbHeld = bassDecay * sb + bassTake * base;
        const Double2 C = (inputPart[i + 1] + e3 * csHeld) + (e1 * slHeld + e2 * sbHeld);

        const Mask2 pAbove = p > tp;
        const Mask2 pBelow = p < mtn;
        const Double2 hp = hard.Value(p);
        Double2 u = hp - p;
        Double2 y = 0.5 * (hq + hp);
        const Mask2 pSide = pAbove - pBelow;
        const Mask2 sameSide = pSide == qSide;
        if (__builtin_expect(!drive::AllLanes(sameSide), 0)) {
            const Double2 above = drive::SegmentShareAbove(q, p, tp);
            const Double2 below = drive::SegmentShareBelow(q, p, mtn);
            u = (tp - p) * above + (mtn - p) * below;
            y = hard.Mean(q, p);
        }
        qSide = pSide;
        hq = hp;
        limited[i] = y;
        q = p;
        p = A + K * u;
        A = B + J * u;
        B = C + L * u;
        cs = csHeld + stateFromSteering * u;
        sl = slHeld + slFromSteering * u;
        sb = sbHeld + sbFromSteering * u;
    }
    correctionState = cs;
    previousPreClip = q;

    // The limiter's first value after a reset is its plain curve.
    drive::AdaaClipper2& limiter = feedbackClipper_;
    if (drive::AnyLane(~limiter.hasPrevious)) {
        limited[0] = limiter.hasPrevious ? limited[0] : hard.Value(first);
        limiter.hasPrevious = ~Mask2{};
    }
    limiter.previousInput = q;
    limiter.previousAntiderivative = hard.Antiderivative(q);
}

// The output clipper's anti-aliased step over n values of the limiter's
// output in place (AdaaClipper2::Run with the curve at the limits known).
//
// At full drive the gain stage sits beyond a limit for long stretches. Where
// two successive values lie beyond the same limit, the limiter's mean over
// the segment between them is the limit itself, taken exactly; the output
// clipper then sees a segment of no length and takes its curve at the limit,
// worked out once here, instead of evaluating the curve at each such value.
inline void Traits::Kernel::ClipLimited(drive::Double2* values, int n) {
    using drive::Double2;
    using drive::Mask2;
    using drive::Splat;
    const Double2 tp = Splat(c_.feedbackClip.positiveThreshold);
    const Double2 mtn = Splat(-c_.feedbackClip.negativeThreshold);
    const Double2 zero = Splat(0.0);
    const Double2 top = clip_.Value(tp);
    const Double2 bottom = clip_.Value(mtn);
    drive::AdaaClipper2& clipper = outputClipper_;
    Double2 F[drive::kMaxBatch];
    clip_.Antiderivatives(values, F, n);
    // One value's step; after it the clipper has a previous value.
    auto step = [&](int i) {
        const Double2 x = values[i];
        const Double2 dx = x - clipper.previousInput;
        Double2 y = (F[i] - clipper.previousAntiderivative) / dx;
        const Mask2 plain = ~clipper.hasPrevious | ~(drive::Abs(dx) > drive::lanes_detail::gTranscendental.nearStep);
        if (drive::AnyLane(plain)) {
            const Mask2 still = clipper.hasPrevious & (dx == zero);
            const Mask2 atTop = still & (x == tp);
            const Mask2 atBottom = still & (x == mtn);
            Double2 value = atTop ? top : bottom;
            const Mask2 other = plain & ~(atTop | atBottom);
            if (__builtin_expect(drive::AnyLane(other), 0)) {
                const Double2 at = clipper.hasPrevious ? 0.5 * (x + clipper.previousInput) : x;
                value = other ? clip_.Value(at) : value;
            }
            y = plain ? value : y;
            clipper.hasPrevious = ~Mask2{};
        }
        clipper.previousInput = x;
        clipper.previousAntiderivative = F[i];
        values[i] = y;
    };
    int i = 0;
    if (n > 0 && drive::AnyLane(~clipper.hasPrevious)) step(i++);
    // With a previous value on both lanes, the quotients two values at a
    // time as Double4. A value held at a limit (a step of no length there)
    // takes the curve at that limit by selection; any other step too short
    // for its quotient takes the curve at its midpoint.
    const drive::Double4 tp4 = drive::Join(tp, tp);
    const drive::Double4 mtn4 = drive::Join(mtn, mtn);
    const drive::Double4 top4 = drive::Join(top, top);
    const drive::Double4 bottom4 = drive::Join(bottom, bottom);
    const drive::Double4 zero4 = drive::Join(zero, zero);
    const drive::Double4 nearStep4 = drive::lanes_detail::gTranscendental4.nearStep;
    Double2 previousInput = clipper.previousInput;
    Double2 previousF = clipper.previousAntiderivative;
    for (; i + 1 < n; i += 2) {
        const Double2 x0 = values[i];
        const Double2 x1 = values[i + 1];
        const drive::Double4 x = drive::Join(x0, x1);
        const drive::Double4 dx = x - drive::Join(previousInput, x0);
        drive::Double4 y = (drive::Join(F[i], F[i + 1]) - drive::Join(previousF, F[i])) / dx;
        const drive::Mask4 plain = ~(drive::Abs(dx) > nearStep4);
        const drive::Mask4 still = dx == zero4;
        const drive::Mask4 atTop = still & (x == tp4);
        const drive::Mask4 atBottom = still & (x == mtn4);
        y = atTop ? top4 : (atBottom ? bottom4 : y);
        const drive::Mask4 other = plain & ~(atTop | atBottom);
        const drive::Double4 otherBits = reinterpret_cast<drive::Double4>(other);
        if (__builtin_expect(drive::AnyLane(reinterpret_cast<Mask2>(drive::Low(otherBits)) |
                                            reinterpret_cast<Mask2>(drive::High(otherBits))),
                             0)) {
            const Double2 y0 = clip_.Value(0.5 * (x0 + previousInput));
            const Double2 y1 = clip_.Value(0.5 * (x1 + x0));
            y = other ? drive::Join(y0, y1) : y;
        }
        values[i] = drive::Low(y);
        values[i + 1] = drive::High(y);
        previousInput = x1;
        previousF = F[i + 1];
    }
    clipper.previousInput = previousInput;
    clipper.previousAntiderivative = previousF;
    if (i < n) step(i);
}

// Gain stage (bass high-pass, drive, low-pass) with the optional feedback
// limiter steering its memory, the clippers, the post low-pass and the clean
// blend, once per oversampled value.
inline void Traits::Kernel::Run(drive::Double2* buffer, int n) {
    using drive::Double2;
    using drive::Splat;
    const double S = c_.driveGain;
    const double Gb = c_.bassHighPass;
    const double v = c_.gainLowPass;
    const double slope = v * S * (1.0 - Gb);
    const double oneMinusV = 1.0 - v;
    const double twoV = 2.0 * v;
    const bool limiter = c_.feedbackClipEnabled;
    const bool steer = slope > 1e-9;
    const bool postLowPass = c_.postLowPassEnabled;
    const double clippedScale = c_.clippedScale;
    const double cleanBlend = c_.cleanBlend;

    // The gain stage and the limiter's steering run sample by sample (their
    // memory feeds back); the clippers then run over the whole batch, their
    // curves two values at a time; the post low-pass and the blend last.
    const drive::OnePoleBatch bass(Gb);
    const Double2 gainKeep = Splat(1.0 - twoV);  // sl <- sl + 2v (S hp - sl)
    const Double2 gainTake = Splat(twoV * S);
    Double2 sb = bassHighPassState_;
    Double2 sl = gainLowPassState_;
    Double2 previousPreClip = previousPreClip_;  // locals: the buffer cannot alias them
    Double2 correctionState = correctionState_;
    Double2 clipped[drive::kMaxBatch];
    if (limiter && steer && n > 0) {
        SteeredGainStage(buffer, clipped, n, sb, sl, correctionState, previousPreClip);
    } else {
        for (int i = 0; i < n; ++i) {
            const Double2 x = buffer[i];
            const Double2 pre = slope * (x - sb) + oneMinusV * sl;
            if (limiter) {
                // No steering: the shares are not needed, only the memory.
                previousPreClip = pre;
            }
            const Double2 hp = x - bass.LowPass(x, sb);
            sl = gainKeep * sl + gainTake * hp;
            clipped[i] = pre;
        }
    }
    previousPreClip_ = previousPreClip;
    correctionState_ = correctionState;
    bassHighPassState_ = sb;
    gainLowPassState_ = sl;

    if (limiter) {
        if (!(steer && n > 0)) feedbackClipper_.Run(clipped, clipped, n, feedbackClip_);
        ClipLimited(clipped, n);
    } else {
        outputClipper_.Run(clipped, clipped, n, clip_);
    }
    if (!postLowPass) {
        for (int i = 0; i < n; ++i) buffer[i] = clipped[i] * clippedScale + buffer[i] * cleanBlend;
        return;
    }
    const drive::OnePoleBatch post(c_.postLowPass);
    const Double2 scale = Splat(clippedScale);
    const Double2 clean = Splat(cleanBlend);
    Double2 s = postLowPassState_;
    for (int i = 0; i < n; ++i) buffer[i] = post.LowPass(clipped[i], s) * scale + buffer[i] * clean;
    postLowPassState_ = s;
}

}  // namespace raredazo::overdrive
