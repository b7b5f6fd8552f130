// Where library resources are used: the documents the user keeps that name a
// resource by type and identifier, walked in one fixed order, with a cached
// index of the uses in stored documents for the page's queries.

#include <algorithm>
#include <system_error>

#include "engine/composite/BlendDefinitions.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/PresetManagementUtils.h"
#include "engine/presets/PresetStorage.h"
#include "engine/resources/ResourceUsage.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using ResourceUse = PluginController::ResourceUse;
using Visitor = PluginController::ResourceUseVisitor;

// Builds the one key form that every visitor receives: type "nam" with identifier "amp1" gives
// "nam:amp1". FindFirstResourceUse builds its wanted key here too, so the two match only while
// both sides go through this function.
std::string ResourceKey(const std::string& type, const std::string& id) {
    return type + ":" + id;
}

// The name, else the identifier, else the fixed text.
std::string DisplayName(const std::string& name, const std::string& id, const char* fallback) {
    if (!name.empty()) return name;
    if (!id.empty()) return id;
    return fallback;
}

// Every reference with both a type and an identifier, node order then slot order.
template <typename Fn>
void ForEachLibraryRef(const SignalGraph& graph, Fn&& visit) {
    // A reference with just one half filled in is passed over; it would otherwise yield a key such
    // as "nam:" that names no resource.
    for (const GraphNode& node : graph.nodes)
        for (const ResourceRef& ref : node.resources)
            if (!ref.resourceType.empty() && !ref.resourceId.empty())
                visit(ResourceKey(ref.resourceType, ref.resourceId));
}

// Calls the visitor once per reference, not once per distinct key: two nodes that share a model
// report it twice with the same use, so visitors must tolerate repeats.
void VisitGraph(const SignalGraph& graph, const ResourceUse& use, const Visitor& visitor) {
    ForEachLibraryRef(graph, [&](const std::string& key) { visitor(key, use); });
}

// The main graph, each scene's, then the preset's own global chain, when it carries one.
void VisitPreset(const Preset& preset, const Visitor& visitor) {
    // One use serves all the preset's graphs and is passed by reference; it ends with this call,
    // so a visitor that keeps it must copy it.
    const ResourceUse use{"preset", DisplayName(preset.name, preset.id, "Unnamed preset")};
    VisitGraph(preset.graph, use, visitor);
    for (const PresetScene& scene : preset.scenes) VisitGraph(scene.graph, use, visitor);
    if (preset.globalSignalChain) {
        VisitGraph(preset.globalSignalChain->preChainGraph, use, visitor);
        VisitGraph(preset.globalSignalChain->postChainGraph, use, visitor);
    }
}

// The members a found use adds to a reply.
void AddResourceUseFields(json& reply, const std::string& kind, const std::string& name) {
    // The kind doubles as its own label unless it is a camel-case word: "customEffect" with the
    // name "Fuzz" reads "Used by custom effect: Fuzz", while "blend" stays "blend".
    std::string label = kind;
    if (kind == "effectPreset")
        label = "effect preset";
    else if (kind == "customEffect")
        label = "custom effect";
    else if (kind == "globalChain")
        label = "global chain";
    reply["detail"] = "Used by " + label + ": " + name;
    reply["usageKind"] = kind;
    reply["usageName"] = name;
    // Other kinds leave both members as the reply already had them.
    if (kind == "preset")
        reply["presetName"] = name;
    else if (kind == "blend")
        reply["blendName"] = name;
}

}  // namespace

namespace controller_detail {

void AddResourceUseFieldsToReply(json& reply, const PluginController::ResourceUse& use) {
    AddResourceUseFields(reply, use.kind, use.name);
}

}  // namespace controller_detail

// Visits user presets, then the factory folder, then the factory archive. The order counts,
// because the index keeps the first use it meets for a key: a user preset is named ahead of a
// factory one that uses the same resource.
void PluginController::ForEachStoredPreset(const std::function<void(const Preset&)>& visitor) {
    for (const Preset& preset : LoadAllUserPresets()) visitor(preset);
    const fs::path factoryFolder = controller_detail::ResolveFactoryPresetDirectory(host, userDataDirectory);
    std::error_code ec;
    // With the error code, a folder that is missing or can't be examined gives false instead of an
    // exception, and the walk goes on to the archive.
    if (fs::is_directory(factoryFolder, ec))
        for (const Preset& preset : PresetStorage::LoadAllFromDirectory(factoryFolder)) visitor(preset);
    for (const auto& [id, preset] : factoryArchivePresets) visitor(preset);
}

void PluginController::ForEachStoredResourceUse(const ResourceUseVisitor& visitor) {
    ForEachStoredPreset([&](const Preset& preset) { VisitPreset(preset, visitor); });
    ForEachEffectPresetResourceRef([&](const ResourceRef& ref, const std::string& name) {
        // These references come straight from the effect presets and not through
        // ForEachLibraryRef, so its test for both halves is repeated here.
        if (!ref.resourceType.empty() && !ref.resourceId.empty())
            visitor(ResourceKey(ref.resourceType, ref.resourceId), ResourceUse{"effectPreset", name});
    });
}

void PluginController::EnsureResourceUsageDiskIndex() {
    // A valid index is returned as it stands, without looking at the stored documents again; a
    // change to them shows only after this flag has been reset.
    if (resourceUsageIndexValid) return;
    resourceUsageIndex.clear();
    // try_emplace ignores a key already present, so if presets A and B both use "nam:amp1" and A
    // is visited first, the index holds A.
    ForEachStoredResourceUse(
        [&](const std::string& key, const ResourceUse& use) { resourceUsageIndex.try_emplace(key, use); });
    // Set only after the whole walk: if a load throws, the index stays invalid and the next call
    // clears the partial entries and starts again.
    resourceUsageIndexValid = true;
}

