#include "engine/presets/LegacyParamMigration.h"

#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo {

void MigrateLegacyNodeParams(GraphNode&)
{
    // The drive pedal, built-in amplifier and wah conversions land here with
    // the preset model; until then nodes keep the parameters they were read with.
}

void CanonicalizeNodeParams(GraphNode& node)
{
    const auto info = EffectRegistry::Instance().GetTypeInfo(node.type);
    if (!info)
        return;
    for (const auto& definition : info->parameters) {
        bool held = node.params.find(definition.key) != node.params.end();
        for (const auto& alias : definition.legacyKeys) {
            const auto it = node.params.find(alias);
            if (it == node.params.end())
                continue;
            const double value = it->second;
            node.params.erase(it);
            if (!held) {
                node.params[definition.key] = value;
                held = true;
            }
        }
    }
}

} // namespace raredazo
