#include "engine/effects/time/AnalogDelayEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/effects/time/DelaySpec.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

using delay_line::FastTanh;
using delay_line::Flush;
using delay_line::SignedNoise;
using delay_line::SoftKnee;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Row indices of analog_delay::kParams.
enum Row : std::size_t {
    kTime, kSyncMode, kSyncDivision, kGlide, kFeedback, kStages, kTone, kCompander, kSaturation, kNoise,
    kModRate, kModDepth, kMix, kLevel, kSpread, kDucking
};

// Cookbook low-pass with alpha = 0.5 sin(w) k (k = 1 / Q).
AnalogDelayEffect::Section LowPassSection(double f, double fs, double k) {
    const double w = kTwoPi * f / fs;
    const double alpha = 0.5 * std::sin(w) * k;
    const double c = std::cos(w);
    const double a0 = 1.0 + alpha;
    AnalogDelayEffect::Section s;
    s.b0 = static_cast<float>((1.0 - c) / 2.0 / a0);
    s.b1 = static_cast<float>((1.0 - c) / a0);
    s.b2 = s.b0;
    s.a1 = static_cast<float>(-2.0 * c / a0);
    s.a2 = static_cast<float>((1.0 - alpha) / a0);
    return s;
}

inline float RunSection(AnalogDelayEffect::Section& s, float x) {
    const float y = s.b0 * x + s.s1;
    s.s1 = Flush(s.b1 * x - s.a1 * y + s.s2);
    s.s2 = Flush(s.b2 * x - s.a2 * y);
    return y;
}

double ClockHz(double stages, double ms) {
    const double seconds = ms <= 0.1 ? 0.0001 : ms * 0.001;
    return 0.5 * stages / seconds;
}

}  // namespace

AnalogDelayEffect::AnalogDelayEffect() {
    for (std::size_t i = 0; i < kRows; ++i) values_[i] = analog_delay::kParams[i].defaultValue;
}

double AnalogDelayEffect::EffectiveTimeMs() const {
    return delay_spec::ResolveDelayMs(analog_delay::kParams[kTime], values_[kTime], values_[kSyncMode],
                                      values_[kSyncDivision], tempo_);
}

double AnalogDelayEffect::StageCount() const {
    const auto index = static_cast<std::size_t>(std::min(std::lround(values_[kStages]), 3L));
    return analog_delay::kStageCounts[index];
}

void AnalogDelayEffect::Prepare(double rate, int blockSize) {
    rate_ = rate > 0.0 ? rate : 48000.0;
    sampleRate = rate_;
    const std::size_t lineLength = std::max<std::size_t>(16, static_cast<std::size_t>(0.87 * rate_) + 12);
    largestBlock_ = std::max(1, blockSize);
    maxBlockSize = largestBlock_;
    for (ChannelState& ch : channels_) {
        ch.line.Prepare(lineLength);
        ch.compander.Prepare(rate_);
        ch.compander.SetAmount(values_[kCompander]);
        ch.noise.Setup(rate_, 5.0, 300.0);
        ch.duck.Setup(rate_, 1.0, 120.0);
    }
    readDelay_.assign(static_cast<std::size_t>(largestBlock_), 0.0f);
    ramp_.SetSampleRate(rate_);
    ramp_.SetGlideMs(values_[kGlide]);
    lfoSampleRate_ = rate_;
    UpdateModulation();
    UpdateTone();
    Reset();
}

void AnalogDelayEffect::Reset() {
    const std::uint32_t seeds[2] = {0x1234abcdu, 0x89ab1357u};
    for (int c = 0; c < 2; ++c) {
        ChannelState& ch = channels_[c];
        ch.line.Clear();
        ch.clock1.s1 = ch.clock1.s2 = ch.clock2.s1 = ch.clock2.s2 = 0.0f;
        ch.clockOnePoleState = ch.toneState = 0.0f;
        ch.dcOut = ch.dcIn = 0.0f;
        ch.compander.Reset();
        ch.noise.Reset();
        ch.duck.Reset();
        ch.random = seeds[c];
    }
    lfoPhase_ = 0.0f;
    ramp_.current = ramp_.target = 0.001 * rate_ * EffectiveTimeMs();
    UpdateClockFilters(true);
    processedSinceReset_ = false;
}

