/*
 * Builds a decaying, dispersed stereo tail one frame at a time from per-side delay lines and
 * filters, with one envelope and one chirp cascade serving both sides. SetParam stores a control
 * and UpdateParameters turns the controls into targets and coefficients; Process then glides its
 * working gains, mix, drive and delay scale toward those targets. Prepare sizes the rings and has
 * to succeed first, as Process passes the input through until then. Within a frame the tank lines
 * are read, sent through the chirp cascade and pushed back last, which closes the loop.
 */
#include "engine/effects/time/SpringReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/ChannelCopy.h"
#include "engine/effects/framework/Lanes.h"
#include "engine/effects/framework/OnePole.h"

namespace raredazo {

namespace {

using reverb_dsp::ClampDelay;
using reverb_dsp::Finite;
using reverb_dsp::FlushTiny;
using reverb_dsp::MsToSamples;
using reverb_dsp::Saturate;

// Self and cross gains together bound each line's recirculation. At the feedback cap of 1.02 the
// first line has 0.9 * 1.02 + 0.03 = 0.948, and the other two come out lower, so raising a gain
// here eats into the margin below one.
constexpr std::array<float, 3> kSelfGain = {0.9f, 0.86f, 0.82f};
constexpr std::array<float, 3> kCrossGain = {0.03f, 0.038f, 0.046f};
constexpr std::array<float, 3> kInputGain = {0.48f, 0.4f, 0.32f};

// Four chirp lines side by side.
using Quad = simd::Float4;
using QuadMask = simd::MaskOf<Quad>;

// One allpass stage of four lines: `slot` holds each line's state.
inline Quad ChirpStage(Quad in, float* slot) {
    // The slot was written one ring turn ago, so the stage is an allpass with that delay. An
    // impulse of 1 gives 0.6 at once and stores 1; a turn later w is -0.6 and the output is 0.64.
    Quad held;
    std::memcpy(&held, slot, sizeof(held));
    const Quad w = in - 0.6f * held;
    // Flush tiny states to zero: |w| < 1e-9, with NaN kept as it is.
    const QuadMask tiny = (w < 1e-9f) & (w > -1e-9f);
    QuadMask bits;
    std::memcpy(&bits, &w, sizeof(bits));
    bits &= ~tiny;
    std::memcpy(slot, &bits, sizeof(bits));
    return 0.6f * w + held;
}

// The tank and dispersion delays in seconds, per side.
template <std::size_t N>
constexpr std::array<float, N> Seconds(const std::array<double, N>& ms) {
    std::array<float, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<float>(ms[i] / 1000.0);
    return out;
}
constexpr std::array<std::array<float, 6>, 2> kDispersionSeconds = {Seconds(SpringReverbEffect::kDispersionDelayMsL),
                                                                    Seconds(SpringReverbEffect::kDispersionDelayMsR)};
constexpr std::array<std::array<float, 3>, 2> kTankSeconds = {Seconds(SpringReverbEffect::kTankDelayMsL),
                                                              Seconds(SpringReverbEffect::kTankDelayMsR)};

}  // namespace

void SpringReverbEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(spring_reverb::kParams, key);
    if (row == spring_reverb::kParams.size()) return;
    const std::optional<double> stored = StoredValue(spring_reverb::kParams[row], value);
    if (!stored) return;
    // The targets glide in Process, but the input delay, the band-passes and the input high-pass
    // derived below take effect at once.
    this->*Slots()[row] = *stored;
    UpdateParameters();
}

const std::array<double SpringReverbEffect::*, spring_reverb::kParams.size()>& SpringReverbEffect::Slots() {
    static constexpr std::array<double SpringReverbEffect::*, spring_reverb::kParams.size()> slots = [] {
        std::array<double SpringReverbEffect::*, spring_reverb::kParams.size()> s{};
        // Slots are placed by key, so the order of kParams does not matter. A row added there
        // needs an entry here, since an unset slot is a null member pointer.
        s[RowOf(spring_reverb::kParams, "decay")] = &SpringReverbEffect::decay_;
        s[RowOf(spring_reverb::kParams, "tone")] = &SpringReverbEffect::tone_;
        s[RowOf(spring_reverb::kParams, "drive")] = &SpringReverbEffect::drive_;
        s[RowOf(spring_reverb::kParams, "mix")] = &SpringReverbEffect::mix_;
        return s;
    }();
    return slots;
}

double SpringReverbEffect::GetParam(const std::string& key) const {
    const std::size_t row = RowIndex(spring_reverb::kParams, key);
    return row == spring_reverb::kParams.size() ? 0.0 : this->*Slots()[row];
}

