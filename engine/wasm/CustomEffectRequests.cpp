// The controller's custom effect members: the library's way into and out of
// the store, the UI requests that save, delete, create and export custom
// effects, and the descriptor refresh of WebAssembly nodes. Message thread only.

#include <algorithm>
#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/editing/GraphEditing.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/wasm/CustomEffectLibrary.h"
#include "engine/wasm/WasmEffect.h"

namespace raredazo {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSaveTitle = "Custom Effect save failed";
constexpr const char* kDeleteTitle = "Custom Effect delete failed";
constexpr const char* kImportTitle = "Generated Custom Effect import failed";
constexpr const char* kStoreWriteFailed = "Could not write the custom effect library";

// The first non-empty text of the candidates, else empty.
std::string FirstNonEmpty(std::initializer_list<std::optional<std::string>> candidates) {
    // The order of the candidates is their priority. Empty text counts as missing: a request with
    // "name": "" falls through to the next source. All candidates are built before the first is
    // tested, so each must guard its own null pointer or absent value.
    for (const auto& candidate : candidates)
        if (candidate && !candidate->empty()) return *candidate;
    return {};
}

// Lets a plain field take part in a candidate list, with empty text standing for "no value".
std::optional<std::string> NonEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

std::vector<std::string> StringElements(const json& array) {
    std::vector<std::string> out;
    for (const json& element : array)
        if (element.is_string()) out.push_back(element.get<std::string>());
    return out;
}

json DescriptorSummary(const WasmModuleDescriptor& d) {
    json summary = json::object();
    if (!d.name.empty()) summary["displayName"] = d.name;
    if (!d.version.empty()) summary["version"] = d.version;
    if (!d.category.empty()) summary["category"] = d.category;
    // The counts are written even when 0, so a summary made from a descriptor is not an empty
    // object and the serialiser stores it.
    summary["parameterCount"] = static_cast<std::uint64_t>(d.parameters.size());
    summary["resourceCount"] = static_cast<std::uint64_t>(d.resources.size());
    return summary;
}

// The first reference of a node, made when the node has none.
ResourceRef& FirstResource(GraphNode& node) {
    // The first reference is the one these requests treat as the node's module; any further
    // references are left as they are.
    if (node.resources.empty()) node.resources.emplace_back();
    return node.resources.front();
}

void PointAtLibraryModule(GraphNode& node, const std::string& type, const std::string& id) {
    // Clears the file path and embedded id as well, so that the library reference alone names the
    // module and no older source competes with it.
    ResourceRef& ref = FirstResource(node);
    ref.resourceType = type;
    ref.resourceId = id;
    ref.filePath.clear();
    ref.embeddedId.clear();
}

bool NamesSomething(const ResourceRef& ref) {
    // A library reference needs both parts. A type without an id, as on a node whose module was
    // not picked yet, names nothing.
    return (!ref.resourceType.empty() && !ref.resourceId.empty()) || !ref.filePath.empty() || !ref.embeddedId.empty();
}

// An entry id made from the name, then "-2", "-3", ... while taken. The name
// goes through the file-name sanitiser and is then written in lower case with
// "-" between words ("Custom Effect" → "custom-effect"); a name without a
// letter or digit gives "custom-effect" (the sanitiser itself never gives
// empty text).
std::string NewCustomEffectId(const CustomEffectLibrary& library, const std::string& name) {
    // Tests ASCII letters and digits only, so a name written wholly in another script also gets
    // the default id.
    const bool usable = std::any_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    std::string base = usable ? util::SanitizePathSegment(name, true) : std::string();
    // Applied to the sanitiser's result: "Warm_Drive" becomes "warm-drive".
    for (char& c : base) c = c == '_' ? '-' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (base.empty()) base = "custom-effect";
    std::string candidate = base;
    // Counting starts at 2 because the plain base is the first: with "fuzz" and "fuzz-2" taken,
    // the result is "fuzz-3". The library is finite, so a free number is found.
    for (std::uint64_t n = 2; library.GetEntry(candidate) != nullptr; ++n) candidate = base + "-" + std::to_string(n);
    return candidate;
}

// The node's link to a library entry, when it has one.
std::optional<std::string> LinkedCustomEffectId(const GraphNode& node) {
    const auto it = node.config.find("customEffectId");
    return it != node.config.end() ? NonEmpty(it->second) : std::nullopt;
}

// The descriptor that the refresh cached on a node copy, parsed back.
std::optional<WasmModuleDescriptor> CachedDescriptor(const GraphNode& node, std::string& error) {
    // No cached text gives no value and leaves `error` as it was. The callers use this to tell a
    // node without a descriptor, which is normal, from one whose cache could not be parsed, which
    // they log.
    const auto it = node.config.find("wasmGuestDescriptor");
    if (it == node.config.end()) return std::nullopt;
    return WasmEffect::ParseDescriptorConfig(it->second, &error);
}

// The library entry for a module, each field from the first source that has
// it: the request's text, the entry it replaces, the module's descriptor, then
// the node and the resource. `nodeLabel` is the node's own name when it may
// name the entry. The callers set the default parameters and settle the
// fields they fill their own way.
CustomEffectLibraryEntry EntryFromSources(const json& request, const CustomEffectLibraryEntry* existing,
                                          const std::optional<WasmModuleDescriptor>& d,
                                          const std::optional<std::string>& nodeLabel, const GraphNode& node,
                                          const LibraryResource& resource, const CustomEffectLibrary& library,
                                          const std::string& defaultOrigin, const std::string& now) {
    CustomEffectLibraryEntry entry;
    // The closing literal guarantees a name. With no name in the request and no replaced entry, a
    // descriptor called "Tape Wow" wins over a node labelled "Drive".
    entry.name = FirstNonEmpty(
        {json_read::OptionalText(request, "name"), existing ? NonEmpty(existing->name) : std::nullopt,
         d ? NonEmpty(d->name) : std::nullopt, nodeLabel, NonEmpty(resource.name), std::string("Custom Effect")});
    // The id and `existing` are found separately: `existing` comes from the node's link, while the
    // request's id takes precedence here. A node linked to "fuzz" and a request with id
    // "fuzz-live" therefore give an entry "fuzz-live" that inherits the unset fields of "fuzz". A
    // link whose entry was deleted still supplies the id, so saving brings the entry back under
    // it.
    entry.id = FirstNonEmpty({json_read::OptionalText(request, "id"), LinkedCustomEffectId(node)});
    if (entry.id.empty()) entry.id = NewCustomEffectId(library, entry.name);
    entry.category = FirstNonEmpty(
        {json_read::OptionalText(request, "category"), existing ? NonEmpty(existing->category) : std::nullopt,
         d ? NonEmpty(d->category) : std::nullopt, NonEmpty(node.category), std::string("utility")});
    entry.description = FirstNonEmpty({json_read::OptionalText(request, "description"),
                                       existing ? NonEmpty(existing->description) : std::nullopt,
                                       d ? NonEmpty(d->description) : std::nullopt});
    // Together with the id and name above, these three set the texts that IsValid asks for,
    // provided the resource has a type and an id; a later load drops entries that lack one.
    entry.baseEffectType = kWasmEffectTypeId;
    entry.moduleResourceType = resource.type;
    entry.moduleResourceId = resource.id;
    entry.latestRevisionId = FirstNonEmpty({json_read::OptionalText(request, "latestRevisionId"),
                                            existing ? NonEmpty(existing->latestRevisionId) : std::nullopt});
    // The revision noted on the module resource is the last resort. The import stores it there, so
    // a later save of a node using that module finds it even without a link to the entry.
    if (entry.latestRevisionId.empty())
        if (const auto it = resource.metadata.find("customEffectRevisionId"); it != resource.metadata.end())
            entry.latestRevisionId = it->second;
    entry.thumbnailDataUrl = FirstNonEmpty({json_read::OptionalText(request, "thumbnailDataUrl"),
                                            existing ? NonEmpty(existing->thumbnailDataUrl) : std::nullopt,
                                            d ? NonEmpty(d->thumbnailDataUrl) : std::nullopt});
    // Unlike the texts, an empty array counts as given: "tags": [] clears the tags, while leaving
    // the key out keeps those of the replaced entry.
    if (const auto tags = request.find("tags"); tags != request.end() && tags->is_array())
        entry.tags = StringElements(*tags);
    else if (existing != nullptr)
        entry.tags = existing->tags;
    // A summary made from the module itself comes first, because it describes the module now being
    // saved; the replaced entry's may describe an earlier one.
    if (d)
        entry.descriptorSummary = DescriptorSummary(*d);
    else if (existing != nullptr && existing->descriptorSummary.is_object())
        entry.descriptorSummary = existing->descriptorSummary;
    entry.origin = FirstNonEmpty({json_read::OptionalText(request, "origin"),
                                  existing ? NonEmpty(existing->origin) : std::nullopt, defaultOrigin});
    // Replacing an entry keeps its creation time and moves only the update time. Both are `now`
    // for a new entry.
    entry.createdAt = existing != nullptr && !existing->createdAt.empty() ? existing->createdAt : now;
    entry.updatedAt = now;
    return entry;
}

}  // namespace

