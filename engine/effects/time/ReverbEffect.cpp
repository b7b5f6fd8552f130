/*
 * Turns mono or stereo input into reverb: predelay rings with early taps feed eight modulated
 * feedback lines a side, whose sum runs through four allpass diffusers, a low-pass, a high-pass
 * and, for spring tanks, two band-passes. Parameters land in params_ through Bindings, Tune
 * derives a tank's targets from them, and the frame loops glide the smoothed values there. Prepare
 * must size the rings first; until then input is copied through. Process and ProcessReference run
 * two forms of one algorithm that must stay equal to the bit. In the advanced voicing a character
 * change swaps between two tanks while the old tail fades.
 */
#include "engine/effects/time/ReverbEffect.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/ChannelCopy.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/effects/time/DelayLineHelpers.h"

namespace raredazo {

namespace {

using reverb_dsp::ClampDelay;
using reverb_dsp::Finite;
using reverb_dsp::FlushTiny;
using reverb_dsp::MsToSamples;
using reverb_dsp::Saturate;

// Phase offsets in radians that spread the eight lines around one shared oscillator, so they do
// not all lengthen and shorten together. Prepare stores their sines and cosines, which lets the
// frame loops form sin(a + phase) without calling a trigonometric function.
constexpr std::array<double, 8> kLinePhases = {0.0, 0.73, 1.41, 2.19, 2.94, 3.67, 4.28, 5.11};
constexpr std::array<double, 4> kDiffuserPhases = {0.37, 1.83, 3.12, 4.71};

// The constructor copies these fields into params_ by position, and the rows of kDefaults are
// positional as well. A field moved here has to move in both of those places, since neighbouring
// doubles would swap without a compile error.
struct Defaults {
    ReverbEffect::Voicing voicing;
    double decay, size, damping, diffusion, preDelay, lowCut, highCut, tone, width, modRate, modDepth, ducking, drive,
        mix;
};

// Rows stand in the order room, chamber, advanced, which the constructor's index 0, 1, 2 relies
// on.
constexpr std::array<Defaults, 3> kDefaults = {{
    {ReverbEffect::kRoom, 0.46, 0.42, 0.56, 0.54, 8, 170, 9800, 0.5, 0.88, 0.5, 0.07, 0.08, 0, 0.22},
    {ReverbEffect::kChamber, 0.6, 0.56, 0.66, 0.7, 15, 140, 7600, 0.52, 0.84, 0.26, 0.18, 0.1, 0, 0.24},
    {ReverbEffect::kAdvanced, 0.64, 0.55, 0.46, 0.7, 16, 140, 12000, 0.62, 1.0, 0.45, 0.18, 0.08, 0, 0.24},
}};

double OnePoleLowPass(double fc, double dt) {
    const double rc = 1.0 / (2.0 * std::numbers::pi * fc);
    return dt / (rc + dt);
}

// Factor of the high-pass y = k * (y + x - xPrevious). A low cutoff brings it close to 1: 20 Hz at
// 48 kHz gives about 0.9974.
double OnePoleHighPass(double fc, double dt) {
    const double rc = 1.0 / (2.0 * std::numbers::pi * fc);
    return rc / (rc + dt);
}

}  // namespace

// Entry 0 serves the room and entry 1 the chamber; an advanced tank picks its entry by its
// character. Prepare sizes the advanced rings from entry 1, whose lines and allpasses are the
// longest, so an entry with longer ones would need that choice changed or ClampDelay would shorten
// its delays. The values are positional.
const std::array<ReverbTuning, 3>& ReverbEffect::Tunings() {
    static const std::array<ReverbTuning, 3> tunings = {{
        {{19.7, 22.1, 24.9, 27.8, 30.5, 33.2, 35.7, 38.1},
         {20.3, 22.8, 25.4, 28.5, 31.3, 33.9, 36.4, 39.2},
         {1.92, 2.72, 3.64, 4.88},
         {2.08, 2.92, 3.92, 5.16},
         {5, 9, 14, 20},
         {0.40f, 0.25f, 0.19f, 0.13f},
         0.95,
         0.52,
         0.56,
         0.3,
         0.4,
         0.58,
         0.96,
         0.25,
         2.2,
         0.42,
         1.0,
         0.12,
         0.44},
        {{26.7, 29.8, 33.4, 36.9, 39.8, 43.6, 47.5, 50.9},
         {27.4, 30.6, 34.1, 37.6, 40.7, 44.4, 48.3, 51.8},
         {2.44, 3.64, 5.12, 6.88},
         {2.72, 3.92, 5.4, 7.16},
         {8, 13, 21, 31},
         {0.38f, 0.24f, 0.17f, 0.12f},
         1.1,
         0.52,
         0.68,
         0.42,
         0.26,
         0.5,
         0.86,
         0.5,
         3.5,
         0.26,
         0.74,
         0.08,
         0.34},
        {{18.2, 20.7, 24.3, 27.0, 30.1, 32.8, 35.5, 38.4},
         {18.7, 21.4, 24.8, 27.7, 30.7, 33.2, 36.1, 39.1},
         {1.24, 2.08, 2.92, 3.88},
         {1.44, 2.32, 3.16, 4.04},
         {4, 7, 11, 16},
         {0.45f, 0.27f, 0.17f, 0.11f},
         0.9,
         0.28,
         0.52,
         0.32,
         0.18,
         0.46,
         0.7,
         0.4,
         2.5,
         0.38,
         0.9,
         0.08,
         0.32},
    }};
    return tunings;
}

// A voicing that is neither chamber nor advanced becomes the room, so later code can treat the
// room as the remaining case.
ReverbEffect::ReverbEffect(int voicing) : voicing_(voicing == kChamber || voicing == kAdvanced ? voicing : kRoom) {
    const Defaults& d = kDefaults[voicing_ == kRoom ? 0 : (voicing_ == kChamber ? 1 : 2)];
    params_ = {d.decay, d.size,  d.damping, d.diffusion, d.preDelay, d.lowCut, d.highCut,
               d.tone,  d.width, d.modRate, d.modDepth,  d.ducking,  d.drive,  d.mix};
}

std::string ReverbEffect::GetType() const {
    switch (voicing_) {
        case kChamber:
            return "reverb_chamber";
        case kAdvanced:
            return "reverb_advanced";
        default:
            return "reverb_room";
    }
}

// The character is taken from the tank, not from character_, so a tank that is fading out keeps
// its own tuning after character_ has moved on.
const ReverbTuning& ReverbEffect::Tuning(const Tank& tank) const {
    const int index = voicing_ == kAdvanced ? tank.character : voicing_;
    return Tunings()[static_cast<std::size_t>(index)];
}

// Ties a parameter row to its field in params_ and says whether a change needs UpdateParameters.
// The table starts out value-initialised, so a row that is not bound keeps a null field; SetParam
// and GetParam take such a row to be the character.
const std::array<ReverbEffect::Binding, advanced_reverb::kParams.size()>& ReverbEffect::Bindings() {
    static constexpr std::array<Binding, advanced_reverb::kParams.size()> bindings = [] {
        std::array<Binding, advanced_reverb::kParams.size()> b{};
        b[Row("decay")] = {&Params::decay, true};
        b[Row("size")] = {&Params::size, true};
        b[Row("damping")] = {&Params::damping, true};
        b[Row("diffusion")] = {&Params::diffusion, true};
        b[Row("preDelay")] = {&Params::preDelay, true};
        b[Row("lowCut")] = {&Params::lowCut, true};
        b[Row("highCut")] = {&Params::highCut, true};
        b[Row("tone")] = {&Params::tone, true};
        // Width, ducking, drive and mix are read straight from params_ at the start of each
        // rendered run, so they need no recompute.
        b[Row("width")] = {&Params::width, false};
        b[Row("modRate")] = {&Params::modRate, true};
        b[Row("modDepth")] = {&Params::modDepth, true};
        b[Row("ducking")] = {&Params::ducking, false};
        b[Row("drive")] = {&Params::drive, false};
        b[Row("mix")] = {&Params::mix, false};
        return b;
    }();
    return bindings;
}

void ReverbEffect::SetParam(const std::string& key, double value) {
    // Every mode takes every key of the advanced rows; only the advanced mode has a character.
    const std::size_t row = RowIndex(advanced_reverb::kParams, key);
    if (row == advanced_reverb::kParams.size()) return;
    // An empty result means the row ignores this value, and the parameter keeps what it had.
    const std::optional<double> stored = StoredValue(advanced_reverb::kParams[row], value);
    if (!stored) return;
    if (const Binding& binding = Bindings()[row]; binding.field != nullptr) {
        params_.*binding.field = *stored;
        // Retunes the live tank alone. A tank that is fading out keeps its old targets to the end
        // of its tail.
        if (binding.recompute) UpdateParameters();
        return;
    }
    // Reached when the row has no bound field, which is the character; the room and the chamber
    // ignore it.
    if (voicing_ == kAdvanced) {
        character_ = static_cast<int>(*stored);
        // Without rings there is no tail to fade, so Reset hands the live tank the new character
        // directly.
        if (!Prepared()) {
            Reset();
            return;
        }
        // The new character starts from silence, but the old tail is not cut
        // on a step: the spare tank (silent) takes the input from the next
        // frame on, and the old one, fed nothing more, fades out beside it.
        // During a fade the incoming tank has heard under 5 ms, none of it
        // out yet (its shortest line is longer), so it is retuned as it is.
        if (!tailFade_.Active()) {
            // Swapping is right only when no fade runs. During one, Live() is already the incoming
            // tank, and a second swap would bring the fading tail back as the live tank.
            live_ = 1 - live_;
            tailFade_.Start();
        }
        TakeOver(Live());
    }
}

// An unknown key reads as 0. A row without a bound field returns the character.
double ReverbEffect::GetParam(const std::string& key) const {
    const std::size_t row = RowIndex(advanced_reverb::kParams, key);
    if (row == advanced_reverb::kParams.size()) return 0.0;
    const Binding& binding = Bindings()[row];
    return binding.field != nullptr ? params_.*binding.field : character_;
}

// Retunes the live tank and refreshes the values both tanks share: the rotation of the modulation
// oscillator and the two speeds of the ducking envelope.
void ReverbEffect::UpdateParameters() {
    Tune(Live());
    const double fs1 = std::max(1.0, sampleRate);
    // Angle the oscillator turns per frame. A rate of 0.5 Hz at 48 kHz gives about 0.0000654 rad;
    // a rate of 0 is raised to 0.02 Hz, so the modulation never stands still.
    const double w = 2.0 * std::numbers::pi * std::clamp(params_.modRate, 0.02, 8.0) / fs1;
    rotSin_ = static_cast<float>(std::sin(w));
    rotCos_ = static_cast<float>(std::cos(w));
    attack_ = static_cast<float>(OnePoleSmoothingCoefficient(166.6667, fs1));
    release_ = static_cast<float>(OnePoleSmoothingCoefficient(9.0909, fs1));
}

// Derives a tank's settings from params_ and its tuning. StepTank glides towards the targets that
// Snap lists, while the predelay, tap delays and gains, direct and wet gain, modulation depth and
// spring filters take effect at once. A new parameter that would click when it jumps therefore
// needs a smoothed copy in the tank, in Snap and in both frame loops.
void ReverbEffect::Tune(Tank& tank) {
    const ReverbTuning& t = Tuning(tank);
    const double fs = sampleRate;
    const double fs1 = std::max(1.0, fs);
    const double k = fs / 1000.0;

    // Nominal lengths depend on the tuning and the rate, not on the size parameter, which acts
    // through sizeScale. A 19.7 ms line at 48 kHz is 945.6 samples and is stored as 945.
    for (int side = 0; side < 2; ++side) {
        const auto& lineMs = side == 0 ? t.lineMsLeft : t.lineMsRight;
        const auto& apMs = side == 0 ? t.allpassMsLeft : t.allpassMsRight;
        for (std::size_t j = 0; j < 8; ++j)
            tank.sides[side].nominal[j] = static_cast<float>(MsToSamples(lineMs[j], fs));
        for (std::size_t j = 0; j < 4; ++j)
            tank.sides[side].diffuserNominal[j] = static_cast<float>(MsToSamples(apMs[j], fs));
    }

    const float sizeScale = static_cast<float>(params_.size * t.sizeSlope + t.sizeOffset);
    tank.targets.sizeScale = sizeScale;

    std::array<float, 4> rawTapGain;
    for (std::size_t m = 0; m < 4; ++m) rawTapGain[m] = static_cast<float>(t.earlyTapGain[m] * t.earlyLevel);
    // Before the rings exist, Length() - 1 would wrap around to a huge limit, so the delays take a
    // placeholder of 1.
    if (tank.preLeft.Empty()) {
        for (Side& s : tank.sides) s.tapDelay.fill(1);
        tank.targets.preDelay = 1;
    } else {
        // Ago accepts fewer frames than the ring is long, so the last usable delay is the length
        // minus one.
        const auto limit = static_cast<std::uint64_t>(tank.preLeft.Length() - 1);
        // Truncates to whole samples between 1 and the limit. The comparison sends negative values
        // and NaN to 1 before the unsigned cast, which could not represent them.
        auto samples = [limit](double x) {
            const auto v = x > 1.0 ? static_cast<std::uint64_t>(x) : std::uint64_t{1};
            return std::min(limit, v);
        };
        // Early taps spread with the size, from 0.9 times their time at size 0 to 1.3 times at
        // size 1.
        const double e = (0.9 + 0.4 * params_.size) * k;
        for (std::size_t m = 0; m < 4; ++m) {
            tank.sides[0].tapDelay[m] = samples(t.earlyTapMs[m] * e);
            // The right taps come later than the left by 0.9, 1.6, 2.3 and 3.0 ms before scaling,
            // so the two sides do not reflect in unison. At size 0.5 and 48 kHz a 9 ms second tap
            // lands at 475 samples on the left and 559 on the right.
            tank.sides[1].tapDelay[m] = samples((t.earlyTapMs[m] + 0.9 + 0.7 * static_cast<double>(m)) * e);
        }
        tank.targets.preDelay = samples(fs * params_.preDelay * 0.001);
    }

    // The decay time moves geometrically between its limits: c = 0 gives minRt60 and c = 1 gives
    // top, with equal steps of c multiplying the time by equal factors.
    const double c = std::pow(std::clamp(params_.decay, 0.0, 1.0), 1.0 / t.decayCurve);
    // The advanced voicing stretches the longest decay 2.5 times, whichever character it plays.
    const double top = voicing_ == kAdvanced ? t.maxRt60 * 2.5 : t.maxRt60;
    const double rt = t.minRt60 * std::pow(top / t.minRt60, c);
    tank.targets.rt60 = rt;
    double lineSum = 0.0;
    for (std::size_t j = 0; j < 8; ++j) lineSum += t.lineMsLeft[j] + t.lineMsRight[j];
    // Loop gain that loses 60 dB in rt seconds for a line of average length. The factor 0.0001875
    // is 3 / 16 / 1000: three decades, sixteen lines, milliseconds to seconds. With an average of
    // 30 ms, a scale of 1 and rt = 1 s the sum is 480 and the gain 10^-0.09, about 0.813.
    const double g = std::exp(std::log(10.0) * (-0.0001875 * static_cast<double>(sizeScale) * lineSum) / rt);
    // The upper bound keeps the gain below 1, without which the recirculating tail would not die
    // away.
    tank.targets.feedback = static_cast<float>(std::clamp(g, 0.3, 0.985));

    // Weight of the old state in the loop's low-pass: more damping or less tone darkens the tail.
    // It has to stay below 1, or the state would stop taking in new samples.
    const double x = 0.62 * params_.damping + 0.08 * t.dampingBias + 0.26 * (1.0 - params_.tone);
    tank.targets.damping = static_cast<float>(std::clamp(x + 0.02, 0.02, 0.96));
    // The allpass coefficient also has to stay below 1 in size, because each diffuser feeds its
    // own output back through it.
    tank.targets.allpass =
        static_cast<float>(std::clamp(0.25 + 0.08 * t.diffusionBias + 0.36 * params_.diffusion, 0.2, 0.7));
    // Chosen by voicing and not by character, so the wet gain stays the same when the advanced
    // voicing changes character.
    tank.targets.wetGain = voicing_ == kRoom ? 0.40917587f : (voicing_ == kChamber ? 0.6485f : 0.59143907f);

    const double depthScale = std::clamp(0.8 * params_.modDepth + t.modDepthBias, 0.0, 1.5);
    // Depth is a fraction of the delay length. The constant 0.0002 leaves a slight drift even at
    // depth 0: about 0.19 samples either way on a 945-sample line at scale 1.
    tank.targets.modDepth = static_cast<float>(std::clamp(0.004 * params_.modDepth * depthScale + 0.0002, 0.0, 0.02));

    const double dt = 1.0 / fs1;
    // At tone 0.5 the factor is 1, so the low-pass sits at highCut; tone 0 lowers it to 0.65 times
    // and tone 1 raises it to 1.35 times, before the clamp.
    const double lpFc = std::clamp((0.65 + 0.7 * params_.tone) * params_.highCut, 1000.0, 20000.0);
    tank.targets.lowPass = static_cast<float>(OnePoleLowPass(lpFc, dt));
    tank.targets.highPass = static_cast<float>(OnePoleHighPass(std::clamp(params_.lowCut, 20.0, 1200.0), dt));

    // More early level means less direct feed: at early = 0 the direct gain is 1, at early = 1 it
    // is directFloor. The minimum is applied last, so earlyMax wins if the two bounds ever cross.
    const double early = std::min(std::max(0.12 * params_.diffusion + t.earlyBase, t.earlyMin), t.earlyMax);
    tank.targets.directGain = static_cast<float>(1.0 + (t.directFloor - 1.0) * early);
    for (std::size_t m = 0; m < 4; ++m) tank.tapGain[m] = static_cast<float>(early * rawTapGain[m]);

    // These filters matter only where Spring holds, the same test the frame loops use before
    // running them. At tone 0.5 the bands sit at 1600 and 2800 Hz. Without a positive rate they
    // get default coefficients.
    if (Spring(tank)) {
        auto bandPass = [fs](double fc, double q) {
            return fs <= 0.0 ? biquad::Coeffs{} : biquad::BandPass(fc, q, fs);
        };
        const double fc1 = 700.0 + 1800.0 * params_.tone;
        const biquad::Coeffs first = bandPass(fc1, 0.75 + 0.6 * params_.tone);
        const biquad::Coeffs second = bandPass(std::clamp(1.75 * fc1, 1200.0, 6500.0), 0.5 + 0.3 * params_.tone);
        for (Side& side : tank.sides) {
            side.spring[0].SetCoeffs(first);
            side.spring[1].SetCoeffs(second);
        }
    }
}

// Allocates the rings, so it belongs in Prepare and not on the audio path. Resize also empties
// them.
void ReverbEffect::Tank::Size(const ReverbTuning& sizing, double rate) {
    // Holds predelay and early taps together; a read that would go past the end is capped at the
    // oldest slot. At 48 kHz this is 12960 samples.
    const std::size_t preLength = std::max<std::size_t>(4, MsToSamples(270.0, rate));
    preLeft.Resize(preLength);
    preRight.Resize(preLength);
    for (int side = 0; side < 2; ++side) {
        const auto& lineMs = side == 0 ? sizing.lineMsLeft : sizing.lineMsRight;
        const auto& apMs = side == 0 ? sizing.allpassMsLeft : sizing.allpassMsRight;
        // Leaves room for the size scale and the modulation on top of the nominal length. A 26.7
        // ms line gets 64.41 ms, or 3091 samples at 48 kHz; ClampDelay holds whatever would still
        // go beyond.
        for (std::size_t j = 0; j < 8; ++j)
            sides[side].lines[j].Resize(std::max<std::size_t>(4, MsToSamples(2.3 * lineMs[j] + 3.0, rate)));
        for (std::size_t j = 0; j < 4; ++j)
            sides[side].diffusers[j].Resize(std::max<std::size_t>(4, MsToSamples(2.3 * apMs[j] + 3.0, rate)));
    }
}

// Silences the sound in the tank but keeps its ring sizes, targets and smoothed coefficients.
// Nothing is allocated, which lets EndFade call it while audio runs.
void ReverbEffect::Tank::Clear() {
    preLeft.Clear();
    preRight.Clear();
    for (Side& s : sides) {
        for (auto& line : s.lines) line.Clear();
        for (auto& diffuser : s.diffusers) diffuser.Clear();
        s.dampState.fill(0.0f);
        s.lowPass = s.highPassIn = s.highPassOut = 0.0f;
        for (SpringBand& band : s.spring) band.Reset();
    }
    // Phase 0 of the oscillator. The cosine has to start at 1: a pair of zeros would stay zero
    // under the rotation, and the modulation would stop.
    oscSin = 0.0f;
    oscCos = 1.0f;
}

// Puts the smoothed values on their targets at once. That suits a tank with no audible sound; on a
// sounding one the jump could click.
void ReverbEffect::Tank::Snap() {
    feedback = targets.feedback;
    damping = targets.damping;
    allpass = targets.allpass;
    lowPass = targets.lowPass;
    highPass = targets.highPass;
    sizeScale = targets.sizeScale;
}

void ReverbEffect::Prepare(double rate, int blockSize) {
    // A rate that is not a positive number would size every ring to nothing.
    if (!(rate > 0.0) || !std::isfinite(rate)) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    tailFade_.Prepare(rate);

    // Only the advanced voicing changes tanks; its sizing is the longest tuning.
    const ReverbTuning& sizing = Tunings()[voicing_ == kRoom ? 0 : 1];
    // The room and the chamber size tank 0 alone, so the live index has to return to 0 before the
    // loop.
    live_ = 0;
    for (int i = 0; i < 2; ++i) {
        Tank& tank = tanks_[static_cast<std::size_t>(i)];
        tank.character = character_;
        if (i == 0 || voicing_ == kAdvanced) tank.Size(sizing, rate);
    }

    // Has to follow Size, because Tune limits the predelay and the taps by the ring length, and
    // has to precede Snap, which copies the targets computed here.
    UpdateParameters();
    Reset();

    for (std::size_t j = 0; j < 8; ++j) {
        // Sine and cosine of the fixed phases, used with the running oscillator in the identity
        // sin(a + b) = sin a cos b + cos a sin b.
        lineSin_[j] = static_cast<float>(std::sin(kLinePhases[j]));
        lineCos_[j] = static_cast<float>(std::cos(kLinePhases[j]));
    }
    for (std::size_t j = 0; j < 4; ++j) {
        diffSin_[j] = static_cast<float>(std::sin(kDiffuserPhases[j]));
        diffCos_[j] = static_cast<float>(std::cos(kDiffuserPhases[j]));
    }
    const double fs1 = std::max(1.0, rate);
    fastStep_ = static_cast<float>(OnePoleSmoothingCoefficient(66.6667, fs1));
    // The size glides more slowly than the other values because it moves the read positions, and a
    // fast move would be heard as a pitch bend.
    slowStep_ = static_cast<float>(OnePoleSmoothingCoefficient(5.0, fs1));

    // Starts the first block on its settings instead of gliding up from whatever the smoothed
    // values held before.
    Live().Snap();
    mix_ = static_cast<float>(params_.mix);
    width_ = static_cast<float>(params_.width);
}

// Silences both tanks and the ducking envelope. Parameters and the smoothed mix and width stay as
// they are.
void ReverbEffect::Reset() {
    for (Tank& tank : tanks_) tank.Clear();
    envelope_ = 0.0f;
    // Nothing is left of a tail that was fading: the character set last
    // takes the tank over now.
    tailFade_.Stop();
    // This differs when SetParam changed the character before Prepare; after a change on prepared
    // rings TakeOver has already written it.
    if (Live().character != character_) {
        Live().character = character_;
        UpdateParameters();
    }
}

// The order matters: Tune reads the character from the tank, and Snap copies the targets Tune has
// just written. Without Snap the tank would glide from the coefficients of its previous use.
void ReverbEffect::TakeOver(Tank& tank) {
    tank.character = character_;
    Tune(tank);
    tank.Snap();
}

// Clearing the old tank is what makes the spare silent, which the next character change relies on
// when it swaps tanks.
void ReverbEffect::EndFade() {
    tailFade_.Stop();
    Fading().Clear();
}

// Returns true when the block is finished without the reverb, in which case the callers must not
// render it.
bool ReverbEffect::PassesThrough(const float* inL, const float* inR, float** outputs, int numSamples) {
    const auto n = static_cast<std::size_t>(numSamples);
    if (!Prepared()) {
        for (int c = 0; c < 2; ++c) {
            const float* in = c == 0 ? inL : inR;
            // A buffer processed in place needs no copy, and memmove copes with buffers that
            // partly overlap.
            if (in != nullptr && outputs[c] != nullptr && in != outputs[c])
                std::memmove(outputs[c], in, n * sizeof(float));
        }
        return true;
    }

    // A mix of 0 is bypassed only once the smoothed mix has also run down, so turning it to 0
    // fades the wet sound instead of cutting it. The live tank is neither stepped nor cleared
    // here, so a tail it still holds goes on when rendering resumes.
    if (!enabled.load(std::memory_order_relaxed) || (params_.mix <= 0.0 && mix_ <= 0.0001f)) {
        const float* right = inR != nullptr ? inR : inL;
        channel::CopyOrSilence(inL, outputs[0], numSamples);
        channel::CopyOrSilence(right, outputs[1], numSamples);
        // The wet side is not heard: a tail fading out is over at once.
        if (tailFade_.Active()) EndFade();
        return true;
    }
    return false;
}

// The frames of a fading tail, a few ms after a character change, run in the
// readable form, which alone runs the old tank beside the new one (the fast
// form's output is the same to the bit otherwise, and its loop stays as it
// is). Audio path: EndFade, where the fade ends, neither allocates nor locks.
void ReverbEffect::RunFrames(Frames frames, const float* inL, const float* inR, float** outputs, int numSamples) {
    int done = 0;
    if (tailFade_.Active()) {
        // With 100 frames of fade left in a block of 256, ProcessFrames renders 100 and the chosen
        // form the other 156.
        done = std::min(numSamples, tailFade_.Remaining());
        ProcessFrames(inL, inR, outputs[0], outputs[1], done);
        // The old tank has to be closed here, since the fast form steps the live tank alone.
        if (!tailFade_.Active()) EndFade();
        if (done == numSamples) return;
    }
    // Moves on past the frames already rendered while keeping a null channel null, because the
    // frame loops test for null to detect a missing channel.
    auto from = [done](auto* p) { return p != nullptr ? p + done : nullptr; };
    (this->*frames)(from(inL), from(inR), from(outputs[0]), from(outputs[1]), numSamples - done);
}

// Audio thread: no allocation, no locks.
void ReverbEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (outputs == nullptr || numSamples <= 0) return;
    // The diffusers keep no flush of their own; whatever thread drives the
    // effect, their dying tail must not crawl through the subnormal range.
    const ScopedFlushDenormals flushDenormals;
    const float* inL = inputs != nullptr ? inputs[0] : nullptr;
    const float* inR = inputs != nullptr ? inputs[1] : nullptr;
    if (PassesThrough(inL, inR, outputs, numSamples)) return;
    // Every frame is independent of the block length, so a block longer than
    // the prepared size is simply run to its end.
    RunFrames(&ReverbEffect::ProcessFramesFast, inL, inR, outputs, numSamples);
}

