/*
 * Assembles and registers the entries of the gate, the two compressors and the limiter. Each entry
 * starts from catalog::NewEntry, gets its parameters from a kParams table, and is then moved into
 * catalog::Register with a lambda that creates the effect. The gate and the compressors also get
 * presets, and these must come after the parameters because the preset functions read the finished
 * list. The limiter registers without adding presets.
 */
#include "engine/effects/catalog/DynamicsCatalog.h"

#include <array>
#include <memory>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/dynamics/CompressorEffect.h"
#include "engine/effects/dynamics/DynamicsParams.h"
#include "engine/effects/dynamics/LimiterEffect.h"
#include "engine/effects/dynamics/NoiseGateEffect.h"

namespace raredazo {

namespace {

// Position alone decides the default, so moving another preset to the top of a list changes it.
// Flags on the later presets are not cleared. The check for an empty list is needed because
// front() on an empty vector is undefined behaviour.
void MarkFirstAsDefault(std::vector<EffectPresetDefinition>& presets) {
    if (!presets.empty()) presets.front().isDefault = true;
}

}  // namespace

namespace compressor_detail {

// Converts this single row, where the Register functions convert whole tables, so a caller can get
// the definition without building a compressor's parameter list.
ParameterDef StereoLinkParameter() {
    return ToParameterDef(kStereoLinkRow);
}

}  // namespace compressor_detail

namespace dynamics_presets {

// The builder holds the parameter list and the keys that presets leave out, and each Make call
// names only the values the preset sets itself. The first preset names none.
std::vector<EffectPresetDefinition> Gate(const std::vector<ParameterDef>& parameters) {
    // The threshold depends on the player's pickups and noise floor; presets leave it alone.
    const factory_presets::Builder builder{parameters, {"threshold", "stereoLink"}};
    // The presets with values form two groups. Five set "attack" and "range"; the two swell
    // presets leave both out and set "mode" to 1 together with "swell".
    std::vector<EffectPresetDefinition> presets = {
        builder.Make("standard-gate", "Standard Gate"),
        builder.Make("soft-reduction", "Soft Reduction",
                     {{"attack", 2}, {"hold", 100}, {"release", 200}, {"hysteresis", 6}, {"range", -18}}),
        builder.Make("high-gain-tight", "High-Gain Tight",
                     {{"attack", 0.5}, {"hold", 20}, {"release", 25}, {"hysteresis", 6}, {"range", -80}}),
        builder.Make("staccato-chug", "Staccato Chug",
                     {{"attack", 0.2}, {"hold", 5}, {"release", 10}, {"hysteresis", 8}, {"range", -90}}),
        builder.Make("natural-decay", "Natural Decay",
                     {{"attack", 2}, {"hold", 150}, {"release", 300}, {"hysteresis", 10}, {"range", -60}}),
        builder.Make("ambient-friendly", "Ambient Friendly",
                     {{"attack", 5}, {"hold", 250}, {"release", 500}, {"hysteresis", 12}, {"range", -30}}),
        builder.Make("volume-swell", "Volume Swell",
                     {{"hold", 80}, {"release", 250}, {"hysteresis", 10}, {"mode", 1}, {"swell", 600}}),
        builder.Make("slow-swell", "Slow Swell",
                     {{"hold", 150}, {"release", 500}, {"hysteresis", 12}, {"mode", 1}, {"swell", 1100}}),
    };
    // Has to follow the complete list, since it marks whichever preset is in front at that moment.
    MarkFirstAsDefault(presets);
    return presets;
}

// Only "stereoLink" is left out here, so unlike the gate's presets these do set the threshold;
// each preset with values names one.
std::vector<EffectPresetDefinition> Vca(const std::vector<ParameterDef>& parameters) {
    const factory_presets::Builder builder{parameters, {"stereoLink"}};
    // Makeup never falls as the threshold gets lower: -10 goes with 1, -24 with 3, -28 with 5.5,
    // -32 with 13, and both -36 and -38 with 18. A change to one of the two values calls for a
    // look at the other, or the preset's loudness shifts.
    std::vector<EffectPresetDefinition> presets = {
        builder.Make("classic-vca", "Classic VCA"),
        builder.Make("chicken-pickin", "Chicken Pickin'",
                     {{"threshold", -32},
                      {"ratio", 8},
                      {"attack", 4},
                      {"release", 150},
                      {"knee", 3},
                      {"makeup", 13},
                      {"softClip", 0.2}}),
        builder.Make("funk-clean", "Funk Clean",
                     {{"threshold", -28}, {"ratio", 4}, {"attack", 15}, {"release", 80}, {"makeup", 5.5}}),
        builder.Make("transparent-leveler", "Transparent Leveler",
                     {{"threshold", -24}, {"ratio", 2}, {"attack", 20}, {"release", 250}, {"knee", 12}, {"makeup", 3}}),
        builder.Make("parallel-squash", "Parallel Squash",
                     {{"threshold", -38},
                      {"ratio", 12},
                      {"attack", 1},
                      {"release", 80},
                      {"knee", 0},
                      {"makeup", 18},
                      {"mix", 0.4}}),
        builder.Make(
            "lead-sustain", "Lead Sustain",
            {{"threshold", -36}, {"ratio", 10}, {"attack", 5}, {"release", 400}, {"makeup", 18}, {"softClip", 0.3}}),
        builder.Make("peak-catcher", "Peak Catcher",
                     {{"threshold", -10}, {"ratio", 20}, {"attack", 0.5}, {"release", 60}, {"knee", 0}, {"makeup", 1}}),
    };
    MarkFirstAsDefault(presets);
    return presets;
}

// Uses the same keys as Vca but a slower tuning: the releases set here run from 250 to 1500,
// against 60 to 400 there. None of these presets sets "knee".
std::vector<EffectPresetDefinition> Opto(const std::vector<ParameterDef>& parameters) {
    const factory_presets::Builder builder{parameters, {"stereoLink"}};
    // Threshold and makeup move together here too, from -20 with 2.5 to -36 with 15.
    std::vector<EffectPresetDefinition> presets = {
        builder.Make("smooth-opto", "Smooth Opto"),
        builder.Make("gentle-leveler", "Gentle Leveler",
                     {{"threshold", -26}, {"ratio", 2}, {"attack", 30}, {"release", 600}, {"makeup", 3.5}}),
        builder.Make("studio-leveling", "Studio Leveling",
                     {{"threshold", -30}, {"ratio", 4}, {"attack", 10}, {"release", 500}, {"makeup", 9}}),
        builder.Make("clean-sustain", "Clean Sustain",
                     {{"threshold", -34}, {"ratio", 6}, {"attack", 15}, {"release", 1200}, {"makeup", 14}}),
        builder.Make("slow-bloom", "Slow Bloom",
                     {{"threshold", -32}, {"ratio", 4}, {"attack", 120}, {"release", 1500}, {"makeup", 9.5}}),
        builder.Make(
            "parallel-bloom", "Parallel Bloom",
            {{"threshold", -36}, {"ratio", 8}, {"attack", 40}, {"release", 800}, {"makeup", 15}, {"mix", 0.5}}),
        builder.Make(
            "opto-limit", "Opto Limit",
            {{"threshold", -20}, {"ratio", 20}, {"attack", 5}, {"release", 250}, {"makeup", 2.5}, {"softClip", 0.2}}),
    };
    MarkFirstAsDefault(presets);
    return presets;
}

}  // namespace dynamics_presets

// The entry is finished in a fixed order: parameters, then their legacy keys, then the presets
// built from them, and registration last because it moves the entry away.
void RegisterNoiseGateEffect() {
    EffectTypeInfo info = catalog::NewEntry(dynamics_ids::kNoiseGate, {"dynamics_gate", "gate_noise"}, "Noise Gate",
                                            "dynamics", "Noise gate with hysteresis, hold and a smoothed gain ramp");
    info.parameters = BuildParameterDefs(noise_gate::kParams);
    // Legacy keys are matched by position: entry i goes to row i of noise_gate::kParams.
    // Reordering the rows without reordering kLegacyKeys would attach a key to the wrong
    // parameter. The key list must not be longer than the table, because the index into
    // info.parameters is not checked; a shorter list leaves the last rows without a key from here.
    for (std::size_t i = 0; i < noise_gate::kLegacyKeys.size(); ++i) {
        info.parameters[i].legacyKeys = {noise_gate::kLegacyKeys[i]};
    }
    // Reads info.parameters while info still owns them; after the std::move below the list could
    // be empty.
    info.presets = dynamics_presets::Gate(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<NoiseGateEffect>(); });
}

