/*
 * Builds a stereo reverb tail from a high-passed input, a predelay with early taps, six parallel
 * damped combs per side and four allpass diffusers in series. The diffused signal can also pass
 * through a pitch shifter whose output returns to the combs one sample later. Setting a parameter
 * only recomputes target values; Process moves its smoothed copies toward most of them sample by
 * sample. Freezing makes the comb loops lossless and fades out whatever feeds them. Prepare sizes
 * the delay lines and shifter windows before it computes targets, because the shifter's speed
 * depends on its window.
 */
#include "engine/effects/time/AmbientReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "engine/effects/framework/ChannelCopy.h"
#include "engine/effects/framework/OnePole.h"

namespace raredazo {

namespace {

using reverb_dsp::ClampDelay;
using reverb_dsp::Finite;
using reverb_dsp::FlushTiny;
using reverb_dsp::MsToSamples;

constexpr std::array<double, 6> kCombPhases = {0.0, 0.9, 1.7, 2.6, 3.8, 4.9};
constexpr std::array<double, 5> kTapMsL = {7, 13, 21, 34, 49};
constexpr std::array<double, 5> kTapMsR = {10, 16, 24, 37, 52};
// Tap gains by increasing time, the same on both sides.
constexpr std::array<float, 5> kTapGains = {0.24f, 0.18f, 0.14f, 0.1f, 0.07f};
constexpr float kCombOutputGain = 0.6947823f;

}  // namespace

void AmbientReverbEffect::Shifter::Clear() {
    ring.Clear();
    phase = 0.0;
    lowPassState = highOut = highIn = 0.0f;
    output = 0.0f;
}

// Reads the ring with two heads half a window apart and crossfades between them, then filters and
// limits the sum. The head that is about to jump back across the window has weight zero at that
// moment, so the jump is not heard.
float AmbientReverbEffect::Shifter::Run(float input) {
    const double p = phase;
    const double p2 = p >= 0.5 ? p - 0.5 : p + 0.5;
    // Approximates sin(pi * p) by a parabola with one correction: at p = 0.25, 0.75 becomes about
    // 0.708. Its square and the remainder to 1 serve as the two head weights, so they sum to one.
    float y = static_cast<float>(4.0 * p * (1.0 - p));
    y += 0.225f * y * (std::fabs(y) - 1.0f);
    const float v = y * y;
    // For an upward shift the delay shrinks as the phase rises, so the head reads faster than the
    // ring is written; downward it grows. The 2 keeps both heads at least two samples back.
    const double a = upward ? (1.0 - p) * window + 2.0 : p * window + 2.0;
    const double b = upward ? (1.0 - p2) * window + 2.0 : p2 * window + 2.0;
    const float x = v * ring.ReadHermite(a) + (1.0f - v) * ring.ReadHermite(b);
    ring.Write(input);
    phase += increment;
    if (phase >= 1.0) phase -= 1.0;

    lowPassState = FlushTiny((1.0f - lowPass) * lowPassState + lowPass * x, 1e-25f);
    // A one-pole high-pass that removes DC and low rumble, which would otherwise build up as the
    // signal circulates through the combs.
    float h = highPole * (highOut + lowPassState - highIn);
    highIn = lowPassState;
    if (std::fabs(h) < 1e-25f) h = 0.0f;
    highOut = h;

    const float magnitude = std::fabs(h);
    // Linear up to 0.25, then bent so that it levels off near 0.5; an input of 0.5 gives about
    // 0.44. Value and slope match at 0.25. This bounds what the shimmer path returns to the loop.
    if (magnitude <= 0.25f) {
        output = h;
    } else {
        const float limited = 0.25f * (1.0f + reverb_dsp::FastTanh(4.0f * (magnitude - 0.25f)));
        output = h < 0.0f ? -limited : limited;
    }
    return output;
}

// Maps each parameter row to the double member that stores it. The rows for shimmerPitch and
// freeze have no double member and stay null, so callers must handle those two before using the
// table.
const std::array<double AmbientReverbEffect::*, ambient_reverb::kParams.size()>& AmbientReverbEffect::Slots() {
    using A = AmbientReverbEffect;
    static constexpr std::array<double A::*, ambient_reverb::kParams.size()> slots = [] {
        std::array<double A::*, ambient_reverb::kParams.size()> s{};
        s[Row("decay")] = &A::decay_;
        s[Row("space")] = &A::space_;
        s[Row("diffusion")] = &A::diffusion_;
        s[Row("preDelay")] = &A::preDelay_;
        s[Row("tone")] = &A::tone_;
        s[Row("width")] = &A::width_;
        s[Row("modRate")] = &A::modRate_;
        s[Row("modDepth")] = &A::modDepth_;
        s[Row("mix")] = &A::mix_;
        s[Row("outputGain")] = &A::outputGainDb_;
        s[Row("shimmer")] = &A::shimmer_;
        return s;
    }();
    return slots;
}

void AmbientReverbEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(ambient_reverb::kParams, key);
    if (row == ambient_reverb::kParams.size()) return;
    const std::optional<double> stored = StoredValue(ambient_reverb::kParams[row], value);
    if (!stored) return;
    if (row == Row("shimmerPitch")) {
        shimmerPitch_ = static_cast<int>(*stored);
    } else if (row == Row("freeze")) {
        freeze_ = *stored != 0.0;
    } else {
        this->*Slots()[row] = *stored;
    }
    UpdateParameters();
}