// Follows the same path as Process but renders the whole block with the readable form, giving the
// output that ProcessFramesFast has to reproduce.
void ReverbEffect::ProcessReference(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (outputs == nullptr || numSamples <= 0) return;
    const ScopedFlushDenormals flushDenormals;
    const float* inL = inputs != nullptr ? inputs[0] : nullptr;
    const float* inR = inputs != nullptr ? inputs[1] : nullptr;
    if (PassesThrough(inL, inR, outputs, numSamples)) return;
    RunFrames(&ReverbEffect::ProcessFrames, inL, inR, outputs, numSamples);
}

// Readable form of the loop: per frame it takes the input, moves the shared smoothers, steps one
// or two tanks through StepTank and mixes. A change to the arithmetic or its order here or in
// StepTank has to be repeated in ProcessFramesFast.
void ReverbEffect::ProcessFrames(const float* inL, const float* inR, float* outL, float* outR, int n) {
    const float ducking = static_cast<float>(params_.ducking);
    Drive drive;
    drive.amount = static_cast<float>(params_.drive);
    drive.h = 1.0f + 5.0f * drive.amount;
    // Dividing by Saturate(h) brings an injected value of 1 back to 1 at any drive. Above 0.9, h
    // passes 5.5, where Saturate returns exactly 1.
    drive.norm = drive.amount > 0.9f ? 1.0f : Saturate(drive.h);
    const float targetMix = static_cast<float>(params_.mix);
    const float targetWidth = static_cast<float>(params_.width);
    // The tank a character change left behind, fed silence, fading out.
    const bool fading = tailFade_.Active();

    for (int i = 0; i < n; ++i) {
        const float xL = inL != nullptr ? Finite(inL[i]) : 0.0f;
        float xR, level, feedL, feedR;
        if (inR != nullptr) {
            xR = Finite(inR[i]);
            level = (std::fabs(xL) + std::fabs(xR)) * 0.5f;
            // Each side's tank input keeps 75 % of its own channel and takes 25 % of the other, so
            // a hard-panned source still excites both sides. Mono input feeds both equally.
            feedL = 0.75f * xL + 0.25f * xR;
            feedR = 0.25f * xL + 0.75f * xR;
        } else {
            xR = xL;
            level = std::fabs(xL);
            feedL = feedR = xL;
        }

        mix_ += (targetMix - mix_) * fastStep_;
        width_ += (targetWidth - width_) * fastStep_;
        // The envelope follows the dry input, with one speed while the level rises above it and
        // another while it falls.
        envelope_ += (level - envelope_) * (level > envelope_ ? attack_ : release_);
        // Turns the wet sound down while the input plays. An envelope of 0.5 gives 0.7, so ducking
        // 0.5 leaves a factor of 0.65; the clamp keeps the factor from going negative for ducking
        // up to 1.
        const float duck = 1.0f - ducking * std::clamp(1.4f * envelope_, 0.0f, 1.0f);

        float v[2];
        StepTank(Live(), feedL, feedR, drive, v);
        if (fading) {
            float old[2];
            // The old tank is fed silence, so it only rings out. Its output alone is scaled by the
            // fade, and the incoming tank is heard at full level from the start.
            StepTank(Fading(), 0.0f, 0.0f, drive, old);
            const float g = tailFade_.Next();
            v[0] += g * old[0];
            v[1] += g * old[1];
        }

        // Width scales the difference of the sides: 1 gives back the tank's own left and right, 0
        // makes the wet signal mono.
        const float mid = (v[0] + v[1]) * 0.5f;
        const float side = (v[0] - v[1]) * 0.5f * width_;
        const float wet = mix_ * duck;
        const float dry = 1.0f - mix_;
        // Both inputs of the frame were read before either output is written, so the outputs may
        // be the same buffers as the inputs.
        if (outL != nullptr) outL[i] = (mid + side) * wet + xL * dry;
        if (outR != nullptr) outR[i] = (mid - side) * wet + xR * dry;
    }
}

