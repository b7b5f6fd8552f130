/*
 * Runs a stereo delay with up to three read heads on one recorded line per channel, with the
 * played-back sum filtered, fed back and saturated before it is recorded again. SetParam stores a
 * value and rederives what hangs on it; Prepare sizes the tapes and must come before Process,
 * which otherwise leaves the output untouched. Process cuts a block into prepared-size pieces, and
 * ProcessBlock fills arrays of delay, modulation and dropout gain that both channels share.
 * ProcessStereo or ProcessChannel then reads these arrays, and a change to the steps of one has to
 * be made in the other to keep their outputs identical.
 */
#include "engine/effects/time/TapeDelayEffect.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/effects/time/DelayParams.h"
#include "engine/effects/time/StereoDelayChunk.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

using delay_line::FastTanh;
using delay_line::Flush;
using delay_line::kChunk;
using delay_line::SignedNoise;
using delay_line::SoftKnee;
using delay_line::StorePair;
using effect_math::kTwoPi;

// Positions of the heads as shares of the base delay: 600 ms puts them at 190.2, 379.8 and 600 ms.
// They must stay in rising order, because ProcessStereo takes its first selected head as the
// shortest read and its last as the longest.
constexpr std::array<double, 3> kHeadFractions = {0.317, 0.633, 1.0};

}  // namespace

// The rows by name, each found by its key while compiling.
enum TapeDelayEffect::Row : std::size_t {
    kTime = RowOf(tape_delay::kParams, "time"),
    kSyncMode = RowOf(tape_delay::kParams, "syncMode"),
    kSyncDivision = RowOf(tape_delay::kParams, "syncDivision"),
    kGlide = RowOf(tape_delay::kParams, "glide"),
    kFeedback = RowOf(tape_delay::kParams, "feedback"),
    kHeadMode = RowOf(tape_delay::kParams, "headMode"),
    kWow = RowOf(tape_delay::kParams, "wow"),
    kFlutter = RowOf(tape_delay::kParams, "flutter"),
    kAge = RowOf(tape_delay::kParams, "age"),
    kSaturation = RowOf(tape_delay::kParams, "saturation"),
    kHighCut = RowOf(tape_delay::kParams, "highCut"),
    kLowCut = RowOf(tape_delay::kParams, "lowCut"),
    kHeadBump = RowOf(tape_delay::kParams, "headBump"),
    kMix = RowOf(tape_delay::kParams, "mix"),
    kLevel = RowOf(tape_delay::kParams, "level"),
    kSpread = RowOf(tape_delay::kParams, "spread"),
    kDucking = RowOf(tape_delay::kParams, "ducking"),
};

// The first two modulators are weighted by wow and the last two by flutter, an order that
// ProcessBlock relies on. Their increments and depths depend on the sample rate and stay zero
// until Prepare.
TapeDelayEffect::TapeDelayEffect()
    : modulators_{{{0.63, 0.0f, 0.0f, 0.0f, 0.0f, 0.012f},
                   {1.17, 0.0f, 0.37f, 0.37f, 0.0f, 0.006f},
                   {7.1, 0.0f, 0.61f, 0.61f, 0.0f, 0.003f},
                   {11.3, 0.0f, 0.19f, 0.19f, 0.0f, 0.006f}}} {
    for (std::size_t i = 0; i < kRows; ++i) values_[i] = tape_delay::kParams[i].defaultValue;
}

double TapeDelayEffect::EffectiveTimeMs() const {
    return delay_params::ResolveDelayMs(tape_delay::kParams[kTime], values_[kTime], values_[kSyncMode],
                                        values_[kSyncDivision], tempo_);
}