//// Clock ////

std::string PluginController::BuildTimestampUtcIso() const {
    // The clock can be replaced through utcClock; without one the system clock is used. Fractions
    // of a second are dropped by the format.
    const auto now = utcClock ? utcClock() : std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    // The usual result is 20 characters and fits the buffer. strftime returns 0 if it does not
    // fit, which gives empty text here.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(text, n);
}

//// Library and store ////

void PluginController::LoadCustomEffectLibrary() {
    // Replaces the entries in memory, so pointers from GetEntry end here, and changes not yet
    // saved are lost.
    customEffectLibrary.LoadFromStore(Store());
}

bool PluginController::SaveCustomEffectLibrary() {
    // A write the store did not commit is not announced to other instances;
    // the library keeps the change in memory for the next save.
    if (!customEffectLibrary.SaveToStore(Store())) {
        AppendSessionLog("Custom effect library could not be written to the document store");
        return false;
    }
    // Must follow the commit. Raising the version first would let another instance reload the old
    // entries and take them for the new ones.
    TouchSharedSyncState({"customEffects"});
    return true;
}

void PluginController::HandleSaveCustomEffectEntryRequest(const json& payload) {
    // A missing "entry" becomes an empty object, passes the type check and is refused below with
    // the list of required fields; an entry of another type is refused right here.
    const json value = json_read::MemberOr(payload, "entry", json::object());
    if (!value.is_object()) {
        ReportErrorToUI(kSaveTitle, "Missing entry payload");
        return;
    }
    std::string error;
    std::optional<CustomEffectLibraryEntry> entry = DeserializeCustomEffectLibraryEntry(value, &error);
    if (!entry) {
        ReportErrorToUI(kSaveTitle, error.empty() ? "Invalid entry" : error);
        return;
    }
    // The resolved type is what gets stored, so an entry sent under another name that the registry
    // maps to the WebAssembly type is kept under the one id the comparison uses.
    entry->baseEffectType = EffectRegistry::Instance().Resolve(entry->baseEffectType);
    if (entry->baseEffectType != kWasmEffectTypeId) {
        ReportErrorToUI(kSaveTitle, "baseEffectType must resolve to wasm_host");
        return;
    }
    // The last check before anything changes: a refused request leaves library and store as they
    // were.
    if (!resourceLibrary.HasResource(entry->moduleResourceType, entry->moduleResourceId)) {
        ReportErrorToUI(kSaveTitle, "Referenced module resource was not found in the local library");
        return;
    }
    // Points into the library and is valid until the upsert below. It supplies what the page left
    // empty, so a partial save does not wipe the category, creation time or origin. Other texts,
    // such as the description, are taken as sent, even when empty.
    const CustomEffectLibraryEntry* earlier = customEffectLibrary.GetEntry(entry->id);
    const std::string now = BuildTimestampUtcIso();
    if (entry->category.empty())
        entry->category = earlier != nullptr && !earlier->category.empty() ? earlier->category : "utility";
    if (entry->createdAt.empty())
        entry->createdAt = earlier != nullptr && !earlier->createdAt.empty() ? earlier->createdAt : now;
    // A time sent by the page is kept; `now` only fills a gap.
    if (entry->updatedAt.empty()) entry->updatedAt = now;
    if (entry->origin.empty() && earlier != nullptr) entry->origin = earlier->origin;

    customEffectLibrary.UpsertEntry(*entry);
    // A failed write is reported, but the entry stays changed in memory, so the state is broadcast
    // either way and the page shows what the library holds.
    if (!SaveCustomEffectLibrary()) ReportErrorToUI(kSaveTitle, kStoreWriteFailed);
    BroadcastState(StateScope::Full);
}

