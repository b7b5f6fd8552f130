/*
 * Turns constant parameter rows into definitions that own their strings, and builds factory
 * presets from such definitions by laying listed values over the defaults.
 */
#include "engine/effects/framework/EffectTypeInfo.h"

#include <algorithm>

namespace raredazo {

// The row's snap and non-finite rules are not carried over, as a definition only describes.
ParameterDef ToParameterDef(const EffectParamSpec& spec) {
    ParameterDef def;
    def.key = spec.key;
    def.name = spec.name;
    def.defaultValue = spec.defaultValue;
    def.min = spec.min;
    def.max = spec.max;
    def.unit = spec.unit;
    def.group = spec.group;
    def.advanced = spec.advanced;
    def.step = spec.step;
    def.labels.assign(spec.labels.begin(), spec.labels.end());
    def.taper = spec.taper;
    return def;
}

namespace factory_presets {

EffectPresetDefinition Builder::Make(const char* id, const char* name,
                                     std::initializer_list<std::pair<const char*, double>> values) const {
    EffectPresetDefinition preset;
    preset.id = id;
    preset.name = name;
    preset.factory = true;
    preset.isDefault = false;

    for (const ParameterDef& def : params) {
        const bool excluded = std::find(excludedKeys.begin(), excludedKeys.end(), def.key) != excludedKeys.end();
        if (!excluded) preset.parameters[def.key] = def.defaultValue;
    }
    // Runs after the defaults so that listed values win, even for excluded keys. With defaults
    // a=0.5, b=1, b excluded and a=0.8, x=2 listed, the preset holds a=0.8, x=2 and the order is
    // just a.
    for (const auto& [key, value] : values) preset.parameters[key] = value;

    // Keys that name no parameter stay out of the order list.
    for (const ParameterDef& def : params) {
        if (preset.parameters.contains(def.key)) preset.parameterOrder.push_back(def.key);
    }
    return preset;
}

}  // namespace factory_presets

}  // namespace raredazo
