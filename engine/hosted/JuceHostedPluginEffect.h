#pragma once

#include <map>
#include <string>

#include "engine/effects/framework/PassthroughProcessor.h"

namespace raredazo {

// Identifier of the effect type that hosts an outside VST3 or LV2 plug-in.
inline constexpr const char* kJuceHostedPluginTypeId = "7ebf3f9a-bf7d-4f1c-b11c-73a4b3c27546";

// The node that hosts an outside plug-in. Until plug-in loading exists it lets
// the signal through unchanged and keeps its parameter values, so graphs that
// hold such a node load, run and save without losing them.
class JuceHostedPluginEffect : public PassthroughProcessor {
public:
    JuceHostedPluginEffect();

    void SetParam(const std::string& key, double value) override;
    double GetParam(const std::string& key) const override;

private:
    std::map<std::string, double> params;
};

// Registers the hosted plug-in type (description, aliases "plugin_host" and
// "juce_plugin_host", factory) with the process-wide effect registry. The
// processor adapter calls it once, after the built-in types are registered.
void RegisterJuceHostedPluginEffect();

}  // namespace raredazo