// Advances one tank by one frame and returns its wet pair before width, mix and ducking. Inside
// the loop, all line reads come before the first line write, because the mixing needs the means of
// both sides.
void ReverbEffect::StepTank(Tank& t, float feedL, float feedR, const Drive& drive, float wet[2]) {
    const std::size_t preLength = t.preLeft.Length();
    const std::size_t preDelay = std::min<std::size_t>(t.targets.preDelay, preLength - 1);
    Side& L = t.sides[0];
    Side& R = t.sides[1];

    t.feedback += (t.targets.feedback - t.feedback) * fastStep_;
    t.damping += (t.targets.damping - t.damping) * fastStep_;
    t.allpass += (t.targets.allpass - t.allpass) * fastStep_;
    t.lowPass += (t.targets.lowPass - t.lowPass) * fastStep_;
    t.highPass += (t.targets.highPass - t.highPass) * fastStep_;
    t.sizeScale += (t.targets.sizeScale - t.sizeScale) * slowStep_;

    // Both predelay rings move together; a read of n frames ago counts from
    // the sample just written.
    t.preLeft.buffer[t.preLeft.writeIndex] = feedL;
    t.preRight.buffer[t.preRight.writeIndex] = feedR;
    const float directL = t.preLeft.Ago(preDelay) * t.targets.directGain;
    const float directR = t.preRight.Ago(preDelay) * t.targets.directGain;

    std::array<float, 4> tapL, tapR;
    for (std::size_t m = 0; m < 4; ++m) {
        // Predelay and tap delay together may exceed the ring, so the sum is capped at the oldest
        // sample Ago can reach.
        tapL[m] = t.tapGain[m] * t.preLeft.Ago(std::min<std::size_t>(preDelay + L.tapDelay[m], preLength - 1));
        tapR[m] = t.tapGain[m] * t.preRight.Ago(std::min<std::size_t>(preDelay + R.tapDelay[m], preLength - 1));
    }

    // Lines and diffusers use the phase from before this frame's rotation, so the pair is saved
    // before it is advanced.
    const float s = t.oscSin;
    const float c = t.oscCos;
    {
        float ns = s * rotCos_ + c * rotSin_;
        float nc = c * rotCos_ - s * rotSin_;
        // Pulls the rotated pair back towards length 1, since rounding would otherwise let the
        // amplitude drift over a long run. A squared length of 1.0002 gives a factor of 0.9999.
        const float fix = 1.5f - (ns * ns + nc * nc) * 0.5f;
        t.oscSin = ns * fix;
        t.oscCos = nc * fix;
    }
    // Advances only after the predelay reads, which count back from the slot written in this
    // frame.
    if (++t.preLeft.writeIndex == preLength) t.preLeft.writeIndex = 0;
    t.preRight.writeIndex = t.preLeft.writeIndex;

    std::array<float, 8> zL, zR;
    float sumL = 0.0f, sumR = 0.0f, meanL = 0.0f, meanR = 0.0f;
    for (std::size_t j = 0; j < 8; ++j) {
        // The sides swing in opposite directions, 1 + p on the left and 1 - p on the right, so
        // their delays move apart and together again.
        const float p = (s * lineCos_[j] + c * lineSin_[j]) * t.targets.modDepth;
        const float dl = ClampDelay(t.sizeScale * L.nominal[j] * std::max(0.85f, 1.0f + p), L.lines[j]);
        const float dr = ClampDelay(t.sizeScale * R.nominal[j] * std::max(0.85f, 1.0f - p), R.lines[j]);
        const float readL = L.lines[j].ReadLinear(dl);
        const float readR = R.lines[j].ReadLinear(dr);
        // The output takes the lines before damping; the damped values go back into the loop
        // alone.
        sumL += readL;
        sumR += readR;
        // One-pole low-pass in the loop, so high frequencies lose more on each pass. Flushing
        // keeps a dying tail out of the denormal range.
        zL[j] = FlushTiny((1.0f - t.damping) * readL + t.damping * L.dampState[j]);
        zR[j] = FlushTiny((1.0f - t.damping) * readR + t.damping * R.dampState[j]);
        L.dampState[j] = zL[j];
        R.dampState[j] = zR[j];
        meanL += zL[j];
        meanR += zR[j];
    }
    // The factor is 2/8, which makes z - mean a Householder reflection that mixes all eight lines
    // without changing their energy. A single line at 1 becomes 0.75 and the other seven -0.25:
    // 0.5625 + 7 * 0.0625 = 1. With another number of lines the factor would have to change.
    meanL *= 0.25f;
    meanR *= 0.25f;

    for (std::size_t j = 0; j < 8; ++j) {
        const float hL = zL[j] - meanL;
        const float hR = zR[j] - meanR;
        // Lets 12 % of the other side into each side's feedback: hL + cross equals 0.88 hL + 0.12
        // hR.
        const float cross = 0.12f * (hR - hL);
        float injL = directL;
        float injR = directR;
        for (std::size_t m = 0; m < 4; ++m) {
            // The sign table gives the lines different combinations of the same four taps.
            injL += kTapSigns[j][m] * tapL[m];
            injR += kTapSigns[j][m] * tapR[m];
        }
        // Drive shapes what enters the lines, not what circulates in them, so the loop gain set by
        // Tune still holds. At drive 0 the injection stays linear.
        if (drive.amount > 0.0f) {
            injL = Saturate(drive.h * injL) / drive.norm;
            injR = Saturate(drive.h * injR) / drive.norm;
        }
        L.lines[j].Push(FlushTiny(t.feedback * (hL + cross) + injL));
        R.lines[j].Push(FlushTiny(t.feedback * (hR - cross) + injR));
    }

    float aL = t.targets.wetGain * sumL;
    float aR = t.targets.wetGain * sumR;
    // Four allpasses in series, each fed by the output of the one before. The ring is read before
    // the push, so a delay of 1 means the previous frame's value, which is why ClampDelay's lower
    // bound is 1.
    for (std::size_t k = 0; k < 4; ++k) {
        const float q = (s * diffCos_[k] + c * diffSin_[k]) * 0.6f * t.targets.modDepth;
        const float dl = ClampDelay(t.sizeScale * L.diffuserNominal[k] * std::max(0.9f, 1.0f + q), L.diffusers[k]);
        const float dr = ClampDelay(t.sizeScale * R.diffuserNominal[k] * std::max(0.9f, 1.0f - q), R.diffusers[k]);
        const float yL = L.diffusers[k].ReadLinear(dl) - t.allpass * aL;
        const float yR = R.diffusers[k].ReadLinear(dr) - t.allpass * aR;
        L.diffusers[k].Push(aL + t.allpass * yL);
        R.diffusers[k].Push(aR + t.allpass * yR);
        aL = yL;
        aR = yR;
    }

    const bool spring = Spring(t);
    wet[0] = aL;
    wet[1] = aR;
    for (int side = 0; side < 2; ++side) {
        Side& sd = t.sides[side];
        sd.lowPass = FlushTiny(sd.lowPass + (wet[side] - sd.lowPass) * t.lowPass);
        // The high-pass needs its previous input and output, and its input is the low-pass output
        // just computed, so the two filters must stay in this order.
        const float hp = FlushTiny(t.highPass * (sd.highPassOut + sd.lowPass - sd.highPassIn));
        sd.highPassIn = sd.lowPass;
        sd.highPassOut = hp;
        wet[side] = hp;
        // Blends two resonant bands with 45 % of the unfiltered signal. Both bands take the same
        // input x; they run side by side, not in series.
        if (spring) {
            const double x = wet[side];
            const double b1 = sd.spring[0].Process(x, kSpringFloor);
            const double b2 = sd.spring[1].Process(x, kSpringFloor);
            wet[side] = static_cast<float>(0.4 * b1 + 0.15 * b2 + 0.45 * x);
        }
    }
}