void PluginController::HandleDeleteCustomEffectEntryRequest(const json& payload) {
    const std::string id = json_read::CheckedTextOr(payload, "id");
    if (id.empty()) {
        ReportErrorToUI(kDeleteTitle, "Missing entry id");
        return;
    }
    // Only the library entry goes. Nodes linked to it keep their module, parameters and
    // "customEffectId".
    if (!customEffectLibrary.RemoveEntry(id)) {
        ReportErrorToUI(kDeleteTitle, "Entry not found");
        return;
    }
    if (!SaveCustomEffectLibrary()) ReportErrorToUI(kDeleteTitle, kStoreWriteFailed);
    BroadcastState(StateScope::Full);
}

//// Node descriptor refresh ////

void PluginController::RefreshWasmNodeDescriptor(GraphNode& node, bool* changedInPlace) {
    // Brings a node in line with its module file: caches the descriptor in the config, takes over
    // label and category where they were not chosen by hand, adds missing parameters and drops
    // outdated ones. Values the user set are kept. The flag is cleared before the first return, so
    // nodes of other types report no change.
    if (changedInPlace != nullptr) *changedInPlace = false;
    const EffectRegistry& registry = EffectRegistry::Instance();
    if (registry.Resolve(node.type) != kWasmEffectTypeId) return;
    // Compared with the node at the end. It also shows what changed when an exception cut the
    // refresh short.
    const GraphNode before = node;
    // Preset preparation calls this for every node; nothing may escape it.
    try {
        // The descriptor from the previous refresh. It is the only record of which label, category
        // and parameters came from a module, so it must be read before the config is overwritten
        // or erased.
        std::optional<WasmModuleDescriptor> cached;
        if (const auto it = node.config.find("wasmGuestDescriptor"); it != node.config.end()) {
            std::string error;
            cached = WasmEffect::ParseDescriptorConfig(it->second, &error);
            if (!cached && !error.empty())
                AppendSessionLog("WASM descriptor cache parse failed for node " + node.id + ": " + error);
        }
        const std::optional<EffectTypeInfo> type = registry.GetTypeInfo(kWasmEffectTypeId);

        // Takes back what the previous module brought: its parameters, the cache, and a label or
        // category still equal to the module's. With a cached name "Tape Wow", the label "Tape
        // Wow" returns to the type's name, while "My Wow" stays because someone chose it.
        const auto reset = [&] {
            if (cached)
                for (const auto& p : cached->parameters) node.params.erase(p.definition.key);
            node.config.erase("wasmGuestDescriptor");
            if (!type) return;
            if (node.label.empty() || node.label == type->name ||
                (cached && !cached->name.empty() && node.label == cached->name))
                node.label = type->name;
            if (node.category.empty() || node.category == type->category ||
                (cached && !cached->category.empty() && node.category == cached->category))
                node.category = type->category;
        };

        // There are three outcomes. A node that names no module is reset. One whose module
        // resolves to a file is inspected below. One that names a module which does not resolve is
        // left untouched, so its cached descriptor and parameters survive until the module can be
        // found again.
        if (node.resources.empty() || !NamesSomething(node.resources.front())) {
            reset();
        } else if (const std::optional<fs::path> file = ResolveResourceRef(node.resources.front())) {
            std::string error;
            const std::optional<WasmModuleDescriptor> d = WasmEffect::InspectModuleFile(*file, &error);
            if (!d) {
                // A file that cannot be inspected, or that declares no entries (the next branch),
                // leaves nothing to describe the node by, so traces of the earlier module are
                // removed.
                reset();
                if (!error.empty()) AppendSessionLog("WASM descriptor read failed for node " + node.id + ": " + error);
            } else if (d->entries.empty()) {
                reset();
            } else {
                node.config["wasmGuestDescriptor"] = WasmEffect::SerializeDescriptorConfig(d->entries);
                // Decides whether a text may be replaced: when it is empty, the type's default, or
                // the previous module's own. Switching from module "Echo A" to "Echo B" renames a
                // node labelled "Echo A" but not one labelled "Lead echo".
                const auto follows = [&](const std::string& current, const std::string& typeValue,
                                         const std::string& cachedValue) {
                    return current.empty() || (type && current == typeValue) ||
                           (cached && !cachedValue.empty() && current == cachedValue);
                };
                if (!d->name.empty() && follows(node.label, type ? type->name : "", cached ? cached->name : ""))
                    node.label = d->name;
                if (!d->category.empty() &&
                    follows(node.category, type ? type->category : "", cached ? cached->category : ""))
                    node.category = d->category;
                std::vector<std::string> declared;
                for (const auto& p : d->parameters) {
                    const std::string& key = p.definition.key;
                    declared.push_back(key);
                    // A value already present under the key wins over the module's default, so
                    // repeated refreshes do not undo the user's settings.
                    if (node.params.contains(key)) continue;
                    double value = p.definition.defaultValue;
                    // Without a cached descriptor, the node's values may still sit under
                    // positional names, which count from 1 while slots count from 0. For slot 2
                    // with default 0.5 and "param3" at 0.8, the declared key starts at 0.8. Once a
                    // descriptor is cached, a missing key simply takes its default.
                    if (!cached)
                        if (const auto positional = node.params.find("param" + std::to_string(p.slot + 1));
                            positional != node.params.end())
                            value = positional->second;
                    node.params[key] = value;
                }
                // Drops what the old module declared and the new one does not. Going from {gain,
                // tone} to {gain, mix} keeps the value of gain, has added mix with its default and
                // removes tone. Parameters that neither module declares are not touched.
                if (cached)
                    for (const auto& p : cached->parameters)
                        if (std::find(declared.begin(), declared.end(), p.definition.key) == declared.end())
                            node.params.erase(p.definition.key);
            }
        }
    } catch (const std::exception& e) {
        AppendSessionLog("WASM descriptor refresh failed for node " + node.id + ": " + e.what());
    }
    // These four fields are all this method writes, so comparing them is enough; resources are
    // left out on purpose, since they are just read.
    if (changedInPlace != nullptr)
        *changedInPlace = before.params != node.params || before.config != node.config || before.label != node.label ||
                          before.category != node.category;
}

