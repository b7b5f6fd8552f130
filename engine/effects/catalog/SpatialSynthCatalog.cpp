/*
 * Builds the catalogue records of three effects and hands each one over together with a function
 * that makes its processor. A Register function starts an EffectTypeInfo, fills in its tempo flag,
 * parameter list and presets, then moves the record away. The spatial presets are written out in
 * full, by position, and need no parameter list. The arpeggiator and synth presets are short lists
 * of overrides that a builder works out against the list already stored in the record, so there
 * the parameters have to be set before the presets. No state is kept here between calls.
 */
#include "engine/effects/catalog/SpatialSynthCatalog.h"

#include <array>
#include <memory>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/modulation/Spatial3DEffect.h"
#include "engine/effects/pitch/AutoArpEffect.h"
#include "engine/effects/pitch/SynthSawEffect.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

using catalog::Put;

}  // namespace

namespace spatial3d {

// Takes its values in a different order from the one it stores them in: the sync pair, for
// example, arrives near the end but is written right after the rate. Double and std::int32_t
// arguments convert into each other, so a value passed one place too early or too late can still
// compile and land under the wrong key. Check a new call against this signature, not against the
// body.
EffectPresetDefinition MakePreset(const std::string& id, const std::string& name, double azimuth, double elevation,
                                  double distance, std::int32_t motionMode, double motionRate, double motionDepth,
                                  double motionElevDepth, double motionDistDepth, double motionSmooth,
                                  double roomAmount, std::int32_t listenMode, double motionPhase,
                                  std::int32_t motionDirection, std::int32_t syncMode, std::int32_t syncDivision,
                                  std::int32_t motionSeed) {
    EffectPresetDefinition preset;
    preset.id = id;
    preset.name = name;
    preset.factory = true;
    // FactoryPresets leaves this as it is, so the spatial list has no default entry, unlike the
    // two pitch lists below, which mark their first preset.
    preset.isDefault = false;
    // Parameter-list order.
    Put(preset, "azimuth", azimuth);
    Put(preset, "elevation", elevation);
    Put(preset, "distance", distance);
    Put(preset, "motionMode", motionMode);
    Put(preset, "motionRate", motionRate);
    Put(preset, "syncMode", syncMode);
    Put(preset, "syncDivision", syncDivision);
    Put(preset, "motionDepth", motionDepth);
    Put(preset, "motionElevDepth", motionElevDepth);
    Put(preset, "motionDistDepth", motionDistDepth);
    Put(preset, "motionDirection", motionDirection);
    Put(preset, "motionPhase", motionPhase);
    Put(preset, "motionSmooth", motionSmooth);
    Put(preset, "motionSeed", motionSeed);
    Put(preset, "roomAmount", roomAmount);
    Put(preset, "listenMode", listenMode);
    // These last three keys are not arguments, so every preset made here stores the same values
    // for them. A preset that needs another mix or trim has to change it after the call, or the
    // signature has to grow.
    Put(preset, "delayMode", 0.0);
    Put(preset, "mix", 1.0);
    Put(preset, "outputTrim", 0.0);
    return preset;
}

// Only "tempo-orbit-bar" passes sync mode 1, with division 0, and its rate of 0.5 is stored beside
// them all the same. Only "speaker-safe-sway" passes listen mode 1, and only "rising-spiral"
// starts off level, at elevation -20. "static-centre" pairs motion mode 0 with three zero depths,
// though it still stores a rate. Start phase and direction are 0 and the seed is 1 in every row.
std::vector<EffectPresetDefinition> FactoryPresets() {
    // Columns: id, name, azimuth, elevation, distance, motion mode, rate, depth,
    // height depth, distance depth, smoothing, room, listen mode, start phase,
    // direction, sync mode, sync division, seed.
    return {
        MakePreset("static-centre", "Static \u00b7 Centre", 0, 0, 1.5, 0, 0.06, 0, 0, 0, 0.4, 0.2, 0, 0, 0, 0, 0, 1),
        MakePreset("gentle-orbit", "Gentle Orbit", 0, 0, 1.8, 1, 0.0625, 0.6, 0.25, 0.3, 0.55, 0.3, 0, 0, 0, 0, 0, 1),
        MakePreset("slow-carousel", "Slow Carousel", 0, 0, 2.2, 1, 0.0333, 1, 0.1, 0.2, 0.7, 0.35, 0, 0, 0, 0, 0, 1),
        MakePreset("wide-sway", "Wide Sway", 0, 0, 1.6, 3, 0.14, 0.85, 0, 0, 0.45, 0.2, 0, 0, 0, 0, 0, 1),
        MakePreset("overhead-arc", "Overhead Arc", 0, 0, 1.8, 2, 0.0625, 0.5, 1, 0.25, 0.5, 0.3, 0, 0, 0, 0, 0, 1),
        MakePreset("figure-of-eight", "Figure of Eight", 0, 0, 1.8, 3, 0.0833, 0.8, 0.7, 0, 0.45, 0.25, 0, 0, 0, 0, 0,
                   1),
        MakePreset("fly-by", "Fly-By", 0, 0, 2.5, 6, 0.04, 1, 0.3, 0.7, 0.6, 0.4, 0, 0, 0, 0, 0, 1),
        MakePreset("ambient-drift", "Ambient Drift", 0, 0, 2.4, 5, 0.025, 0.7, 0.5, 0.4, 0.85, 0.45, 0, 0, 0, 0, 0, 1),
        MakePreset("rising-spiral", "Rising Spiral", 0, -20, 2, 4, 0.05, 0.6, 0.8, 0.35, 0.6, 0.35, 0, 0, 0, 0, 0, 1),
        MakePreset("tempo-orbit-bar", "Tempo Orbit \u00b7 1 Bar", 0, 0, 1.8, 1, 0.5, 0.6, 0.2, 0.2, 0.5, 0.3, 0, 0, 0,
                   1, 0, 1),
        MakePreset("speaker-safe-sway", "Speaker Safe Sway", 0, 0, 1.5, 3, 0.1, 0.75, 0, 0.1, 0.5, 0.15, 1, 0, 0, 0, 0,
                   1),
    };
}

}  // namespace spatial3d

