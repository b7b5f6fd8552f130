// Every row of every built-in type moves what the type puts out. A fresh node
// renders its family's signal twice, once with the row at its minimum and once
// at its maximum, and the two renders differ: the audio, and the notes of a
// type that sends notes. A row that moves nothing by itself is set in the
// company it needs (Companies); a row that cannot move the output in this rig
// is listed in kExempt with the reason. Beside it, a node given every row's
// default renders exactly as the type's factory makes it (kFactoryValues
// names the factory values that differ from the rows), so that no member
// starts from a value other than its row's.
//
// Two members swapped behind their keys show here when the swap leaves a row
// with nothing to move or gives a member another row's default (the VCA
// compressor's threshold and ratio, the amplifier's gain and character); a
// swap of two rows that both still move the sound (attack and release) does
// not, and the keys themselves are held to the rows while compiling
// (SlotsByKey, RowOf).
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/NoteBlock.h"
#include "tests/effects/proving/ProvingResources.h"

namespace raredazo::rows_move_test {
namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

struct Setting {
    std::string key;
    double value;
};

// Rows that move the output only beside other values, which are set first;
// an angle is moved between two settings other than its ends, which are one
// direction.
struct Company {
    std::string type;
    std::string key;
    std::vector<Setting> with;
    const char* why;
    double low = std::numeric_limits<double>::quiet_NaN();
    double high = std::numeric_limits<double>::quiet_NaN();
};

const std::vector<Company> kListedCompany = {
    {"amp_builtin", "sag", {{"powerDrive", 1}}, "the power stage sags only when driven"},
    {"amp_builtin", "bias", {{"powerDrive", 1}}, "the power stage's bias acts only when driven"},
    {"distortion", "midFreq", {{"mid", 15}}, "the mid band's frequency needs a mid boost"},
    {"cab_simple", "mic2Type", {{"mic2Blend", 1}}, "the second microphone is heard only blended in"},
    {"cab_simple", "mic2Position", {{"mic2Blend", 1}}, "the second microphone is heard only blended in"},
    {"cab_simple", "mic2Distance", {{"mic2Blend", 1}}, "the second microphone is heard only blended in"},
    {"cab_simple", "mic2Polarity", {{"mic2Blend", 1}}, "the second microphone is heard only blended in"},
    {"cab_ir", "airMode", {{"air", 1}}, "the air's mode needs some air"},
    {"cab_ir", "micRadialA", {{"micEmulation", 1}}, "the microphone is emulated only when switched on"},
    {"cab_ir", "micProximityA", {{"micEmulation", 1}}, "the microphone is emulated only when switched on"},
    {"cab_ir", "micRadialB", {{"micEmulation", 1}, {"irBlend", 1}}, "impulse B's microphone, with B heard"},
    {"cab_ir", "micProximityB", {{"micEmulation", 1}, {"irBlend", 1}}, "impulse B's microphone, with B heard"},
    {"cab_ir", "slotBPolarity", {{"irBlend", 1}}, "impulse B is heard only blended in"},
    {"cab_ir", "slotBGain", {{"irBlend", 1}}, "impulse B is heard only blended in"},
    {"cab_ir", "slotBPan", {{"irBlend", 1}}, "impulse B is heard only blended in"},
    {"cab_ir", "quality", {{"irBlend", 1}}, "impulse B (762 samples at 48 kHz) is long enough to trim, A is not"},
    {"compressor_vca", "softClip", {{"makeup", 24}}, "the clipper bends only peaks above 0.92"},
    {"compressor_opto", "softClip", {{"makeup", 24}}, "the clipper bends only peaks above 0.92"},
    {"eq_parametric", "lowFreq", {{"lowGain", 12}}, "a band's frequency and Q need its gain"},
    {"eq_parametric", "lowQ", {{"lowGain", 12}}, "a band's frequency and Q need its gain"},
    {"eq_parametric", "lowMidFreq", {{"lowMidGain", 12}}, "a band's frequency and Q need its gain"},
    {"eq_parametric", "lowMidQ", {{"lowMidGain", 12}}, "a band's frequency and Q need its gain"},
    {"eq_parametric", "highMidFreq", {{"highMidGain", 12}}, "a band's frequency and Q need its gain"},
    {"eq_parametric", "highMidQ", {{"highMidGain", 12}}, "a band's frequency and Q need its gain"},
    {"eq_parametric", "highFreq", {{"highGain", 12}}, "a band's frequency and Q need its gain"},
    {"eq_parametric", "highQ", {{"highGain", 12}}, "a band's frequency and Q need its gain"},
    {"delay_digital", "syncDivision", {{"syncMode", 1}}, "the division counts only when synced"},
    {"delay_digital", "modRate", {{"modDepth", 5}}, "the modulation's rate needs a depth"},
    {"delay_digital", "modDepth", {{"modRate", 2}}, "the modulation's depth needs a rate"},
    {"delay_tape", "syncDivision", {{"syncMode", 1}}, "the division counts only when synced"},
    {"delay_analog", "syncDivision", {{"syncMode", 1}}, "the division counts only when synced"},
    {"delay_analog", "modRate", {{"modDepth", 6}}, "the modulation's rate needs a depth"},
    {"reverb_ambient", "shimmerPitch", {{"shimmer", 1}}, "the shimmer's pitch needs a shimmer"},
    {"flanger", "syncDivision", {{"syncMode", 1}}, "the division counts only when synced"},
    {"phaser", "syncDivision", {{"syncMode", 1}}, "the division counts only when synced"},
    {"tremolo", "syncDivision", {{"syncMode", 1}}, "the division counts only when synced"},
    {"tremolo", "pattern", {{"mode", 3}}, "the pattern is the slicer's"},
    {"tremolo", "crossover", {{"mode", 1}}, "the crossover is the harmonic tremolo's"},
    {"rotary", "fastRate", {{"speed", 1}}, "the fast speed is heard at the fast setting"},
    {"ring_mod", "interval", {{"mode", 1}}, "the interval is the tracking carrier's"},
    {"ring_mod", "fine", {{"mode", 1}}, "the fine tuning is the tracking carrier's"},
    {"ring_mod", "glide", {{"mode", 1}}, "the tracking carrier glides between the notes"},
    {"ring_mod", "lfoRate", {{"lfoDepth", 1}}, "the LFO's rate needs a depth"},
    {"ring_mod", "lfoShape", {{"lfoDepth", 1}}, "the LFO's shape needs a depth"},
    {"ring_mod", "syncMode", {{"lfoDepth", 1}}, "the LFO's sync needs a depth"},
    {"ring_mod", "syncDivision", {{"lfoDepth", 1}, {"syncMode", 1}}, "the division counts only when synced"},
    {"wah", "autoEngage", {{"position", 0}}, "the wah fades out only while the pedal rests at the heel"},
    {"wah", "sensitivity", {{"control", 1}}, "the envelope drives the auto wah only"},
    {"wah", "attack", {{"control", 1}}, "the envelope drives the auto wah only"},
    {"wah", "release", {{"control", 1}}, "the envelope drives the auto wah only"},
    {"spatial_3d", "azimuth", {}, "an angle whose ends are the same direction", -90, 90},
    {"spatial_3d", "motionRate", {{"motionMode", 5}}, "the source moves only with a motion"},
    {"spatial_3d", "syncMode", {{"motionMode", 5}}, "the source moves only with a motion"},
    {"spatial_3d", "syncDivision", {{"motionMode", 5}, {"syncMode", 1}}, "the division counts only when synced"},
    {"spatial_3d", "motionDepth", {{"motionMode", 5}}, "the source moves only with a motion"},
    {"spatial_3d", "motionElevDepth", {{"motionMode", 5}}, "the source moves only with a motion"},
    {"spatial_3d", "motionDistDepth", {{"motionMode", 5}}, "the source moves only with a motion"},
    {"spatial_3d", "motionDirection", {{"motionMode", 5}}, "the source moves only with a motion"},
    {"spatial_3d", "motionPhase", {{"motionMode", 5}}, "an angle whose ends are the same phase", 0, 180},
    {"spatial_3d", "motionSmooth", {{"motionMode", 5}}, "the source moves only with a motion"},
    {"spatial_3d", "motionSeed", {{"motionMode", 5}}, "the drift's seed, heard in the drift"},
    {"pitch_shift", "mix", {{"semitones", 7}}, "a shifter with nothing to shift passes the signal"},
    {"pitch_shift", "engine", {{"semitones", 7}}, "a shifter with nothing to shift passes the signal"},
    {"pitch_shift", "stepMode", {{"semitones", 6.5}}, "snapping moves only a shift between semitones"},
    {"transpose", "mix", {{"semitones", 7}}, "a shifter with nothing to shift passes the signal"},
    {"transpose", "engine", {{"semitones", 7}}, "a shifter with nothing to shift passes the signal"},
    {"transpose_stft", "mix", {{"semitones", 7}}, "a shifter with nothing to shift passes the signal"},
    {"transpose_stft", "mode", {{"semitones", 7}}, "a shifter with nothing to shift passes the signal"},
    {"transpose_stft", "quefrencyMs", {{"semitones", 7}}, "a shifter with nothing to shift passes the signal"},
    {"transpose_stft", "timbre", {{"semitones", 7}, {"quefrencyMs", 2}}, "the timbre moves the kept formants"},
    {"transpose_stft", "normalize", {{"semitones", 7}, {"quefrencyMs", 2}}, "it levels the kept formants"},
    {"transpose_hybrid", "transientAssist", {{"semitones", -7}}, "a shifter with nothing to shift passes the signal"},
    {"transpose_hybrid", "transientHoldMs", {{"semitones", -7}}, "a shifter with nothing to shift passes the signal"},
    {"harmonizer", "voice1Semitones", {{"mode", 1}}, "a voice's semitones count in the fixed mode"},
    {"harmonizer", "voice2Interval", {{"voice2On", 1}}, "voice 2 is off by default"},
    {"harmonizer", "voice2Semitones", {{"voice2On", 1}, {"mode", 1}}, "voice 2, in the fixed mode"},
    {"harmonizer", "voice2Level", {{"voice2On", 1}}, "voice 2 is off by default"},
    {"harmonizer", "voice2Pan", {{"voice2On", 1}}, "voice 2 is off by default"},
    {"harmonizer", "voice2Detune", {{"voice2On", 1}}, "voice 2 is off by default"},
    {"harmonizer", "voice2Delay", {{"voice2On", 1}}, "voice 2 is off by default"},
    {"harmonizer", "voice3Interval", {{"voice3On", 1}}, "voice 3 is off by default"},
    {"harmonizer", "voice3Semitones", {{"voice3On", 1}, {"mode", 1}}, "voice 3, in the fixed mode"},
    {"harmonizer", "voice3Level", {{"voice3On", 1}}, "voice 3 is off by default"},
    {"harmonizer", "voice3Pan", {{"voice3On", 1}}, "voice 3 is off by default"},
    {"harmonizer", "voice3Detune", {{"voice3On", 1}}, "voice 3 is off by default"},
    {"harmonizer", "voice3Delay", {{"voice3On", 1}}, "voice 3 is off by default"},
    {"harmonizer", "voice4Interval", {{"voice4On", 1}}, "voice 4 is off by default"},
    {"harmonizer", "voice4Semitones", {{"voice4On", 1}, {"mode", 1}}, "voice 4, in the fixed mode"},
    {"harmonizer", "voice4Level", {{"voice4On", 1}}, "voice 4 is off by default"},
    {"harmonizer", "voice4Pan", {{"voice4On", 1}}, "voice 4 is off by default"},
    {"harmonizer", "voice4Detune", {{"voice4On", 1}}, "voice 4 is off by default"},
    {"harmonizer", "voice4Delay", {{"voice4On", 1}}, "voice 4 is off by default"},
    {"synth_saw", "pulseWidth", {{"waveShape", 1}}, "the pulse width is the square's"},
    {"synth_saw", "voice2Semitones", {{"voice2Mix", 1}}, "voice 2 is heard only mixed in"},
    {"synth_saw", "voice2Mix", {{"voice2Semitones", 7}}, "voice 2 at voice 1's pitch sounds as voice 1"},
    {"synth_saw", "voice2WaveShape", {{"voice2Mix", 1}}, "voice 2 is heard only mixed in"},
    {"synth_saw", "voice2PulseWidth", {{"voice2Mix", 1}, {"voice2WaveShape", 1}}, "voice 2's square, heard"},
    {"chorus", "syncDivision", {{"syncMode", 1}}, "the division counts only when synced"},
    {"vibe", "syncMode", {{"syncDivision", 0}}, "the default division at 120 bpm is the default speed"},
    {"vibe", "syncDivision", {{"syncMode", 1}}, "the division counts only when synced"},
    {"limiter_brickwall", "release", {{"ceiling", -12}}, "the phrase peaks below the default ceiling"},
    {"limiter_brickwall", "softClip", {{"ceiling", -12}}, "the clipper bends only what reaches the ceiling"},
    {"dynamics_gate", "swell", {{"mode", 1}}, "the swell is the swell mode's"},
    {"arp_auto", "pitchThreshold", {{"pitchMode", 1}}, "the threshold counts only with a pitch trigger"},
    {"arp_auto", "numSteps", {{"pattern", 4}}, "the steps are the custom pattern's"},
    {"cab_simple", "autoLevel", {{"bass", 1}}, "the default voicing is the level's reference"},
    {"cab_ir", "micEmulation", {{"micRadialA", 1}}, "the emulated microphone needs an angle"},
};

// The companies listed above, and the graphic equaliser's: a band's gain needs
// the band on, and its switch, frequency and Q a gain; bands 6 to 10 sound
// only with ten bands; the band count shows with band 10 raised.
std::vector<Company> Companies() {
    std::vector<Company> all = kListedCompany;
    for (int band = 1; band <= 10; ++band) {
        const std::string b = "band" + std::to_string(band);
        std::vector<Setting> ten;
        if (band > 5) ten.push_back({"bandCount", 10});
        auto with = [&](std::vector<Setting> more) {
            more.insert(more.begin(), ten.begin(), ten.end());
            return more;
        };
        all.push_back({"eq_graphic", b + "Enabled", with({{b + "Gain", 12}}), "a band at 0 dB changes nothing"});
        all.push_back({"eq_graphic", b + "Gain", with({{b + "Enabled", 1}}), "a band is off by default"});
        all.push_back({"eq_graphic", b + "Freq", with({{b + "Enabled", 1}, {b + "Gain", 12}}), "a raised band's"});
        all.push_back({"eq_graphic", b + "Q", with({{b + "Enabled", 1}, {b + "Gain", 12}}), "a raised band's"});
    }
    all.push_back({"eq_graphic", "bandCount", {{"band10Enabled", 1}, {"band10Gain", 12}}, "band 10, raised"});
    for (const char* key : {"hold", "release", "hysteresis", "range", "stereoLink"})
        all.push_back({"dynamics_gate", key, {{"threshold", -30}}, "the gate closes on the phrase's decay"});
    for (int step = 0; step < 8; ++step)
        all.push_back({"arp_auto",
                       "step" + std::to_string(step),
                       {{"pattern", 4}, {"numSteps", 8}, {"stepRate", 2}},
                       "the custom pattern's steps, eight of them in sixteenths"});
    return all;
}

// Rows that cannot move the output in this rig, and why.
struct Exemption {
    const char* type;
    const char* key;
    const char* why;
};

const Exemption kExempt[] = {
    {"delay_tape", "glide", "it glides to a new time; the time stays put through a render"},
    {"delay_analog", "glide", "it glides to a new time; the time stays put through a render"},
    {"wah", "response", "it smooths the pedal's moves; the pedal stays still through a render"},
    {"rotary", "ramp", "it sets how fast the rotors change speed; the speed stays put through a render"},
    {"harmonizer", "glide", "it glides between notes played legato; a picked note jumps, and each note is picked"},
    {"harmonizer", "lowestNote", "it sets the lowest note the tracker hears (45 to 78 Hz); the notes are G3 and B3"},
    {"eq_graphic", "preset", "the profile names a layout; the effect only remembers it"},
    {"reverb_ir", "quality", "it trims impulses past 1.5 s; the test impulse is 400 samples"},
    {"amp_nam_optimized", "useCalibration", "it needs a model that states its levels; the test models do not"},
    {"fx_nam", "useCalibration", "it needs a model that states its levels; the test models do not"},
    {"amp_nam_blend", "useCalibration", "it needs a model that states its levels; the test models do not"},
};

// The factory values that differ from the rows' defaults (a new node takes the
// rows'): the rendering of a fresh node is compared with these set.
struct FactoryValue {
    const char* type;
    Setting setting;
};

const FactoryValue kFactoryValues[] = {
    {"delay_digital", {"feedback", 0.3}},
    {"transpose_hybrid", {"semitones", 0}},
};

// The signal of a family: how long it runs. Every family hears two notes
// plucked on one string (G3, stopped, then B3 half a second later), peaking
// near -6 dBFS on the left and 6 dB lower on the right, then silence; the
// delays and the reverbs get longer for their repeats and tails.
double SecondsFor(const std::string& category) {
    return category == "delay" || category == "reverb" ? 2.5 : 1.25;
}

// A plucked string as a sum of decaying harmonics, the higher ones dying
// faster; all start at their peak, as the string leaves the pick.
double Pluck(double f, double t) {
    if (t < 0.0) return 0.0;
    double y = 0.0;
    for (int k = 1; k <= 8; ++k) y += std::cos(2.0 * std::numbers::pi * k * f * t) * std::exp(-t * (2.0 + k)) / k;
    return y;
}

// On one string: the first note is stopped (over 5 ms) 100 ms before the
// second is picked.
std::vector<float> Phrase(double seconds) {
    std::vector<float> x(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double first = std::clamp((0.405 - t) / 0.005, 0.0, 1.0);
        x[i] = static_cast<float>(0.18 * (first * Pluck(196.0, t) + Pluck(246.94, t - 0.5)));
    }
    return x;
}

// What a node put out: both channels, then the notes it sent, block by block.
struct Output {
    std::vector<float> audio;
    std::vector<float> notes;
};

void RunDeferredRebuilds(EffectProcessor& fx) {
    for (int i = 0; i < 8; ++i) {
        auto rebuild = fx.TakeDeferredRebuild();
        if (!rebuild) return;
        rebuild->Build();
        fx.CommitDeferredRebuild(*rebuild);
    }
}

void AppendNotes(const NoteBlock& block, std::vector<float>& notes) {
    for (int i = 0; i < block.count; ++i) {
        const NoteEvent& e = block.events[static_cast<std::size_t>(i)];
        for (const int v : {int(e.type), int(e.channel), int(e.note), int(e.velocity), int(e.value), e.offset})
            notes.push_back(static_cast<float>(v));
    }
    for (const int v : {block.currentNote, int(block.velocity), int(block.channel), int(block.bend)})
        notes.push_back(static_cast<float>(v));
}

// A fresh node of the type, given every row's default (or nothing) and then
// the settings, loaded with its resource, prepared, and fed the family's signal
// in blocks as the executor feeds it, its deferred work done between blocks.
Output Render(const EffectTypeInfo& info, bool giveDefaults, const std::vector<Setting>& settings) {
    auto fx = EffectRegistry::Instance().Create(info.id);
    if (fx == nullptr) {
        ADD_FAILURE() << "no effect made";
        return {};
    }
    if (giveDefaults)
        for (const ParameterDef& p : info.parameters) fx->SetParam(p.key, p.defaultValue);
    for (const Setting& s : settings) fx->SetParam(s.key, s.value);
    if (info.requiresResource) {
        const auto files = test::Resources().FilesFor(info.resourceType);
        if (files.empty() || !fx->LoadResources(std::vector<ResourceRef>(files.size()), files)) {
            ADD_FAILURE() << "no resource loaded";
            return {};
        }
    }
    fx->Prepare(kRate, kBlock);
    RunDeferredRebuilds(*fx);

    const std::vector<float> signal = Phrase(SecondsFor(info.category));
    Output out;
    out.audio.resize(2 * signal.size());
    std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
    for (std::size_t at = 0; at < signal.size(); at += kBlock) {
        const int n = static_cast<int>(std::min<std::size_t>(kBlock, signal.size() - at));
        for (int i = 0; i < n; ++i) {
            inL[static_cast<std::size_t>(i)] = signal[at + static_cast<std::size_t>(i)];
            inR[static_cast<std::size_t>(i)] = 0.5f * signal[at + static_cast<std::size_t>(i)];
        }
        float* in[2] = {inL.data(), inR.data()};
        float* o[2] = {outL.data(), outR.data()};
        if (fx->AcceptsNoteInput()) fx->SetNoteInput({});
        fx->Process(in, o, n);
        std::copy_n(outL.begin(), n, out.audio.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy_n(outR.begin(), n, out.audio.begin() + static_cast<std::ptrdiff_t>(signal.size() + at));
        if (const NoteBlock* notes = fx->GetNoteOutput()) AppendNotes(*notes, out.notes);
        RunDeferredRebuilds(*fx);
    }
    return out;
}

// The energy of the difference against the larger of the two, in dB; -inf
// when the two are the same.
double DifferenceDb(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return 0.0;
    double d = 0.0, ea = 0.0, eb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = a[i], y = b[i];
        d += (x - y) * (x - y);
        ea += x * x;
        eb += y * y;
    }
    if (d == 0.0) return -INFINITY;
    return 10.0 * std::log10(d / std::max({ea, eb, 1e-30}));
}

// Apart: the audio differs by more than -100 dB of the louder render, or the
// notes differ at all.
bool Apart(const Output& a, const Output& b) {
    return DifferenceDb(a.audio, b.audio) > -100.0 || a.notes != b.notes;
}

const Exemption* ExemptionOf(const std::string& type, const std::string& key) {
    for (const Exemption& e : kExempt)
        if (type == e.type && key == e.key) return &e;
    return nullptr;
}

const Company* CompanyOf(const std::string& type, const std::string& key) {
    static const std::vector<Company> companies = Companies();
    for (const Company& c : companies)
        if (type == c.type && key == c.key) return &c;
    return nullptr;
}

struct TypeCase {
    std::string id;
    std::string alias;
};

void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << c.alias;
}