//// Saving the selected node ////

void PluginController::HandleSaveCurrentCustomEffectRequest(const json& payload) {
    // Saves the selected node as a library entry. Its module is first settled as a library
    // resource, the descriptor is then read on a copy of the node, and the entry is built from
    // both and stored. The node itself changes only when "applyToNode" is set.
    const std::string nodeId = json_read::CheckedTextOr(payload, "nodeId");
    if (nodeId.empty()) {
        ReportErrorToUI(kSaveTitle, "Missing node id");
        return;
    }
    // The node pointer leads into the graph being edited and is used until the end, so nothing in
    // between may add or remove nodes of that graph.
    SignalGraph* graph = ResolveEditTarget();
    GraphNode* node = graph != nullptr ? controller_detail::FindGraphNode(*graph, nodeId) : nullptr;
    if (node == nullptr) {
        ReportErrorToUI(kSaveTitle, "Selected node was not found");
        return;
    }
    if (EffectRegistry::Instance().Resolve(node->type) != kWasmEffectTypeId) {
        ReportErrorToUI(kSaveTitle, "Selected node is not a Custom Effect");
        return;
    }
    const bool applyToNode = json_read::CheckedBoolOr(payload, "applyToNode", false);
    const json request = json_read::MemberOr(payload, "entry", json::object());
    if (!request.is_object()) {
        ReportErrorToUI(kSaveTitle, "Missing entry payload");
        return;
    }
    // Found through the node's link, not through the request's id. It stays null when the link is
    // empty or its entry is gone, and the entry is then built without it.
    const CustomEffectLibraryEntry* existing = nullptr;
    if (const auto link = node->config.find("customEffectId"); link != node->config.end() && !link->second.empty())
        existing = customEffectLibrary.GetEntry(link->second);

    // A copy, so filling in the default type does not alter the node when the request is refused
    // further down.
    ResourceRef module = node->resources.empty() ? ResourceRef{} : node->resources.front();
    if (module.resourceType.empty()) module.resourceType = "wasm";
    if (module.resourceType != "wasm") {
        ReportErrorToUI(kSaveTitle, "The selected node is missing a WASM module resource");
        return;
    }
    std::optional<LibraryResource> resource;
    // The library is asked first. An id it does not know falls back to the file path, and that
    // file is then saved as a local resource. This way the entry refers to a module in the
    // library, not to a loose file.
    if (!module.resourceId.empty()) resource = resourceLibrary.LookupResource(module.resourceType, module.resourceId);
    if (!resource) {
        if (!module.filePath.empty()) {
            // The request's name, then the file name without its extension, then a fixed text.
            std::string name = FirstNonEmpty({json_read::OptionalText(request, "name")});
            if (name.empty()) name = util::PathToUtf8(module.filePath.stem());
            if (name.empty()) name = "Custom Effect Module";
            const json local = {{"resourceType", module.resourceType},
                                {"filePath", util::PathToUtf8(module.filePath)},
                                {"name", name},
                                {"category", "Local"},
                                {"metadata", {{"provider", "local"}}}};
            std::string error;
            resource = SaveLocalLibraryResource(local, error);
            if (!resource) {
                ReportErrorToUI(kSaveTitle, error.empty() ? "Failed to save local WASM module" : error);
                return;
            }
        } else {
            // Neither a library resource nor a file is left. The message tells an embedded module,
            // which this flow does not take, from a node with no module.
            ReportErrorToUI(kSaveTitle, !module.embeddedId.empty()
                                            ? "Embedded module resources are not supported by this save flow yet"
                                            : "Select a WASM module before saving this Custom Effect");
            return;
        }
    }

    // The refresh rewrites label, category and parameters, so it runs on a copy; saving without
    // "applyToNode" must not change the sound or name of the edited node.
    GraphNode copy = *node;
    PointAtLibraryModule(copy, resource->type, resource->id);
    RefreshWasmNodeDescriptor(copy);
    std::string parseError;
    // Comes from the copy's config, not straight from the file. If the module did not resolve, the
    // refresh left the earlier cache in place and that one is used.
    const std::optional<WasmModuleDescriptor> d = CachedDescriptor(copy, parseError);
    if (!d && !parseError.empty())
        AppendSessionLog("WASM descriptor cache parse failed while saving current Custom Effect " + nodeId + ": " +
                         parseError);

    // Label and category are passed from the original node, because the refresh may have replaced
    // those of the copy with the module's own.
    CustomEffectLibraryEntry entry = EntryFromSources(request, existing, d, NonEmpty(node->label), *node, *resource,
                                                      customEffectLibrary, "imported", BuildTimestampUtcIso());
    // Holds the node's current values plus the module's defaults for parameters the node lacked.
    entry.defaultParams = copy.params;
    // A description given as text is kept even when empty: saving may clear it.
    if (const auto description = json_read::OptionalText(request, "description")) entry.description = *description;

    customEffectLibrary.UpsertEntry(entry);
    existing = nullptr;  // the upsert may have moved it
    // A failed write does not end the request: the entry is in memory and can still be applied to
    // the node. The result is passed on so that the page hears of it after the broadcast.
    const bool stored = SaveCustomEffectLibrary();

    // Must come before the announcement, whose refresh reads the module from the node's first
    // reference.
    if (applyToNode) PointAtLibraryModule(*node, entry.moduleResourceType, entry.moduleResourceId);
    AnnounceCustomEffectSave(entry, applyToNode ? node : nullptr, stored, nodeId, kSaveTitle);
}

