/*
 * Rewrites an archive's effect presets so that they refer to installed objects, and merges such
 * results into a collection keyed by effect type. ScopeFactoryArchiveEffectPresets walks the type
 * lists, gives each usable preset a scoped id and lets ScopeReferences exchange its resource and
 * blend ids through the two maps. Those maps must be filled before the call, because a reference
 * they lack drops the preset.
 */
#include "engine/archives/ArchiveEffectPresets.h"

#include <exception>
#include <unordered_set>

#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo::controller_detail {

namespace {

using nlohmann::json;

std::string NameOf(const json& preset) {
    const auto name = preset.find("name");
    return name != preset.end() && name->is_string() ? name->get<std::string>() : std::string();
}

// Points the copy's references at installed objects; false when one of them
// names something the archive did not install.
bool ScopeReferences(json& preset, const ArchiveIdMap& resourceIdMap, const ArchiveIdMap& blendIdMap) {
    if (const auto resources = preset.find("resources"); resources != preset.end() && resources->is_array()) {
        for (json& element : *resources) {
            ResourceRef ref;
            try {
                ref = DeserializeResourceRef(element);
            } catch (const std::exception&) {
                // The caller drops the whole copy on false, so references already rewritten in it
                // do no harm.
                return false;
            }
            const auto mapped = resourceIdMap.find(ref.resourceId);
            if (ref.resourceType.empty() || ref.resourceId.empty() || mapped == resourceIdMap.end()) return false;
            ref.resourceId = mapped->second;
            element = SerializeResourceRef(ref);
        }
    }
    if (const auto config = preset.find("config"); config != preset.end() && config->is_object()) {
        if (const auto blend = config->find("blendId"); blend != config->end()) {
            const auto mapped = blend->is_string() ? blendIdMap.find(blend->get<std::string>()) : blendIdMap.end();
            // A blendId that is not a string takes the end iterator and so fails like an unknown
            // one; a config without blendId passes.
            if (mapped == blendIdMap.end()) return false;
            *blend = mapped->second;
        }
    }
    return true;
}

}  // namespace

json ScopeFactoryArchiveEffectPresets(const json& effectPresets, const std::string& archiveKey,
                                      const ArchiveIdMap& resourceIdMap, const ArchiveIdMap& blendIdMap,
                                      std::vector<std::string>& skippedNames) {
    json result = json::object();
    if (!effectPresets.is_object()) return result;
    const EffectRegistry& registry = EffectRegistry::Instance();
    std::unordered_set<std::string> taken;
    for (const auto& [typeName, list] : effectPresets.items()) {
        const std::string type = registry.Resolve(typeName);
        // Two type names can resolve to one canonical type, so a list already begun is kept and
        // added to.
        if (!result[type].is_array()) result[type] = json::array();
        if (!list.is_array()) continue;
        for (const json& preset : list) {
            if (!preset.is_object() || !preset.contains("id") || !preset["id"].is_string()) continue;
            json copy = preset;
            copy["id"] = BuildScopedFactoryArchiveId(archiveKey, preset["id"].get<std::string>());
            // Ids are compared after scoping and across all types, and the id is taken before the
            // references are checked: a later preset with the same scoped id is dropped even if
            // the first was skipped.
            if (!taken.insert(copy["id"].get<std::string>()).second) continue;
            if (!ScopeReferences(copy, resourceIdMap, blendIdMap)) {
                skippedNames.push_back(NameOf(preset));
                continue;
            }
            result[type].push_back(std::move(copy));
        }
    }
    // Types left with no preset are removed; erase returns the next iterator, so the loop does not
    // advance it again.
    for (auto it = result.begin(); it != result.end();) it = it->empty() ? result.erase(it) : std::next(it);
    return result;
}

void AppendEffectPresetsByType(json& target, const json& source) {
    if (!target.is_object()) target = json::object();
    if (!source.is_object()) return;
    for (const auto& [type, list] : source.items()) {
        json& into = target[type];
        if (!into.is_array()) into = json::array();
        if (list.is_array())
            for (const json& preset : list) into.push_back(preset);
    }
}

}  // namespace raredazo::controller_detail