void SpringReverbEffect::UpdateParameters() {
    const double fs = sampleRate;
    const double fs1 = std::max(1.0, fs);
    const double dt = 1.0 / fs1;

    // Drive lengthens the input delay from 1.5 ms to 5 ms. At drive 0.18 and 48000 Hz this is 2.13
    // ms, or 102 whole samples.
    const double delay = (1.5 + 3.5 * drive_) * fs * 0.001;
    std::uint64_t inputDelay = delay > 1.0 ? static_cast<std::uint64_t>(delay) : 1;
    if (!sides_[0].input.Empty()) inputDelay = std::min<std::uint64_t>(inputDelay, sides_[0].input.Length() - 1);
    targets_.inputDelay = inputDelay;

    // Prepare sizes the tank and dispersion rings for delays stretched by 1.35, so that factor and
    // this upper limit belong together.
    const float u = static_cast<float>(std::clamp(0.88 + 0.3 * tone_ - 0.05 * drive_, 0.82, 1.35));
    targets_.tankScale = u;
    // Loss per pass grows with the tank scale, because a longer loop makes fewer passes per
    // second; the decay time thus stays about the same when tone or drive moves the scale.
    const double g = std::pow(10.0, -0.2405 * static_cast<double>(u) * std::pow(6.0, -std::clamp(decay_, 0.0, 1.0)));
    // Solves 0.86 * feedback + 0.038 = g, the middle line's self plus cross gain. For g = 0.765
    // the feedback is about 0.845. The floor of 0.2 meets the formula at g = 0.21, so there is no
    // jump.
    targets_.feedback = static_cast<float>(g < 0.21 ? 0.2 : std::min((g - 0.038) / 0.86, 1.02));
    targets_.damping = static_cast<float>(std::clamp(0.22 + 0.42 * tone_, 0.18, 0.66));
    targets_.outputLowPass = static_cast<float>(std::clamp(0.06 + 0.22 * tone_, 0.06, 0.28));

    auto highPass = [dt](double fc) {
        const double rc = 1.0 / (2.0 * std::numbers::pi * fc);
        return static_cast<float>(rc / (rc + dt));
    };
    inputHighPass_ = highPass(std::clamp(130.0 + 220.0 * tone_, 120.0, 380.0));
    tankHighPass_ = highPass(30.0);

    auto bandPass = [fs](double f, double q) { return BandPass::Splat(biquad::BandPass(f, q, fs)); };
    const double f1 = 1100.0 + 1700.0 * tone_;
    bands_[0] = bandPass(f1, 0.85 + 0.5 * drive_);
    bands_[1] = bandPass(std::clamp(1.85 * f1, 2000.0, 6200.0), 0.65 + 0.35 * drive_);

    attack_ = static_cast<float>(OnePoleSmoothingCoefficient(400.0, fs1));
    release_ = static_cast<float>(OnePoleSmoothingCoefficient(22.2222, fs1));
}