namespace {

using delay_line::Float4;
using delay_line::Int4;

inline Float4 Splat4(float x) {
    return Float4{x, x, x, x};
}

// reverb_dsp::FlushTiny on four lanes.
inline Float4 Flush4(Float4 x) {
    // Comparison and choice work lane by lane, so one tiny lane is zeroed without touching the
    // others.
    return delay_line::Abs4(x) < 1e-9f ? Float4{} : x;
}

// std::max(floor, x) on four lanes, with the scalar form's choice on ties.
inline Float4 AtLeast4(float floor, Float4 x) {
    return floor < x ? x : Splat4(floor);
}

// ClampDelay on four lanes.
inline Float4 ClampDelay4(Float4 d, Float4 hi) {
    const Float4 high = d > hi ? hi : d;
    // The lower bound is tested last and on d itself, so it decides first, as in the scalar form.
    return d < 1.0f ? Splat4(1.0f) : high;
}

// Saturate on four lanes, each lane taking the scalar form's steps.
inline Float4 Saturate4(Float4 x) {
    const Float4 x2 = x * x;
    const Float4 inside = x * (27.0f + x2) / (27.0f + 9.0f * x2);
    // Each lane computes the rational curve and the bounds then replace it where they apply, since
    // lanes cannot branch separately.
    const Float4 upper = x > 5.5f ? Splat4(1.0f) : inside;
    return x < -5.5f ? Splat4(-1.0f) : upper;
}

// Four rings read as Ring::ReadLinear reads each of them, at delays already
// clamped into each ring.
struct RingLanes {
    // Points into the storage of the rings without owning it, so the rings must not be resized
    // while these lanes are in use. Samples go straight to that storage, but the write positions
    // are copies that StoreWrite has to put back.
    float* buffer[4];
    Int4 length;
    Int4 write;

