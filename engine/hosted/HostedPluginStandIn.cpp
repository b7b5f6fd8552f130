// The hosted plug-in node of a build without JUCE (QM_WITH_JUCE=OFF): it lets
// the signal through unchanged and keeps its parameter and configuration
// values, so graphs that hold such a node load, run and save without losing
// them. A build with JUCE compiles engine/hosted/juce/ instead of this file.

#include <map>
#include <memory>

#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/hosted/JuceHostedPluginEffect.h"

namespace raredazo {

namespace {

class HostedPluginStandIn : public PassthroughProcessor {
public:
    HostedPluginStandIn()
        : PassthroughProcessor("plugin_host", "utility"),
          params{{"mix", 1.0}, {"inputGain", 0.0}, {"outputGain", 0.0}} {}

    void SetParam(const std::string& key, double value) override {
        if (auto it = params.find(key); it != params.end()) it->second = value;
    }

    double GetParam(const std::string& key) const override {
        auto it = params.find(key);
        return it != params.end() ? it->second : 0.0;
    }

private:
    std::map<std::string, double> params;
};

}  // namespace

void RegisterJuceHostedPluginEffect() {
    RegisterHostedPluginEffectType([] { return std::make_unique<HostedPluginStandIn>(); });
}

}  // namespace raredazo
