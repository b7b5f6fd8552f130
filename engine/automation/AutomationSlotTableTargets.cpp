// The built-in automation targets of the slot table's registry and the node
// bindings of "node.<type>.<paramId>" addresses.
#include <cmath>
#include <string>

#include "engine/automation/AutomationSlotTable.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace raredazo {

namespace {

// Rounds to the nearest whole number, halves away from zero.
int RoundHalfAway(double value) {
    return static_cast<int>(std::round(value));
}

}  // namespace

void AutomationSlotTable::InitializeRegistry(
    MultiPresetMixer& mixerRef, const std::function<double()>& setlistCursor,
    const std::function<void(int)>& setlistPreset, const std::function<void(int)>& bankUp,
    const std::function<void(int)>& bankDown, const std::function<int()>& setlistLength,
    const std::function<int()>& bankBase, const std::function<void(int)>& bankSelectRequest,
    const std::function<int()>& bankNumber, const std::function<void(int)>& scene,
    const std::function<int()>& activeScene) {
    // The table keeps the mixer's address and does not own it, so the mixer has to outlive the
    // table's use of it.
    mixer = &mixerRef;
    getSetlistCursor = setlistCursor;
    requestSetlistPreset = setlistPreset;
    stepBankUp = bankUp;
    stepBankDown = bankDown;
    getSetlistLength = setlistLength;
    getSetlistBankBase = bankBase;
    requestBankSelect = bankSelectRequest;
    getBankNumber = bankNumber;
    requestScene = scene;
    getActiveScene = activeScene;

    // Each callback looks the mixer and the controller's callbacks up in the
    // table when it runs: the setters run under the engine mutex on whichever
    // thread applies a slot, and only park requests or set the global gains.
    AutomationSlotTable* table = this;
    // The lambdas hold the table's raw address, so the table must stay in place for as long as its
    // registry entries can be called. Without a mixer the getter reports 0 dB, which lies at 40 /
    // 60, about 0.667, on the slot scale.
    registry.Register({"global.inputTrim", "Input Trim", "dB", -40.0, 20.0, false, false,
                       [table] { return table->mixer ? table->mixer->GetGlobalChainConfig().inputGain : 0.0; },
                       [table](double value, bool) {
                           if (table->mixer) table->mixer->SetGlobalInputGain(value);
                       }});
    registry.Register({"global.outputTrim", "Output Trim", "dB", -40.0, 20.0, false, false,
                       [table] { return table->mixer ? table->mixer->GetGlobalChainConfig().outputGain : 0.0; },
                       [table](double value, bool) {
                           if (table->mixer) table->mixer->SetGlobalOutputGain(value);
                       }});
    for (int n = 1; n <= 8; ++n) {
        // Builds the digit from one character, which works for n up to 9 only.
        const std::string digit(1, static_cast<char>('0' + n));
        registry.Register({"setlist.preset" + digit, "Setlist Preset " + digit, "", 0.0, 1.0, false, true,
                           [table, n]() -> double {
                               // Positions count from 0 and the bank base is added: with base 8,
                               // preset 3 stands for position 10. It reads 1 while the rounded
                               // cursor rests there.
                               if (!table->getSetlistBankBase || !table->getSetlistCursor) return 0.0;
                               const int position = table->getSetlistBankBase() + n - 1;
                               return position == RoundHalfAway(table->getSetlistCursor()) ? 1.0 : 0.0;
                           },
                           [table, n](double, bool) {
                               // The value is ignored because ApplySlotLocked calls a trigger's
                               // setter only when it fires. The base is read at that moment, so
                               // the same slot reaches a different position once the bank has
                               // changed.
                               if (table->getSetlistBankBase && table->requestSetlistPreset)
                                   table->requestSetlistPreset(table->getSetlistBankBase() + n - 1);
                           }});
    }
    registry.Register({"setlist.bankUp", "Bank Up", "", 0.0, 1.0, false, true, [] { return 0.0; },
                       [table](double, bool) {
                           if (table->stepBankUp) table->stepBankUp(1);
                       }});
    registry.Register({"setlist.bankDown", "Bank Down", "", 0.0, 1.0, false, true, [] { return 0.0; },
                       [table](double, bool) {
                           if (table->stepBankDown) table->stepBankDown(1);
                       }});
    // Stepped and not a trigger, so each apply sends a request, even for the same number. The
    // range of 0 to 127 cancels the MIDI scaling: controller value 5 becomes 5 / 127 in the slot
    // and bank 5 here.
    registry.Register({"setlist.bankSelect", "Select Bank", "", 0.0, 127.0, true, false,
                       [table]() -> double { return table->getBankNumber ? table->getBankNumber() : 0; },
                       [table](double value, bool) {
                           if (table->requestBankSelect) table->requestBankSelect(RoundHalfAway(value));
                       }});
    for (int n = 1; n <= 4; ++n) {
        const std::string digit(1, static_cast<char>('0' + n));
        registry.Register(
            {"scene.select" + digit, "Scene " + digit, "", 0.0, 1.0, false, true,
             [table, n]() -> double { return table->getActiveScene && table->getActiveScene() == n - 1 ? 1.0 : 0.0; },
             [table, n](double, bool) {
                 // Scene numbers are zero-based in the callbacks: scene.select1 requests scene 0.
                 if (table->requestScene) table->requestScene(n - 1);
             }});
    }
}