    Float4 ReadLinear(Float4 delay) const {
        const Int4 whole = __builtin_convertvector(delay, Int4);
        const Float4 f = delay - __builtin_convertvector(whole, Float4);
        // The rings have different lengths, so wrapping is decided per lane. Adding the length
        // first keeps the index from going negative.
        Int4 newer = write + length - whole;
        newer = newer >= length ? newer - length : newer;
        const Int4 older = newer == 0 ? length - 1 : newer - 1;
        const Float4 a = {buffer[0][newer[0]], buffer[1][newer[1]], buffer[2][newer[2]], buffer[3][newer[3]]};
        const Float4 b = {buffer[0][older[0]], buffer[1][older[1]], buffer[2][older[2]], buffer[3][older[3]]};
        return a * (1.0f - f) + b * f;
    }

    void Push(Float4 value) {
        // Callers read before they push, since this overwrites the slot and moves the position of
        // all four rings.
        for (int lane = 0; lane < 4; ++lane) buffer[lane][write[lane]] = value[lane];
        write += 1;
        write = write == length ? Int4{} : write;
    }
};

// Takes four neighbouring lines starting at first, which is 0 or 4 for the eight lines of a side.
RingLanes RingLanesOf(std::array<reverb_dsp::Ring, 8>& rings, std::size_t first) {
    RingLanes lanes{};
    for (std::size_t lane = 0; lane < 4; ++lane) {
        reverb_dsp::Ring& ring = rings[first + lane];
        lanes.buffer[lane] = ring.buffer.data();
        lanes.length[lane] = static_cast<std::int32_t>(ring.Length());
        lanes.write[lane] = static_cast<std::int32_t>(ring.writeIndex);
    }
    return lanes;
}

RingLanes RingLanesOf(std::array<reverb_dsp::Ring, 4>& rings) {
    RingLanes lanes{};
    for (std::size_t lane = 0; lane < 4; ++lane) {
        lanes.buffer[lane] = rings[lane].buffer.data();
        lanes.length[lane] = static_cast<std::int32_t>(rings[lane].Length());
        lanes.write[lane] = static_cast<std::int32_t>(rings[lane].writeIndex);
    }
    return lanes;
}

// Writes back positions only. The pointer has to name the same four rings the lanes were built
// from.
void StoreWrite(const RingLanes& lanes, reverb_dsp::Ring* rings) {
    for (std::size_t lane = 0; lane < 4; ++lane) rings[lane].writeIndex = static_cast<std::size_t>(lanes.write[lane]);
}

Float4 Load4(const float* from) {
    return Float4{from[0], from[1], from[2], from[3]};
}

void Store4(float* to, Float4 x) {
    for (int lane = 0; lane < 4; ++lane) to[lane] = x[lane];
}

// Lanes summed one after another, as a scalar loop over them adds them.
float SumInOrder(float start, Float4 lo, Float4 hi) {
    // Float addition depends on its order, so a horizontal or pairwise sum could differ from the
    // scalar loop in the last bits.
    float sum = start;
    for (int lane = 0; lane < 4; ++lane) sum += lo[lane];
    for (int lane = 0; lane < 4; ++lane) sum += hi[lane];
    return sum;
}

}  // namespace