void TapeDelayEffect::Prepare(double rate, int blockSize) {
    // A rate that is zero, negative or NaN falls back to 48000, so the divisions by rate_ below
    // have a positive divisor.
    rate_ = rate > 0.0 ? rate : 48000.0;
    sampleRate = rate_;
    // The tape holds about 1.558 seconds plus a few samples, some 74796 at 48000 Hz. This has to
    // cover the longest head delay together with modulation and spread.
    const std::size_t tapeLength = std::max<std::size_t>(16, static_cast<std::size_t>(1.558 * rate_) + 12);
    // At least 1, because Process steps its offset by this amount and would not advance with zero.
    largestBlock_ = std::max(1, blockSize);
    maxBlockSize = largestBlock_;

    for (ChannelState& ch : channels_) {
        ch.tape.Prepare(tapeLength);
        ch.duck.Setup(rate_, 1.0, 120.0);
        ch.hiss.Setup(rate_, 5.0, 300.0);
    }
    readDelay_.assign(static_cast<std::size_t>(largestBlock_), 0.0f);
    modulation_.assign(static_cast<std::size_t>(largestBlock_), 0.0f);
    dropoutGain_.assign(static_cast<std::size_t>(largestBlock_), 1.0f);

    for (Modulator& m : modulators_) {
        m.increment = static_cast<float>(m.frequency / rate_);
        // Chosen so that depthFactor is the peak change of speed: a sine of this depth has a
        // steepest slope of depthFactor samples per sample. The 0.63 Hz modulator with 0.012
        // swings about 145 samples at 48000 Hz, which is a speed change of 1.2 percent.
        m.depth = static_cast<float>(rate_ / (kTwoPi * m.frequency) * m.depthFactor);
    }
    noiseDepth_ = static_cast<float>(rate_ * 0.000012433979929054325);
    noiseLowPass_.SetCoeffs(biquad::LowPass(32.0, 1.4, rate_));
    noiseHpPole_ = static_cast<float>(std::exp(-kTwoPi * std::min(12.8, 0.49 * rate_) / rate_));

    dropoutCoefficient_ = static_cast<float>(OnePoleSmoothingCoefficient(16.666666666666668, rate_));
    // A new dropout target is drawn each 45 ms, or 2160 samples at 48000 Hz.
    dropoutInterval_ = std::max(1, static_cast<int>(0.045 * rate_));

    ramp_.SetSampleRate(rate_);
    ramp_.SetGlideMs(values_[kGlide]);

    wowAmount_ = static_cast<float>(values_[kWow]);
    flutterAmount_ = static_cast<float>(values_[kFlutter]);
    UpdateHeads();
    UpdateFilters();
    // Comes last, as it clears the tapes just sized and sets the ramp from the new rate.
    Reset();
}

void TapeDelayEffect::Reset() {
    // Fixed seeds make a run after Reset repeat exactly, and different ones per channel keep the
    // left and right hiss from being the same signal.
    const std::uint32_t seeds[2] = {0x7a9e0001u, 0x7a9e0002u};
    for (int c = 0; c < 2; ++c) {
        ChannelState& ch = channels_[c];
        ch.tape.Clear();
        ch.bump.Reset();
        ch.ageState = 0.0f;
        ch.lowCutOut = ch.lowCutIn = 0.0f;
        ch.duck.Reset();
        ch.hiss.Reset();
        ch.random = seeds[c];
    }
    dropoutRandom_ = 55305u;
    dropoutSmoothed_ = dropoutTarget_ = 0.0f;
    // Zero makes the first sample with dropouts on draw a target straight away.
    dropoutCountdown_ = 0;
    for (Modulator& m : modulators_) m.phase = m.startPhase;
    noiseLowPass_.Reset();
    noiseHpOut_ = noiseHpIn_ = 0.0f;
    noiseRandom_ = 0x5eed1234u;
    ramp_.current = ramp_.target = 0.001 * rate_ * EffectiveTimeMs();
    processedSinceReset_ = false;
}

void TapeDelayEffect::UpdateTimeTarget() {
    ramp_.target = 0.001 * rate_ * EffectiveTimeMs();
    // Until a block has run there is no sound to bend, so a new time is taken at once. After that
    // the ramp glides to it.
    if (!processedSinceReset_) ramp_.current = ramp_.target;
}

void TapeDelayEffect::UpdateHeads() {
    // Modes above 6 use the last mask. An entry of kHeadMasks needs at least one bit set, since n
    // is a divisor below and ProcessStereo indexes the last selected head.
    const auto mode = static_cast<std::size_t>(std::min(std::lround(values_[kHeadMode]), 6L));
    headMask_ = tape_delay::kHeadMasks[mode];
    const int n = std::popcount(static_cast<unsigned>(headMask_));
    // The output gain follows 1 / sqrt(n), which keeps the power of unrelated head signals level.
    // The feedback gain follows 1 / n, so that heads adding up in phase do not exceed one head's
    // loop gain. Three heads give 0.577 and 0.333.
    headOutputGain_ = static_cast<float>(1.0 / std::sqrt(static_cast<double>(n)));
    headFeedbackGain_ = static_cast<float>(1.0 / static_cast<double>(n));
}