// After a save: names the node the entry was applied to (if any) after it,
// refreshes its descriptor and plays the edit again; then tells the page.
void PluginController::AnnounceCustomEffectSave(const CustomEffectLibraryEntry& entry, GraphNode* appliedNode,
                                                bool stored, const std::string& nodeId, const char* errorTitle) {
    if (appliedNode != nullptr) {
        // The link makes the next save from this node find the same entry and update it instead of
        // creating another.
        appliedNode->config["customEffectId"] = entry.id;
        appliedNode->label = entry.name;
        appliedNode->category = entry.category;
        RefreshWasmNodeDescriptor(*appliedNode);
        // The edited graph belongs either to a composite or to the working preset. For a composite
        // its edit state is sent out; for a preset the scene graph is brought up to date first,
        // because the slot is then rebuilt from the active preset.
        if (IsCompositeEditMode()) {
            BroadcastCompositeEditState();
        } else if (workingPreset) {
            SyncActivePresetSceneGraph();
            ApplyActivePresetInItsSlot();
        }
    }
    // Sent whether or not the write succeeded, since library and node have changed in memory. Only
    // a stored entry is followed by "customEffectSaved"; otherwise the page gets the error under
    // the caller's title.
    BroadcastState(StateScope::Full);
    if (!stored) {
        ReportErrorToUI(errorTitle, kStoreWriteFailed);
        return;
    }
    SendMessageToUI(json{
        {"type", "customEffectSaved"},
        {"id", entry.id},
        {"name", entry.name},
        {"applyToNode", appliedNode != nullptr},
        {"nodeId",
         nodeId}}.dump(-1, ' ', false, json::error_handler_t::replace));
}

