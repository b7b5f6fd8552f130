/*
 * Runs a stereo feedback delay whose high end darkens as the delay gets longer, because the delay
 * time and stage count give a clock rate and that rate sets the low-pass cutoffs. SetParam stores
 * a value and refreshes only what is derived from it; the remaining values are read afresh for
 * each block. Process cuts the host block into prepared-size pieces, and ProcessBlock turns the
 * glide and LFO into per-sample read delays in readDelay_, which both channels share.
 * ProcessStereo or ProcessChannel then reads the lines, filters, feeds back, records and mixes.
 * Prepare must run first, since Process returns without touching the outputs while the lines are
 * empty.
 */
#include "engine/effects/time/AnalogDelayEffect.h"

#include <algorithm>
#include <cmath>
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
using delay_line::SignedNoise;
using delay_line::SoftKnee;
using delay_line::StorePair;

using delay_line::kChunk;
using effect_math::kTwoPi;

// Gives half the stage count divided by the delay in seconds, so 4096 stages at 300 ms give 0.5 *
// 4096 / 0.3, about 6827 Hz. Delays of 0.1 ms or less count as 0.1 ms, which keeps the division
// away from zero.
double ClockHz(double stages, double ms) {
    const double seconds = ms <= 0.1 ? 0.0001 : ms * 0.001;
    return 0.5 * stages / seconds;
}

}  // namespace

// The rows by name, each found by its key while compiling.
enum AnalogDelayEffect::Row : std::size_t {
    // Each enumerator indexes both kParams and values_, so the table can be reordered without
    // touching the switch in SetParam or the reads in the audio code. A new parameter that needs
    // derived state also needs a case in that switch.
    kTime = RowOf(analog_delay::kParams, "time"),
    kSyncMode = RowOf(analog_delay::kParams, "syncMode"),
    kSyncDivision = RowOf(analog_delay::kParams, "syncDivision"),
    kGlide = RowOf(analog_delay::kParams, "glide"),
    kFeedback = RowOf(analog_delay::kParams, "feedback"),
    kStages = RowOf(analog_delay::kParams, "stages"),
    kTone = RowOf(analog_delay::kParams, "tone"),
    kCompander = RowOf(analog_delay::kParams, "compander"),
    kSaturation = RowOf(analog_delay::kParams, "saturation"),
    kNoise = RowOf(analog_delay::kParams, "noise"),
    kModRate = RowOf(analog_delay::kParams, "modRate"),
    kModDepth = RowOf(analog_delay::kParams, "modDepth"),
    kMix = RowOf(analog_delay::kParams, "mix"),
    kLevel = RowOf(analog_delay::kParams, "level"),
    kSpread = RowOf(analog_delay::kParams, "spread"),
    kDucking = RowOf(analog_delay::kParams, "ducking"),
};

AnalogDelayEffect::AnalogDelayEffect() {
    // The defaults are copied straight into values_ without going through SetParam, so no filter,
    // ramp or LFO value is derived from them until Prepare runs.
    for (std::size_t i = 0; i < kRows; ++i) values_[i] = analog_delay::kParams[i].defaultValue;
}

double AnalogDelayEffect::EffectiveTimeMs() const {
    // The ramp target and the read-only values in GetParam all come through here, so free and
    // tempo-synced times cannot drift apart between them.
    return delay_params::ResolveDelayMs(analog_delay::kParams[kTime], values_[kTime], values_[kSyncMode],
                                        values_[kSyncDivision], tempo_);
}

double AnalogDelayEffect::StageCount() const {
    // The stored number is rounded to the nearest index, so 1.4 picks entry 1, and anything that
    // rounds above 3 picks entry 3.
    const auto index = static_cast<std::size_t>(std::min(std::lround(values_[kStages]), 3L));
    return analog_delay::kStageCounts[index];
}

