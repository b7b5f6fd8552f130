/*
 * Adds one effect type to the catalog: an info record with three host-side parameters and one wasm
 * resource slot, paired with a factory that makes a new WasmEffect on each call. The record is
 * moved into the catalog as the last step, so every field has to be filled in before that.
 */
#include "engine/wasm/WasmEffectRegistration.h"

#include <memory>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/wasm/WasmEffect.h"

namespace raredazo {

namespace {

ParameterDef HostParam(const char* key, const char* name, const char* unit, double def, double min, double max,
                       double step, bool advanced) {
    ParameterDef p;
    p.key = key;
    p.name = name;
    p.unit = unit;
    p.group = "Host";
    p.defaultValue = def;
    p.min = min;
    p.max = max;
    p.step = step;
    p.advanced = advanced;
    return p;
}

}  // namespace

void RegisterWasmEffect() {
    EffectTypeInfo info =
        catalog::NewEntry(kWasmEffectTypeId, {"wasm_host"}, "Custom Effect", "utility",
                          "Runs a stereo WASM effect that can self-describe guest parameters and optional "
                          "resource slots.");
    info.requiresResource = true;
    info.tempoSync = true;
    info.resourceType = "wasm";
    // Mix starts at the top of its range and both gains start at 0 dB, the middle of theirs; only
    // the gains are marked advanced.
    info.parameters = {
        HostParam("mix", "Mix", "", 1.0, 0.0, 1.0, 0.01, false),
        HostParam("inputGainDb", "Input Gain", "dB", 0.0, -24.0, 24.0, 0.1, true),
        HostParam("outputGainDb", "Output Gain", "dB", 0.0, -24.0, 24.0, 0.1, true),
    };
    ExposedResource module;
    module.resourceId = "module";
    module.displayName = "Module";
    module.resourceType = "wasm";
    module.resourceIndex = 0;
    module.allowBrowseFile = true;
    info.exposedResources = {module};
    catalog::Register(std::move(info), [] { return std::make_unique<WasmEffect>(); });
}

}  // namespace raredazo
