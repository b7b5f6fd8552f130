#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/automation/AutomationSlotTable.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "engine/presets/Preset.h"
#include "tests/support/ChainPreset.h"

namespace raredazo::test {

// A node type whose processor remembers every parameter it is given, with a
// logarithmic 20..20000 "freq", a stepped 0..10 "stepped" and a 0..3 "choice" with labels.
inline const std::string kProbeType = "qm-automation-probe";
inline const std::string kProbeAlias = "automation_probe";

class ProbeEffect : public PassthroughProcessor {
public:
    // Known keys only: setting runs on the audio path and must not allocate.
    void SetParam(const std::string& key, double value) override {
        if (const auto it = params.find(key); it != params.end()) it->second = value;
    }
    double GetParam(const std::string& key) const override {
        const auto it = params.find(key);
        return it == params.end() ? -1.0 : it->second;
    }
    std::map<std::string, double> params{{"freq", -1.0}, {"stepped", -1.0}, {"choice", -1.0}, {"unranged", -1.0}};
};

void RegisterProbeEffect();

// What the table's targets asked for, in order.
struct TargetCalls {
    std::vector<int> setlistPresets;
    std::vector<int> bankSteps;
    std::vector<int> bankSelects;
    std::vector<int> scenes;
    int bankBase = 0;
    double cursor = 0.0;
    int activeScene = -1;
    int bankNumber = 0;
};

// Wires the table's ten callbacks to `calls` (bank down records its negative).
void InitializeWithCalls(AutomationSlotTable& table, MultiPresetMixer& mixer, TargetCalls& calls);

}  // namespace raredazo::test
