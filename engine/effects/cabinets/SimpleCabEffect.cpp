/*
 * Runs the cabinet sample by sample and answers questions about the same design analytically. A
 * parameter change passes from SetParam to UpdateDesign, which has the voicer build filters, gains
 * and delays and stores them as targets; Process then moves the current values towards those
 * targets while it filters. Configure has to run before any audio, since it sizes the delay lines,
 * and the constructor sees to that. The free functions build the design from a bare parameter
 * vector, evaluate its response and search for parameters that fit a target curve, without
 * touching the state of an effect.
 */
#include "engine/effects/cabinets/SimpleCabEffect.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace raredazo {

namespace {

using simple_cab::kParamCount;
using simple_cab::kParams;
using simple_cab::Param;

constexpr double kMaxAutoLevelDb = 24.0;

std::size_t Index(Param p) {
    return static_cast<std::size_t>(p);
}

int FindParam(const std::string& key) {
    for (std::size_t i = 0; i < kParamCount; ++i)
        if (key == kParams[i].key) return static_cast<int>(i);
    return -1;
}

// Equals 10^(db/20), an amplitude factor: 20 dB gives 10 and -20 dB gives 0.1.
double FromDb(double db) {
    return std::exp(db * 0.05 * std::numbers::ln10);
}

}  // namespace

namespace simple_cab {

namespace {

// SpeakerDrive has no field in Settings: SetParam hands it straight to the drive, so designs and
// analytic responses do not contain it.
Settings SettingsFromParams(const std::array<double, kParamCount>& v) {
    Settings s;
    s.cabinet = static_cast<int>(v[Index(Param::Cabinet)]);
    s.size = v[Index(Param::Size)];
    s.bass = v[Index(Param::Bass)];
    s.mids = v[Index(Param::Mids)];
    s.presence = v[Index(Param::Presence)];
    s.brightness = v[Index(Param::Brightness)];
    s.mic = {static_cast<int>(v[Index(Param::MicType)]), v[Index(Param::MicPosition)], v[Index(Param::MicDistance)]};
    s.mic2 = {static_cast<int>(v[Index(Param::Mic2Type)]), v[Index(Param::Mic2Position)],
              v[Index(Param::Mic2Distance)]};
    s.mic2Blend = v[Index(Param::Mic2Blend)];
    s.mic2Invert = v[Index(Param::Mic2Polarity)] > 0.5;
    s.spread = v[Index(Param::Spread)];
    s.outputGainDb = v[Index(Param::OutputGain)];
    s.autoLevel = v[Index(Param::AutoLevel)] > 0.5;
    s.mix = v[Index(Param::Mix)];
    return s;
}

// Level in dB: the automatic level matches the reference loudness, limited to
// +-24 dB so that a design that cancels itself cannot blow up the output.
double LevelDb(const Settings& s, const Design& design, const Voicer& voicer) {
    if (s.autoLevel)
        return std::clamp(voicer.referenceLoudnessDb - voicer.WetLoudnessDb(design), -kMaxAutoLevelDb, kMaxAutoLevelDb);
    // The fixed trim depends on the cabinet alone, so tone and microphone settings still change
    // the loudness in this mode.
    return voicer.cabinetTrimDb[static_cast<std::size_t>(s.cabinet)];
}

}  // namespace

Design DesignFromParams(const std::array<double, kParamCount>& params, const Voicer& voicer) {
    const Settings s = SettingsFromParams(params);
    Design design = voicer.BuildShape(s);
    // The shape has to exist first, because the automatic level measures the wet loudness of that
    // very design.
    design.levelGain = FromDb(LevelDb(s, design, voicer));
    design.outputGain = FromDb(s.outputGainDb);
    design.mix = s.mix;
    return design;
}

double DesignResponseDb(const Design& d, double f, double fs) {
    const double w = 2.0 * std::numbers::pi * f / fs;
    auto power = [&](const ChannelDesign& ch) {
        // Dry and wet are added as complex values before the power is taken, so cancellation
        // between them shows in the result. The level gain acts on the wet part only, the output
        // gain on both, as in Process.
        return std::norm(d.outputGain * ((1.0 - d.mix) + d.mix * d.levelGain * ChannelWetResponse(ch, w)));
    };
    const double pl = power(d.left);
    const double pr = d.stereo ? power(d.right) : pl;
    // The sum of 2e-20 is a mean power of 1e-20, which is exactly -200 dB, so the curve meets its
    // floor without a step and log10 never sees 0.
    if (pl + pr < 2e-20) return -200.0;
    return 10.0 * std::log10((pl + pr) / 2.0);
}

std::array<double, 42> MatchingGrid() {
    std::array<double, 42> grid{};
    // Six points per octave: k = 6 gives 140 Hz, and the last, k = 41, about 7982 Hz.
    for (int k = 0; k < 42; ++k) grid[static_cast<std::size_t>(k)] = 70.0 * std::pow(2.0, k * 0.16666666666666666);
    return grid;
}

double ShapeErrorDb(const std::array<double, kParamCount>& params, std::span<const double> frequencies,
                    std::span<const double> targetDb, const Voicer& voicer) {
    const std::size_t n = frequencies.size();
    // An empty grid or a target shorter than it gives 0, the same value as a perfect fit, so
    // callers have to check the lengths themselves.
    if (n == 0 || targetDb.size() < n) return 0.0;
    const Design design = DesignFromParams(params, voicer);
    double sum = 0.0, sumSquares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double e = DesignResponseDb(design, frequencies[i], voicer.sampleRate) - targetDb[i];
        sum += e;
        sumSquares += e * e;
    }
    // Removing the mean makes the measure blind to level: errors of 3 and 5 dB have mean 4 and
    // mean square 17, so the variance is 1 and the result 1 dB.
    const double mean = sum / static_cast<double>(n);
    const double variance = sumSquares / static_cast<double>(n) - mean * mean;
    // When all errors are equal, rounding can leave a tiny negative variance, for which sqrt would
    // return NaN.
    if (!(variance > 0.0)) return 0.0;
    return std::sqrt(variance);
}