void TapeDelayEffect::UpdateFilters() {
    const double fs = rate_;
    // Head bump: a 0..4 dB peak at 100 Hz, Q 1.
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    const double gainDb = 4.0 * values_[kHeadBump];
    // With no gain the section stays the identity set above, where b0 is 1 and the rest are zero.
    if (gainDb > 0.0) {
        const biquad::Coeffs k = biquad::Peaking(100.0, 1.0, gainDb, fs);
        b0 = static_cast<float>(k.b0);
        b1 = static_cast<float>(k.b1);
        b2 = static_cast<float>(k.b2);
        // In a peaking section b1 and a1 are the same value, so one rounded number serves both.
        a1 = b1;
        a2 = static_cast<float>(k.a2);
    }
    const double pole = std::exp(-kTwoPi * std::clamp(values_[kLowCut], 1.0, 0.49 * fs) / fs);
    // Age pulls the high cut down by up to 65 percent: 8000 Hz at age 0.5 becomes 5400 Hz. The
    // limits keep the cutoff between 10 Hz and just below half the sample rate.
    const double cutoff = std::min(std::max(10.0, values_[kHighCut] * (1.0 - 0.65 * values_[kAge])), 0.49 * fs);
    const double ageCoefficient = OnePole<double>::Coefficient(cutoff, fs);

    // Peak gain of the whole playback chain on a log grid from 20 Hz to 0.49 fs,
    // with the bump as it runs (in single precision).
    const biquad::Coeffs bump{b0, b1, b2, a1, a2};
    double largest = 0.0;
    // 95 equal steps lead from 20 Hz to 0.49 fs, as 0.49 / 20 = 0.0245. At 48000 Hz the ratio is
    // about 1.077.
    const double ratio = std::pow(0.0245 * fs, 1.0 / 95.0);
    double f = 20.0;
    for (int i = 0; i < 96; ++i, f *= ratio) {
        const double w = kTwoPi * f / fs;
        const std::complex<double> z1 = std::polar(1.0, -w);
        const double peak = std::abs(biquad::Response(bump, z1));
        const double lp = ageCoefficient / std::abs(1.0 - (1.0 - ageCoefficient) * z1);
        // The magnitude of the low-cut recursion used in the audio loops, pole * (out - in + y),
        // where 2 * sin(w / 2) is the size of 1 - z1. Changing that recursion or the age filter
        // means changing these formulas too.
        const double hp = pole * 2.0 * std::fabs(std::sin(w / 2.0)) / std::abs(1.0 - pole * z1);
        largest = std::max(largest, peak * lp * hp);
    }
    // Divides out a chain peak above 1 and does not boost a weaker chain. A peak of 1.5 gives
    // 0.667, so the head bump does not push the loop gain past the feedback setting at the scanned
    // frequencies.
    loopNormalisation_ = static_cast<float>(1.0 / std::max(1.0, largest));

    for (ChannelState& ch : channels_) {
        ch.bump.SetCoeffs(bump);
        ch.lowCutPole = static_cast<float>(pole);
        ch.ageCoefficient = static_cast<float>(ageCoefficient);
    }
    hissLevel_ = static_cast<float>(values_[kAge] * 0.0005);
    dropoutDepth_ = static_cast<float>(0.6 * std::clamp(values_[kAge], 0.0, 1.0));
}

void TapeDelayEffect::SetParam(const std::string& key, double value) {
    // The tempo has no row in the table, so it is handled before the lookup. It moves the delay
    // time only while syncMode is 1; otherwise it is kept for later.
    if (key == "bpm") {
        if (!std::isfinite(value)) return;
        const double bpm = tempo_sync::ClampBpm(value);
        if (bpm == tempo_) return;
        tempo_ = bpm;
        if (static_cast<int>(values_[kSyncMode]) == 1) UpdateTimeTarget();
        return;
    }
    const std::size_t row = delay_params::FindParam(tape_delay::kParams, key);
    if (row == kRows) return;
    // A false result ends the call before anything is rederived.
    if (!StoreParam(tape_delay::kParams[row], value, values_[row])) return;
    const double v = values_[row];
    switch (row) {
        case kTime:
        case kSyncMode:
        case kSyncDivision:
            UpdateTimeTarget();
            break;
        case kGlide:
            ramp_.SetGlideMs(v);
            break;
        case kHeadMode:
            UpdateHeads();
            break;
        case kWow:
        case kFlutter:
            wowAmount_ = static_cast<float>(values_[kWow]);
            flutterAmount_ = static_cast<float>(values_[kFlutter]);
            break;
        case kAge:
        case kHighCut:
        case kLowCut:
        case kHeadBump:
            UpdateFilters();
            break;
        // The remaining rows, such as feedback, mix and ducking, are read from values_ at the
        // start of each processing pass and need no derived state.
        default:
            break;
    }
}