void SpringReverbEffect::Prepare(double rate, int blockSize) {
    // The negated comparison also rejects NaN. A rejected call leaves the earlier setup as it was.
    if (!(rate > 0.0) || !std::isfinite(rate) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;

    for (int side = 0; side < 2; ++side) {
        Side& s = sides_[side];
        const auto& tankMs = side == 0 ? kTankDelayMsL : kTankDelayMsR;
        const auto& dispMs = side == 0 ? kDispersionDelayMsL : kDispersionDelayMsR;
        s.input.Resize(MsToSamples(18.0, rate));
        for (std::size_t k = 0; k < 3; ++k) s.tank[k].Resize(MsToSamples(1.35 * tankMs[k] + 12.0, rate));
        for (std::size_t j = 0; j < 6; ++j) s.dispersion[j].Resize(MsToSamples(1.35 * dispMs[j] + 4.0, rate));
    }

    const double fs1 = std::max(1.0, rate);
    fastStep_ = static_cast<float>(OnePoleSmoothingCoefficient(66.6667, fs1));
    slowStep_ = static_cast<float>(OnePoleSmoothingCoefficient(8.3333, fs1));
    outputGain_ = 1.5771708f;
    // The chirp delay stays near 1/12000 s: 4 samples at 48000 Hz, 8 at 96000 Hz. The cap of 16 is
    // the number of ring slots that chirp_ holds per stage.
    chirpLength_ = static_cast<std::uint64_t>(std::clamp<long>(std::lround(rate / 12000.0), 1, 16));

    // Runs after the rings are sized, because it limits the input delay by the ring length. The
    // working values then start on their targets, so the first block does not glide.
    UpdateParameters();
    feedback_ = targets_.feedback;
    damping_ = targets_.damping;
    outLowPass_ = targets_.outputLowPass;
    tankScale_ = targets_.tankScale;
    smoothMix_ = static_cast<float>(mix_);
    smoothDrive_ = static_cast<float>(drive_);
    Reset();
}

// Clears the sound held in rings and filters but keeps the controls, the targets and the glided
// values.
void SpringReverbEffect::Reset() {
    for (Side& s : sides_) {
        s.input.Clear();
        for (auto& line : s.tank) line.Clear();
        for (auto& stage : s.dispersion) stage.Clear();
        s.damp.fill(0.0f);
        s.hpIn.fill(0.0f);
        s.hpOut.fill(0.0f);
        s.outLowPass = s.inHpIn = s.inHpOut = 0.0f;
        for (auto& band : s.band) band = {0.0f, 0.0f};
    }
    for (auto& stage : chirp_)
        for (auto& slot : stage) slot.fill(0.0f);
    chirpPhase_ = 0;
    envelope_ = 0.0f;
}

// Audio thread: no allocation, no locks.
void SpringReverbEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (outputs == nullptr || numSamples <= 0) return;
    const auto n = static_cast<std::size_t>(numSamples);
    const float* in[2] = {inputs != nullptr ? inputs[0] : nullptr, inputs != nullptr ? inputs[1] : nullptr};

    // The reverb state stands still while the effect is disabled, so a tail left in the rings goes
    // on when it is enabled again.
    if (!Prepared() || !enabled.load(std::memory_order_relaxed)) {
        for (int c = 0; c < 2; ++c) channel::CopyOrSilence(in[c], outputs[c], numSamples);
        return;
    }

    const float fs = static_cast<float>(sampleRate);
    const std::size_t inputDelay = targets_.inputDelay;
    const float targetMix = static_cast<float>(mix_);
    const float targetDrive = static_cast<float>(drive_);

    // Frames do not depend on the block length: a block longer than the
    // prepared size runs to its end.
    for (std::size_t i = 0; i < n; ++i) {
        // A missing right input takes the left one, so a mono source feeds both sides; a missing
        // left input is silence.
        const float x[2] = {in[0] != nullptr ? Finite(in[0][i]) : 0.0f,
                            in[1] != nullptr ? Finite(in[1][i]) : (in[0] != nullptr ? Finite(in[0][i]) : 0.0f)};

        feedback_ += (targets_.feedback - feedback_) * fastStep_;
        damping_ += (targets_.damping - damping_) * fastStep_;
        outLowPass_ += (targets_.outputLowPass - outLowPass_) * fastStep_;
        smoothMix_ += (targetMix - smoothMix_) * fastStep_;
        smoothDrive_ += (targetDrive - smoothDrive_) * fastStep_;
        // The scale moves the read positions, which bends the pitch, so it has its own step
        // instead of sharing fastStep_.
        tankScale_ += (targets_.tankScale - tankScale_) * slowStep_;
        const float d = smoothDrive_;
        const float scaledRate = tankScale_ * fs;

        float h[2];
        for (int side = 0; side < 2; ++side) {
            Side& s = sides_[side];
            h[side] = FlushTiny(inputHighPass_ * (s.inHpOut + x[side] - s.inHpIn));
            s.inHpOut = h[side];
            s.inHpIn = x[side];
        }
        const float level = std::max(std::fabs(h[0]), std::fabs(h[1]));
        // The louder side drives one envelope for both, so the band-pass colour rises equally left
        // and right.
        envelope_ += (level - envelope_) * (level > envelope_ ? attack_ : release_);

        const float mid = (h[0] + h[1]) * 0.5f;
        const float spread = 0.175f * (h[0] - h[1]);
        float feed[2] = {mid + spread, mid - spread};
        if (d > 0.0f) {
            const float k = 1.0f + 6.0f * d;
            // Dividing by the saturated k maps an input of 1 back to 1. Above a drive of 0.75,
            // where k exceeds 5.5, the norm is taken as 1.
            const float norm = d > 0.75f ? 1.0f : Saturate(k);
            feed[0] = Saturate(k * feed[0]) / norm;
            feed[1] = Saturate(k * feed[1]) / norm;
        }

        float p[2];
        alignas(32) float lane[kLanes] = {};
        for (int side = 0; side < 2; ++side) {
            Side& s = sides_[side];
            s.input.buffer[s.input.writeIndex] = feed[side];
            float v = s.input.Ago(inputDelay);
            if (++s.input.writeIndex == s.input.Length()) s.input.writeIndex = 0;

            const auto& dispSeconds = kDispersionSeconds[side];
            for (std::size_t j = 0; j < 6; ++j) {
                reverb_dsp::Ring& stage = s.dispersion[j];
                const float delay = ClampDelay(scaledRate * dispSeconds[j], stage);
                // An allpass whose output feeds the next stage. An impulse of 1 gives -0.58 at
                // once and pushes 1 - 0.3364 = 0.6636, which comes out one stage delay later.
                const float y = stage.ReadLinear(delay) - 0.58f * v;
                stage.Push(v + 0.58f * y);
                v = y;
            }
            p[side] = v;

            const auto& tankSeconds = kTankSeconds[side];
            for (std::size_t k = 0; k < 3; ++k) {
                const float delay = ClampDelay(scaledRate * tankSeconds[k], s.tank[k]);
                const float read = s.tank[k].ReadLinear(delay);
                const float lp = FlushTiny(s.damp[k] + (read - s.damp[k]) * damping_);
                // hpIn still holds the previous damped sample here, so it is updated after this
                // line. The high-pass sits inside the loop and keeps a constant offset from
                // building up.
                const float hp = FlushTiny(tankHighPass_ * (s.hpOut[k] + lp - s.hpIn[k]));
                s.damp[k] = lp;
                s.hpIn[k] = lp;
                s.hpOut[k] = hp;
                lane[side * 3 + static_cast<int>(k)] = hp;
            }
        }

        // The chirp cascade: sixteen allpass stages in series per line; the six
        // lines run side by side, one stage at a time.
        {
            static_assert(2 * sizeof(Quad) == sizeof(float) * kLanes);
            Quad lo, hi;
            std::memcpy(&lo, lane, sizeof(lo));
            std::memcpy(&hi, lane + 4, sizeof(hi));
            for (int m = 0; m < kChirpStages; ++m) {
                // The stages share one phase, which moves on after the whole cascade has run; a
                // slot is therefore read again chirpLength_ frames after it was written.
                float* slot = chirp_[static_cast<std::size_t>(m)][chirpPhase_].data();
                lo = ChirpStage(lo, slot);
                hi = ChirpStage(hi, slot + 4);
            }
            std::memcpy(lane, &lo, sizeof(lo));
            std::memcpy(lane + 4, &hi, sizeof(hi));
        }
        std::array<float, 3> o[2] = {{lane[0], lane[1], lane[2]}, {lane[3], lane[4], lane[5]}};

        const float g = 1.0f + 1.68f * d;
        for (std::size_t k = 0; k < 3; ++k) {
            for (int side = 0; side < 2; ++side) {
                // The other side's output of the same line leaks in through the cross gain. The
                // tanks were read earlier in the frame, so these pushes cannot reach the current
                // output.
                float v =
                    kSelfGain[k] * feedback_ * o[side][k] + kCrossGain[k] * o[1 - side][k] + kInputGain[k] * p[side];
                if (d > 0.0f) v = Saturate(g * v) / g;
                sides_[side].tank[k].Push(FlushTiny(v));
            }
        }
        if (++chirpPhase_ >= chirpLength_) chirpPhase_ = 0;

        float wet[2];
        const float t = outLowPass_;
        for (int side = 0; side < 2; ++side) {
            Side& s = sides_[side];
            const float sum = outputGain_ * (o[side][0] + o[side][1] + o[side][2]);
            float band[2];
            for (int b = 0; b < 2; ++b) {
                auto& st = s.band[b];
                band[b] = biquad::Step(bands_[b], sum, st[0], st[1]);
            }
            // The envelope follows the input, not the tail, so the colour fades once the playing
            // stops even while the lines still ring.
            const float target =
                (0.68f + 0.14f * t) * sum + (0.22f + 0.38f * d) * envelope_ * (0.42f * band[0] + 0.2f * band[1]);
            s.outLowPass = FlushTiny(s.outLowPass + t * (target - s.outLowPass));
            wet[side] = s.outLowPass;
        }

        const float wetMid = (wet[0] + wet[1]) * 0.5f;
        // The factor 0.37 on either side of the mid leaves 0.74 of the difference between the wet
        // sides.
        const float wetSide = 0.37f * (wet[0] - wet[1]);
        const float dry = 1.0f - smoothMix_;
        // Both inputs of the frame were read into x before this first write, so a frame can be
        // processed in place.
        if (outputs[0] != nullptr) outputs[0][i] = FlushTiny((wetMid + wetSide) * smoothMix_ + x[0] * dry);
        if (outputs[1] != nullptr) outputs[1][i] = FlushTiny((wetMid - wetSide) * smoothMix_ + x[1] * dry);
    }
}

}  // namespace raredazo