// A coordinate search: for each cabinet and microphone type it moves one parameter at a time,
// keeps what lowers the error, and goes to a finer step when a pass brings nothing. It finds a
// local optimum per pair, and the best pair wins.
MatchResult MatchResponse(std::span<const double> targetDb, const Voicer& voicer) {
    MatchResult result;
    for (std::size_t i = 0; i < kParamCount; ++i) result.params[i] = kParams[i].defaultValue;
    if (targetDb.size() != 42) {
        result.rmsErrorDb = -1.0;
        return result;
    }
    const auto grid = MatchingGrid();
    auto error = [&](const std::array<double, kParamCount>& p) { return ShapeErrorDb(p, grid, targetDb, voicer); };
    // The defaults set the error to beat, so the result is never worse than they are.
    result.rmsErrorDb = error(result.params);

    constexpr std::array<double, 5> kSteps = {0.25, 0.125, 0.0625, 0.03125, 0.015625};
    constexpr std::array<Param, 6> kSearched = {Param::Size,     Param::Bass,       Param::Mids,
                                                Param::Presence, Param::Brightness, Param::MicPosition};
    auto limit = [](Param p, double v) { return RowValue(kParams[Index(p)], v); };
    for (int cabinet = 0; cabinet < 5; ++cabinet) {
        for (int micType = 0; micType < 3; ++micType) {
            std::array<double, kParamCount> best = result.params;
            // Each of the 15 pairs starts from the defaults, so its outcome does not depend on the
            // pairs tried before it.
            for (std::size_t i = 0; i < kParamCount; ++i) best[i] = kParams[i].defaultValue;
            best[Index(Param::Cabinet)] = cabinet;
            best[Index(Param::MicType)] = micType;
            double bestError = error(best);
            for (double step : kSteps) {
                for (int pass = 0; pass < 8; ++pass) {
                    bool improved = false;
                    for (Param p : kSearched) {
                        const std::size_t i = Index(p);
                        for (double direction : {-1.0, 1.0}) {
                            const double candidate = limit(p, best[i] + direction * step);
                            // A candidate that comes back equal to the present value cannot lower
                            // the error, so the costly evaluation is skipped.
                            if (candidate == best[i]) continue;
                            auto trial = best;
                            trial[i] = candidate;
                            const double e = error(trial);
                            // A gain is taken at once, and the next trial starts from it. If 0.5
                            // moves down to 0.25, the upward trial leads back to 0.5 and loses,
                            // because only a strictly smaller error is accepted.
                            if (e < bestError) {
                                best = trial;
                                bestError = e;
                                improved = true;
                            }
                        }
                    }
                    if (!improved) break;
                }
            }
            // On a tie the earlier cabinet and microphone type stay.
            if (bestError < result.rmsErrorDb) {
                result.params = best;
                result.rmsErrorDb = bestError;
            }
        }
    }
    return result;
}

}  // namespace simple_cab