// The steps of ProcessFrames with the eight lines of a side in two groups of
// four SSE lanes and the four diffusers of a side in one, every lane taking
// the scalar form's float operations in its order (sums across lines stay in
// line order), and the smoothed values, states and ring positions held in
// locals for the block. The output is ProcessFrames' to the bit.
void ReverbEffect::ProcessFramesFast(const float* inL, const float* inR, float* outL, float* outR, int n) {
    const float drive = static_cast<float>(params_.drive);
    const float ducking = static_cast<float>(params_.ducking);
    const float h = 1.0f + 5.0f * drive;
    const float norm = drive > 0.9f ? 1.0f : Saturate(h);
    const float targetMix = static_cast<float>(params_.mix);
    const float targetWidth = static_cast<float>(params_.width);
    // Steps the live tank and nothing else, which is why RunFrames finishes a fade before calling
    // this.
    Tank& tank = Live();
    const bool spring = Spring(tank);
    const std::size_t preLength = tank.preLeft.Length();
    const std::size_t preDelay = std::min<std::size_t>(tank.targets.preDelay, preLength - 1);
    const Targets targets = tank.targets;
    const float fastStep = fastStep_;
    const float slowStep = slowStep_;
    const float attack = attack_;
    const float release = release_;
    const float rotSin = rotSin_;
    const float rotCos = rotCos_;
    Side& L = tank.sides[0];
    Side& R = tank.sides[1];

    // Every pre-delay read, in frames before the sample just written.
    std::size_t tapAgo[2][4];
    for (std::size_t m = 0; m < 4; ++m) {
        // Predelay and tap delays do not change within the call, so their capped sums are worked
        // out once.
        tapAgo[0][m] = std::min<std::size_t>(preDelay + L.tapDelay[m], preLength - 1);
        tapAgo[1][m] = std::min<std::size_t>(preDelay + R.tapDelay[m], preLength - 1);
    }
    const std::array<float, 4> tapGain = tank.tapGain;
    float* const preL = tank.preLeft.buffer.data();
    float* const preR = tank.preRight.buffer.data();
    std::size_t preWrite = tank.preLeft.writeIndex;
    // Captures the write position by reference, so it follows the loop. As in StepTank, it has to
    // be called before preWrite advances in the frame.
    auto ago = [preLength, &preWrite](const float* buffer, std::size_t frames) {
        std::size_t index = preWrite + preLength - frames;
        if (index >= preLength) index -= preLength;
        return buffer[index];
    };

    // Lines 0-3 and 4-7 of each side; constants per lane.
    RingLanes lines[2][2] = {{RingLanesOf(L.lines, 0), RingLanesOf(L.lines, 4)},
                             {RingLanesOf(R.lines, 0), RingLanesOf(R.lines, 4)}};
    Float4 lineMax[2][2], nominal[2][2], dampState[2][2];
    const Side* sides[2] = {&L, &R};
    for (int sd = 0; sd < 2; ++sd) {
        for (std::size_t g = 0; g < 2; ++g) {
            for (std::size_t lane = 0; lane < 4; ++lane) {
                lineMax[sd][g][lane] = sides[sd]->lines[4 * g + lane].MaxDelay();
                nominal[sd][g][lane] = sides[sd]->nominal[4 * g + lane];
                dampState[sd][g][lane] = sides[sd]->dampState[4 * g + lane];
            }
        }
    }
    const Float4 lineSin[2] = {Load4(lineSin_.data()), Load4(lineSin_.data() + 4)};
    const Float4 lineCos[2] = {Load4(lineCos_.data()), Load4(lineCos_.data() + 4)};
    // Column m of kTapSigns for lines 0-3 and 4-7.
    Float4 tapSign[4][2];
    for (std::size_t m = 0; m < 4; ++m)
        for (std::size_t g = 0; g < 2; ++g)
            for (std::size_t lane = 0; lane < 4; ++lane) tapSign[m][g][lane] = kTapSigns[4 * g + lane][m];

    RingLanes diffusers[2] = {RingLanesOf(L.diffusers), RingLanesOf(R.diffusers)};
    Float4 diffuserMax[2], diffuserNominal[2];
    for (int sd = 0; sd < 2; ++sd) {
        for (std::size_t lane = 0; lane < 4; ++lane) {
            diffuserMax[sd][lane] = sides[sd]->diffusers[lane].MaxDelay();
            diffuserNominal[sd][lane] = sides[sd]->diffuserNominal[lane];
        }
    }
    const Float4 diffSin = Load4(diffSin_.data());
    const Float4 diffCos = Load4(diffCos_.data());

    // From here to the end of the loop these locals hold the true state and the members are stale.
    // A state added here also needs its line in the write-back after the loop.
    float feedback = tank.feedback, damping = tank.damping, allpass = tank.allpass, lowPassCoefficient = tank.lowPass,
          highPassCoefficient = tank.highPass, mix = mix_, width = width_, sizeScale = tank.sizeScale;
    float envelope = envelope_, oscSin = tank.oscSin, oscCos = tank.oscCos;
    float lowPass[2] = {L.lowPass, R.lowPass};
    float highPassIn[2] = {L.highPassIn, R.highPassIn};
    float highPassOut[2] = {L.highPassOut, R.highPassOut};
    std::array<SpringBand, 2> springBands[2] = {L.spring, R.spring};

    for (int i = 0; i < n; ++i) {
        const float xL = inL != nullptr ? Finite(inL[i]) : 0.0f;
        float xR, level, feedL, feedR;
        if (inR != nullptr) {
            xR = Finite(inR[i]);
            level = (std::fabs(xL) + std::fabs(xR)) * 0.5f;
            feedL = 0.75f * xL + 0.25f * xR;
            feedR = 0.25f * xL + 0.75f * xR;
        } else {
            xR = xL;
            level = std::fabs(xL);
            feedL = feedR = xL;
        }

        feedback += (targets.feedback - feedback) * fastStep;
        damping += (targets.damping - damping) * fastStep;
        allpass += (targets.allpass - allpass) * fastStep;
        lowPassCoefficient += (targets.lowPass - lowPassCoefficient) * fastStep;
        highPassCoefficient += (targets.highPass - highPassCoefficient) * fastStep;
        mix += (targetMix - mix) * fastStep;
        width += (targetWidth - width) * fastStep;
        sizeScale += (targets.sizeScale - sizeScale) * slowStep;

        envelope += (level - envelope) * (level > envelope ? attack : release);

        preL[preWrite] = feedL;
        preR[preWrite] = feedR;
        const float direct[2] = {ago(preL, preDelay) * targets.directGain, ago(preR, preDelay) * targets.directGain};
        const float duck = 1.0f - ducking * std::clamp(1.4f * envelope, 0.0f, 1.0f);
        float tap[2][4];
        for (std::size_t m = 0; m < 4; ++m) {
            tap[0][m] = tapGain[m] * ago(preL, tapAgo[0][m]);
            tap[1][m] = tapGain[m] * ago(preR, tapAgo[1][m]);
        }

        const float s = oscSin;
        const float c = oscCos;
        {
            const float ns = s * rotCos + c * rotSin;
            const float nc = c * rotCos - s * rotSin;
            const float fix = 1.5f - (ns * ns + nc * nc) * 0.5f;
            oscSin = ns * fix;
            oscCos = nc * fix;
        }
        if (++preWrite == preLength) preWrite = 0;

        // Reads and damping of all sixteen lines, then their new inputs.
        Float4 z[2][2];
        float sum[2], mean[2];
        // The sides can run one after the other here, although the scalar form interleaves them,
        // because neither reads the other's state before the mixing step.
        for (int sd = 0; sd < 2; ++sd) {
            Float4 read[2];
            for (int g = 0; g < 2; ++g) {
                const Float4 p = (s * lineCos[g] + c * lineSin[g]) * targets.modDepth;
                const Float4 swing = sd == 0 ? 1.0f + p : 1.0f - p;
                const Float4 d = ClampDelay4(sizeScale * nominal[sd][g] * AtLeast4(0.85f, swing), lineMax[sd][g]);
                read[g] = lines[sd][g].ReadLinear(d);
                z[sd][g] = Flush4((1.0f - damping) * read[g] + damping * dampState[sd][g]);
                dampState[sd][g] = z[sd][g];
            }
            sum[sd] = SumInOrder(0.0f, read[0], read[1]);
            mean[sd] = SumInOrder(0.0f, z[sd][0], z[sd][1]) * 0.25f;
        }
        // Starts after both sides are read, because cross needs the damped values and means of
        // each.
        for (int g = 0; g < 2; ++g) {
            const Float4 hL = z[0][g] - mean[0];
            const Float4 hR = z[1][g] - mean[1];
            const Float4 cross = 0.12f * (hR - hL);
            Float4 inj[2] = {Splat4(direct[0]), Splat4(direct[1])};
            // Taps are added in the order m = 0 to 3 onto the direct signal, as in StepTank, to
            // keep the rounding the same.
            for (int sd = 0; sd < 2; ++sd)
                for (std::size_t m = 0; m < 4; ++m) inj[sd] += tapSign[m][g] * tap[sd][m];
            if (drive > 0.0f) {
                for (Float4& v : inj) v = Saturate4(h * v) / norm;
            }
            lines[0][g].Push(Flush4(feedback * (hL + cross) + inj[0]));
            lines[1][g].Push(Flush4(feedback * (hR - cross) + inj[1]));
        }

        // The diffusers' reads do not depend on the chain, so all come first.
        const Float4 q = (s * diffCos + c * diffSin) * 0.6f * targets.modDepth;
        float v[2];
        for (int sd = 0; sd < 2; ++sd) {
            const Float4 swing = sd == 0 ? 1.0f + q : 1.0f - q;
            const Float4 d = ClampDelay4(sizeScale * diffuserNominal[sd] * AtLeast4(0.9f, swing), diffuserMax[sd]);
            const Float4 read = diffusers[sd].ReadLinear(d);
            float a = targets.wetGain * sum[sd];
            Float4 stored;
            // This chain stays scalar because each stage needs the output of the one before. The
            // values to store are collected and pushed together, one per diffuser ring.
            for (int k = 0; k < 4; ++k) {
                const float y = read[k] - allpass * a;
                stored[k] = a + allpass * y;
                a = y;
            }
            diffusers[sd].Push(stored);
            v[sd] = a;
        }

        for (int sd = 0; sd < 2; ++sd) {
            lowPass[sd] = FlushTiny(lowPass[sd] + (v[sd] - lowPass[sd]) * lowPassCoefficient);
            const float hp = FlushTiny(highPassCoefficient * (highPassOut[sd] + lowPass[sd] - highPassIn[sd]));
            highPassIn[sd] = lowPass[sd];
            highPassOut[sd] = hp;
            v[sd] = hp;
            if (spring) {
                const double x = v[sd];
                const double b1 = springBands[sd][0].Process(x, kSpringFloor);
                const double b2 = springBands[sd][1].Process(x, kSpringFloor);
                v[sd] = static_cast<float>(0.4 * b1 + 0.15 * b2 + 0.45 * x);
            }
        }

        const float mid = (v[0] + v[1]) * 0.5f;
        const float side = (v[0] - v[1]) * 0.5f * width;
        const float wet = mix * duck;
        const float dry = 1.0f - mix;
        if (outL != nullptr) outL[i] = (mid + side) * wet + xL * dry;
        if (outR != nullptr) outR[i] = (mid - side) * wet + xR * dry;
    }

    // Hands the block's state back to the tank and the effect, so the next block, in either form,
    // continues from the same values.
    tank.feedback = feedback;
    tank.damping = damping;
    tank.allpass = allpass;
    tank.lowPass = lowPassCoefficient;
    tank.highPass = highPassCoefficient;
    mix_ = mix;
    width_ = width;
    tank.sizeScale = sizeScale;
    envelope_ = envelope;
    tank.oscSin = oscSin;
    tank.oscCos = oscCos;
    // Both predelay rings share one position, so they get the same index.
    tank.preLeft.writeIndex = preWrite;
    tank.preRight.writeIndex = preWrite;
    for (int sd = 0; sd < 2; ++sd) {
        Side& side = tank.sides[sd];
        // The samples are already in the rings; without these positions the next block would
        // overwrite and read the wrong slots.
        StoreWrite(lines[sd][0], side.lines.data());
        StoreWrite(lines[sd][1], side.lines.data() + 4);
        StoreWrite(diffusers[sd], side.diffusers.data());
        Store4(side.dampState.data(), dampState[sd][0]);
        Store4(side.dampState.data() + 4, dampState[sd][1]);
        side.lowPass = lowPass[sd];
        side.highPassIn = highPassIn[sd];
        side.highPassOut = highPassOut[sd];
        side.spring = springBands[sd];
    }
}

}  // namespace raredazo
