#include "engine/effects/catalog/PitchCatalog.h"

#include <utility>

#include "engine/effects/catalog/CatalogHelpers.h"
#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo {

namespace {

using catalog::Param;

constexpr const char* kCategory = "pitch";

EffectTypeInfo PitchInfo(const char* id, const char* alias, const char* name,
                         const char* description, std::vector<ParameterDef> parameters) {
  EffectTypeInfo info;
  info.id = id;
  info.aliases = {alias};
  info.name = name;
  info.category = kCategory;
  info.description = description;
  info.requiresResource = false;
  info.parameters = std::move(parameters);
  return info;
}

void RegisterPitchType(const EffectTypeInfo& info) {
  EffectRegistry::Instance().Register(info.id, info,
                                      catalog::StandInFactory(info.aliases.front(), kCategory));
}

ParameterDef Semitones(double defaultValue, double min, double max) {
  return Param("semitones", "Semitones", defaultValue, min, max, "st", "", false, 1);
}

ParameterDef Mix() { return Param("mix", "Mix", 1, 0, 1, "amount"); }

ParameterDef Engine() {
  return Param("engine", "Engine", 0, 0, 1, "enum", "", false, 1,
               {"High Quality", "Low Latency"});
}

}  // namespace

namespace pitch_presets {

std::vector<EffectPresetDefinition> PitchShift(const std::vector<ParameterDef>& parameters) {
  const factory_presets::Builder builder{parameters, {}};
  std::vector<EffectPresetDefinition> presets = {
      builder.Make("full-range", "Full Range", {}),
      builder.Make("octave-down", "Octave Down",
                   {{"semitones", -12}, {"engine", 1}, {"maxSemitones", 0}}),
      builder.Make("octave-up-blend", "Octave Up Blend",
                   {{"semitones", 12}, {"mix", 0.4}, {"minSemitones", 0}}),
      builder.Make("fifth-harmony", "Fifth Harmony",
                   {{"semitones", 7}, {"mix", 0.5}, {"engine", 1}, {"minSemitones", 0}}),
      builder.Make("whammy-up", "Whammy Up",
                   {{"engine", 1}, {"stepMode", 0}, {"minSemitones", 0}}),
      builder.Make("dive-bomb", "Dive Bomb",
                   {{"engine", 1}, {"stepMode", 0}, {"maxSemitones", 0}}),
      builder.Make("step-whammy", "Step Whammy", {{"engine", 1}, {"minSemitones", 0}}),
  };
  presets.front().isDefault = true;
  return presets;
}

}  // namespace pitch_presets

void RegisterPitchShiftEffect() {
  EffectTypeInfo info = PitchInfo(
      "0c15f065-8335-4932-9d2f-366d436ec30a", "pitch_shift", "Pitch Shift",
      "Pitch shift, free or in whole semitones, within a range an expression pedal sweeps; the "
      "Low Latency engine follows a pedal instantly",
      {
          Semitones(0, -12, 12),
          Mix(),
          Engine(),
          Param("stepMode", "Snap to Semitone", 1, 0, 1, "toggle"),
          Param("minSemitones", "Range Min", -12, -12, 12, "st", "", false, 1),
          Param("maxSemitones", "Range Max", 12, -12, 12, "st", "", false, 1),
      });
  info.presets = pitch_presets::PitchShift(info.parameters);
  RegisterPitchType(info);
}

void RegisterTransposeEffect() {
  RegisterPitchType(PitchInfo(
      "9b89cc46-e05b-4f06-981e-1d74d1f628cf", "transpose", "Transpose",
      "Transpose in whole semitones; the Low Latency engine keeps every attack on time",
      {Semitones(0, -36, 12), Mix(), Engine()}));
}

void RegisterStftTransposeEffect() {
  RegisterPitchType(PitchInfo(
      "66b3a43a-72eb-4c7a-9c47-50e9ab24b718", "transpose_stft", "Transpose (STFT)",
      "STFT phase-vocoder transpose for A/B comparison with the default transpose",
      {
          Semitones(0, -12, 12),
          Mix(),
          Param("mode", "Mode", 0, 0, 1, "enum", "", false, 1, {"Low Latency", "Polyphonic"}),
          Param("quefrencyMs", "Quefrency", 0, 0, 5, "ms", "", false, 0.1),
          Param("timbre", "Timbre", 1, 0.5, 2, "ratio", "", false, 0.01),
          Param("normalize", "Normalize", 1, 0, 1, "enum", "", false, 1, {"Off", "On"}),
      }));
}

void RegisterHybridTransposeEffect() {
  RegisterPitchType(PitchInfo(
      "1e14d6b1-16b3-49fe-9a43-60dbd7f8cc0f", "transpose_hybrid", "Transpose (Hybrid)",
      "Dual-band downshift transpose with adaptive polyphonic sustain shifting and "
      "transient-stable attack assist",
      {
          Semitones(-5, -15, 0),
          Mix(),
          Param("transientAssist", "Transient Assist", 0.65, 0, 1, "amount", "", true, 0.01),
          Param("transientHoldMs", "Transient Hold", 12, 2, 40, "ms", "", true, 0.5),
          Param("brightness", "Brightness", 0.35, 0, 1, "amount", "", true, 0.01),
      }));
}

void RegisterOctaveEffect() {
  RegisterPitchType(PitchInfo("2e4d5380-5a79-412f-bfc0-bf84ef74d561", "octave", "Octave",
                              "High-quality octave up/down blend",
                              {
                                  Param("octaveUp", "Oct Up", 0.6, 0, 1, "amount"),
                                  Param("octaveDown", "Oct Down", 0.6, 0, 1, "amount"),
                                  Param("tone", "Tone", 0.5, 0, 1, "amount"),
                                  Mix(),
                              }));
}

}  // namespace raredazo
