/*
 * Supplies two fixtures: an effect type with three differently shaped parameters, placed in the
 * shared EffectRegistry, and a slot table whose callbacks read from and write to a plain
 * TargetCalls struct. A test registers the probe before building nodes of that type, then checks
 * the values the processor or the struct received.
 */
#include "tests/automation/AutomationTestSupport.h"

#include <mutex>

#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo::test {

// The registry is shared by the whole process, so the once flag lets every test call this freely
// while the type is registered a single time.
void RegisterProbeEffect() {
    static std::once_flag once;
    std::call_once(once, [] {
        EffectTypeInfo info;
        info.id = kProbeType;
        info.name = "Automation Probe";
        info.category = "utility";
        info.aliases = {kProbeAlias};
        ParameterDef freq;
        freq.key = "freq";
        freq.min = 20.0;
        freq.max = 20000.0;
        freq.taper = ParamTaper::Log;
        ParameterDef stepped;
        stepped.key = "stepped";
        stepped.min = 0.0;
        stepped.max = 10.0;
        stepped.step = 0.5;
        ParameterDef choice;
        choice.key = "choice";
        choice.min = 0.0;
        choice.max = 3.0;
        choice.labels = {"a", "b", "c", "d"};
        info.parameters = {freq, stepped, choice};
        EffectRegistry::Instance().Register(kProbeType, info, [] { return std::make_unique<ProbeEffect>(); });
    });
}

void InitializeWithCalls(AutomationSlotTable& table, MultiPresetMixer& mixer, TargetCalls& calls) {
    // The callbacks run inside the table's real-time functions: room is made
    // up front so recording a call never allocates there.
    for (std::vector<int>* list : {&calls.setlistPresets, &calls.bankSteps, &calls.bankSelects, &calls.scenes})
        list->reserve(1024);
    // The callbacks keep this address, so `calls` has to stay alive and in place for as long as
    // the table may call them.
    TargetCalls* c = &calls;
    table.InitializeRegistry(
        mixer, [c] { return c->cursor; }, [c](int n) { c->setlistPresets.push_back(n); },
        [c](int n) { c->bankSteps.push_back(n); }, [c](int n) { c->bankSteps.push_back(-n); }, [] { return 0; },
        [c] { return c->bankBase; }, [c](int n) { c->bankSelects.push_back(n); }, [c] { return c->bankNumber; },
        [c](int n) { c->scenes.push_back(n); }, [c] { return c->activeScene; });
}

}  // namespace raredazo::test