double AmbientReverbEffect::GetParam(const std::string& key) const {
    const std::size_t row = RowIndex(ambient_reverb::kParams, key);
    if (row == ambient_reverb::kParams.size()) return 0.0;
    if (row == Row("shimmerPitch")) return shimmerPitch_;
    if (row == Row("freeze")) return freeze_ ? 1.0 : 0.0;
    return this->*Slots()[row];
}

// Derives the targets from the stored parameters. It runs on each accepted change and once from
// Prepare.
void AmbientReverbEffect::UpdateParameters() {
    const double fs = sampleRate;
    const double fs1 = std::max(1.0, fs);
    const double dt = 1.0 / fs1;

    const double pre = fs * preDelay_ * 0.001;
    // At least one sample: 20 ms at 48 kHz gives 960, and 0 ms gives 1.
    targets_.preDelay = pre > 1.0 ? static_cast<std::uint64_t>(pre) : 1;
    const float size = static_cast<float>(0.95 + 1.55 * space_);
    targets_.sizeScale = size;
    // The loop loss in decibels grows with the size, as does the loop time, so the decay time
    // stays about the same when space changes. With space 0.5 (size 1.725) and decay 0.5 the
    // exponent is about -0.080 and the feedback 0.83. The ceiling of 0.96 keeps the tail dying
    // away.
    targets_.feedback = static_cast<float>(std::clamp(
        std::pow(10.0, -0.23103125 * static_cast<double>(size) * std::pow(25.0, -std::clamp(decay_, 0.0, 1.0))), 0.3,
        0.96));
    targets_.damping = static_cast<float>(std::clamp(0.86 - 0.64 * tone_, 0.16, 0.88));
    targets_.outputLowPass = static_cast<float>(std::clamp(0.05 + 0.28 * tone_, 0.05, 0.33));
    targets_.allpass = static_cast<float>(std::clamp(0.48 + 0.4 * diffusion_, 0.38, 0.92));

    const double w = 2.0 * std::numbers::pi * std::clamp(modRate_, 0.02, 2.0) / fs1;
    // Sine and cosine of the modulation angle per sample, which let Process turn its oscillator
    // without calling sin or cos.
    rotSin_ = static_cast<float>(std::sin(w));
    rotCos_ = static_cast<float>(std::cos(w));
    const double rc = 1.0 / (2.0 * std::numbers::pi * 70.0);
    inputHighPass_ = static_cast<float>(rc / (rc + dt));
    // Modulation depth in samples, never below 1. Space 0.5 and depth 0.5 give 2.1 * 0.5 + 0.08 =
    // 1.13 ms, about 54 samples at 48 kHz.
    targets_.modDepth = static_cast<float>(std::max(1.0, ((1.2 + 1.8 * space_) * modDepth_ + 0.08) * fs / 1000.0));
    targets_.outputGain = static_cast<float>(std::pow(10.0, outputGainDb_ / 20.0));
    const auto pitch = static_cast<std::size_t>(shimmerPitch_);
    targets_.shimmerGain = static_cast<float>(0.23988329 * shimmer_ * kShimmerLoopGain[pitch]);

    for (Side& s : sides_) {
        Shifter& sh = s.shifter;
        sh.interval = kShimmerSemitones[pitch];
        const double ratio = std::pow(2.0, sh.interval / 12.0);
        sh.upward = ratio > 1.0;
        // The delay must change by |1 - ratio| samples per sample, and one phase cycle covers the
        // window. For 12 semitones the ratio is 2, so a 3360-sample window takes 3360 samples per
        // cycle.
        sh.increment = std::fabs(1.0 - ratio) / std::max(1.0, sh.window);
    }

    // Has to come after the normal values are computed, since it replaces them, going past the
    // 0.96 ceiling.
    if (freeze_) {
        targets_.feedback = 1.0f;
        targets_.damping = 0.0f;
    }
}