//// Generated custom effects ////

void PluginController::HandleImportGeneratedCustomEffectRequest(const json& payload) {
    // Takes a module generated outside the library. The module is saved as a local resource, its
    // companion texts are written beside it, and the entry is then built and announced as for a
    // node's own save. The checks up to the module data come before anything is written.
    const std::string nodeId = json_read::CheckedTextOr(payload, "nodeId");
    if (nodeId.empty()) {
        ReportErrorToUI(kImportTitle, "Missing node id");
        return;
    }
    SignalGraph* graph = ResolveEditTarget();
    GraphNode* node = graph != nullptr ? controller_detail::FindGraphNode(*graph, nodeId) : nullptr;
    if (node == nullptr) {
        ReportErrorToUI(kImportTitle, "Selected node was not found");
        return;
    }
    if (EffectRegistry::Instance().Resolve(node->type) != kWasmEffectTypeId) {
        ReportErrorToUI(kImportTitle, "Selected node is not a Custom Effect");
        return;
    }
    const json request = json_read::MemberOr(payload, "entry", json::object());
    const auto moduleIt = payload.find("module");
    if (!request.is_object() || moduleIt == payload.end() || !moduleIt->is_object()) {
        ReportErrorToUI(kImportTitle, "Missing entry or module payload");
        return;
    }
    // A reference into the payload, which outlives this call because everything here runs before
    // it returns.
    const json& module = *moduleIt;
    const std::string data = json_read::CheckedTextOr(module, "data");
    if (data.empty()) {
        ReportErrorToUI(kImportTitle, "Generated module data is missing");
        return;
    }
    const bool applyToNode = json_read::CheckedBoolOr(payload, "applyToNode", false);
    const std::string sessionId = json_read::CheckedTextOr(payload, "sessionId");
    const std::string descriptorText = json_read::CheckedTextOr(module, "descriptorText");
    const std::string specText = json_read::CheckedTextOr(module, "specText");
    const json manifest = json_read::MemberOr(module, "manifest", json::object());
    // A null is treated like a missing key. Other types that are not objects end the request
    // before the module is saved.
    json metadata = json_read::MemberOr(module, "metadata", json::object());
    if (metadata.is_null()) metadata = json::object();
    metadata = metadata.get<json::object_t>();  // anything but an object raises the type error
    const CustomEffectLibraryEntry* existing = nullptr;
    if (const auto link = node->config.find("customEffectId"); link != node->config.end() && !link->second.empty())
        existing = customEffectLibrary.GetEntry(link->second);

    // The module as a local library resource.
    std::string resourceName;
    // A "name" key in the module wins even when its text is empty; the request's name is tried
    // only when the key is absent.
    if (module.contains("name"))
        resourceName = json_read::CheckedTextOr(module, "name");
    else if (const auto name = json_read::OptionalText(request, "name"))
        resourceName = *name;
    else
        resourceName = "Generated Custom Effect";
    // Written after the module's own metadata was taken over, so these keys replace any of the
    // same name it brought. The revision stored here is what EntryFromSources falls back to in
    // later saves.
    if (const auto revision = json_read::OptionalText(request, "latestRevisionId"); revision && !revision->empty())
        metadata["customEffectRevisionId"] = *revision;
    if (!sessionId.empty()) metadata["customEffectSessionId"] = sessionId;
    metadata["customEffectOrigin"] = json_read::OptionalText(request, "origin").value_or("generated");
    const json local = {{"resourceType", "wasm"},
                        {"data", data},
                        {"fileName", json_read::CheckedTextOr(module, "fileName")},
                        {"resourceId", json_read::CheckedTextOr(module, "resourceId")},
                        {"name", resourceName},
                        {"category", json_read::CheckedTextOr(module, "category", "Custom Effects")},
                        {"subfolder", json_read::CheckedTextOr(module, "subfolder")},
                        {"metadata", metadata}};
    std::string error;
    // Saved before the companion texts, because their folder is named after the file path this
    // gives the resource.
    std::optional<LibraryResource> resource = SaveLocalLibraryResource(local, error);
    if (!resource) {
        ReportErrorToUI(kImportTitle, error.empty() ? "Failed to save generated WASM module" : error);
        return;
    }

    // Companion texts, in a folder of their own beside the module file (named
    // after it, so another import into the same subfolder keeps its own).
    if (resource->filePath.has_parent_path()) {
        // A module stored as "fuzz.wasm" gets the folder "fuzz-artifacts" next to it.
        const fs::path folder = resource->filePath.parent_path() / (resource->filePath.stem().string() + "-artifacts");
        struct Artifact {
            const char* fileName;
            std::string content;
            bool wanted;
            const char* metadataKey;
            const char* failure;
        };
        const bool writeManifest = manifest.is_object() && !manifest.empty();
        // The iterator may be dereferenced only when writeManifest holds and it is not the end.
        // The table below repeats that test both for the content and for `wanted`, so the report
        // is not read when there is none.
        const auto validation = writeManifest ? manifest.find("validation") : manifest.end();
        const Artifact artifacts[] = {
            {"descriptor.txt", descriptorText, !descriptorText.empty(), "customEffectDescriptorPath",
             "Failed to write generated descriptor artifact"},
            {"spec.txt", specText, !specText.empty(), "customEffectSpecPath",
             "Failed to write generated implementation spec artifact"},
            {"manifest.json", writeManifest ? manifest.dump(2, ' ', false, json::error_handler_t::replace) : "",
             writeManifest, "customEffectManifestPath", "Failed to write generated manifest artifact"},
            {"validation-report.json",
             writeManifest && validation != manifest.end() && validation->is_object()
                 ? validation->dump(2, ' ', false, json::error_handler_t::replace)
                 : "",
             writeManifest && validation != manifest.end() && validation->is_object(), "customEffectValidationPath",
             "Failed to write generated validation artifact"},
        };
        // Written in table order, stopping at the first failure. By then the module resource has
        // been saved, but no entry has been made and the node is unchanged.
        for (const Artifact& artifact : artifacts) {
            if (!artifact.wanted) continue;
            const fs::path path = folder / artifact.fileName;
            std::error_code ec;
            // The error code is not examined: if the folder could not be made, the write that
            // follows fails and reports it. A folder that already exists is no error.
            fs::create_directories(folder, ec);
            if (!WriteFile(path, std::vector<std::uint8_t>(artifact.content.begin(), artifact.content.end()))) {
                ReportErrorToUI(kImportTitle, artifact.failure);
                return;
            }
            // Collected on the local copy of the resource; the library learns of the paths through
            // the update after the loop.
            resource->metadata[artifact.metadataKey] = util::PathToUtf8(path.lexically_normal());
        }
    }
    // Comes after the loop, so that both calls receive the metadata with all companion paths in
    // it.
    resourceLibrary.UpdateResource(resource->type, resource->id, *resource);
    AppendUserLibraryResource(*resource);

    // The entry's own default parameters, when it brings any.
    std::map<std::string, double> requestedParams;
    if (const auto params = request.find("defaultParams"); params != request.end() && params->is_object())
        for (const auto& [key, value] : params->items())
            if (value.is_number()) requestedParams[key] = value.get<double>();

    GraphNode copy = *node;
    PointAtLibraryModule(copy, resource->type, resource->id);
    // Requested values replace the copy's parameters as a whole, so the node's current settings do
    // not leak into the entry. This must precede the refresh, which fills in what the module
    // declares beyond them.
    if (!requestedParams.empty()) copy.params = requestedParams;
    RefreshWasmNodeDescriptor(copy);
    std::string parseError;
    const std::optional<WasmModuleDescriptor> d = CachedDescriptor(copy, parseError);
    if (!d && !parseError.empty())
        AppendSessionLog("WASM descriptor cache parse failed while importing generated Custom Effect " + nodeId + ": " +
                         parseError);

    // No node label is passed, because the selected node may carry the name of an unrelated
    // effect. Without a name from the request, a replaced entry or the descriptor, the resource's
    // name is used.
    CustomEffectLibraryEntry entry = EntryFromSources(request, existing, d, std::nullopt, *node, *resource,
                                                      customEffectLibrary, "generated", BuildTimestampUtcIso());
    // Requested parameters are stored exactly as given. If the request brings gain 0.7 and the
    // module also declares mix with default 0.5, the entry holds gain alone; a node it is applied
    // to gets mix from the refresh in AnnounceCustomEffectSave.
    entry.defaultParams = !requestedParams.empty() ? requestedParams : copy.params;
    // Without a descriptor, the summary the request brings comes before the replaced entry's.
    if (const auto summary = request.find("descriptorSummary");
        !d && summary != request.end() && summary->is_object() && !summary->empty())
        entry.descriptorSummary = *summary;

    customEffectLibrary.UpsertEntry(entry);
    // The upsert may have overwritten or moved what this pointed to, so it must not be read any
    // more.
    existing = nullptr;
    const bool stored = SaveCustomEffectLibrary();

    if (applyToNode) {
        // Reference and parameters are set before the announcement, which refreshes the descriptor
        // and plays the edit. Without default parameters the node keeps its own.
        PointAtLibraryModule(*node, resource->type, resource->id);
        if (!entry.defaultParams.empty()) node->params = entry.defaultParams;
    }
    AnnounceCustomEffectSave(entry, applyToNode ? node : nullptr, stored, nodeId, kImportTitle);
}