// The built-in types and the WebAssembly type. Composite types move their
// inner nodes' rows, held here already; a hosted plug-in's rows are the
// plug-in's.
std::vector<TypeCase> Cases() {
    RegisterAllEffects();
    std::vector<TypeCase> cases;
    for (const EffectTypeInfo& info : EffectRegistry::Instance().GetAllTypes()) {
        if (info.id.starts_with("composite:") || info.resourceType == "plugin") continue;
        cases.push_back({info.id, info.aliases.empty() ? info.id : info.aliases.front()});
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<TypeCase>& param) {
    std::string name = param.param.alias;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class RowsMoveTheOutput : public ::testing::TestWithParam<TypeCase> {};

TEST_P(RowsMoveTheOutput, EachRowBetweenItsEnds) {
    const auto found = EffectRegistry::Instance().GetTypeInfo(GetParam().id);
    ASSERT_TRUE(found.has_value());
    const EffectTypeInfo& info = *found;
    const std::string& type = GetParam().alias;

    std::vector<Setting> factoryValues;
    for (const FactoryValue& f : kFactoryValues)
        if (type == f.type) factoryValues.push_back(f.setting);
    const Output factory = Render(info, false, {});
    const Output defaults = Render(info, true, factoryValues);
    EXPECT_LE(DifferenceDb(factory.audio, defaults.audio), -120.0) << "given its rows' defaults, it sounds otherwise";
    EXPECT_EQ(factory.notes, defaults.notes) << "given its rows' defaults, it sends other notes";

    for (const ParameterDef& row : info.parameters) {
        SCOPED_TRACE(type + "." + row.key);
        if (ExemptionOf(type, row.key) != nullptr) continue;
        const Company* company = CompanyOf(type, row.key);
        std::vector<Setting> low, high;
        if (company != nullptr) low = high = company->with;
        low.push_back({row.key, company != nullptr && !std::isnan(company->low) ? company->low : row.min});
        high.push_back({row.key, company != nullptr && !std::isnan(company->high) ? company->high : row.max});
        const Output a = Render(info, true, low);
        const Output b = Render(info, true, high);
        EXPECT_TRUE(Apart(a, b)) << "moving " << row.key << " from " << low.back().value << " to " << high.back().value
                                 << " changes nothing (" << DifferenceDb(a.audio, b.audio) << " dB)";
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBuiltInType, RowsMoveTheOutput, ::testing::ValuesIn(Cases()), CaseName);

// The tables name rows that exist, and exempt none that they also give company.
TEST(RowsMoveTheOutputTables, NameRowsOfRegisteredTypes) {
    RegisterAllEffects();
    const auto rowExists = [](const std::string& type, const std::string& key) {
        for (const EffectTypeInfo& info : EffectRegistry::Instance().GetAllTypes()) {
            if (info.aliases.empty() || info.aliases.front() != type) continue;
            for (const ParameterDef& p : info.parameters)
                if (p.key == key) return true;
        }
        return false;
    };
    const std::vector<Company> companies = Companies();
    for (const Company& c : companies) {
        EXPECT_TRUE(rowExists(c.type, c.key)) << c.type << "." << c.key;
        EXPECT_EQ(std::count_if(companies.begin(), companies.end(),
                                [&](const Company& d) { return d.type == c.type && d.key == c.key; }),
                  1)
            << c.type << "." << c.key << " listed twice";
        for (const Setting& s : c.with) EXPECT_TRUE(rowExists(c.type, s.key)) << c.type << "." << s.key;
        EXPECT_EQ(ExemptionOf(c.type, c.key), nullptr) << c.type << "." << c.key;
    }
    for (const Exemption& e : kExempt) EXPECT_TRUE(rowExists(e.type, e.key)) << e.type << "." << e.key;
    for (const FactoryValue& f : kFactoryValues)
        EXPECT_TRUE(rowExists(f.type, f.setting.key)) << f.type << "." << f.setting.key;
}

}  // namespace
}  // namespace raredazo::rows_move_test
