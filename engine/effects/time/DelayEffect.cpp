/*
 * Parameter changes become stored settings, with sample counts and filter coefficients derived
 * from them, and the audio loop picks these up at the start of a block. For each sample the loop
 * reads a delayed value per channel and filters it, then uses the result twice: mixed with the dry
 * input for the output, and scaled by the feedback and written back with the new input. Both lines
 * share one write position. Prepare has to run with a positive rate first, because it sizes the
 * lines and Process returns at once while they are empty.
 */
#include "engine/effects/time/DelayEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>

#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

constexpr double kLineSeconds = 4.2;
// Counted in samples, not milliseconds: 10 ms at 48 kHz but 5 ms at 96 kHz.
constexpr double kMinReverseGrain = 480.0;

// Decaying filter states and repeats are set to 0 before they turn denormal.
using effect_math::Flush;

// Linear read of the line d samples back from the write position w (the sample
// at w not yet written): a delay of 1 is the previous sample.
float ReadLinear(const std::vector<float>& line, std::size_t w, double d) {
    // 1 <= d <= size - 2, so one wrap of each index is enough.
    const std::size_t n = line.size();
    // The whole part picks the newer sample and the fraction leans towards the one before it: d =
    // 2.25 gives 0.75 * line[w - 2] + 0.25 * line[w - 3], indices wrapped.
    const auto k = static_cast<std::size_t>(d);
    const float f = static_cast<float>(d - static_cast<double>(k));
    const std::size_t i0 = w >= k ? w - k : w + n - k;
    const std::size_t i1 = i0 == 0 ? n - 1 : i0 - 1;
    return line[i0] * (1.0f - f) + line[i1] * f;
}

}  // namespace

// Allocates, so it belongs outside the audio path. The lines are sized before UpdateDelay, which
// limits the delays to their length, and the rate is stored before both updates, which read it.
void DelayEffect::Prepare(double rate, int blockSize) {
    sampleRate = rate;
    maxBlockSize = blockSize;
    const auto length = rate > 0.0 ? static_cast<std::size_t>(rate * kLineSeconds) : 0;
    lineL_.assign(length, 0.0f);
    lineR_.assign(length, 0.0f);
    UpdateDelay();
    if (rate > 0.0) UpdateFilters();
    Reset();
}

// Clears the signal state only; parameters and the values derived from them stay.
void DelayEffect::Reset() {
    std::fill(lineL_.begin(), lineL_.end(), 0.0f);
    std::fill(lineR_.begin(), lineR_.end(), 0.0f);
    writePos_ = 0;
    for (int c = 0; c < 2; ++c) {
        lowPass_[c] = highPassOut_[c] = highPassIn_[c] = 0.0f;
        duckEnv_[c] = 0.0f;
        reverseCounter_[c] = 0.0;
    }
    lfoPhase_ = 0.0f;
}

// The tempo-synced length is held to the range of the "time" parameter, so a long division at a
// slow tempo cannot ask for more than the free setting could.
double DelayEffect::EffectiveTimeMs() const {
    if (syncMode_ != 1) return timeMs_;
    const EffectParamSpec& time = digital_delay::kParams[Row("time")];
    return std::clamp(tempo_sync::DivisionLengthMs(tempo_, syncDivision_), time.min, time.max);
}

// The base delay is limited first and the spread gets only the room left, so their sum, the right
// channel's delay, still fits the line. At 48 kHz, 300 ms and a 20 ms spread give 14400 and 960
// samples.
void DelayEffect::UpdateDelay() {
    delaySamples_ = sampleRate * 0.001 * EffectiveTimeMs();
    spreadSamples_ = sampleRate * spreadMs_ * 0.001;
    if (lineL_.size() >= 2) {
        // Interpolation also touches the sample one older than the whole delay, so stopping at
        // size - 2 keeps reads off the slot about to be overwritten.
        const double longest = static_cast<double>(lineL_.size()) - 2.0;
        delaySamples_ = std::min(delaySamples_, longest);
        spreadSamples_ = std::min(spreadSamples_, longest - delaySamples_);
    }
}

void DelayEffect::UpdateFilters() {
    if (!(sampleRate > 0.0)) return;
    lowPassCoefficient_ =
        static_cast<float>(OnePoleSmoothingCoefficient(2.0 * std::numbers::pi * highCut_, sampleRate));
    // The pole sits just below 1 for low cutoffs: 20 Hz at 48 kHz gives about 0.9974.
    highPassPole_ = static_cast<float>(std::exp(-2.0 * std::numbers::pi * lowCut_ / sampleRate));
}

