#include "engine/effects/catalog/NeuralAmpCatalog.h"

#include <array>
#include <memory>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/neural/MultiModelNAMAmpEffect.h"
#include "engine/effects/neural/OptimizedNAMAmpEffect.h"
#include "engine/nam/NAMFactoryForce.h"

namespace raredazo {

namespace {

constexpr std::array<EffectParamSpec, 8> kAmpParams = {{
    {"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "Level", false, 0.0, {}, ParamTaper::None},
    {"bass", "Bass", 0.0, -10.0, 10.0, "dB", "Tone", false, 0.0, {}, ParamTaper::None},
    {"mid", "Mid", 0.0, -10.0, 10.0, "dB", "Tone", false, 0.0, {}, ParamTaper::None},
    {"treble", "Treble", 0.0, -10.0, 10.0, "dB", "Tone", false, 0.0, {}, ParamTaper::None},
    {"presence", "Presence", 0.0, -10.0, 10.0, "dB", "Tone", false, 0.0, {}, ParamTaper::None},
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Advanced", true, 0.0, {}, ParamTaper::None},
    {"useCalibration", "Use Calibration", 1.0, 0.0, 1.0, "toggle", "Advanced", true, 0.0, {}, ParamTaper::None},
}};

// The effect model keeps the amplifier's keys; its tone controls are advanced.
constexpr std::array<EffectParamSpec, 8> kFxParams = {{
    {"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "Level", false, 0.0, {}, ParamTaper::None},
    {"bass", "Bass", 0.0, -10.0, 10.0, "dB", "Tone", true, 0.0, {}, ParamTaper::None},
    {"mid", "Mid", 0.0, -10.0, 10.0, "dB", "Tone", true, 0.0, {}, ParamTaper::None},
    {"treble", "Treble", 0.0, -10.0, 10.0, "dB", "Tone", true, 0.0, {}, ParamTaper::None},
    {"presence", "Presence", 0.0, -10.0, 10.0, "dB", "Tone", true, 0.0, {}, ParamTaper::None},
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Advanced", true, 0.0, {}, ParamTaper::None},
    {"useCalibration", "Use Calibration", 1.0, 0.0, 1.0, "toggle", "Advanced", true, 0.0, {}, ParamTaper::None},
}};

constexpr std::array<EffectParamSpec, 5> kBlendParams = {{
    {"blend", "Blend", 0.0, 0.0, 1.0, "amount", "", false, 0.0, {}, ParamTaper::None},
    {"inputGain", "Input", 0.0, -24.0, 24.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Advanced", true, 0.0, {}, ParamTaper::None},
    {"useCalibration", "Use Calibration", 1.0, 0.0, 1.0, "toggle", "Advanced", true, 0.0, {}, ParamTaper::None},
}};

}  // namespace

void RegisterOptimizedNAMAmpEffect() {
    // Model files may be read as soon as the type exists.
    nam::factory::ForceFactoryRegistration();

    EffectTypeInfo info =
        catalog::NewEntry(neural_ids::kAmp, {"amp_nam_optimized", "amp_nam", neural_ids::kAmpOldId},
                          "Neural Amp (NAM)", "amp", "Neural amplifier model (NAM)");
    info.requiresResource = true;
    info.resourceType = "nam";
    info.resourceFilterHint = {"amp", "full-rig"};
    info.parameters = BuildParameterDefs(kAmpParams);
    catalog::Register(std::move(info), [] { return std::make_unique<OptimizedNAMAmpEffect>(); });
}

void RegisterOptimizedNAMFXEffect() {
    // Filed under "amp" like the amplifier model, not under a pedal category.
    EffectTypeInfo info =
        catalog::NewEntry(neural_ids::kFx, {"fx_nam"}, "Neural FX (NAM)", "amp", "Neural effect model (NAM)");
    info.requiresResource = true;
    info.resourceType = "nam";
    info.resourceFilterHint = {"pedal"};
    info.parameters = BuildParameterDefs(kFxParams);
    catalog::Register(std::move(info), [] { return std::make_unique<OptimizedNAMFXEffect>(); });
}

void RegisterMultiModelNAMAmpEffect() {
    // A blend node receives its models from a blend definition, so no filter hint.
    EffectTypeInfo info = catalog::NewEntry(neural_ids::kBlend, {"amp_nam_blend"}, "NAM Blend", "amp",
                                            "Blend between multiple NAM models");
    info.requiresResource = true;
    info.resourceType = "nam";
    info.parameters = BuildParameterDefs(kBlendParams);
    catalog::Register(std::move(info), [] { return std::make_unique<MultiModelNAMAmpEffect>(); });
}

}  // namespace raredazo
