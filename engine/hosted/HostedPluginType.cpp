/*
 * Describes the effect type that hosts an outside plug-in and registers it, with a node factory
 * supplied by the caller, in the registry singleton.
 */
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/hosted/JuceHostedPluginEffect.h"

namespace raredazo {

EffectTypeInfo MakeJuceHostedPluginTypeInfo() {
    EffectTypeInfo info;
    info.id = kJuceHostedPluginTypeId;
    info.name = "Plugin Host";
    info.category = "utility";
    info.description = "Host an external JUCE-supported audio plugin inside the signal path";
    info.requiresResource = true;
    info.resourceType = "plugin";
    info.aliases = {"plugin_host", "juce_plugin_host"};

    auto param = [](const char* key, const char* name, double def, double min, double max, const char* unit,
                    double step) {
        ParameterDef p;
        p.key = key;
        p.name = name;
        p.defaultValue = def;
        p.min = min;
        p.max = max;
        p.unit = unit;
        p.step = step;
        return p;
    };
    // The values follow the lambda's order: default, min, max, unit, step. "inputGain" thus starts
    // at 0 dB in a range of -24 to 24, with a step of 0.
    info.parameters = {
        param("mix", "Mix", 1.0, 0.0, 1.0, "", 0.01),
        param("inputGain", "Input", 0.0, -24.0, 24.0, "dB", 0.0),
        param("outputGain", "Output", 0.0, -24.0, 24.0, "dB", 0.0),
    };

    ExposedResource slot;
    slot.resourceId = "plugin";
    slot.displayName = "Plugin";
    slot.resourceType = "plugin";
    slot.resourceIndex = 0;
    slot.allowBrowseFile = true;
    info.exposedResources = {slot};
    return info;
}

void RegisterHostedPluginEffectType(std::function<std::unique_ptr<EffectProcessor>()> factory) {
    EffectTypeInfo info = MakeJuceHostedPluginTypeInfo();
    // Copied before the call because function arguments are evaluated in no fixed order: reading
    // info.id beside std::move(info) could yield a string that has already been moved from.
    const std::string id = info.id;
    EffectRegistry::Instance().Register(id, std::move(info), std::move(factory));
}

}  // namespace raredazo