void AnalogDelayEffect::Prepare(double rate, int blockSize) {
    rate_ = rate > 0.0 ? rate : 48000.0;
    sampleRate = rate_;
    // Room for 0.87 s plus 12 spare samples: 41760 + 12 = 41772 at 48 kHz. The longest glided
    // delay, the LFO swing and the right channel's spread all have to be read from this one
    // length.
    const std::size_t lineLength = std::max<std::size_t>(16, static_cast<std::size_t>(0.87 * rate_) + 12);
    largestBlock_ = std::max(1, blockSize);
    maxBlockSize = largestBlock_;
    // Both channels get identical follower settings and the same compander amount. ProcessStereo
    // depends on this, as it takes the left channel's coefficients for both lanes; settings that
    // differ per channel would need that code changed too.
    for (ChannelState& ch : channels_) {
        ch.line.Prepare(lineLength);
        ch.compander.Prepare(rate_);
        ch.compander.SetAmount(values_[kCompander]);
        ch.noise.Setup(rate_, 5.0, 300.0);
        ch.duck.Setup(rate_, 1.0, 120.0);
    }
    // Sized once here so that the audio path never has to grow it; Process keeps each piece within
    // this length.
    readDelay_.assign(static_cast<std::size_t>(largestBlock_), 0.0f);
    ramp_.SetSampleRate(rate_);
    ramp_.SetGlideMs(values_[kGlide]);
    lfoSampleRate_ = rate_;
    UpdateModulation();
    UpdateTone();
    // Has to come last: it derives the ramp position and the clock filters from the rate and lines
    // set up above.
    Reset();
}

void AnalogDelayEffect::Reset() {
    // The channels start from different seeds so their noise differs, and the seeds are fixed so
    // that a run after Reset repeats the same sequence.
    const std::uint32_t seeds[2] = {0x1234abcdu, 0x89ab1357u};
    for (int c = 0; c < 2; ++c) {
        ChannelState& ch = channels_[c];
        ch.line.Clear();
        ch.clock1.Reset();
        ch.clock2.Reset();
        ch.clockOnePoleState = ch.toneState = 0.0f;
        ch.dcOut = ch.dcIn = 0.0f;
        ch.compander.Reset();
        ch.noise.Reset();
        ch.duck.Reset();
        ch.random = seeds[c];
    }
    lfoPhase_ = 0.0f;
    // The ramp starts on its target, so playback after a reset does not begin with a glide. The
    // clock filters are computed from ramp_.current, so this line must precede the forced update.
    ramp_.current = ramp_.target = 0.001 * rate_ * EffectiveTimeMs();
    UpdateClockFilters(true);
    processedSinceReset_ = false;
}

void AnalogDelayEffect::UpdateTimeTarget() {
    // Converts milliseconds to samples: 300 ms at 48 kHz is a target of 14400. Once a block has
    // been processed only the target moves, and ProcessBlock glides towards it and lets the clock
    // filters follow. Before that there is nothing to glide from, so the ramp jumps.
    ramp_.target = 0.001 * rate_ * EffectiveTimeMs();
    if (!processedSinceReset_) {
        ramp_.current = ramp_.target;
        UpdateClockFilters(true);
    }
}