SimpleCabEffect::SimpleCabEffect() {
    // The defaults have to be in place before Configure, which designs from them.
    for (std::size_t i = 0; i < kParamCount; ++i) params_[i] = kParams[i].defaultValue;
    Configure(44100.0);
}

simple_cab::Settings SimpleCabEffect::CurrentSettings() const {
    return simple_cab::SettingsFromParams(params_);
}

void SimpleCabEffect::Prepare(double fs, int maxBlock) {
    // Unusable arguments leave the previous configuration running. The negated comparison also
    // catches a NaN rate.
    if (!(fs > 0.0) || !std::isfinite(fs) || maxBlock <= 0) return;
    maxBlockSize = maxBlock;
    Configure(fs);
}

void SimpleCabEffect::Configure(double fs) {
    sampleRate = fs;
    configuredRate_ = fs;
    voicer_.Prepare(fs);
    drive_.Prepare(fs);
    // 15 ms is 720 samples at 48 kHz; the lower bound of 1 keeps the ramp from having no steps at
    // very low rates.
    rampLength_ = std::max(1, static_cast<int>(std::lround(0.015 * fs)));
    for (SideState& side : sides_) {
        for (RampedBiquad& f : side.cabinet) f.SetRampLength(rampLength_);
        for (MicState* m : {&side.mic, &side.mic2})
            for (RampedBiquad& f : m->filters) f.SetRampLength(rampLength_);
    }
    // The line has to hold 1.7 m of sound travel plus the extra sample that interpolation reads.
    // At 48 kHz that is 238 samples, so the length becomes 256 and the mask 255.
    const auto needed = static_cast<long>(std::ceil(fs * 1.7 / 343.0));
    int length = 1;
    while (length <= needed + 1) length <<= 1;
    for (SideState& side : sides_) side.delayLine.assign(static_cast<std::size_t>(length), 0.0);
    delayMask_ = length - 1;
    writeIndex_ = 0;
    // UpdateDesign sets the targets and Reset then jumps to them, so playback starts on the design
    // instead of gliding into it. The voicer must already hold the new rate here.
    UpdateDesign();
    Reset();
    // Reset leaves the delays alone, so they are placed on their targets here; slewing to a delay
    // of 100 samples would take 2000 samples.
    for (SideState& side : sides_) {
        for (MicState* m : {&side.mic, &side.mic2}) {
            m->directDelay = m->directDelayTarget;
            m->reflectionDelay = m->reflectionDelayTarget;
        }
    }
}

void SimpleCabEffect::UpdateDesign() {
    const simple_cab::Settings s = CurrentSettings();
    const simple_cab::Design design = voicer_.BuildShape(s);
    levelDb_ = simple_cab::LevelDb(s, design, voicer_);
    levelGain_.target = FromDb(levelDb_);
    outputGain_.target = FromDb(s.outputGainDb);
    mix_.target = s.mix;

    // The same size scaling as in the voicer's BuildChannel, without the spread offset; the two
    // have to stay in step for the drive to follow the resonance.
    const double x =
        simple_cab::kCabinets[static_cast<std::size_t>(s.cabinet)].resonanceHz * std::pow(2.0, 0.5 - s.size);
    // The cutoff is 1.5 times the resonance with a floor of 20 Hz, and the branches meet at 13.33
    // Hz. A resonance of 140 Hz gives 210 Hz.
    drive_.SetCutoff(x > 13.333333333333334 ? 1.5 * x : 20.0);

    for (int side = 0; side < 2; ++side) {
        SideState& st = sides_[static_cast<std::size_t>(side)];
        const simple_cab::ChannelDesign& ch = side == 0 ? design.left : design.right;
        // The order fixes which filter memory belongs to which section, so a section must keep its
        // index from one design to the next.
        const biquad::Coeffs* chain[7] = {&ch.highPass, &ch.resonancePeak, &ch.midPeak, &ch.presencePeak,
                                          &ch.lowPass1, &ch.lowPass2,      &ch.lowPass3};
        for (int f = 0; f < 7; ++f) st.cabinet[static_cast<std::size_t>(f)].target = *chain[f];
        for (int m = 0; m < 2; ++m) {
            MicState& mic = m == 0 ? st.mic : st.mic2;
            const simple_cab::MicDesign& md = m == 0 ? ch.mic : ch.mic2;
            // Process skips a microphone in this state, so its filter memory and reflection state
            // date from when it last sounded.
            if (mic.gain.current == 0.0 && mic.gain.target == 0.0 && md.gain != 0.0) {
                // Coming in from silence: nothing to glide from.
                for (RampedBiquad& f : mic.filters) f.Reset();
                mic.reflectionState = 0.0;
                mic.directDelay = md.directDelay;
                mic.reflectionDelay = md.reflectionDelay;
            }
            mic.gain.target = md.gain;
            mic.reflectionGain.target = md.reflectionGain;
            mic.directDelayTarget = md.directDelay;
            mic.reflectionDelayTarget = md.reflectionDelay;
            // Set without a glide: the pole depends only on the sample rate, so it does not change
            // between designs at one rate.
            mic.reflectionPole = md.reflectionPole;
            mic.filters[0].target = md.lowShelf;
            mic.filters[1].target = md.presencePeak;
            mic.filters[2].target = md.highShelf;
        }
    }
    StartRamps();
}