void AnalogDelayEffect::UpdateTimeTarget() {
    ramp_.target = 0.001 * rate_ * EffectiveTimeMs();
    if (!processedSinceReset_) {
        ramp_.current = ramp_.target;
        UpdateClockFilters(true);
    }
}

void AnalogDelayEffect::UpdateClockFilters(bool force) {
    const double fs = rate_;
    if (!(fs > 0.0)) return;
    const double ms = std::max(ramp_.current, 1.0) * 1000.0 / fs;
    if (!force && std::fabs(ms - lastClockMs_) < 0.002 * lastClockMs_) return;
    lastClockMs_ = ms;
    const double stages = StageCount();
    const double clock = ClockHz(stages, ms);
    const double f = std::min(clock < 500.0 ? 200.0 : std::min(0.4 * clock, 9000.0), 0.49 * fs);
    const Section first = LowPassSection(f, fs, 1.8477590655217213);
    const Section second = LowPassSection(f, fs, 0.7653668675866948);
    const double e = std::sqrt(4096.0 / stages) * clock;
    double c = e < 444.44444444444446 ? 200.0 : 0.45 * e;
    c = std::min(std::max(std::min(c, 0.45 * fs), 10.0), 0.49 * fs);
    const auto coefficient = static_cast<float>(1.0 - std::exp(-kTwoPi * c / fs));
    for (ChannelState& ch : channels_) {
        // Keep the running states; only the coefficients change.
        ch.clock1.b0 = first.b0, ch.clock1.b1 = first.b1, ch.clock1.b2 = first.b2;
        ch.clock1.a1 = first.a1, ch.clock1.a2 = first.a2;
        ch.clock2.b0 = second.b0, ch.clock2.b1 = second.b1, ch.clock2.b2 = second.b2;
        ch.clock2.a1 = second.a1, ch.clock2.a2 = second.a2;
        ch.clockOnePoleCoefficient = coefficient;
    }
}

void AnalogDelayEffect::UpdateTone() {
    const double fs = rate_;
    if (!(fs > 0.0)) return;
    double scale = std::pow(10.0, values_[kTone]);
    const double cutoff = scale < 0.0125 ? 10.0 : 800.0 * scale;
    const auto tone = static_cast<float>(1.0 - std::exp(-kTwoPi * std::min(cutoff, 0.49 * fs) / fs));
    const auto pole = static_cast<float>(std::exp(-kTwoPi * std::min(30.0, 0.49 * fs) / fs));
    for (ChannelState& ch : channels_) {
        ch.toneCoefficient = tone;
        ch.dcPole = pole;
    }
}

void AnalogDelayEffect::UpdateModulation() {
    lfoIncrement_ = static_cast<float>(std::max(0.0, values_[kModRate]) / lfoSampleRate_);
    lfoDepth_ = static_cast<float>(values_[kModDepth] * rate_ * 0.001);
}

void AnalogDelayEffect::SetParam(const std::string& key, double value) {
    if (key == "bpm") {
        if (!std::isfinite(value)) return;
        const double bpm = tempo_sync::ClampBpm(value);
        if (bpm == tempo_) return;
        tempo_ = bpm;
        if (static_cast<int>(values_[kSyncMode]) == 1) UpdateTimeTarget();
        return;
    }
    const std::size_t row = delay_spec::FindParam(analog_delay::kParams, key);
    if (row == kRows) return;
    const double v = delay_spec::StoredValue(analog_delay::kParams[row], value);
    if (v == values_[row]) return;
    values_[row] = v;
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
        default:
            break;
    }
}

