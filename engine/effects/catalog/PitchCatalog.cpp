/*
 * Registers five pitch effects, each as a separate type with its own id, parameter rows and effect
 * class, so that the transpose variants can be chosen side by side. Every registration fills an
 * entry, then moves it into the catalogue with a factory for the effect object. Pitch Shift alone
 * gets factory presets, which are built from its finished parameter list.
 */
#include "engine/effects/catalog/PitchCatalog.h"

#include <array>
#include <memory>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/pitch/HybridTransposeEffect.h"
#include "engine/effects/pitch/OctaveEffect.h"
#include "engine/effects/pitch/PitchEngineEffect.h"
#include "engine/effects/pitch/PitchParams.h"
#include "engine/effects/pitch/StftTransposeEffect.h"

namespace raredazo {

namespace {

constexpr const char* kPitchCategory = "pitch";

}  // namespace

namespace pitch_presets {

// Several presets close one side of the semitone range: downward ones set maxSemitones to 0 and
// upward ones set minSemitones to 0. A preset's own shift has to lie on the side left open, as -12
// does in Octave Down and 7 in Fifth Harmony. Step Whammy sets the same engine and lower limit as
// Whammy Up but leaves stepMode out, so the two differ only in that parameter.
std::vector<EffectPresetDefinition> PitchShift(const std::vector<ParameterDef>& parameters) {
    const factory_presets::Builder builder{parameters, {}};
    std::vector<EffectPresetDefinition> presets = {
        builder.Make("full-range", "Full Range", {}),
        builder.Make("octave-down", "Octave Down", {{"semitones", -12}, {"engine", 1}, {"maxSemitones", 0}}),
        builder.Make("octave-up-blend", "Octave Up Blend", {{"semitones", 12}, {"mix", 0.4}, {"minSemitones", 0}}),
        builder.Make("fifth-harmony", "Fifth Harmony",
                     {{"semitones", 7}, {"mix", 0.5}, {"engine", 1}, {"minSemitones", 0}}),
        builder.Make("whammy-up", "Whammy Up", {{"engine", 1}, {"stepMode", 0}, {"minSemitones", 0}}),
        builder.Make("dive-bomb", "Dive Bomb", {{"engine", 1}, {"stepMode", 0}, {"maxSemitones", 0}}),
        builder.Make("step-whammy", "Step Whammy", {{"engine", 1}, {"minSemitones", 0}}),
    };
    // The list above is fixed and not empty, so front() needs no guard. Whichever preset stands
    // first becomes the default, so add new ones further down.
    presets.front().isDefault = true;
    return presets;
}

}  // namespace pitch_presets

void RegisterPitchShiftEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("0c15f065-8335-4932-9d2f-366d436ec30a", {"pitch_shift"}, "Pitch Shift", kPitchCategory,
                          "Pitch shift, free or in whole semitones, within a range an expression pedal sweeps; the "
                          "Low Latency engine follows a pedal instantly");
    info.parameters = BuildParameterDefs(pitch_shift::kParams);
    // Reads the list filled just above and must run before info is moved into the catalogue.
    info.presets = pitch_presets::PitchShift(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<PitchShiftEffect>(); });
}

void RegisterTransposeEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("9b89cc46-e05b-4f06-981e-1d74d1f628cf", {"transpose"}, "Transpose", kPitchCategory,
                          "Transpose in whole semitones; the Low Latency engine keeps every attack on time");
    info.parameters = BuildParameterDefs(transpose::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<TransposeEffect>(); });
}

void RegisterStftTransposeEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("66b3a43a-72eb-4c7a-9c47-50e9ab24b718", {"transpose_stft"}, "Transpose (STFT)",
                          kPitchCategory, "STFT phase-vocoder transpose for A/B comparison with the default transpose");
    // Rows come from this variant's own namespace; editing transpose::kParams leaves it unchanged.
    info.parameters = BuildParameterDefs(stft_transpose::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<StftTransposeEffect>(); });
}

void RegisterHybridTransposeEffect() {
    EffectTypeInfo info = catalog::NewEntry(
        "1e14d6b1-16b3-49fe-9a43-60dbd7f8cc0f", {"transpose_hybrid"}, "Transpose (Hybrid)", kPitchCategory,
        "Dual-band downshift transpose with adaptive polyphonic sustain shifting and "
        "transient-stable attack assist");
    info.parameters = BuildParameterDefs(hybrid_transpose::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<HybridTransposeEffect>(); });
}

void RegisterOctaveEffect() {
    EffectTypeInfo info = catalog::NewEntry("2e4d5380-5a79-412f-bfc0-bf84ef74d561", {"octave"}, "Octave",
                                            kPitchCategory, "High-quality octave up/down blend");
    info.parameters = BuildParameterDefs(octave::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<OctaveEffect>(); });
}

}  // namespace raredazo