void SimpleCabEffect::StartRamps() {
    // One counter serves all ramps; a change that arrives during a ramp starts the count again at
    // full length.
    rampRemaining_ = rampLength_;
    const int length = rampLength_;
    auto ramp = [length](Ramp& r) { r.Start(length); };
    for (SideState& side : sides_) {
        for (RampedBiquad& f : side.cabinet) f.StartGlide();
        for (MicState* m : {&side.mic, &side.mic2}) {
            for (RampedBiquad& f : m->filters) f.StartGlide();
            ramp(m->gain);
            ramp(m->reflectionGain);
        }
    }
    ramp(levelGain_);
    ramp(outputGain_);
    ramp(mix_);
}

// Clears the signal memory only. Targets, gains and delays stay, which lets Process call this in
// mid-stream.
void SimpleCabEffect::ClearSide(SideState& side) {
    for (RampedBiquad& f : side.cabinet) f.Reset();
    for (MicState* m : {&side.mic, &side.mic2}) {
        for (RampedBiquad& f : m->filters) f.Reset();
        m->reflectionState = 0.0;
    }
    std::fill(side.delayLine.begin(), side.delayLine.end(), 0.0);
}

// Empties the signal path and ends all ramps at their targets; delays that are still slewing carry
// on from where they are.
void SimpleCabEffect::Reset() {
    auto settle = [](Ramp& r) { r.Jump(); };
    for (SideState& side : sides_) {
        ClearSide(side);
        for (RampedBiquad& f : side.cabinet) f.Jump();
        for (MicState* m : {&side.mic, &side.mic2}) {
            for (RampedBiquad& f : m->filters) f.Jump();
            settle(m->gain);
            settle(m->reflectionGain);
        }
    }
    settle(levelGain_);
    settle(outputGain_);
    settle(mix_);
    rampRemaining_ = 0;
    drive_.ResetState();
}

void SimpleCabEffect::SetParam(const std::string& key, double value) {
    if (!std::isfinite(value)) return;
    if (key == "enabled") {
        enabled = value > 0.5;
        return;
    }
    const int index = FindParam(key);
    if (index < 0) return;
    double& stored = params_[static_cast<std::size_t>(index)];
    if (!StoreParam(kParams[static_cast<std::size_t>(index)], value, stored)) return;
    const double v = stored;
    // The drive is not part of the linear design, so the redesign is skipped; Process glides the
    // drive to its new target.
    if (index == static_cast<int>(Param::SpeakerDrive)) {
        drive_.targetDrive = v;
        return;
    }
    UpdateDesign();
}

double SimpleCabEffect::GetParam(const std::string& key) const {
    if (key == "enabled") return enabled ? 1.0 : 0.0;
    const int index = FindParam(key);
    return index < 0 ? 0.0 : params_[static_cast<std::size_t>(index)];
}

// Linear interpolation between two stored samples: a delay of 2.25 takes 0.75 of the sample 2 back
// and 0.25 of the one 3 back. The current sample must already be written, and the delay must not
// be negative. The mask also wraps negative indices: -1 & 255 is 255.
double SimpleCabEffect::ReadDelay(const SideState& side, double delay) const {
    const int i = static_cast<int>(delay);
    const double f = delay - i;
    const double a = side.delayLine[static_cast<std::size_t>((writeIndex_ - i) & delayMask_)];
    const double b = side.delayLine[static_cast<std::size_t>((writeIndex_ - i - 1) & delayMask_)];
    return a + (b - a) * f;
}