// "bpm" is handled apart from the parameter table. An unknown key, or a value StoredValue rejects,
// changes nothing.
void DelayEffect::SetParam(const std::string& key, double value) {
    if (key == "bpm") {
        if (!std::isfinite(value)) return;
        tempo_ = tempo_sync::ClampBpm(value);
        if (syncMode_ == 1) UpdateDelay();
        return;
    }
    const std::size_t row = delay_params::FindParam(digital_delay::kParams, key);
    if (row == digital_delay::kParams.size()) return;
    const std::optional<double> stored = StoredValue(digital_delay::kParams[row], value);
    if (!stored) return;
    const double v = *stored;
    switch (row) {
        case Row("syncMode"):
            syncMode_ = static_cast<int>(v);
            UpdateDelay();
            break;
        case Row("syncDivision"):
            syncDivision_ = static_cast<int>(v);
            if (syncMode_ == 1) UpdateDelay();
            break;
        case Row("time"):
            timeMs_ = v;
            // While synced the new time is only stored; it takes effect when the syncMode case
            // recomputes the delay.
            if (syncMode_ != 1) UpdateDelay();
            break;
        case Row("feedback"):
            feedback_ = v;
            break;
        case Row("mix"):
            mix_ = v;
            break;
        case Row("highCut"):
            highCut_ = v;
            UpdateFilters();
            break;
        case Row("lowCut"):
            lowCut_ = v;
            UpdateFilters();
            break;
        case Row("stereoMode"):
            stereoMode_ = static_cast<int>(v);
            break;
        case Row("spread"):
            spreadMs_ = v;
            UpdateDelay();
            break;
        case Row("modRate"):
            modRate_ = v;
            break;
        case Row("modDepth"):
            modDepth_ = v;
            break;
        case Row("drive"):
            drive_ = v;
            break;
        case Row("ducking"):
            ducking_ = v;
            break;
        case Row("direction"):
            direction_ = static_cast<int>(v);
            break;
        default:
            break;
    }
}

// "time" reports the stored setting even while synced; "effectiveTimeMs" reports the length in
// force, before the limit set by the line. Unknown keys read as 0.
double DelayEffect::GetParam(const std::string& key) const {
    if (key == "bpm") return tempo_;
    if (key == "syncMode") return syncMode_;
    if (key == "syncDivision") return syncDivision_;
    if (key == "time" || key == "timeMs") return timeMs_;
    if (key == "feedback") return feedback_;
    if (key == "mix") return mix_;
    if (key == "highCut") return highCut_;
    if (key == "lowCut") return lowCut_;
    if (key == "stereoMode") return stereoMode_;
    if (key == "spread") return spreadMs_;
    if (key == "modRate") return modRate_;
    if (key == "modDepth") return modDepth_;
    if (key == "drive") return drive_;
    if (key == "ducking") return ducking_;
    if (key == "direction") return direction_;
    if (key == "effectiveTimeMs") return EffectiveTimeMs();
    return 0.0;
}

void DelayEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (lineL_.empty() || n <= 0) return;
    const std::size_t length = lineL_.size();
    const double longest = static_cast<double>(length) - 2.0;
    const float fb = static_cast<float>(feedback_);
    const float mx = static_cast<float>(mix_);
    // Ping-pong mixes and crosses the channels, so dual mono forces straight feedback whatever the
    // stereo mode.
    const bool pingPong = stereoMode_ == 1 && !dualMono_;
    const bool driveOn = drive_ > 0.0;
    const float k = static_cast<float>(1.0 + 4.0 * drive_);
    const float lfoIncrement = static_cast<float>(modRate_ / sampleRate);
    const float lfoDepth = static_cast<float>(sampleRate * modDepth_ * 0.001);
    const float duckAmount = static_cast<float>(ducking_);
    const bool reverse = direction_ == 1;
    const float a = lowPassCoefficient_;
    const float r = highPassPole_;
    const float* inL = in != nullptr ? in[0] : nullptr;
    const float* inR = in != nullptr ? in[1] : nullptr;
    float* outL = out != nullptr ? out[0] : nullptr;
    float* outR = out != nullptr ? out[1] : nullptr;
    const double baseDelay[2] = {delaySamples_, delaySamples_ + spreadSamples_};
    std::vector<float>* lines[2] = {&lineL_, &lineR_};

    for (int j = 0; j < n; ++j) {
        const std::size_t w = writePos_;
        // One LFO value serves both channels, so their read positions move together.
        const float m = lfoDepth != 0.0f ? std::sin(2.0f * std::numbers::pi_v<float> * lfoPhase_) * lfoDepth : 0.0f;
        lfoPhase_ += lfoIncrement;
        if (lfoPhase_ >= 1.0f) lfoPhase_ -= 1.0f;

        // A sample that is not finite is read as silence so it never enters the lines.
        float x[2];
        x[0] = inL != nullptr ? inL[j] : 0.0f;
        if (!std::isfinite(x[0])) x[0] = 0.0f;
        // A missing right input takes the left sample, already checked for finiteness; a missing
        // left input is silence.
        x[1] = inR != nullptr ? inR[j] : x[0];
        if (!std::isfinite(x[1])) x[1] = 0.0f;

        float wet[2];
        for (int c = 0; c < 2; ++c) {
            const float level = std::fabs(x[c]);
            // Follows the dry input with fixed per-sample steps: a rise takes roughly 1000 samples
            // and a fall roughly 10000, so the times in milliseconds depend on the sample rate.
            duckEnv_[c] = Flush(duckEnv_[c] + (level - duckEnv_[c]) * (level > duckEnv_[c] ? 0.001f : 0.0001f));

            const std::vector<float>& line = *lines[c];
            float v;
            if (!reverse) {
                // Modulation can push the delay past either end, so the clamp restores the range
                // ReadLinear requires.
                v = ReadLinear(line, w, std::clamp(baseDelay[c] + m, 1.0, longest));
            } else {
                // The write position advances by one per sample while the delay 2 * counter grows
                // by two, so the read point steps back one sample each time and the sound plays in
                // reverse.
                const double grain = std::max(baseDelay[c], kMinReverseGrain);
                double& counter = reverseCounter_[c];
                // A shortened delay can leave the counter several grains too far, which one
                // subtraction would not cure; fmod brings it back in range at once.
                if (counter >= grain) counter = std::fmod(counter, grain);
                const double half = grain / 2.0;
                const double other = counter + half >= grain ? counter - half : counter + half;
                const float ga = ReadLinear(line, w, std::clamp(2.0 * counter + m, 1.0, longest));
                const float gb = ReadLinear(line, w, std::clamp(2.0 * other + m, 1.0, longest));
                // The weights g * g and 1 - g * g add up to 1, and each read is silent when its
                // own counter restarts. With a grain of 480 and a counter of 120, the delays are
                // 240 and 720 samples at half weight each.
                const auto g = static_cast<float>(std::sin(std::numbers::pi * counter / grain));
                v = ga * g * g + gb * (1.0f - g * g);
                counter += 1.0;
            }

            lowPass_[c] = Flush(lowPass_[c] + a * (v - lowPass_[c]));
            // High-pass step on the low-passed value: a constant input cancels against highPassIn_
            // and the output decays by r. The previous input must therefore be replaced only after
            // this line. Feedback is taken from this result, so every repeat is filtered again.
            wet[c] = Flush(r * (highPassOut_[c] - highPassIn_[c] + lowPass_[c]));
            highPassIn_[c] = lowPass_[c];
            highPassOut_[c] = wet[c];
        }

        float to[2];
        if (pingPong) {
            to[0] = wet[1] * fb;
            to[1] = wet[0] * fb;
        } else {
            to[0] = wet[0] * fb;
            to[1] = wet[1] * fb;
        }
        if (driveOn) {
            // Dividing by k keeps quiet repeats near their level and bounds loud ones to 1 / k: a
            // drive of 0.5 gives k = 3 and a limit of about 0.33. Even k = 1 would bend the
            // signal, hence the bypass at zero drive.
            to[0] = std::tanh(to[0] * k) / k;
            to[1] = std::tanh(to[1] * k) / k;
        }

        float lineIn[2];
        if (pingPong) {
            const float mid = (x[0] + x[1]) * 0.5f;
            const float side = (x[0] - x[1]) * 0.5f;
            // The uneven split of the mid makes centred material bounce: an input of 1 on both
            // channels records 0.8 left and 0.2 right.
            lineIn[0] = 0.8f * mid + side;
            lineIn[1] = 0.2f * mid - side;
        } else {
            lineIn[0] = x[0];
            lineIn[1] = x[1];
        }
        lineL_[w] = Flush(lineIn[0] + to[0]);
        lineR_[w] = Flush(lineIn[1] + to[1]);

        float* outs[2] = {outL, outR};
        for (int c = 0; c < 2; ++c) {
            if (outs[c] == nullptr) continue;
            // Ducking rises linearly with the envelope and is full from 0.25 up: an amount of 0.8
            // at envelope 0.1 gives 0.32, leaving 68% of the wet level. It scales only the output,
            // so the repeats in the lines keep their level.
            const float duck = duckEnv_[c] > 0.25f ? duckAmount : 4.0f * duckAmount * duckEnv_[c];
            // Both inputs were copied to x before this write, so a channel may be processed in
            // place.
            outs[c][j] = (1.0f - duck) * mx * wet[c] + (1.0f - mx) * x[c];
        }
        writePos_ = w + 1 == length ? 0 : w + 1;
    }
}

}  // namespace raredazo
