#pragma once

#include <functional>
#include <memory>

#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

class EffectProcessor;

// Identifier of the effect type that hosts an outside VST3 or LV2 plug-in.
inline constexpr const char* kJuceHostedPluginTypeId = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";

// The description of the hosted plug-in type: "Plugin Host", its "mix",
// "inputGain" and "outputGain" parameters, one browsable "plugin" resource
// slot and the aliases "plugin_host" and "juce_plugin_host".
EffectTypeInfo MakeJuceHostedPluginTypeInfo();

// Registers the hosted plug-in type with the process-wide effect registry,
// creating its nodes with `factory`.
void RegisterHostedPluginEffectType(std::function<std::unique_ptr<EffectProcessor>()> factory);

// Registers the hosted plug-in type with its node. The processor adapter
// calls it once, after the built-in types are registered. The node that
// loads plug-ins through JUCE is the library `quillmoor_hosted`
// (engine/hosted/juce/); a build without JUCE registers a node that keeps its
// values and lets the signal through.
void RegisterJuceHostedPluginEffect();

}  // namespace raredazo