double TapeDelayEffect::GetParam(const std::string& key) const {
    if (key == "bpm") return tempo_;
    // The time after tempo sync, read from the settings; a glide still under way does not show
    // here.
    if (key == "effectiveTimeMs") return EffectiveTimeMs();
    const std::size_t row = delay_params::FindParam(tape_delay::kParams, key);
    return row == kRows ? 0.0 : values_[row];
}

void TapeDelayEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (n <= 0 || channels_[0].tape.buffer.empty()) return;
    // A block longer than the prepared one is taken in prepared-size pieces.
    for (int offset = 0; offset < n; offset += largestBlock_) {
        ProcessBlock(in, out, offset, std::min(largestBlock_, n - offset));
    }
}

void TapeDelayEffect::ProcessBlock(float** in, float** out, int offset, int m) {
    // From here on time changes glide. The shared modulation runs even when no channel has
    // buffers, so it keeps its place in time.
    processedSinceReset_ = true;
    const bool modulated = wowAmount_ > 0.0f || flutterAmount_ > 0.0f;
    const bool dropouts = dropoutDepth_ > 0.0f;
    // A ramp sitting on its target stays there exactly: one value for the block.
    const bool gliding = ramp_.current != ramp_.target;
    const float settledDelay = static_cast<float>(ramp_.current);
    // The four wow and flutter modulators advance side by side.
    delay_line::Float4 phase{};
    delay_line::Float4 increment{};
    delay_line::Float4 depth{};
    // Phases in [0, 1) that step by less than a cycle stay there: their sine
    // skips taking the whole part.
    bool unitPhases = true;
    for (int i = 0; i < 4; ++i) {
        phase[i] = modulators_[i].phase;
        increment[i] = modulators_[i].increment;
        depth[i] = modulators_[i].depth;
        unitPhases = unitPhases && phase[i] >= 0.0f && phase[i] < 1.0f && increment[i] >= 0.0f && increment[i] < 1.0f;
    }
    // The generators' states live in locals for the loop: the array stores
    // are floats and could otherwise alias them.
    float hpOut = noiseHpOut_, hpIn = noiseHpIn_;
    biquad::FlushedSection<float, float> noiseLowPass = noiseLowPass_;
    std::uint32_t noiseRandom = noiseRandom_, dropoutRandom = dropoutRandom_;
    float dropoutTarget = dropoutTarget_, dropoutSmoothed = dropoutSmoothed_;
    int dropoutCountdown = dropoutCountdown_;
    for (int j = 0; j < m; ++j) {
        readDelay_[j] = gliding ? static_cast<float>(ramp_.Advance()) : settledDelay;

        float mod = 0.0f;
        if (modulated) {
            const delay_line::Float4 s =
                depth * (unitPhases ? delay_line::ParabolicSine4Unit(phase) : delay_line::ParabolicSine4(phase));
            phase += increment;
            // One subtraction is enough to wrap, since a phase below 1 that steps by less than 1
            // stays below 2.
            phase = phase >= 1.0f ? phase - 1.0f : phase;
            const float r = SignedNoise(noiseRandom);
            // White noise goes through a 12.8 Hz high-pass and then the 32 Hz low-pass, leaving a
            // slow irregular wobble that is added to flutter but not to wow.
            const float hp = Flush(noiseHpPole_ * (hpOut - hpIn + r));
            hpOut = hp;
            hpIn = r;
            const float z = noiseLowPass.Process(hp, delay_line::kFlushThreshold);
            mod = wowAmount_ * (s[0] + s[1]) + flutterAmount_ * (s[2] + s[3] + noiseDepth_ * z);
        }
        modulation_[j] = mod;

        float gain = 1.0f;
        if (dropouts) {
            // Counts so that draws are exactly dropoutInterval_ samples apart: the counter set at
            // one draw reaches 1 that many samples later.
            if (dropoutCountdown-- <= 1) {
                const float u = SignedNoise(dropoutRandom);
                // Cubing keeps the sign and shrinks values below one, so few targets pass the 0.3
                // threshold: 0.5 becomes 0.125 and causes no dropout.
                dropoutTarget = u * u * u;
                dropoutCountdown = dropoutInterval_;
            }
            dropoutSmoothed += (dropoutTarget - dropoutSmoothed) * dropoutCoefficient_;
            // The factor is 1 / 0.7, which stretches the range from 0.3 to 1 onto 0 to 1. With a
            // depth of 0.6, a smoothed value of 0.65 gives a gain of 0.7.
            gain = 1.0f - dropoutDepth_ * std::max(dropoutSmoothed - 0.3f, 0.0f) * 1.4285715f;
        }
        dropoutGain_[j] = gain;
    }
    noiseHpOut_ = hpOut, noiseHpIn_ = hpIn;
    noiseLowPass_ = noiseLowPass;
    noiseRandom_ = noiseRandom, dropoutRandom_ = dropoutRandom;
    dropoutTarget_ = dropoutTarget, dropoutSmoothed_ = dropoutSmoothed;
    dropoutCountdown_ = dropoutCountdown;
    for (int i = 0; i < 4; ++i) modulators_[i].phase = phase[i];

    if (in != nullptr && out != nullptr) {
        const bool left = in[0] != nullptr && out[0] != nullptr;
        const bool right = in[1] != nullptr && out[1] != nullptr;
        // Spread is in milliseconds and delays the right channel alone: a value of 10 is 480
        // samples at 48000 Hz.
        const double extra = values_[kSpread] * rate_ * 0.001;
        if (left && right) {
            ProcessStereo(in[0] + offset, in[1] + offset, out[0] + offset, out[1] + offset, m, extra);
        } else if (left) {
            // A channel that lacks its input or output pointer is skipped, and its tape and filter
            // states stay where they are.
            ProcessChannel(channels_[0], in[0] + offset, out[0] + offset, m, 0.0);
        } else if (right) {
            ProcessChannel(channels_[1], in[1] + offset, out[1] + offset, m, extra);
        }
    }
}