namespace pitch_presets {

// Arpeggiator presets never carry the pitch trigger, so applying one keeps
// the trigger the player set.
std::vector<EffectPresetDefinition> AutoArp(const std::vector<ParameterDef>& params) {
    // The second list names the keys that the presets must leave out. Dropping one from it would
    // let a preset overwrite that setting.
    const factory_presets::Builder b{params, {"pitchMode", "pitchThreshold"}};
    std::vector<EffectPresetDefinition> presets;
    // Matches the eight presets pushed below. One more would still work, at the cost of a
    // reallocation.
    presets.reserve(8);
    // No overrides, so this preset is just what the builder makes from the parameter list.
    presets.push_back(b.Make("major-arp", "Major Arp", {}));
    // Marks whatever is first in the list, so it has to run after the first push, and the default
    // preset must stay at the front.
    presets.front().isDefault = true;
    // Step values read as semitones: 3 is a minor third. Only step1 is overridden; the other steps
    // are left to the builder.
    presets.push_back(b.Make("minor-up-down", "Minor Up-Down",
                             {{"stepRate", 4},
                              {"pattern", 1},
                              {"direction", 2},
                              {"gate", 0.7},
                              {"attack", 0.1},
                              {"release", 0.1},
                              {"step1", 3}}));
    // 7 and 12 are a fifth and an octave. With numSteps at 3 they follow step0, which is not
    // overridden here.
    presets.push_back(b.Make("power-fifths", "Power Fifths",
                             {{"stepRate", 4},
                              {"pattern", 2},
                              {"direction", 1},
                              {"numSteps", 3},
                              {"gate", 0.55},
                              {"attack", 0.1},
                              {"release", 0.1},
                              {"step1", 7},
                              {"step2", 12},
                              {"step3", 0},
                              {"mix", 0.9}}));
    // The second 0 brings the pitch home between the outer octaves. Without it, wrapping from 12
    // back to -12 would be a jump of 24 semitones.
    presets.push_back(b.Make("octave-bounce", "Octave Bounce",
                             {{"pattern", 4},
                              {"gate", 0.6},
                              {"attack", 0.1},
                              {"release", 0.1},
                              {"step0", -12},
                              {"step1", 0},
                              {"step2", 12},
                              {"step3", 0}}));
    // Five semitones make a perfect fourth, which stands where a third would be in a plain chord.
    presets.push_back(b.Make("sus4-arp", "Sus4 Arp",
                             {{"pattern", 4}, {"gate", 0.85}, {"attack", 0.1}, {"release", 0.15}, {"step1", 5}}));
    // The eight values hold the climb and the way back: 0, 3, 7, 10, 12, then 10, 7, 3. The list
    // stops at 3 so that wrapping round to step0 does not play the root twice in a row. Keep
    // numSteps equal to the number of steps listed.
    presets.push_back(b.Make("minor-seventh", "Minor 7th",
                             {{"pattern", 4},
                              {"numSteps", 8},
                              {"gate", 0.75},
                              {"attack", 0.1},
                              {"release", 0.12},
                              {"step0", 0},
                              {"step1", 3},
                              {"step2", 7},
                              {"step3", 10},
                              {"step4", 12},
                              {"step5", 10},
                              {"step6", 7},
                              {"step7", 3}}));
    // The rungs are 7, 5 and 7 semitones apart: a fifth from -12 to -5, a fourth to 0, then a
    // fifth to 7.
    presets.push_back(b.Make("fifths-ladder", "Fifths Ladder",
                             {{"pattern", 4},
                              {"direction", 1},
                              {"gate", 0.65},
                              {"attack", 0.1},
                              {"release", 0.1},
                              {"step0", -12},
                              {"step1", -5},
                              {"step2", 0},
                              {"step3", 7}}));
    // The attack of 0.3 is three times the 0.1 that the other presets set where they override it,
    // which gives the slow fade into each of the two steps.
    presets.push_back(b.Make("octave-swells", "Octave Swells",
                             {{"stepRate", 0},
                              {"pattern", 3},
                              {"numSteps", 2},
                              {"gate", 0.85},
                              {"attack", 0.3},
                              {"release", 0.15},
                              {"step1", 12},
                              {"step2", 0},
                              {"step3", 0},
                              {"mix", 0.6}}));
    return presets;
}

// Synth presets leave the output level and the gate threshold where the
// player set them.
std::vector<EffectPresetDefinition> SynthVoice(const std::vector<ParameterDef>& params) {
    const factory_presets::Builder b{params, {"outputGain", "gate"}};
    std::vector<EffectPresetDefinition> presets;
    presets.reserve(7);
    presets.push_back(b.Make("classic-saw", "Classic Saw", {}));
    presets.front().isDefault = true;
    // Shape numbers follow the order in the type's description: 0 saw, 1 square, 2 triangle, 3
    // sine. Here a square is the main voice and a saw the second.
    presets.push_back(b.Make("synth-bass", "Synth Bass",
                             {{"attack", 2},
                              {"release", 80},
                              {"octaveShift", -1},
                              {"glide", 5},
                              {"voice2Mix", 0.25},
                              {"waveShape", 1},
                              {"voice2WaveShape", 0}}));
    // The second voice is a triangle twelve semitones, one octave, away from the square.
    presets.push_back(b.Make("square-lead", "Square Lead",
                             {{"attack", 4},
                              {"release", 120},
                              {"glide", 40},
                              {"voice2Semitones", 12},
                              {"voice2Mix", 0.5},
                              {"waveShape", 1},
                              {"voice2WaveShape", 2}}));
    presets.push_back(b.Make("fifth-stack", "Fifth Stack",
                             {{"release", 150}, {"voice2Semitones", 7}, {"voice2Mix", 0.35}, {"voice2WaveShape", 1}}));
    // octaveShift counts octaves and voice2Semitones counts semitones, so 1 and -12 are equal in
    // size and opposite in direction.
    presets.push_back(b.Make("sine-flute", "Sine Flute",
                             {{"attack", 15},
                              {"release", 300},
                              {"octaveShift", 1},
                              {"glide", 60},
                              {"voice2Semitones", -12},
                              {"voice2Mix", 0.25},
                              {"waveShape", 3},
                              {"voice2WaveShape", 3}}));
    // Holds the longest attack, release and glide in this list: 45, 900 and 80, against 2, 80 and
    // 5 for the bass.
    presets.push_back(
        b.Make("saw-pad", "Saw Pad",
               {{"attack", 45}, {"release", 900}, {"glide", 80}, {"voice2Semitones", 12}, {"voice2Mix", 0.2}}));
    // The only synth preset that overrides mix; at 0.5 the octave-down square is blended with the
    // input.
    presets.push_back(b.Make("sub-octave-blend", "Sub Octave Blend",
                             {{"mix", 0.5}, {"attack", 3}, {"release", 120}, {"octaveShift", -1}, {"waveShape", 1}}));
    return presets;
}

}  // namespace pitch_presets