void AnalogDelayEffect::UpdateClockFilters(bool force) {
    const double fs = rate_;
    if (!(fs > 0.0)) return;
    // The filters follow the gliding delay without LFO or spread. At least one sample is assumed,
    // so the time is never zero.
    const double ms = std::max(ramp_.current, 1.0) * 1000.0 / fs;
    // Changes under 0.2 percent are skipped to avoid redesigning the filters for every block of a
    // slow glide; around 300 ms that is 0.6 ms. The comparison is with the time last used, not
    // with the previous block, so small steps add up until they trigger an update.
    if (!force && std::fabs(ms - lastClockMs_) < 0.002 * lastClockMs_) return;
    lastClockMs_ = ms;
    const double stages = StageCount();
    const double clock = ClockHz(stages, ms);
    // The cutoff is 0.4 of the clock, held between 200 and 9000 Hz; the two ends are reached at
    // clocks of 500 and 22500 Hz. At 6827 Hz it is about 2731 Hz. The last limit keeps it below
    // half the sample rate.
    const double f = std::min(clock < 500.0 ? 200.0 : std::min(0.4 * clock, 9000.0), 0.49 * fs);
    // The two Q values are those of a fourth-order Butterworth low-pass split into two sections,
    // so both sections must share the cutoff f to keep the combined response flat.
    const biquad::Coeffs first = biquad::LowPass(f, 0.5411961, fs);
    const biquad::Coeffs second = biquad::LowPass(f, 1.30656296, fs);
    // The one-pole's cutoff scales the clock by the square root of 4096 / stages, so at an equal
    // clock fewer stages give a brighter result. With 4096 stages at 300 ms it is 0.45 * 6827,
    // about 3072 Hz. The 444.44 threshold is where 0.45 * e reaches 200, so the floor joins
    // without a step.
    const double e = std::sqrt(4096.0 / stages) * clock;
    double c = e < 444.44444444444446 ? 200.0 : 0.45 * e;
    c = std::min(std::max(std::min(c, 0.45 * fs), 10.0), 0.49 * fs);
    const auto coefficient = static_cast<float>(OnePole<float>::Coefficient(c, fs));
    for (ChannelState& ch : channels_) {
        // Keep the running states; only the coefficients change.
        ch.clock1.SetCoeffs(first);
        ch.clock2.SetCoeffs(second);
        ch.clockOnePoleCoefficient = coefficient;
    }
}

void AnalogDelayEffect::UpdateTone() {
    const double fs = rate_;
    if (!(fs > 0.0)) return;
    // The tone value is an exponent around 800 Hz: 0 gives 800 Hz, -1 gives 80 Hz and 1 gives 8
    // kHz. Below a scale of 0.0125 the cutoff stays at 10 Hz, which is 800 * 0.0125.
    double scale = std::pow(10.0, values_[kTone]);
    const double cutoff = scale < 0.0125 ? 10.0 : 800.0 * scale;
    const auto tone = static_cast<float>(OnePole<float>::Coefficient(cutoff, fs));
    // Pole of the DC blocker, placed at 30 Hz; at 48 kHz it is about 0.9961. It sits inside the
    // feedback loop, where an offset would otherwise build up with each repeat.
    const auto pole = static_cast<float>(std::exp(-kTwoPi * std::min(30.0, 0.49 * fs) / fs));
    for (ChannelState& ch : channels_) {
        ch.toneCoefficient = tone;
        ch.dcPole = pole;
    }
}

void AnalogDelayEffect::UpdateModulation() {
    // The increment is in cycles per sample, and the depth turns milliseconds into samples: 2 ms
    // at 48 kHz swings the read point by 96 samples either way.
    lfoIncrement_ = static_cast<float>(std::max(0.0, values_[kModRate]) / lfoSampleRate_);
    lfoDepth_ = static_cast<float>(values_[kModDepth] * rate_ * 0.001);
}

void AnalogDelayEffect::SetParam(const std::string& key, double value) {
    // The tempo is not a row of the table, so it is handled before the lookup. Non-finite values
    // are ignored and others are clamped. It is stored even when sync is off, so that switching
    // sync on later picks it up.
    if (key == "bpm") {
        if (!std::isfinite(value)) return;
        const double bpm = tempo_sync::ClampBpm(value);
        if (bpm == tempo_) return;
        tempo_ = bpm;
        if (static_cast<int>(values_[kSyncMode]) == 1) UpdateTimeTarget();
        return;
    }
    // An unknown key comes back as kRows and is ignored.
    const std::size_t row = delay_params::FindParam(analog_delay::kParams, key);
    if (row == kRows) return;
    if (!StoreParam(analog_delay::kParams[row], value, values_[row])) return;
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
        case kStages:
            // Forced, because the delay time has not changed and the 0.2 percent test would
            // otherwise skip the update.
            UpdateClockFilters(true);
            break;
        case kTone:
            UpdateTone();
            break;
        case kCompander:
            for (ChannelState& ch : channels_) ch.compander.SetAmount(v);
            break;
        case kModRate:
        case kModDepth:
            UpdateModulation();
            break;
        // Feedback, saturation, noise, mix, level, spread and ducking have no derived state: the
        // audio code reads them at the start of each piece.
        default:
            break;
    }
}