// Until a registry is set, the shared instance stands in for resolving types and for the revision.
const EffectRegistry* AutomationSlotTable::TypeRegistry() const {
    return effectRegistry != nullptr ? effectRegistry : &EffectRegistry::Instance();
}

// Every slot is bound again because the old bindings came from the previous registry. Recording
// the revision makes NodeBindingsStale start from the new registry.
void AutomationSlotTable::SetEffectRegistry(const EffectRegistry* registryPtr) {
    effectRegistry = registryPtr;
    for (AutomationSlot& slot : slots) slot.binding = BindNodeAddress(slot.address);
    nodeBindingRevision = TypeRegistry()->Revision();
}

// Turns a node address into a prepared binding so that applying a slot needs no parsing or
// parameter lookup. Null means the address is not of the node form and belongs to the registry.
// The result is const and shared, since PostNodeChange passes it on with its reports.
std::shared_ptr<const NodeAddressBinding> AutomationSlotTable::BindNodeAddress(const std::string& address) const {
    std::string typePart;
    std::string paramId;
    if (!ParamRegistry::ParseNodeAddress(address, typePart, paramId)) return nullptr;
    auto binding = std::make_shared<NodeAddressBinding>();
    binding->nodeType = TypeRegistry()->Resolve(typePart);
    binding->paramId = paramId;
    // Both spellings mean the reverse of enabled: a high value switches the node off. Switches
    // return early and carry no range.
    if (paramId == "bypassed" || paramId == "bypass") {
        binding->isEnableSwitch = true;
        binding->enableWhenHigh = false;
        return binding;
    }
    if (paramId == "enabled") {
        binding->isEnableSwitch = true;
        binding->enableWhenHigh = true;
        return binding;
    }
    // Ranges come only from a registry given through SetEffectRegistry; the shared fallback serves
    // for the type name alone.
    if (effectRegistry != nullptr) {
        if (const std::optional<ParameterDef> def = effectRegistry->FindParameter(binding->nodeType, paramId)) {
            binding->hasRange = true;
            binding->min = def->min;
            binding->max = def->max;
            binding->step = def->step;
            // A parameter with labels is a choice from a list, so ApplyNodeSlotLocked rounds it to
            // a whole number if it has no step.
            binding->isDiscrete = !def->labels.empty();
            binding->taper = static_cast<std::int32_t>(def->taper);
            binding->useProcessorRange = true;
            return binding;
        }
    }
    // Reached when no parameter definition was found: the gain of the input and output nodes then
    // spans -24 to 24 dB, with 0.5 at 0 dB. Any other parameter leaves here without a range and
    // receives the raw slot value.
    if ((binding->nodeType == "input" || binding->nodeType == "output") && paramId == "gainDb") {
        binding->hasRange = true;
        binding->min = -24.0;
        binding->max = 24.0;
    }
    return binding;
}

bool AutomationSlotTable::NodeBindingsStale() const {
    return TypeRegistry()->Revision() != nodeBindingRevision;
}

// The first half of a two-step refresh: the lookups and allocations happen here without changing
// the table, and CommitNodeBindings only swaps the results in. The revision is read before the
// lookups, so a registry change during them leaves the older number and the bindings count as
// stale again.
AutomationSlotTable::NodeBindings AutomationSlotTable::ResolveNodeBindings() const {
    NodeBindings prepared;
    prepared.revision = TypeRegistry()->Revision();
    prepared.bindings.reserve(slots.size());
    for (const AutomationSlot& slot : slots) prepared.bindings.push_back(BindNodeAddress(slot.address));
    return prepared;
}

void AutomationSlotTable::CommitNodeBindings(NodeBindings& prepared) {
    if (prepared.bindings.size() != slots.size()) return;  // the list changed meanwhile: the next tick resolves again
    // Swapping allocates nothing and leaves the old bindings in prepared, so they are released
    // when the caller lets go of it and not inside this call.
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].binding.swap(prepared.bindings[i]);
    nodeBindingRevision = prepared.revision;
}

}  // namespace raredazo