// Presets can be set before parameters here because FactoryPresets takes no list. Nothing in this
// function compares the preset keys with kParams, so a parameter added there also needs a Put in
// MakePreset.
void RegisterSpatial3DEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("a3196960-a89b-4388-829e-cbf8d8dd91c3", {"spatial_3d"}, "Spatial 3D", "modulation",
                          "Positions the signal anywhere around the listener \u2014 left, right, front, "
                          "behind, above and below \u2014 with animated panning presets. Best on headphones.");
    info.tempoSync = true;
    info.presets = spatial3d::FactoryPresets();
    info.parameters = BuildParameterDefs(spatial3d::kParams);
    // The lambda captures nothing and makes a new processor on each call. The record has been
    // moved from after this, so it must not be read again.
    catalog::Register(std::move(info), [] { return std::make_unique<Spatial3DEffect>(); });
}

void RegisterAutoArpEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("e4a7c9d0-3b52-4f16-8a9e-2c7f1d0e5b83", {"arp_auto"}, "Auto Arpeggiator", "modulation",
                          "BPM-synced rhythmic arpeggiator. Cycles through interval patterns by "
                          "pitch-shifting the signal each step.");
    info.tempoSync = true;
    info.parameters = BuildParameterDefs(auto_arp::kParams);
    // Reads info.parameters, so the line above has to come first. Swapped, the builder would see
    // the list as NewEntry left it.
    info.presets = pitch_presets::AutoArp(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<AutoArpEffect>(); });
}

void RegisterSynthSawEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("608e846e-0e60-4064-9c83-37c0df573c38", {"synth_saw"}, "Synth Voice", "synth",
                          "Converts audio to synthesized voice via pitch tracking (Saw, Square, Triangle, Sine)");
    info.tempoSync = false;
    info.parameters = BuildParameterDefs(synth_saw::kParams);
    // Depends on the parameters set just above, as for the arpeggiator.
    info.presets = pitch_presets::SynthVoice(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<SynthSawEffect>(); });
}

}  // namespace raredazo