// Both channels at once, left in lane 0 and right in lane 1 of each vector:
// every lane takes ProcessChannel's steps in the same order, so the output is
// the same to the bit as two ProcessChannel calls.
void TapeDelayEffect::ProcessStereo(const float* inL, const float* inR, float* outL, float* outR, int m,
                                    double extraRight) {
    using delay_line::Float4;
    using delay_line::UInt4;
    ChannelState& l = channels_[0];
    ChannelState& r = channels_[1];
    const float mixAmt = static_cast<float>(values_[kMix]);
    const float duckAmt = static_cast<float>(values_[kDucking]);
    const float levelGain = static_cast<float>(std::pow(10.0, values_[kLevel] / 20.0));
    // Combines the head count, the chain's peak and the feedback setting into one loop gain.
    // Level, mix and ducking are left out, so they change what is heard but not how long the
    // echoes last.
    const float k = headFeedbackGain_ * loopNormalisation_ * static_cast<float>(values_[kFeedback]);
    const double saturation = values_[kSaturation];
    const float q = static_cast<float>(1.0 + 6.943282347242815 * std::clamp(saturation, 0.0, 1.0));
    const float bias = static_cast<float>(0.2 * saturation);
    // The bias makes the saturation curve uneven. Subtracting its value at rest lets silence
    // record as zero instead of a constant offset.
    const float biasOffset = FastTanh(bias);
    const float wetGain = mixAmt * headOutputGain_ * levelGain;
    // With saturation at zero q is 1, yet the tanh would still bend the signal, so that case goes
    // around it.
    const bool linear = saturation <= 0.0;
    const float hissLevel = hissLevel_;

    // The heads in the mask, shortest first, as pairs of reads (left, right).
    double fractions[3];
    int heads = 0;
    for (int h = 0; h < 3; ++h) {
        if ((headMask_ & (1u << h)) != 0) fractions[heads++] = kHeadFractions[h];
    }
    // The order left, right, left, right matches the lanes of two packed frames in the reads
    // below.
    const delay_line::FractionalDelayLine* const tapes[4] = {&l.tape, &r.tape, &l.tape, &r.tape};

    // Both channels' head bumps side by side, left in lane 0.
    biquad::FlushedSection<Float4, Float4> bump = biquad::InLanes<Float4>(l.bump, r.bump);
    const Float4 ageC{l.ageCoefficient, r.ageCoefficient, 0.0f, 0.0f};
    const Float4 pole{l.lowCutPole, r.lowCutPole, 0.0f, 0.0f};
    Float4 age{l.ageState, r.ageState, 0.0f, 0.0f};
    Float4 hpOut{l.lowCutOut, r.lowCutOut, 0.0f, 0.0f}, hpIn{l.lowCutIn, r.lowCutIn, 0.0f, 0.0f};
    // Hiss followers in lanes 0 and 1, ducking followers in lanes 2 and 3.
    Float4 followers{l.hiss.envelope, r.hiss.envelope, l.duck.envelope, r.duck.envelope};
    const Float4 followerAttack{l.hiss.attackCoefficient, r.hiss.attackCoefficient, l.duck.attackCoefficient,
                                r.duck.attackCoefficient};
    const Float4 followerRelease{l.hiss.releaseCoefficient, r.hiss.releaseCoefficient, l.duck.releaseCoefficient,
                                 r.duck.releaseCoefficient};
    // Negating a true comparison gives -1, a lane with every bit set, which works as a select
    // mask. Followers whose part is off keep their envelope, as in ProcessChannel, which does not
    // call them.
    const delay_line::Int4 followerOn{-(hissLevel > 0.0f), -(hissLevel > 0.0f), -(duckAmt > 0.0f), -(duckAmt > 0.0f)};
    UInt4 random{l.random, r.random, 0u, 0u};

    // The block goes in chunks whose reads all lie before the chunk's first
    // write: the shortest read delay of the block bounds the chunk. A first
    // pass reads the heads and runs the playback filters (the loop-carried
    // part), a second saturates and records, ducks and mixes: short
    // dependency chains that successive samples overlap.
    // Reads that all lie within the tape's clamp range skip the clamp (with a
    // sample to spare either side, for the rounding of the right channel's
    // sum). A read below 2 (or not a number) is read at 2: it bounds the
    // chunk at 2.
    double shortest = std::numeric_limits<double>::infinity();
    bool within = true;
    const double limit = std::min(l.tape.longest, r.tape.longest);
    for (int j = 0; j < m; ++j) {
        const double delay = readDelay_[j];
        const double modulation = static_cast<double>(modulation_[j]);
        const double first = delay * fractions[0] + modulation;
        const double last = delay * fractions[heads - 1] + modulation;
        // The left channel's nearest head sets the bound. This relies on extraRight not being
        // negative, so that the right channel reads no nearer.
        shortest = std::min(shortest, first >= 2.0 ? first : 2.0);
        within = within && first >= 3.0 && last + extraRight <= limit - 1.0;
    }
    // A shortest read of 10.7 samples gives chunks of 8 frames, and from 66 samples on the limit
    // of 64 applies. A read at 2 gives one frame at a time.
    const int chunk = delay_line::ChunkFrames(shortest, kChunk);

    // Frame i's left and right values sit at 2i and 2i + 1, so the second
    // pass takes two frames per vector. One spare frame pads an odd chunk.
    alignas(16) float xs[2 * kChunk + 2];
    alignas(16) float sums[2 * kChunk + 2];
    alignas(16) float wets[2 * kChunk + 2];
    alignas(16) float ducks[2 * kChunk + 2];
    for (int start = 0; start < m; start += chunk) {
        const int len = std::min(chunk, m - start);
        // The heads stream through tapes larger than the core's caches: ask
        // for the stretch each head reads in this chunk and the next one.
        {
            const double delay = readDelay_[start];
            const double modulation = static_cast<double>(modulation_[start]);
            for (int h = 0; h < heads; ++h) {
                delay_line::PrefetchReads(l.tape, delay * fractions[h] + modulation, 2 * len);
                delay_line::PrefetchReads(r.tape, delay * fractions[h] + modulation + extraRight, 2 * len);
            }
        }
        // The heads' reads refer only to frames recorded before the chunk, so
        // they go first, two frames per call (an odd chunk's last frame is
        // read twice). The heads add up in the order of the mask.
        const delay_line::HermiteLanes reads(tapes);
        for (int i = 0; i < len; i += 2) {
            const int second = i + 1 < len ? i + 1 : i;
            const int j0 = start + i, j1 = start + second;
            const double delay0 = readDelay_[j0], delay1 = readDelay_[j1];
            const double modulation0 = static_cast<double>(modulation_[j0]);
            const double modulation1 = static_cast<double>(modulation_[j1]);
            // The low half is the left channel. Modulation and extra are added first and the
            // head's delay after, as in ProcessChannel; another order could round differently and
            // break the match to the bit.
            const __m128d offset0 = _mm_set_pd(modulation0 + extraRight, modulation0 + 0.0);
            const __m128d offset1 = _mm_set_pd(modulation1 + extraRight, modulation1 + 0.0);
            // The write index stands still during the chunk, so the reads are told how many frames
            // past its start they belong to.
            const __m128i ahead = _mm_setr_epi32(i, i, second, second);
            Float4 sum{};
            for (int h = 0; h < heads; ++h) {
                const __m128d at0 = _mm_add_pd(_mm_set1_pd(delay0 * fractions[h]), offset0);
                const __m128d at1 = _mm_add_pd(_mm_set1_pd(delay1 * fractions[h]), offset1);
                sum = sum + Float4(within ? reads.ReadWithin(at0, at1, ahead) : reads.Read(at0, at1, ahead));
            }
            std::memcpy(sums + 2 * i, &sum, sizeof sum);
        }

        // The input and the two followers of |x|: hiss (lanes 0 and 1) and
        // ducking (lanes 2 and 3) in one vector, each pair moving only while
        // its part is on.
        alignas(16) float hissLevels[2 * kChunk + 2];
        for (int i = 0; i < len; ++i) {
            const int j = start + i;
            const Float4 x = delay_line::StereoInput4(inL[j], inR[j]);
            StorePair(xs + 2 * i, x);
            const Float4 level = delay_line::Abs4(delay_line::LowerPair(x));
            // Both pairs follow the same input level, but with their own attack and release
            // coefficients from the lanes set up above.
            followers = followerOn ? delay_line::Follow4(followers, level, followerAttack, followerRelease) : followers;
            StorePair(hissLevels + 2 * i, followers);
            const Float4 duckFollowed = delay_line::UpperPair(followers);
            Float4 duck = Float4{} + 1.0f;
            if (duckAmt > 0.0f) {
                duck = delay_line::DuckGain4(duckFollowed, duckAmt);
            }
            StorePair(ducks + 2 * i, duck);
        }

        // The playback chain, from frame to frame.
        for (int i = 0; i < len; ++i) {
            const int j = start + i;
            Float4 sum{sums[2 * i], sums[2 * i + 1], 0.0f, 0.0f};

            if (hissLevel > 0.0f) {
                const Float4 hissEnvelope{hissLevels[2 * i], hissLevels[2 * i + 1], 0.0f, 0.0f};
                // Noise joins ahead of the playback filters, so it is coloured by them and
                // recorded again with the echoes.
                sum = delay_line::AddNoise4(sum, hissEnvelope, hissLevel, random);
            }

            Float4 y = bump.Process(sum, delay_line::kFlushThreshold);
            age = delay_line::Flush4((1.0f - ageC) * age + ageC * y);
            y = age;
            const Float4 hp = pole * (hpOut - hpIn + y);
            // Stands in for the branch in ProcessChannel: below the threshold the output and its
            // state become zero while hpIn still takes y. A NaN fails the comparison and also
            // gives zero here.
            const auto audible = delay_line::Abs4(hp) >= delay_line::kFlushThreshold;
            hpOut = audible ? hp : Float4{};
            hpIn = y;
            Float4 wet = audible ? delay_line::Flush4(hp * dropoutGain_[j]) : Float4{};
            wet = delay_line::Finite4(wet) ? wet : Float4{};
            StorePair(wets + 2 * i, wet);
        }
        // Fills the spare frame, so that the vector holding the last frame of an odd chunk loads
        // defined values.
        for (int c = 2 * len; c < 2 * len + 2; ++c) xs[c] = wets[c] = ducks[c] = 0.0f;

        // Has to come after the chunk's reads, since constructing it moves the write indices the
        // reads count from.
        const delay_line::StereoChunkWriter writer(l.tape, r.tape, len);
        for (int i = 0; i < len; i += 2) {
            const Float4 x = delay_line::LoadFrames4(xs + 2 * i);
            const Float4 wet = delay_line::LoadFrames4(wets + 2 * i);
            const Float4 duck = delay_line::LoadFrames4(ducks + 2 * i);
            const Float4 send = x + k * wet;
            const Float4 v = linear ? send : (delay_line::FastTanh4(send * q + bias) - biasOffset) / q;
            // The chunk's input was copied to xs before this first output write, so input and
            // output may be the same buffers.
            const Float4 y = wetGain * wet * duck + x * (1.0f - mixAmt);
            writer.PutFrames(i, delay_line::Recorded4(v), y, outL + start + i, outR + start + i);
        }
    }

    // Hands the lanes back to the channels, so that a later block can go on in ProcessChannel
    // without a break.
    biquad::Store(bump, 0, l.bump);
    biquad::Store(bump, 1, r.bump);
    l.ageState = age[0], r.ageState = age[1];
    l.lowCutOut = hpOut[0], r.lowCutOut = hpOut[1];
    l.lowCutIn = hpIn[0], r.lowCutIn = hpIn[1];
    l.hiss.envelope = followers[0], r.hiss.envelope = followers[1];
    l.duck.envelope = followers[2], r.duck.envelope = followers[3];
    l.random = random[0], r.random = random[1];
}