// Registers two separate types in one call, each with its own id, parameter table, presets and
// effect class.
void RegisterCompressorEffects() {
    EffectTypeInfo vca = catalog::NewEntry(dynamics_ids::kVcaCompressor, {"compressor_vca"}, "VCA Compressor",
                                           "dynamics", "Clean, precise VCA-style compressor");
    // Both compressors end with the stereo link row.
    vca.parameters = BuildParameterDefs(vca_compressor::kParams);
    vca.presets = dynamics_presets::Vca(vca.parameters);
    // The lambda captures nothing and makes a new effect on each call, owned by whoever receives
    // the pointer. Since vca is moved from here, the opto entry below starts from a fresh
    // NewEntry.
    catalog::Register(std::move(vca), [] { return std::make_unique<CompressorEffect>(); });

    EffectTypeInfo opto = catalog::NewEntry(dynamics_ids::kOptoCompressor, {"compressor_opto"}, "Opto Compressor",
                                            "dynamics", "Smooth optical-style compressor");
    opto.parameters = BuildParameterDefs(opto_compressor::kParams);
    // Must be given the opto list and not the VCA one, as the builder works from the parameters it
    // receives.
    opto.presets = dynamics_presets::Opto(opto.parameters);
    catalog::Register(std::move(opto), [] { return std::make_unique<OptoCompressorEffect>(); });
}

void RegisterLimiterEffect() {
    EffectTypeInfo info = catalog::NewEntry(dynamics_ids::kLimiter, {"limiter_brickwall"}, "Brickwall Limiter",
                                            "dynamics", "Instant-attack limiter with adjustable ceiling");
    info.parameters = BuildParameterDefs(limiter::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<LimiterEffect>(); });
}

}  // namespace raredazo