// Real-time safe: no allocation, no locks.
void SimpleCabEffect::Process(float** in, float** out, int n) QM_NONBLOCKING {
    if (out == nullptr || in == nullptr || n < 1) return;
    // While disabled, filters, delay lines and ramps stand still and resume from there when
    // enabled again.
    if (!enabled) {
        for (int s = 0; s < 2; ++s) {
            if (in[s] == nullptr || out[s] == nullptr) continue;
            for (int i = 0; i < n; ++i) out[s][i] = std::isfinite(in[s][i]) ? in[s][i] : 0.0f;
        }
        return;
    }
    // Moving the read point slowly avoids a jump in the waveform; a change of 10 samples takes 200
    // samples.
    auto slew = [](double& current, double target) { current += std::clamp(target - current, -0.05, 0.05); };
    for (int i = 0; i < n; ++i) {
        for (SideState& side : sides_) {
            for (MicState* m : {&side.mic, &side.mic2}) {
                slew(m->directDelay, m->directDelayTarget);
                slew(m->reflectionDelay, m->reflectionDelayTarget);
            }
        }
        // Ramps advance once per sample, before either side is computed, so both sides hear the
        // same gains.
        if (rampRemaining_ > 0) {
            const bool last = --rampRemaining_ == 0;
            auto advance = [last](Ramp& r) { r.Advance(last); };
            for (SideState& side : sides_) {
                for (RampedBiquad& f : side.cabinet) f.Glide();
                for (MicState* m : {&side.mic, &side.mic2}) {
                    for (RampedBiquad& f : m->filters) f.Glide();
                    advance(m->gain);
                    advance(m->reflectionGain);
                }
            }
            advance(levelGain_);
            advance(outputGain_);
            advance(mix_);
        }
        // Both inputs are read before either output is written, so that a
        // mono call with one buffer for everything works in place.
        double inputs[2] = {0.0, 0.0};
        for (int s = 0; s < 2; ++s) {
            // A NaN let into the recursive filters would stay in their memory, so it is replaced
            // by 0 here.
            if (in[s] != nullptr && std::isfinite(in[s][i])) inputs[s] = in[s][i];
        }
        for (int s = 0; s < 2; ++s) {
            if (in[s] == nullptr || out[s] == nullptr) continue;
            SideState& side = sides_[static_cast<std::size_t>(s)];
            const double x = inputs[s];
            double k = drive_.Process(x, s);
            for (RampedBiquad& f : side.cabinet) k = f.Run(k);
            // Has to come before the microphones, since ReadDelay counts back from this slot.
            side.delayLine[static_cast<std::size_t>(writeIndex_)] = k;
            double wet = 0.0;
            for (MicState* m : {&side.mic, &side.mic2}) {
                // Both values are tested, because a gain can be 0 for a moment while fading in or
                // changing polarity. Inverted microphones have negative gains, so a test for > 0
                // would drop them.
                if (m->gain.current == 0.0 && m->gain.target == 0.0) continue;
                double d = m->directDelay == 0.0 ? k : ReadDelay(side, m->directDelay);
                if (m->reflectionGain.current > 0.0) {
                    double r = ReadDelay(side, m->reflectionDelay);
                    // One-pole low-pass, equal to (1 - p) * r + p * state, the form
                    // ChannelWetResponse evaluates.
                    r += m->reflectionPole * (m->reflectionState - r);
                    m->reflectionState = r;
                    d += m->reflectionGain.current * r;
                }
                for (RampedBiquad& f : m->filters) d = f.Run(d);
                wet += m->gain.current * d;
            }
            const double y = outputGain_.current * (mix_.current * levelGain_.current * wet + (1.0 - mix_.current) * x);
            if (!std::isfinite(y)) {
                // Without this, a non-finite value in the memory would spoil all later output of
                // the side.
                ClearSide(side);
                out[s][i] = 0.0f;
            } else {
                out[s][i] = static_cast<float>(y);
            }
        }
        drive_.Glide();
        // Moves on only after both sides have written and read at the same index.
        writeIndex_ = (writeIndex_ + 1) & delayMask_;
    }
}

// Describes the design the glides are heading for, not their present position. Unequal span sizes
// return false and leave the output untouched.
bool SimpleCabEffect::GetFrequencyResponse(std::span<const double> frequencies, std::span<double> magnitudesDb) const {
    if (frequencies.size() != magnitudesDb.size()) return false;
    const simple_cab::Design design = simple_cab::DesignFromParams(params_, voicer_);
    for (std::size_t i = 0; i < frequencies.size(); ++i)
        magnitudesDb[i] = simple_cab::DesignResponseDb(design, frequencies[i], voicer_.sampleRate);
    return true;
}

}  // namespace raredazo