void PluginController::HandleExportGeneratedCustomEffectBundleRequest(const json& payload) {
    const std::string data = json_read::CheckedTextOr(payload, "data");
    const std::string fileName = json_read::CheckedTextOr(payload, "fileName", "custom-effect.custom-effect.zip");
    // Captures the controller and is itself copied into the dialog's callback, so one message form
    // serves the failures before and after the dialog.
    const auto fail = [this](const char* message) {
        SendMessageToUI(json{{"type", "generatedCustomEffectBundleExportFailed"}, {"message", message}}.dump());
    };
    if (data.empty()) {
        fail("Missing export data");
        return;
    }
    // The callback may run after this method has returned, so text and helper are captured by
    // value; the payload may be gone by then. The controller is captured as a pointer and must
    // still exist when the callback runs.
    host.SaveFileAsync(
        BrowseFileType::PresetArchive, "Download Custom Effect Bundle", fileName,
        [this, data, fail](const BrowseFileResult& result) {
            // Exceptions from decoding, writing or building the message end here, so they do not
            // reach the host's dialog code, and the page still gets an answer.
            try {
                if (!result.success) {
                    fail("Export cancelled");
                    return;
                }
                const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
                // Decoding to nothing counts as invalid data, so no empty file is written at the
                // chosen path.
                if (bytes.empty()) {
                    fail("Invalid export data");
                    return;
                }
                const std::string path = util::PathToUtf8(result.path);
                if (!WriteFile(result.path, bytes)) {
                    fail("Failed to write file");
                    return;
                }
                SendMessageToUI(json{{"type", "generatedCustomEffectBundleExportSaved"}, {"path", path}}.dump());
                AppendSessionLog("Generated Custom Effect bundle exported: " + path);
            } catch (const std::exception& e) {
                AppendSessionLog(std::string("Generated Custom Effect bundle export failed: ") + e.what());
                fail("Failed to write file");
            }
        });
}

}  // namespace raredazo