double AnalogDelayEffect::GetParam(const std::string& key) const {
    if (key == "bpm") return tempo_;
    // This time and the clock below describe the target, not the point a running glide has
    // reached. An unknown key reads as 0.
    if (key == "effectiveTimeMs") return EffectiveTimeMs();
    if (key == "clockHz") return ClockHz(StageCount(), EffectiveTimeMs());
    const std::size_t row = delay_params::FindParam(analog_delay::kParams, key);
    return row == kRows ? 0.0 : values_[row];
}

void AnalogDelayEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (n <= 0 || channels_[0].line.buffer.empty()) return;
    // A block longer than the prepared one is taken in prepared-size pieces.
    for (int offset = 0; offset < n; offset += largestBlock_) {
        // With 512 prepared, a call for 1200 samples runs as pieces of 512, 512 and 176. The
        // offset applies to the input and output pointers, while readDelay_ is refilled from index
        // 0 for each piece.
        ProcessBlock(in, out, offset, std::min(largestBlock_, n - offset));
    }
}

void AnalogDelayEffect::ProcessBlock(float** in, float** out, int offset, int m) {
    // Runs once per piece and before the ramp advances, so the cutoffs match the delay at the
    // piece's start and stay fixed through it.
    UpdateClockFilters(false);
    processedSinceReset_ = true;
    const bool modulated = lfoDepth_ > 0.0f && values_[kModRate] > 0.0;
    // A ramp sitting on its target stays there exactly: its steps are
    // skipped. The LFO's phases go first (a local for the loop: the array
    // stores are floats and could otherwise alias it), their sines then four
    // at a time.
    const bool gliding = ramp_.current != ramp_.target;
    if (modulated) {
        float phase = lfoPhase_;
        for (int j = 0; j < m; ++j) {
            readDelay_[j] = phase;
            phase += lfoIncrement_;
            // One subtraction is enough to wrap as long as the LFO moves less than a full cycle
            // per sample.
            if (phase >= 1.0f) phase -= 1.0f;
        }
        lfoPhase_ = phase;
    }
    for (int j = 0; j < m; j += 4) {
        delay_line::Float4 sines{};
        if (modulated) {
            delay_line::Float4 phases{};
            // readDelay_ holds phases at this point and delays afterwards. Each group of four
            // copies its phases out before the loop below overwrites the same slots.
            for (int k = 0; k < 4 && j + k < m; ++k) phases[k] = readDelay_[j + k];
            sines = delay_line::ParabolicSine4(phases);
        }
        for (int k = 0; k < 4 && j + k < m; ++k) {
            double d = gliding ? ramp_.Advance() : ramp_.current;
            if (modulated) d += lfoDepth_ * sines[k];
            readDelay_[j + k] = static_cast<float>(d);
        }
    }
    // The ramp and LFO have already advanced here, so they keep time even through calls without
    // buffers.
    if (in == nullptr || out == nullptr) return;
    const bool left = in[0] != nullptr && out[0] != nullptr;
    const bool right = in[1] != nullptr && out[1] != nullptr;
    // The spread in milliseconds becomes extra samples of delay for the right channel alone; 10 ms
    // at 48 kHz adds 480.
    const double extra = values_[kSpread] * rate_ * 0.001;
    // The paired path has a single companding flag for both lanes, so it is taken only when both
    // channels are present and agree on it. Otherwise each usable channel runs alone, and a
    // channel lacking an input or output keeps its state untouched.
    if (left && right && channels_[0].compander.enabled == channels_[1].compander.enabled) {
        ProcessStereo(in[0] + offset, in[1] + offset, out[0] + offset, out[1] + offset, m, extra);
        return;
    }
    if (left) ProcessChannel(channels_[0], in[0] + offset, out[0] + offset, m, 0.0);
    if (right) ProcessChannel(channels_[1], in[1] + offset, out[1] + offset, m, extra);
}

