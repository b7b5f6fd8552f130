/*
 * Measures each channel's level on a high-passed copy of the input and turns it into a gain for
 * the unfiltered signal. Parameter changes rebuild one set of derived coefficients, which the
 * audio methods copy once per block. Step holds the gate's whole state machine and serves the
 * linked, independent and mono paths. Envelope, gain, hold and swell state live per channel and
 * carry over from block to block until Reset. Prepare must run on a rate change, since times and
 * filters are all expressed per sample.
 */
#include "engine/effects/dynamics/NoiseGateEffect.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/effects/framework/OnePole.h"
#include "engine/effects/framework/Smoother.h"

namespace raredazo {

namespace {

// Times under 0.001 ms are raised to it, so a time of zero still gives a usable coefficient.
float TimeCoefficient(double ms, double fs) {
    return static_cast<float>(Smoother<double>::Coefficient(std::max(ms, 0.001), fs));
}

}  // namespace

NoiseGateEffect::NoiseGateEffect() {
    sampleRate = 44100.0;
    maxBlockSize = 512;
    // The defaults must be in place before UpdateCoefficients, which reads them.
    for (std::size_t r = 0; r < kRows; ++r) {
        this->*Slots()[r] = static_cast<float>(noise_gate::kParams[r].defaultValue);
    }
    UpdateCoefficients();
    for (Channel& c : channels_) c.detector.Prepare(44100.0);
}

void NoiseGateEffect::UpdateCoefficients() {
    const double fs = sampleRate;
    if (!(fs > 0.0)) return;
    // The set is built in a local and assigned whole; a rate that is not positive leaves the
    // previous set in use.
    Coefficients c;
    c.attack = TimeCoefficient(attack_, fs);
    c.release = TimeCoefficient(release_, fs);
    // The envelope rises much faster than it falls, so it catches peaks and does not drop between
    // the cycles of a note.
    c.detectorRise = static_cast<float>(OnePoleSmoothingCoefficient(5000.0, fs));
    c.detectorFall = static_cast<float>(OnePoleSmoothingCoefficient(40.0, fs));
    c.sideChainLowPass = static_cast<float>(OnePoleSmoothingCoefficient(753.9822368615503, fs));
    c.openLevel = static_cast<float>(std::pow(10.0, double(threshold_) / 20.0));
    // Hysteresis is subtracted in dB: a threshold of -40 with a hysteresis of 6 opens at 0.01 and
    // closes at -46 dB, about 0.005.
    c.closeLevel = static_cast<float>(std::pow(10.0, (double(threshold_) - double(hysteresis_)) / 20.0));
    c.floorGain = static_cast<float>(std::pow(10.0, double(range_) / 20.0));
    // Milliseconds to whole samples, with the fraction dropped: 50 ms at 48000 is 2400.
    c.holdSamples = static_cast<int>(0.001 * fs * double(hold_));
    // The rise per sample that takes the swell level from 0 to 1 in the swell time: 500 ms at
    // 48000 gives 1/24000.
    c.swellStep = static_cast<float>(1000.0 / (double(swell_) * fs));
    c.swellFade = static_cast<float>(OnePoleSmoothingCoefficient(500.0, fs));
    derived_ = c;
}

void NoiseGateEffect::Prepare(double rate, int blockSize) {
    if (!(rate > 0.0) || !std::isfinite(rate) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    UpdateCoefficients();
    for (Channel& c : channels_) c.detector.Prepare(rate);
    Reset();
}

// Leaves the gate shut with its gain at 0, from where the gain climbs to the floor or to 1.
void NoiseGateEffect::Reset() {
    for (Channel& c : channels_) {
        c.envelope = c.gain = c.lowPass = c.swellLevel = 0.0f;
        c.holdCounter = 0;
        c.open = c.fading = false;
        c.detector.Clear();
    }
}

std::size_t NoiseGateEffect::Row(const std::string& key) {
    const std::size_t row = RowIndex(noise_gate::kParams, key);
    if (row < kRows) return row;
    // A legacy key's position is the index of its row, so that list must stay in step with the
    // rows. Current keys are tried first.
    for (std::size_t i = 0; i < noise_gate::kLegacyKeys.size(); ++i) {
        if (key == noise_gate::kLegacyKeys[i]) return i;
    }
    return kRows;
}

const std::array<float NoiseGateEffect::*, NoiseGateEffect::kRows>& NoiseGateEffect::Slots() {
    using G = NoiseGateEffect;
    static constexpr auto slots = SlotsByKey<float G::*>(noise_gate::kParams, {{"threshold", &G::threshold_},
                                                                               {"attack", &G::attack_},
                                                                               {"hold", &G::hold_},
                                                                               {"release", &G::release_},
                                                                               {"hysteresis", &G::hysteresis_},
                                                                               {"range", &G::range_},
                                                                               {"stereoLink", &G::stereoLink_},
                                                                               {"mode", &G::mode_},
                                                                               {"swell", &G::swell_}});
    return slots;
}

void NoiseGateEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = Row(key);
    if (row == kRows) return;
    // A changed value rebuilds the whole derived set, whichever row it belongs to.
    if (StoreParam(noise_gate::kParams[row], value, this->*Slots()[row])) UpdateCoefficients();
}

double NoiseGateEffect::GetParam(const std::string& key) const {
    const std::size_t row = Row(key);
    return row == kRows ? 0.0 : this->*Slots()[row];
}

// A value that is not finite stays in a recursive filter for good. The test runs once per block
// and one bad channel resets both, so recovery comes with the next block.
void NoiseGateEffect::ResetIfPoisoned() {
    for (const Channel& c : channels_) {
        if (!std::isfinite(c.envelope) || !std::isfinite(c.gain) || !std::isfinite(c.lowPass) ||
            !std::isfinite(c.swellLevel)) {
            Reset();
            return;
        }
    }
}

// Advances one channel by a sample and returns its gain. The level drives the gate, while
// detectorInput feeds the pick detector in swell mode.
float NoiseGateEffect::Step(Channel& ch, float level, float detectorInput, bool swell, const Coefficients& c) {
    ch.envelope += (level - ch.envelope) * (level > ch.envelope ? c.detectorRise : c.detectorFall);

    float target;
    if (ch.envelope > c.openLevel) {
        ch.open = true;
        ch.holdCounter = c.holdSamples;
        target = 1.0f;
    } else if (!ch.open) {
        target = c.floorGain;
    } else if (ch.envelope > c.closeLevel) {
        ch.holdCounter = c.holdSamples;
        // The hold counts down below the close level: with holdSamples at 2, two samples keep the
        // gate open and the third shuts it.
        target = 1.0f;
    } else if (ch.holdCounter <= 0) {
        ch.open = false;
        target = c.floorGain;
    } else {
        --ch.holdCounter;
        target = 1.0f;
    }

    if (!swell) {
        ch.gain += (target - ch.gain) * (ch.gain < target ? c.attack : c.release);
        return ch.gain;
    }
    // Runs on every swell sample, before the conditions that may ignore its answer, so the
    // detector sees an unbroken signal.
    const bool attack = ch.detector.Process(detectorInput);
    float s = ch.swellLevel;
    // A pick restarts the swell only once the level has passed 0.3; earlier picks let the rise go
    // on. A fade, once begun, runs down to 0.03 even if the gate shuts meanwhile.
    if (ch.fading || (attack && ch.open && s > 0.3f)) {
        // A new pick on a sounding note first fades it out, then it swells again.
        s *= 1.0f - c.swellFade;
        ch.fading = s > 0.03f;
    } else if (ch.open) {
        s = std::min(1.0f, s + c.swellStep);
    } else {
        s *= 1.0f - c.release;
    }
    ch.swellLevel = s;
    // Squaring makes the start of the swell gentler, and the scaling maps 0 to the floor and 1 to
    // full gain. With a floor of 0.01, s = 0.5 gives 0.25 x 0.99 + 0.01 = 0.2575.
    ch.gain = s * s * (1.0f - c.floorGain) + c.floorGain;
    return ch.gain;
}

// Audio thread: no allocation, no locks.
void NoiseGateEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (outputs == nullptr || numSamples < 1 || inputs == nullptr) return;
    ResetIfPoisoned();
    const Coefficients c = derived_;
    // Dual mono overrides the stereo link, so neither channel can open the other.
    const bool linked = stereoLink_ >= 0.5f && !dualMono_;
    const bool swell = mode_ >= 0.5f;
    const float* inL = inputs[0];
    const float* inR = inputs[1];
    Channel& left = channels_[0];
    Channel& right = channels_[1];