void AmbientReverbEffect::Prepare(double rate, int blockSize) {
    if (!(rate > 0.0) || !std::isfinite(rate) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;

    for (int side = 0; side < 2; ++side) {
        Side& s = sides_[side];
        const auto& combMs = side == 0 ? kCombMsL : kCombMsR;
        const auto& apMs = side == 0 ? kAllpassMsL : kAllpassMsR;
        const auto& tapMs = side == 0 ? kTapMsL : kTapMsR;
        s.pre.Resize(MsToSamples(256.0, rate));
        // Each comb has room for 2.8 times its nominal time plus 8 ms. At space 1 the size is 2.5
        // and full modulation adds about 2.9 ms, so the longest read still fits.
        for (std::size_t j = 0; j < 6; ++j) s.combs[j].Resize(MsToSamples(2.8 * combMs[j] + 8.0, rate));
        for (std::size_t k = 0; k < 4; ++k) s.diffusers[k].Resize(MsToSamples(2.8 * apMs[k] + 4.0, rate));
        for (std::size_t t = 0; t < 5; ++t) s.taps[t] = MsToSamples(tapMs[t], rate);

        Shifter& sh = s.shifter;
        // The shifter window is 70 ms, but at least 16 samples at very low rates. The ring adds 12
        // samples to it because the heads reach back to window + 2.
        sh.window = rate > 228.571 ? 0.07 * rate : 16.0;
        sh.ring.Prepare(std::max<std::size_t>(static_cast<std::size_t>(std::ceil(sh.window)) + 12, 16));
        sh.lowPass = static_cast<float>(OnePole<float>::Coefficient(7000.0, rate));
        sh.highPole = static_cast<float>(std::exp(-2.0 * std::numbers::pi * std::min(120.0, 0.49 * rate) / rate));
        sh.Clear();
    }

    const double fs1 = std::max(1.0, rate);
    fastStep_ = static_cast<float>(OnePoleSmoothingCoefficient(66.6667, fs1));
    slowStep_ = static_cast<float>(OnePoleSmoothingCoefficient(5.5556, fs1));
    freezeStep_ = static_cast<float>(OnePoleSmoothingCoefficient(16.6667, fs1));
    for (std::size_t j = 0; j < 6; ++j) {
        // Fixed phase offsets per comb. With their sine and cosine stored, one oscillator can
        // serve all six combs through the angle-sum formula.
        combSin_[j] = static_cast<float>(std::sin(kCombPhases[j]));
        combCos_[j] = static_cast<float>(std::cos(kCombPhases[j]));
    }

    UpdateParameters();
    // The smoothed values start at their targets, so the first block after Prepare does not sweep
    // in from old settings.
    feedback_ = targets_.feedback;
    damping_ = targets_.damping;
    allpass_ = targets_.allpass;
    outLowPass_ = targets_.outputLowPass;
    sizeScale_ = targets_.sizeScale;
    outputGain_ = targets_.outputGain;
    shimmerGain_ = targets_.shimmerGain;
    smoothMix_ = static_cast<float>(mix_);
    smoothWidth_ = static_cast<float>(width_);
    freezeAmount_ = freeze_ ? 1.0f : 0.0f;
    shimmerFrames_ = 0;
    Reset();
}

// Silences the audio state but leaves the smoothed parameters alone.
void AmbientReverbEffect::Reset() {
    for (Side& s : sides_) {
        s.pre.Clear();
        for (auto& comb : s.combs) comb.Clear();
        for (auto& diffuser : s.diffusers) diffuser.Clear();
        s.damp.fill(0.0f);
        s.hpIn = s.hpOut = s.wet = 0.0f;
        s.shifter.Clear();
    }
    oscSin_ = 0.0f;
    // The oscillator starts at angle zero as the pair (0, 1). It must not be (0, 0), since
    // rotation would keep it there.
    oscCos_ = 1.0f;
}

// Audio thread: no allocation, no locks.
void AmbientReverbEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (outputs == nullptr || numSamples <= 0) return;
    const auto n = static_cast<std::size_t>(numSamples);
    const float* in[2] = {inputs != nullptr ? inputs[0] : nullptr, inputs != nullptr ? inputs[1] : nullptr};

    if (!Prepared() || !enabled.load(std::memory_order_relaxed)) {
        for (int c = 0; c < 2; ++c) channel::CopyOrSilence(in[c], outputs[c], numSamples);
        return;
    }

    const float fs = static_cast<float>(sampleRate);
    const float targetMix = static_cast<float>(mix_);
    const float targetWidth = static_cast<float>(width_);
    const float freezeTarget = freeze_ ? 1.0f : 0.0f;
    const float cross = static_cast<float>(0.05 + 0.12 * space_);
    Side& L = sides_[0];
    Side& R = sides_[1];
    const std::size_t preLength = L.pre.Length();
    const std::size_t preDelay = std::min<std::size_t>(targets_.preDelay, preLength - 1);

    // Frames do not depend on the block length: a block longer than the
    // prepared size runs to its end.
    for (std::size_t i = 0; i < n; ++i) {
        const float xL = in[0] != nullptr ? Finite(in[0][i]) : 0.0f;
        // A missing right input repeats the left, so mono material feeds both sides.
        const float xR = in[1] != nullptr ? Finite(in[1][i]) : xL;

        feedback_ += (targets_.feedback - feedback_) * fastStep_;
        damping_ += (targets_.damping - damping_) * fastStep_;
        allpass_ += (targets_.allpass - allpass_) * fastStep_;
        outLowPass_ += (targets_.outputLowPass - outLowPass_) * fastStep_;
        smoothMix_ += (targetMix - smoothMix_) * fastStep_;
        smoothWidth_ += (targetWidth - smoothWidth_) * fastStep_;
        outputGain_ += (targets_.outputGain - outputGain_) * fastStep_;
        shimmerGain_ += (targets_.shimmerGain - shimmerGain_) * fastStep_;
        // Size moves with its own slower step because it changes the delay lengths, and a moving
        // delay bends the pitch of what is read.
        sizeScale_ += (targets_.sizeScale - sizeScale_) * slowStep_;
        freezeAmount_ += (freezeTarget - freezeAmount_) * freezeStep_;
        // Gain for new material: 1 in normal use, falling toward 0 as the freeze takes hold.
        const float k = 1.0f - freezeAmount_;

        const float hL = FlushTiny(inputHighPass_ * (L.hpOut + xL - L.hpIn));
        const float hR = FlushTiny(inputHighPass_ * (R.hpOut + xR - R.hpIn));
        L.hpOut = hL;
        L.hpIn = xL;
        R.hpOut = hR;
        R.hpIn = xR;
        // Narrows the input before the reverb while keeping its sum. A signal of 1 on the left
        // only becomes 0.5 + 0.15 = 0.65 left and 0.35 right.
        const float mid = (hL + hR) * 0.5f;
        const float spread = 0.15f * (hL - hR);

        // Both predelay rings move together; reads count from the sample just written.
        L.pre.buffer[L.pre.writeIndex] = mid + spread;
        R.pre.buffer[R.pre.writeIndex] = mid - spread;
        const float pL = L.pre.Ago(preDelay);
        const float pR = R.pre.Ago(preDelay);
        float erL = 0.38f * pL;
        float erR = 0.38f * pR;
        for (std::size_t t = 0; t < 5; ++t) {
            // Early reflections sit behind the predelay. The limit keeps a long predelay plus tap
            // inside the ring.
            erL += kTapGains[t] * L.pre.Ago(std::min<std::size_t>(preDelay + L.taps[t], preLength - 1));
            erR += kTapGains[t] * R.pre.Ago(std::min<std::size_t>(preDelay + R.taps[t], preLength - 1));
        }
        if (++L.pre.writeIndex == preLength) L.pre.writeIndex = 0;
        R.pre.writeIndex = L.pre.writeIndex;

        const float s = oscSin_;
        const float c = oscCos_;
        {
            const float ns = s * rotCos_ + c * rotSin_;
            const float nc = c * rotCos_ - s * rotSin_;
            // Rounding would slowly change the length of the rotating pair, so each step pulls it
            // back toward 1: a squared length of 1.002 gives a factor of 0.999.
            const float fix = 1.5f - (ns * ns + nc * nc) * 0.5f;
            oscSin_ = ns * fix;
            oscCos_ = nc * fix;
        }

        // The shifter output used here comes from the previous sample, since the shifters run
        // further down on this sample's diffused signal. That delay is what closes the shimmer
        // loop.
        const float inL = k * (pL + 0.08f * pR + 0.24f * erL) + k * shimmerGain_ * L.shifter.output;
        const float inR = k * (pR + 0.08f * pL + 0.24f * erR) + k * shimmerGain_ * R.shifter.output;

        float sumL = 0.0f, sumR = 0.0f;
        for (std::size_t j = 0; j < 6; ++j) {
            // Later combs swing wider, from 0.6 to 0.95 of the depth. The left side adds the swing
            // and the right subtracts it, so the two tails drift apart.
            const float m =
                (s * combCos_[j] + c * combSin_[j]) * (0.6f + 0.07f * static_cast<float>(j)) * targets_.modDepth;
            const float bL =
                static_cast<float>(std::max(1.0, static_cast<double>(sizeScale_) * fs * kCombMsL[j] / 1000.0));
            const float bR =
                static_cast<float>(std::max(1.0, static_cast<double>(sizeScale_) * fs * kCombMsR[j] / 1000.0));
            const float readL = L.combs[j].ReadLinear(ClampDelay(bL + m, L.combs[j]));
            const float readR = R.combs[j].ReadLinear(ClampDelay(bR - m, R.combs[j]));
            sumL += readL;
            sumR += readR;
            // A low-pass inside the loop, so high notes fade sooner than low ones. With damping 0,
            // as in a freeze, it passes the read value unchanged.
            L.damp[j] = FlushTiny(L.damp[j] + (1.0f - damping_) * (readL - L.damp[j]));
            R.damp[j] = FlushTiny(R.damp[j] + (1.0f - damping_) * (readR - R.damp[j]));
            // Written after the read, so what goes in now comes back only after the comb's delay.
            L.combs[j].Push(FlushTiny(L.damp[j] * feedback_ + inL));
            R.combs[j].Push(FlushTiny(R.damp[j] * feedback_ + inR));
        }

        float aL = kCombOutputGain * (sumL + cross * sumR);
        float aR = kCombOutputGain * (sumR + cross * sumL);
        for (std::size_t d = 0; d < 4; ++d) {
            const float dl = ClampDelay(sizeScale_ * fs * static_cast<float>(kAllpassMsL[d]) / 1000.0f, L.diffusers[d]);
            const float dr = ClampDelay(sizeScale_ * fs * static_cast<float>(kAllpassMsR[d]) / 1000.0f, R.diffusers[d]);
            // An allpass stage: it subtracts the scaled input from the delayed value and stores
            // the input plus the scaled output. Using the same coefficient in both places smears
            // echoes without favouring frequencies. Each result feeds the next stage.
            const float yL = L.diffusers[d].ReadLinear(dl) - allpass_ * aL;
            const float yR = R.diffusers[d].ReadLinear(dr) - allpass_ * aR;
            L.diffusers[d].Push(aL + allpass_ * yL);
            R.diffusers[d].Push(aR + allpass_ * yR);
            aL = yL;
            aR = yR;
        }

        if (k * shimmerGain_ > 0.0f) {
            L.shifter.Run(aL);
            R.shifter.Run(aR);
            ++shimmerFrames_;
        } else if (L.shifter.output != 0.0f || R.shifter.output != 0.0f) {
            L.shifter.Clear();
            R.shifter.Clear();
        }

        const float t = outLowPass_;
        // Mixes 78% tail with 22% early reflections before the tone low-pass. The reflections fade
        // with the freeze, leaving only the held tail.
        L.wet = FlushTiny(L.wet + t * (0.78f * aL + 0.22f * k * erL - L.wet));
        R.wet = FlushTiny(R.wet + t * (0.78f * aR + 0.22f * k * erR - R.wet));

        const float wetMid = (L.wet + R.wet) * 0.5f;
        // Width scales the difference between the sides: 0 makes the wet signal mono and 1 leaves
        // it as it is.
        const float wetSide = (L.wet - R.wet) * 0.5f * smoothWidth_;
        const float g = smoothMix_ * outputGain_;
        const float dry = 1.0f - smoothMix_;
        // Both inputs of this frame were read at the top of the loop, so processing in place
        // works. The output gain acts on the wet part only.
        if (outputs[0] != nullptr) outputs[0][i] = (wetMid + wetSide) * g + xL * dry;
        if (outputs[1] != nullptr) outputs[1][i] = (wetMid - wetSide) * g + xR * dry;
    }

    // A NaN or infinity in a shifter would circulate through the combs, so the whole state is
    // emptied at the end of the block in which it shows up.
    if (!std::isfinite(L.shifter.output) || !std::isfinite(R.shifter.output)) Reset();
}

}  // namespace raredazo