// Both channels at once, left in lane 0 and right in lane 1 of each vector:
// every lane takes ProcessChannel's steps in the same order, so the output is
// the same to the bit as two ProcessChannel calls. The block goes in chunks
// whose reads all lie before the chunk's first write (the shortest read delay
// of the block bounds the chunk): a first pass reads the lines and runs the
// filters, the compander, the noise and the ducking follower (the
// loop-carried part), a second saturates, records and mixes two frames per
// vector, with no state carried from frame to frame.
void AnalogDelayEffect::ProcessStereo(const float* inL, const float* inR, float* outL, float* outR, int m,
                                      double extraRight) {
    using delay_line::Float4;
    using delay_line::UInt4;
    ChannelState& l = channels_[0];
    ChannelState& r = channels_[1];
    const float fb = static_cast<float>(values_[kFeedback]);
    const float mixAmt = static_cast<float>(values_[kMix]);
    const float duckAmt = static_cast<float>(values_[kDucking]);
    // Level scales only the wet part: a mix of 0.5 at +6 dB gives 0.5 * 1.995, about 0.998, while
    // the dry gain stays at 0.5.
    const float wetGain = static_cast<float>(values_[kMix] * std::pow(10.0, values_[kLevel] / 20.0));
    const double saturation = values_[kSaturation];
    const float q = static_cast<float>(1.0 + 6.943282347242815 * std::clamp(saturation, 0.0, 1.0));
    const bool linear = saturation <= 0.0;
    const float noiseLevel = static_cast<float>(values_[kNoise] * 0.0003);
    const bool companding = l.compander.enabled;
    // One read covers two frames of both channels, in the order left, right, left, right, hence
    // each line appears twice.
    const delay_line::FractionalDelayLine* const lines[4] = {&l.line, &r.line, &l.line, &r.line};

    const auto pair = [](float a, float b) { return Float4{a, b, 0.0f, 0.0f}; };
    // The clock filters of both channels side by side, left in lane 0.
    biquad::FlushedSection<Float4, Float4> clock1 = biquad::InLanes<Float4>(l.clock1, r.clock1);
    biquad::FlushedSection<Float4, Float4> clock2 = biquad::InLanes<Float4>(l.clock2, r.clock2);
    const Float4 onePoleK = pair(l.clockOnePoleCoefficient, r.clockOnePoleCoefficient);
    const Float4 toneK = pair(l.toneCoefficient, r.toneCoefficient);
    const Float4 dcPole = pair(l.dcPole, r.dcPole);
    Float4 onePole = pair(l.clockOnePoleState, r.clockOnePoleState);
    Float4 tone = pair(l.toneState, r.toneState);
    Float4 dcOut = pair(l.dcOut, r.dcOut), dcIn = pair(l.dcIn, r.dcIn);
    Float4 noiseEnvelope = pair(l.noise.envelope, r.noise.envelope);
    Float4 duckEnvelope = pair(l.duck.envelope, r.duck.envelope);
    UInt4 random{l.random, r.random, 0u, 0u};
    delay_line::Compander& cl = l.compander;
    delay_line::Compander& cr = r.compander;
    Float4 compressorGain = pair(cl.compressorGain, cr.compressorGain);
    Float4 expanderGain = pair(cl.expanderGain, cr.expanderGain);
    Float4 compressorTarget = pair(cl.compressorTarget, cr.compressorTarget);
    Float4 expanderTarget = pair(cl.expanderTarget, cr.expanderTarget);
    Float4 compressorEnvelope = pair(cl.compressorEnvelope.envelope, cr.compressorEnvelope.envelope);
    Float4 expanderEnvelope = pair(cl.expanderEnvelope.envelope, cr.expanderEnvelope.envelope);
    // Both channels' followers share their times and so their coefficients.
    const float smoothing = cl.smoothing;
    const float envelopeAttack = cl.compressorEnvelope.attackCoefficient;
    const float envelopeRelease = cl.compressorEnvelope.releaseCoefficient;
    const float noiseAttack = l.noise.attackCoefficient, noiseRelease = l.noise.releaseCoefficient;
    const float duckAttack = l.duck.attackCoefficient, duckRelease = l.duck.releaseCoefficient;

    // Only the shared delays are scanned. A spread of zero or more moves the right channel's read
    // further back, so it cannot shorten the bound.
    double shortest = std::numeric_limits<double>::infinity();
    // A read below 2 (or not a number) is read at 2: it bounds the chunk at 2.
    for (int j = 0; j < m; ++j) {
        const double delay = readDelay_[j];
        shortest = std::min(shortest, delay >= 2.0 ? delay : 2.0);
    }
    const int chunk = delay_line::ChunkFrames(shortest, kChunk);

    // Frame i's left and right values sit at 2i and 2i + 1. One spare frame
    // pads an odd chunk.
    alignas(16) float xs[2 * kChunk + 2];
    alignas(16) float reads[2 * kChunk + 2];
    alignas(16) float sends[2 * kChunk + 2];
    alignas(16) float wets[2 * kChunk + 2];
    alignas(16) float ducks[2 * kChunk + 2];
    for (int start = 0; start < m; start += chunk) {
        const int len = std::min(chunk, m - start);
        delay_line::PrefetchReads(l.line, readDelay_[start], 2 * len);
        delay_line::PrefetchReads(r.line, readDelay_[start] + extraRight, 2 * len);
        // The reads refer only to frames recorded before the chunk, so they go
        // first, two frames per call (an odd chunk's last frame is read twice).
        const delay_line::HermiteLanes lanes(lines);
        for (int i = 0; i < len; i += 2) {
            const int second = i + 1 < len ? i + 1 : i;
            const double delay0 = readDelay_[start + i], delay1 = readDelay_[start + second];
            // _mm_set_pd takes its high lane first, so the right channel's delay is written before
            // the left's. The frame numbers are passed along because the lines do not advance
            // until the second pass.
            const Float4 read =
                lanes.Read(_mm_set_pd(delay0 + extraRight, delay0 + 0.0), _mm_set_pd(delay1 + extraRight, delay1 + 0.0),
                           _mm_setr_epi32(i, i, second, second));
            std::memcpy(reads + 2 * i, &read, sizeof read);
        }

        for (int i = 0; i < len; ++i) {
            const int j = start + i;
            // The test uses the index within the piece, not within the chunk, so targets are
            // refreshed on the same frames as in ProcessChannel whatever the chunk length.
            if (companding && (j & 15) == 0) {
                // Targets from the envelopes as they stand, through the
                // compander's own code.
                cl.compressorEnvelope.envelope = compressorEnvelope[0];
                cr.compressorEnvelope.envelope = compressorEnvelope[1];
                cl.expanderEnvelope.envelope = expanderEnvelope[0];
                cr.expanderEnvelope.envelope = expanderEnvelope[1];
                cl.UpdateTargets();
                cr.UpdateTargets();
                compressorTarget = pair(cl.compressorTarget, cr.compressorTarget);
                expanderTarget = pair(cl.expanderTarget, cr.expanderTarget);
            }
            const Float4 x = delay_line::StereoInput4(inL[j], inR[j]);
            const Float4 a = delay_line::Abs4(x);

            Float4 y{reads[2 * i], reads[2 * i + 1], 0.0f, 0.0f};
            if (noiseLevel > 0.0f) {
                noiseEnvelope = delay_line::Follow4(noiseEnvelope, a, noiseAttack, noiseRelease);
                y = delay_line::AddNoise4(y, noiseEnvelope, noiseLevel, random);
            }

            y = clock1.Process(y, delay_line::kFlushThreshold);
            y = clock2.Process(y, delay_line::kFlushThreshold);
            onePole = delay_line::Flush4((1.0f - onePoleK) * onePole + onePoleK * y);
            // The blocker needs the previous input and output, so dcIn and dcOut are replaced only
            // after this line has used them.
            const Float4 dc = delay_line::Flush4(dcPole * (dcOut - dcIn + onePole));
            dcOut = dc;
            dcIn = onePole;
            tone = delay_line::Flush4((1.0f - toneK) * tone + toneK * dc);
            Float4 wet = delay_line::Finite4(tone) ? tone : Float4{};

            // Feedback is taken before the expander, and only the new input is compressed. The
            // repeats therefore circulate at the compressed level and are expanded once on the way
            // out; moving this below the expander would change the loop gain.
            const Float4 feedback = wet * fb;
            Float4 send = x;
            if (companding) {
                compressorGain += (compressorTarget - compressorGain) * smoothing;
                compressorEnvelope = delay_line::Follow4(compressorEnvelope, a, envelopeAttack, envelopeRelease);
                send = x * compressorGain;
                expanderGain += (expanderTarget - expanderGain) * smoothing;
                expanderEnvelope =
                    delay_line::Follow4(expanderEnvelope, delay_line::Abs4(wet), envelopeAttack, envelopeRelease);
                wet = wet * expanderGain;
            }
            send = send + feedback;

            Float4 duck = Float4{} + 1.0f;
            if (duckAmt > 0.0f) {
                duckEnvelope = delay_line::Follow4(duckEnvelope, a, duckAttack, duckRelease);
                duck = delay_line::DuckGain4(duckEnvelope, duckAmt);
            }
            // The chunk's input is kept here because the second pass needs it for the dry part,
            // and with in-place buffers the output overwrites it.
            StorePair(xs + 2 * i, x);
            StorePair(sends + 2 * i, send);
            StorePair(wets + 2 * i, wet);
            StorePair(ducks + 2 * i, duck);
        }
        // The second pass loads two frames at a time, so with an odd length its last load takes in
        // this spare frame, which must hold defined values.
        for (int c = 2 * len; c < 2 * len + 2; ++c) xs[c] = sends[c] = wets[c] = ducks[c] = 0.0f;

        const delay_line::StereoChunkWriter writer(l.line, r.line, len);
        for (int i = 0; i < len; i += 2) {
            const Float4 x = delay_line::LoadFrames4(xs + 2 * i);
            const Float4 send = delay_line::LoadFrames4(sends + 2 * i);
            const Float4 wet = delay_line::LoadFrames4(wets + 2 * i);
            const Float4 duck = delay_line::LoadFrames4(ducks + 2 * i);
            const Float4 v = linear ? send : delay_line::FastTanh4(send * q) / q;
            // The same two comparisons in the same order as std::clamp in ProcessChannel. The
            // limit acts on the output only, not on what is recorded into the line.
            Float4 limited = wet < -4.0f ? Float4{} - 4.0f : wet;
            limited = 4.0f < limited ? Float4{} + 4.0f : limited;
            const Float4 y = limited * wetGain * duck + x * (1.0f - mixAmt);
            writer.PutFrames(i, delay_line::Recorded4(v), y, outL + start + i, outR + start + i);
        }
    }

    // The states go back into the channels after every piece, because the next one may take the
    // single-channel path and must carry on from the same values.
    biquad::Store(clock1, 0, l.clock1);
    biquad::Store(clock1, 1, r.clock1);
    biquad::Store(clock2, 0, l.clock2);
    biquad::Store(clock2, 1, r.clock2);
    l.clockOnePoleState = onePole[0], r.clockOnePoleState = onePole[1];
    l.toneState = tone[0], r.toneState = tone[1];
    l.dcOut = dcOut[0], r.dcOut = dcOut[1];
    l.dcIn = dcIn[0], r.dcIn = dcIn[1];
    l.noise.envelope = noiseEnvelope[0], r.noise.envelope = noiseEnvelope[1];
    l.duck.envelope = duckEnvelope[0], r.duck.envelope = duckEnvelope[1];
    l.random = random[0], r.random = random[1];
    cl.compressorGain = compressorGain[0], cr.compressorGain = compressorGain[1];
    cl.expanderGain = expanderGain[0], cr.expanderGain = expanderGain[1];
    cl.compressorTarget = compressorTarget[0], cr.compressorTarget = compressorTarget[1];
    cl.expanderTarget = expanderTarget[0], cr.expanderTarget = expanderTarget[1];
    cl.compressorEnvelope.envelope = compressorEnvelope[0], cr.compressorEnvelope.envelope = compressorEnvelope[1];
    cl.expanderEnvelope.envelope = expanderEnvelope[0], cr.expanderEnvelope.envelope = expanderEnvelope[1];
}