// The visitor can't stop the walk. Both sources fit the same place in the order, but Scan reports
// every stored use, whereas the index reports one use per key.
void PluginController::ForEachResourceUse(StoredUseSource source, const ResourceUseVisitor& visitor) {
    // 1. The preset being edited.
    if (workingPreset) VisitPreset(*workingPreset, visitor);
    // 2. What each mixer slot was loaded from.
    for (const auto& [slotId, text] : presetJsonBySlot)
        if (const std::optional<Preset> preset = PresetStorage::DeserializeFromJson(text))
            VisitPreset(*preset, visitor);
    // 3. Stored documents.
    if (source == StoredUseSource::Scan) {
        ForEachStoredResourceUse(visitor);
    } else {
        EnsureResourceUsageDiskIndex();
        for (const auto& [key, use] : resourceUsageIndex) visitor(key, use);
    }
    // 4. Blends. A malformed entry raises the JSON library's error (the dispatcher logs it).
    if (blendLibrary.is_array())
        for (const json& blend : blendLibrary) {
            // An error here ends the whole walk before composites, custom effects and the global
            // chain, so CollectResourceKeysInUse throws rather than returning a set that lacks
            // their keys.
            json_read::RequireObject(blend);
            const std::string name = DisplayName(json_read::CheckedTextOr(blend, "name"),
                                                 json_read::CheckedTextOr(blend, "id"), "Unnamed blend");
            // Blends list bare model identifiers, so the type half of the key is supplied here.
            for (const std::string& modelId : controller_detail::CollectBlendModelIds(blend))
                visitor(ResourceKey("nam", modelId), ResourceUse{"blend", name});
        }
    // 5. The composite being edited, 6. the composite library.
    if (compositeEditTarget)
        VisitGraph(compositeEditTarget->innerGraph,
                   ResourceUse{"composite",
                               DisplayName(compositeEditTarget->name, compositeEditTarget->id, "Unnamed composite")},
                   visitor);
    for (const CompositeEffectDefinition& definition : compositeLibrary.GetAll())
        VisitGraph(definition.innerGraph,
                   ResourceUse{"composite", DisplayName(definition.name, definition.id, "Unnamed composite")}, visitor);
    // 7. Custom effects, read through their stored form.
    for (const CustomEffectLibraryEntry& entry : customEffectLibrary.Entries()) {
        const json stored = SerializeCustomEffectLibraryEntry(entry);
        if (!stored.is_object()) continue;
        const std::string moduleType = json_read::TextOr(stored, "moduleResourceType");
        const std::string moduleId = json_read::TextOr(stored, "moduleResourceId");
        // An effect without a complete module reference uses no library resource.
        if (moduleType.empty() || moduleId.empty()) continue;
        visitor(ResourceKey(moduleType, moduleId),
                ResourceUse{"customEffect", DisplayName(json_read::TextOr(stored, "name"),
                                                        json_read::TextOr(stored, "id"), "Unnamed custom effect")});
    }
    // 8. The running global chain.
    const GlobalSignalChainConfig& chain = mixer.GetGlobalChainConfig();
    VisitGraph(chain.preChainGraph, ResourceUse{"globalChain", "pre-chain"}, visitor);
    VisitGraph(chain.postChainGraph, ResourceUse{"globalChain", "post-chain"}, visitor);
}

std::optional<PluginController::ResourceUse> PluginController::FindFirstResourceUse(const std::string& type,
                                                                                    const std::string& id,
                                                                                    StoredUseSource source) {
    const std::string wanted = ResourceKey(type, id);
    std::optional<ResourceUse> found;
    ForEachResourceUse(source, [&](const std::string& key, const ResourceUse& use) {
        // Later matches are ignored, so the walk order decides the answer: a model used by both
        // the edited preset and a blend is reported under the preset. The assignment copies the
        // use, which doesn't outlive the callback.
        if (!found && key == wanted) found = use;
    });
    return found;
}

std::unordered_set<std::string> PluginController::CollectResourceKeysInUse() {
    std::unordered_set<std::string> keys;
    // Scans the stored documents afresh, so the result doesn't depend on whether the cached index
    // is current.
    ForEachResourceUse(StoredUseSource::Scan, [&](const std::string& key, const ResourceUse&) { keys.insert(key); });
    return keys;
}

void PluginController::HandleQueryResourceUsageRequest(const json& message) {
    const std::string type = json_read::CheckedTextOr(message, "resourceType", "");
    const std::string id = json_read::CheckedTextOr(message, "resourceId", "");
    json reply = {{"type", "resourceUsageInfo"}, {"resourceType", type}, {"id", id}, {"inUse", false}};
    // Without both halves there is nothing to look up, and the reply goes out with "inUse" false
    // and none of the members below.
    if (!type.empty() && !id.empty()) {
        // Blank values keep these members present when no use is found; for a composite,
        // "presetName" and "blendName" stay empty.
        reply["presetName"] = "";
        reply["blendName"] = "";
        reply["usageKind"] = "";
        reply["usageName"] = "";
        reply["detail"] = "";
        // The index spares each query a reload of all stored presets; only the first query after
        // it becomes invalid pays for the walk.
        if (const auto use = FindFirstResourceUse(type, id, StoredUseSource::DiskIndex)) {
            reply["inUse"] = true;
            AddResourceUseFields(reply, use->kind, use->name);
        }
    }
    SendMessageToUI(reply.dump());
}

}  // namespace raredazo
