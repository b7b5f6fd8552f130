/*
 * Describes the three drive pedals and the built-in amplifier and registers each with a factory
 * that creates a new effect object per call. Type ids and parameter tables come from each effect's
 * own namespace, so the catalogue entry and the effect share one definition. Only the amplifier
 * has presets; they are laid over the defaults of its finished parameter list, which therefore has
 * to be built first.
 */
#include "engine/effects/catalog/DriveAmpCatalog.h"

#include <memory>
#include <utility>

#include "engine/effects/amps/BuiltinAmpEffect.h"
#include "engine/effects/amps/DistortionEffect.h"
#include "engine/effects/amps/FuzzEffect.h"
#include "engine/effects/amps/OverdriveEffect.h"
#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/CatalogRegistrations.h"

namespace raredazo {

namespace builtin_amp {

// Each Make call lists only what differs from the defaults in parameters or is worth fixing
// explicitly; the builder supplies the rest. A later change to a default therefore reaches every
// preset that does not list that key.
std::vector<EffectPresetDefinition> FactoryPresets(const std::vector<ParameterDef>& parameters) {
    // No excluded keys: every preset carries all nineteen values.
    const factory_presets::Builder builder{parameters, {}};

    std::vector<EffectPresetDefinition> presets;
    // Matches the eight presets below. It only saves reallocation, so a ninth would still work.
    presets.reserve(8);
    // An empty list means the amplifier's plain defaults, so this preset follows any change to
    // them.
    presets.push_back(builder.Make("clean-channel", "Clean Channel", {}));
    // Marks the preset just added, so it must run before the next push_back moves back() on to
    // another one.
    presets.back().isDefault = true;

    // Lists fifteen of the nineteen values. voice, preEmphasis, stageCount and stageGain come from
    // the defaults, so this preset keeps the default gain staging.
    presets.push_back(builder.Make("edge-of-breakup", "Edge of Breakup",
                                   {{"gain", 0.7},
                                    {"character", 0.4},
                                    {"bright", 1.0},
                                    {"bass", 0.45},
                                    {"middle", 0.6},
                                    {"treble", 0.55},
                                    {"contour", 0.1},
                                    {"presence", 0.55},
                                    {"output", -0.5},
                                    {"powerDrive", 0.35},
                                    {"sag", 0.3},
                                    {"bias", 0.15},
                                    {"depth", 0.35},
                                    {"resonance", 0.35},
                                    {"damping", 0.4}}));

    // Lists everything except voice, and is the only preset to list stageGain; the other seven
    // take that value from the defaults.
    presets.push_back(builder.Make("classic-crunch", "Classic Crunch",
                                   {{"gain", 0.9},
                                    {"character", 0.45},
                                    {"bright", 1.0},
                                    {"preEmphasis", 0.2},
                                    {"stageCount", 3.0},
                                    {"stageGain", 3.0},
                                    {"bass", 0.45},
                                    {"middle", 0.65},
                                    {"treble", 0.6},
                                    {"contour", 0.1},
                                    {"presence", 0.6},
                                    {"output", -1.0},
                                    {"powerDrive", 0.4},
                                    {"sag", 0.3},
                                    {"bias", 0.1},
                                    {"depth", 0.35},
                                    {"resonance", 0.4},
                                    {"damping", 0.45}}));

    // From here on each preset sets voice to 1, while the three before it stay on the default
    // voice. bright, stageGain, output and bias are left to the defaults.
    presets.push_back(builder.Make("tight-modern-rhythm", "Tight Modern Rhythm",
                                   {{"voice", 1.0},
                                    {"gain", 0.75},
                                    {"character", 0.8},
                                    {"preEmphasis", 0.2},
                                    {"stageCount", 3.0},
                                    {"bass", 0.35},
                                    {"middle", 0.45},
                                    {"treble", 0.6},
                                    {"contour", 0.5},
                                    {"presence", 0.6},
                                    {"powerDrive", 0.15},
                                    {"sag", 0.3},
                                    {"depth", 0.6},
                                    {"resonance", 0.5},
                                    {"damping", 0.45}}));

    // The shortest list after the clean preset, with thirteen values: powerDrive, sag and bias are
    // among the six left to the defaults. It pairs the highest listed character, 1.0, with the
    // lowest listed bass, 0.25.
    presets.push_back(builder.Make("tight-djent", "Tight Djent",
                                   {{"voice", 1.0},
                                    {"gain", 0.85},
                                    {"character", 1.0},
                                    {"stageCount", 4.0},
                                    {"bass", 0.25},
                                    {"middle", 0.45},
                                    {"treble", 0.55},
                                    {"contour", 0.5},
                                    {"presence", 0.55},
                                    {"output", -0.2},
                                    {"depth", 0.45},
                                    {"resonance", 0.55},
                                    {"damping", 0.4}}));

    // The scoop comes from two values working together: the lowest listed middle, 0.3, and the
    // highest listed contour, 0.75.
    presets.push_back(builder.Make("scooped-thrash", "Scooped Thrash",
                                   {{"voice", 1.0},
                                    {"gain", 0.9},
                                    {"character", 0.7},
                                    {"bright", 1.0},
                                    {"stageCount", 3.0},
                                    {"bass", 0.55},
                                    {"middle", 0.3},
                                    {"treble", 0.65},
                                    {"contour", 0.75},
                                    {"presence", 0.65},
                                    {"powerDrive", 0.2},
                                    {"sag", 0.3},
                                    {"depth", 0.65},
                                    {"resonance", 0.55},
                                    {"damping", 0.4}}));

    // Lists every value but stageGain. Its character of 0.25 is the lowest listed here, against
    // 1.0 in Tight Djent.
    presets.push_back(builder.Make("vintage-high-gain", "Vintage High Gain",
                                   {{"voice", 1.0},
                                    {"gain", 0.78},
                                    {"character", 0.25},
                                    {"bright", 1.0},
                                    {"preEmphasis", 0.15},
                                    {"stageCount", 3.0},
                                    {"bass", 0.55},
                                    {"middle", 0.6},
                                    {"treble", 0.5},
                                    {"contour", 0.2},
                                    {"presence", 0.45},
                                    {"output", -0.1},
                                    {"powerDrive", 0.4},
                                    {"sag", 0.55},
                                    {"bias", 0.25},
                                    {"depth", 0.5},
                                    {"resonance", 0.4},
                                    {"damping", 0.6}}));

    // The opposite of the scooped preset: the highest listed middle, 0.7, with the lowest listed
    // contour, 0.05. It also has the highest listed sag, 0.7. bright, stageGain and output come
    // from the defaults.
    presets.push_back(builder.Make("singing-lead", "Singing Lead",
                                   {{"voice", 1.0},
                                    {"gain", 0.88},
                                    {"character", 0.5},
                                    {"preEmphasis", 0.25},
                                    {"stageCount", 4.0},
                                    {"bass", 0.45},
                                    {"middle", 0.7},
                                    {"treble", 0.55},
                                    {"contour", 0.05},
                                    {"presence", 0.5},
                                    {"powerDrive", 0.35},
                                    {"sag", 0.7},
                                    {"bias", 0.1},
                                    {"depth", 0.4},
                                    {"resonance", 0.4},
                                    {"damping", 0.55}}));
    return presets;
}

}  // namespace builtin_amp

// The pedals the description names share this one registered type, so they have no entries of
// their own. No presets are set, and the description keeps the empty list NewEntry gave it.
void RegisterOverdriveEffect() {
    EffectTypeInfo info =
        catalog::NewEntry(overdrive::kTypeId, {"overdrive"}, "Overdrive", "drive",
                          "Classic overdrives: TS-808, Centaur, Bluesbreaker, Timmy, Fulldrive, LPB-1 boost and "
                          "Rangemaster treble booster");
    info.parameters = BuildParameterDefs(overdrive::kParams);
    // The factory captures nothing and builds a separate OverdriveEffect on each call, so
    // instances made through the registry are not shared. info is moved from here and must be
    // complete by now.
    catalog::Register(std::move(info), [] { return std::make_unique<OverdriveEffect>(); });
}

// Same steps as the overdrive, under the same drive category but with its own id and parameter
// table.
void RegisterDistortionEffect() {
    EffectTypeInfo info = catalog::NewEntry(distortion::kTypeId, {"distortion"}, "Distortion", "drive",
                                            "Classic distortions: RAT, DS-1, Distortion+ and Metal Zone");
    info.parameters = BuildParameterDefs(distortion::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<DistortionEffect>(); });
}

// The third drive type; the namespace of the id, the namespace of the table and the class in the
// factory have to agree, or the entry would describe one effect and create another.
void RegisterFuzzEffect() {
    EffectTypeInfo info =
        catalog::NewEntry(fuzz::kTypeId, {"fuzz"}, "Fuzz", "drive",
                          "Classic fuzzes: Fuzz Face, Big Muff, Tone Bender, Fuzz-Tone and Super-Fuzz");
    info.parameters = BuildParameterDefs(fuzz::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<FuzzEffect>(); });
}

// The display name, Heavy American, is separate from the alias amp_builtin, which is the readable
// type name, so the two can be changed independently.
void RegisterBuiltinAmpEffect() {
    EffectTypeInfo info = catalog::NewEntry(builtin_amp::kTypeId, {"amp_builtin"}, "Heavy American", "amp",
                                            "High-gain amp head for use with a separate cabinet or IR");
    info.parameters = BuildParameterDefs(builtin_amp::kParams);
    // Has to come after the parameters are built: FactoryPresets reads them for its defaults, and
    // with an empty list Clean Channel would hold no values at all.
    info.presets = builtin_amp::FactoryPresets(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<BuiltinAmpEffect>(); });
}

}  // namespace raredazo