void AnalogDelayEffect::ProcessChannel(ChannelState& ch, const float* in, float* out, int m, double extra) {
    const float fb = static_cast<float>(values_[kFeedback]);
    const float mixAmt = static_cast<float>(values_[kMix]);
    const float duckAmt = static_cast<float>(values_[kDucking]);
    const float wetGain = static_cast<float>(values_[kMix] * std::pow(10.0, values_[kLevel] / 20.0));
    const double saturation = values_[kSaturation];
    // The drive runs from 1 at no saturation to about 7.94 at full, with 0.5 giving about 4.47.
    // The later division by q takes the drive back out, so more saturation bends the signal sooner
    // instead of simply making it louder.
    const float q = static_cast<float>(1.0 + 6.943282347242815 * std::clamp(saturation, 0.0, 1.0));
    const float noiseLevel = static_cast<float>(values_[kNoise] * 0.0003);
    delay_line::Compander& comp = ch.compander;

    for (int j = 0; j < m; ++j) {
        if (comp.enabled && (j & 15) == 0) comp.UpdateTargets();
        const float raw = in[j];
        // A non-finite input sample counts as silence, so it cannot reach the followers or the
        // feedback loop.
        const bool finite = std::isfinite(raw);
        const float x = finite ? raw : 0.0f;
        const float a = std::fabs(x);

        float y = ch.line.ReadHermite(static_cast<double>(readDelay_[j]) + extra);
        if (noiseLevel > 0.0f) {
            const float env = ch.noise.Follow(a);
            // The noise follows the input's envelope: none below 0.0005, full above 0.01 and a
            // straight line between, since 105.26316 is 1 / 0.0095. An envelope of 0.005 gives a
            // weight of about 0.47.
            if (env >= 0.0005f) {
                const float w = env > 0.01f ? 1.0f : (env - 0.0005f) * 105.26316f;
                y += SignedNoise(ch.random) * noiseLevel * w;
            }
        }

        y = ch.clock1.Process(y, delay_line::kFlushThreshold);
        y = ch.clock2.Process(y, delay_line::kFlushThreshold);
        ch.clockOnePoleState =
            Flush((1.0f - ch.clockOnePoleCoefficient) * ch.clockOnePoleState + ch.clockOnePoleCoefficient * y);
        const float dc = Flush(ch.dcPole * (ch.dcOut - ch.dcIn + ch.clockOnePoleState));
        ch.dcOut = dc;
        ch.dcIn = ch.clockOnePoleState;
        ch.toneState = Flush((1.0f - ch.toneCoefficient) * ch.toneState + ch.toneCoefficient * dc);
        float wet = ch.toneState;
        if (!std::isfinite(wet)) wet = 0.0f;

        const float feedback = wet * fb;
        const float send = comp.enabled ? comp.Compress(x) : x;
        const float v = saturation <= 0.0 ? send + feedback : FastTanh((send + feedback) * q) / q;
        float recorded = SoftKnee(v);
        // Checked again just before writing, as a non-finite value in the line would return
        // through the feedback.
        if (!std::isfinite(recorded)) recorded = 0.0f;
        ch.line.Write(recorded);

        if (comp.enabled) wet = comp.Expand(wet);

        float duck = 1.0f;
        if (duckAmt > 0.0f) {
            const float env = ch.duck.Follow(a);
            // The gain falls in a straight line until the envelope reaches 0.25 and then holds at
            // 1 - duckAmt, where both formulas meet. With an amount of 0.6, an envelope of 0.1
            // gives 0.76 and a loud input gives 0.4. The follower listens to the dry input, so the
            // repeats rise again when playing stops.
            duck = env > 0.25f ? 1.0f - duckAmt : 1.0f - 4.0f * duckAmt * env;
        }
        out[j] = std::clamp(wet, -4.0f, 4.0f) * wetGain * duck + x * (1.0f - mixAmt);
    }
}

}  // namespace raredazo
