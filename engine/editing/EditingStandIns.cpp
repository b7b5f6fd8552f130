// Least forms of the neighbouring members that signal path editing calls: the
// WebAssembly descriptor cache (WebAssembly effects). Its issue replaces them
// here with the whole behaviour. (Hosted plug-in members: engine/hosted/.)

#include <algorithm>
#include <filesystem>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/editing/EditingStandIns.h"
#include "engine/editing/GraphEditing.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

using nlohmann::json;
namespace fs = std::filesystem;

namespace controller_detail {

BrowseFileType ResolveBrowseFileType(const std::string& resourceType) {
    if (resourceType == "nam")
        return BrowseFileType::NamModel;
    if (resourceType == "ir")
        return BrowseFileType::ImpulseResponse;
    if (resourceType == "plugin")
        return BrowseFileType::Plugin;
    return BrowseFileType::AnyFile;
}

}  // namespace controller_detail

void PluginController::RefreshWasmNodeDescriptor(GraphNode& node, bool* changedInPlace) {
    if (changedInPlace != nullptr)
        *changedInPlace = false;
    const EffectRegistry& registry = EffectRegistry::Instance();
    if (registry.Resolve(node.type) != controller_detail::kWasmEffectType)
        return;
    // Reading a module's own descriptor comes with the WebAssembly effects; a
    // node whose module can be found keeps its cache until then.
    if (!node.resources.empty()) {
        const ResourceRef& module = node.resources.front();
        std::error_code ec;
        if (!module.filePath.empty() ? fs::exists(module.filePath, ec)
                                     : (!module.resourceId.empty() && resourceLibrary.ResolveResource(module)))
            return;
    }

    const GraphNode before = node;
    ClearWasmNodeDescriptor(node, registry.GetTypeInfo(controller_detail::kWasmEffectType));
    if (changedInPlace != nullptr)
        *changedInPlace = before.params != node.params || before.config != node.config ||
                          before.label != node.label || before.category != node.category;
}

void PluginController::ClearWasmNodeDescriptor(GraphNode& node, const std::optional<EffectTypeInfo>& type) {
    // The module's parameters, the cache, and the names that came from it go;
    // names the user typed stay.
    std::string previousName;
    std::string previousCategory;
    if (const auto cached = node.config.find("wasmGuestDescriptor"); cached != node.config.end()) {
        const json entries = json::parse(cached->second, nullptr, false);
        if (entries.is_array()) {
            previousCategory = "utility";
            for (const json& entry : entries) {
                if (!entry.is_object() || !entry.contains("key") || !entry["key"].is_string() ||
                    !entry.contains("value") || !entry["value"].is_string())
                    continue;
                const std::string key = entry["key"];
                const std::string value = entry["value"];
                if (key == "effect.name" || key == "effect.title")
                    previousName = value;
                else if (key == "effect.category")
                    previousCategory = value.empty() ? "utility" : value;
                else if (key.starts_with("param.") && key.ends_with(".id"))
                    node.params.erase(value);
            }
        } else {
            AppendSessionLog("WASM descriptor cache parse failed for node " + node.id + ": not an array");
        }
    }
    node.config.erase("wasmGuestDescriptor");
    if (!type)
        return;
    if (node.label.empty() || node.label == type->name || (!previousName.empty() && node.label == previousName))
        node.label = type->name;
    if (node.category.empty() || node.category == type->category ||
        (!previousCategory.empty() && node.category == previousCategory))
        node.category = type->category;
}

}  // namespace raredazo