    for (int j = 0; j < numSamples; ++j) {
        const float xL = inL != nullptr ? inL[j] : 0.0f;
        const float xR = inR != nullptr ? inR[j] : xL;
        left.lowPass += (xL - left.lowPass) * c.sideChainLowPass;
        right.lowPass += (xR - right.lowPass) * c.sideChainLowPass;
        // Subtracting the low-pass leaves the higher frequencies, so low rumble has less power to
        // open the gate.
        const float dL = std::fabs(xL - left.lowPass);
        const float dR = std::fabs(xR - right.lowPass);
        float gainL, gainR;
        if (linked) {
            // The louder side drives both gains, so the stereo image holds still. Just the left
            // channel's gate state advances here; the right one's stays where it was.
            gainL = gainR = Step(left, std::max(dL, dR), (xL + xR) * 0.5f, swell, c);
        } else {
            gainL = Step(left, dL, xL, swell, c);
            gainR = Step(right, dR, xR, swell, c);
        }
        if (outputs[0] != nullptr) outputs[0][j] = gainL * xL;
        if (outputs[1] != nullptr) outputs[1][j] = gainR * xR;
    }
}

// Audio thread: no allocation, no locks.
void NoiseGateEffect::ProcessMono(float* input, float* output, int numSamples) QM_NONBLOCKING {
    if (output == nullptr || numSamples < 1) return;
    // A missing input yields silence and leaves the gate's state untouched.
    if (input == nullptr) {
        std::memset(output, 0, static_cast<std::size_t>(numSamples) * sizeof(float));
        return;
    }
    ResetIfPoisoned();
    const Coefficients c = derived_;
    const bool swell = mode_ >= 0.5f;
    // Mono shares its state with the left channel of the stereo path.
    Channel& ch = channels_[0];
    for (int j = 0; j < numSamples; ++j) {
        const float x = input[j];
        ch.lowPass += (x - ch.lowPass) * c.sideChainLowPass;
        // x is read before the output is written, so input and output may be the same buffer.
        output[j] = Step(ch, std::fabs(x - ch.lowPass), x, swell, c) * x;
    }
}

}  // namespace raredazo
