#include "engine/effects/catalog/PitchCatalog.h"

#include <array>
#include <memory>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/pitch/HybridTransposeEffect.h"
#include "engine/effects/pitch/OctaveEffect.h"
#include "engine/effects/pitch/PitchEngineEffect.h"
#include "engine/effects/pitch/StftTransposeEffect.h"

namespace raredazo {

namespace {

constexpr const char* kPitchCategory = "pitch";

constexpr std::array<const char*, 2> kEngineLabels = {"High Quality", "Low Latency"};
constexpr std::array<const char*, 2> kStftModeLabels = {"Low Latency", "Polyphonic"};
constexpr std::array<const char*, 2> kOffOnLabels = {"Off", "On"};

constexpr EffectParamSpec kMixRow = {"mix", "Mix", 1, 0, 1, "amount", "", false, 0, {}, ParamTaper::None};
constexpr EffectParamSpec kEngineRow = {"engine",      "Engine",        0, 0, 1, "enum", "", false, 1,
                                        kEngineLabels, ParamTaper::None};

constexpr EffectParamSpec SemitonesRow(double defaultValue, double min, double max) {
    return {"semitones", "Semitones", defaultValue, min, max, "st", "", false, 1, {}, ParamTaper::None};
}

// minSemitones and maxSemitones are the two ends of the pedal sweep; no order
// between them is implied.
constexpr std::array<EffectParamSpec, 6> kPitchShiftParams = {{
    SemitonesRow(0, -12, 12),
    kMixRow,
    kEngineRow,
    {"stepMode", "Snap to Semitone", 1, 0, 1, "toggle", "", false, 0, {}, ParamTaper::None},
    {"minSemitones", "Range Min", -12, -12, 12, "st", "", false, 1, {}, ParamTaper::None},
    {"maxSemitones", "Range Max", 12, -12, 12, "st", "", false, 1, {}, ParamTaper::None},
}};

// Three octaves down, one up.
constexpr std::array<EffectParamSpec, 3> kTransposeParams = {{
    SemitonesRow(0, -36, 12),
    kMixRow,
    kEngineRow,
}};

constexpr std::array<EffectParamSpec, 6> kStftTransposeParams = {{
    SemitonesRow(0, -12, 12),
    kMixRow,
    {"mode", "Mode", 0, 0, 1, "enum", "", false, 1, kStftModeLabels, ParamTaper::None},
    {"quefrencyMs", "Quefrency", 0, 0, 5, "ms", "", false, 0.1, {}, ParamTaper::None},
    {"timbre", "Timbre", 1, 0.5, 2, "ratio", "", false, 0.01, {}, ParamTaper::None},
    {"normalize", "Normalize", 1, 0, 1, "enum", "", false, 1, kOffOnLabels, ParamTaper::None},
}};

// The hybrid transposer only shifts down.
constexpr std::array<EffectParamSpec, 5> kHybridTransposeParams = {{
    SemitonesRow(-5, -15, 0),
    kMixRow,
    {"transientAssist", "Transient Assist", 0.65, 0, 1, "amount", "", true, 0.01, {}, ParamTaper::None},
    {"transientHoldMs", "Transient Hold", 12, 2, 40, "ms", "", true, 0.5, {}, ParamTaper::None},
    {"brightness", "Brightness", 0.35, 0, 1, "amount", "", true, 0.01, {}, ParamTaper::None},
}};

constexpr std::array<EffectParamSpec, 4> kOctaveParams = {{
    {"octaveUp", "Oct Up", 0.6, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
    {"octaveDown", "Oct Down", 0.6, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
    {"tone", "Tone", 0.5, 0, 1, "amount", "", false, 0, {}, ParamTaper::None},
    kMixRow,
}};

}  // namespace

namespace pitch_presets {

std::vector<EffectPresetDefinition> PitchShift(const std::vector<ParameterDef>& parameters) {
    const factory_presets::Builder builder{parameters, {}};
    std::vector<EffectPresetDefinition> presets = {
        builder.Make("full-range", "Full Range", {}),
        builder.Make("octave-down", "Octave Down", {{"semitones", -12}, {"engine", 1}, {"maxSemitones", 0}}),
        builder.Make("octave-up-blend", "Octave Up Blend",
                     {{"semitones", 12}, {"mix", 0.4}, {"minSemitones", 0}}),
        builder.Make("fifth-harmony", "Fifth Harmony",
                     {{"semitones", 7}, {"mix", 0.5}, {"engine", 1}, {"minSemitones", 0}}),
        builder.Make("whammy-up", "Whammy Up", {{"engine", 1}, {"stepMode", 0}, {"minSemitones", 0}}),
        builder.Make("dive-bomb", "Dive Bomb", {{"engine", 1}, {"stepMode", 0}, {"maxSemitones", 0}}),
        builder.Make("step-whammy", "Step Whammy", {{"engine", 1}, {"minSemitones", 0}}),
    };
    presets.front().isDefault = true;
    return presets;
}

}  // namespace pitch_presets

void RegisterPitchShiftEffect() {
    EffectTypeInfo info = catalog::NewEntry(
        "0c15f065-8335-4932-9d2f-366d436ec30a", {"pitch_shift"}, "Pitch Shift", kPitchCategory,
        "Pitch shift, free or in whole semitones, within a range an expression pedal sweeps; the "
        "Low Latency engine follows a pedal instantly");
    info.parameters = BuildParameterDefs(kPitchShiftParams);
    info.presets = pitch_presets::PitchShift(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<PitchShiftEffect>(); });
}

void RegisterTransposeEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("9b89cc46-e05b-4f06-981e-1d74d1f628cf", {"transpose"}, "Transpose", kPitchCategory,
                          "Transpose in whole semitones; the Low Latency engine keeps every attack on time");
    info.parameters = BuildParameterDefs(kTransposeParams);
    catalog::Register(std::move(info), [] { return std::make_unique<TransposeEffect>(); });
}

void RegisterStftTransposeEffect() {
    EffectTypeInfo info = catalog::NewEntry(
        "66b3a43a-72eb-4c7a-9c47-50e9ab24b718", {"transpose_stft"}, "Transpose (STFT)", kPitchCategory,
        "STFT phase-vocoder transpose for A/B comparison with the default transpose");
    info.parameters = BuildParameterDefs(kStftTransposeParams);
    catalog::Register(std::move(info), [] { return std::make_unique<StftTransposeEffect>(); });
}

void RegisterHybridTransposeEffect() {
    EffectTypeInfo info = catalog::NewEntry(
        "1e14d6b1-16b3-49fe-9a43-60dbd7f8cc0f", {"transpose_hybrid"}, "Transpose (Hybrid)", kPitchCategory,
        "Dual-band downshift transpose with adaptive polyphonic sustain shifting and "
        "transient-stable attack assist");
    info.parameters = BuildParameterDefs(kHybridTransposeParams);
    catalog::Register(std::move(info), [] { return std::make_unique<HybridTransposeEffect>(); });
}

void RegisterOctaveEffect() {
    EffectTypeInfo info = catalog::NewEntry("2e4d5380-5a79-412f-bfc0-bf84ef74d561", {"octave"}, "Octave",
                                            kPitchCategory, "High-quality octave up/down blend");
    info.parameters = BuildParameterDefs(kOctaveParams);
    catalog::Register(std::move(info), [] { return std::make_unique<OctaveEffect>(); });
}

}  // namespace raredazo