double AnalogDelayEffect::GetParam(const std::string& key) const {
    if (key == "bpm") return tempo_;
    if (key == "effectiveTimeMs") return EffectiveTimeMs();
    if (key == "clockHz") return ClockHz(StageCount(), EffectiveTimeMs());
    const std::size_t row = delay_spec::FindParam(analog_delay::kParams, key);
    return row == kRows ? 0.0 : values_[row];
}

void AnalogDelayEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (n <= 0 || channels_[0].line.buffer.empty()) return;
    // A block longer than the prepared one is taken in prepared-size pieces.
    for (int offset = 0; offset < n; offset += largestBlock_) {
        ProcessBlock(in, out, offset, std::min(largestBlock_, n - offset));
    }
}

void AnalogDelayEffect::ProcessBlock(float** in, float** out, int offset, int m) {
    UpdateClockFilters(false);
    processedSinceReset_ = true;
    const bool modulated = lfoDepth_ > 0.0f && values_[kModRate] > 0.0;
    for (int j = 0; j < m; ++j) {
        double d = ramp_.Advance();
        if (modulated) {
            d += lfoDepth_ * delay_line::ParabolicSine(lfoPhase_);
            lfoPhase_ += lfoIncrement_;
            if (lfoPhase_ >= 1.0f) lfoPhase_ -= 1.0f;
        }
        readDelay_[j] = static_cast<float>(d);
    }
    if (in == nullptr || out == nullptr) return;
    if (in[0] != nullptr && out[0] != nullptr) ProcessChannel(channels_[0], in[0] + offset, out[0] + offset, m, 0.0);
    if (in[1] != nullptr && out[1] != nullptr)
        ProcessChannel(channels_[1], in[1] + offset, out[1] + offset, m, values_[kSpread] * rate_ * 0.001);
}

void AnalogDelayEffect::ProcessChannel(ChannelState& ch, const float* in, float* out, int m, double extra) {
    const float fb = static_cast<float>(values_[kFeedback]);
    const float mixAmt = static_cast<float>(values_[kMix]);
    const float duckAmt = static_cast<float>(values_[kDucking]);
    const float wetGain = static_cast<float>(values_[kMix] * std::pow(10.0, values_[kLevel] / 20.0));
    const double saturation = values_[kSaturation];
    const float q = static_cast<float>(1.0 + 6.943282347242815 * std::clamp(saturation, 0.0, 1.0));
    const float noiseLevel = static_cast<float>(values_[kNoise] * 0.0003);
    delay_line::Compander& comp = ch.compander;

    for (int j = 0; j < m; ++j) {
        if (comp.enabled && (j & 15) == 0) comp.UpdateTargets();
        const float raw = in[j];
        const bool finite = std::isfinite(raw);
        const float x = finite ? raw : 0.0f;
        const float a = std::fabs(x);

        float y = ch.line.ReadHermite(static_cast<double>(readDelay_[j]) + extra);
        if (noiseLevel > 0.0f) {
            const float env = ch.noise.Follow(a);
            if (env >= 0.0005f) {
                const float w = env > 0.01f ? 1.0f : (env - 0.0005f) * 105.26316f;
                y += SignedNoise(ch.random) * noiseLevel * w;
            }
        }

        y = RunSection(ch.clock1, y);
        y = RunSection(ch.clock2, y);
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
        if (!std::isfinite(recorded)) recorded = 0.0f;
        ch.line.Write(recorded);

        if (comp.enabled) wet = comp.Expand(wet);

        float duck = 1.0f;
        if (duckAmt > 0.0f) {
            const float env = ch.duck.Follow(a);
            duck = env > 0.25f ? 1.0f - duckAmt : 1.0f - 4.0f * duckAmt * env;
        }
        out[j] = std::clamp(wet, -4.0f, 4.0f) * wetGain * duck + x * (1.0f - mixAmt);
    }
}

}  // namespace raredazo