// Takes one sample at a time: read the heads, filter, then record, so a read sees the samples
// written before it, even within the same block. The states are worked on as copies and stored
// back at the end.
void TapeDelayEffect::ProcessChannel(ChannelState& ch, const float* in, float* out, int m, double extra) {
    const float mixAmt = static_cast<float>(values_[kMix]);
    const float duckAmt = static_cast<float>(values_[kDucking]);
    const float levelGain = static_cast<float>(std::pow(10.0, values_[kLevel] / 20.0));
    const float k = headFeedbackGain_ * loopNormalisation_ * static_cast<float>(values_[kFeedback]);
    const double saturation = values_[kSaturation];
    const float q = static_cast<float>(1.0 + 6.943282347242815 * std::clamp(saturation, 0.0, 1.0));
    const float bias = static_cast<float>(0.2 * saturation);
    const float biasOffset = FastTanh(bias);
    const float wetGain = mixAmt * headOutputGain_ * levelGain;
    const std::uint8_t mask = headMask_;

    // Filter states live in locals for the loop: the output and tape stores are
    // floats too, and the compiler could not otherwise keep them in registers.
    biquad::FlushedSection<float, float> bump = ch.bump;
    const float ageC = ch.ageCoefficient;
    float age = ch.ageState;
    const float pole = ch.lowCutPole;
    float hpOut = ch.lowCutOut, hpIn = ch.lowCutIn;
    delay_line::EnvelopeFollower hiss = ch.hiss;
    delay_line::EnvelopeFollower duckFollower = ch.duck;
    std::uint32_t random = ch.random;
    const float hissLevel = hissLevel_;
    const bool linear = saturation <= 0.0;

    for (int j = 0; j < m; ++j) {
        const float raw = in[j];
        const bool finite = std::isfinite(raw);
        const float x = finite ? raw : 0.0f;

        float sum = 0.0f;
        const double delay = readDelay_[j];
        const double offset = static_cast<double>(modulation_[j]) + extra;
        for (int h = 0; h < 3; ++h) {
            if ((mask & (1u << h)) == 0) continue;
            // Heads are added unscaled; the head gains come in later through wetGain for the
            // output and k for the feedback.
            sum += ch.tape.ReadHermite(delay * kHeadFractions[h] + offset);
        }

        if (hissLevel > 0.0f) {
            // Follows the input rather than the echoes, so the hiss fades out when the playing
            // stops. An envelope of 0.00525 lies halfway up the fade and gives a weight of 0.5.
            const float env = hiss.Follow(std::fabs(x));
            if (env >= 0.0005f) {
                const float w = env > 0.01f ? 1.0f : (env - 0.0005f) * 105.26316f;
                sum += SignedNoise(random) * hissLevel * w;
            }
        }

        float y = bump.Process(sum, delay_line::kFlushThreshold);
        age = Flush((1.0f - ageC) * age + ageC * y);
        y = age;
        const float hp = pole * (hpOut - hpIn + y);
        float wet;
        if (std::fabs(hp) >= delay_line::kFlushThreshold) {
            hpOut = hp;
            hpIn = y;
            wet = Flush(hp * dropoutGain_[j]);
        } else {
            hpOut = 0.0f;
            hpIn = y;
            wet = 0.0f;
        }
        if (!std::isfinite(wet)) wet = 0.0f;

        const float send = x + k * wet;
        const float v = linear ? send : (FastTanh(send * q + bias) - biasOffset) / q;
        float recorded = SoftKnee(v);
        // A non-finite value must not reach the tape, where it would come back through the
        // feedback.
        if (!std::isfinite(recorded)) recorded = 0.0f;
        ch.tape.Write(recorded);

        float duck = 1.0f;
        if (duckAmt > 0.0f) {
            const float env = duckFollower.Follow(std::fabs(x));
            // Ducking grows with the envelope up to 0.25, where both branches meet. With an amount
            // of 0.5, an envelope of 0.1 gives a gain of 0.8 and one of 0.25 or more gives 0.5.
            duck = env > 0.25f ? 1.0f - duckAmt : 1.0f - 4.0f * duckAmt * env;
        }
        out[j] = wetGain * wet * duck + x * (1.0f - mixAmt);
    }

    ch.bump = bump;
    ch.ageState = age;
    ch.lowCutOut = hpOut;
    ch.lowCutIn = hpIn;
    ch.hiss = hiss;
    ch.duck = duckFollower;
    ch.random = random;
}

}  // namespace raredazo
