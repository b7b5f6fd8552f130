/*
 * Builds the JSON messages that describe controller state to the web page and hands them to
 * SendMessageToUI; each is an object whose "type" key tells the page what it holds. BroadcastState
 * is the main path: BuildStateMessage gathers the working preset, mixer and session, and a full
 * broadcast adds settings and libraries, then sends the composite library and the effect catalogue
 * as messages of their own. The other senders each cover one list or one part, so it can be
 * refreshed without a whole state message. The effect catalogue is kept as finished text between
 * sends and rebuilt only when a revision number has moved.
 */
#include <algorithm>
#include <system_error>

#include "engine/Version.h"
#include "engine/archives/FactoryPresetArchives.h"
#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/effects/catalog/EffectCatalogJson.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "engine/presets/CompositePresetStorage.h"
#include "engine/presets/PresetManagementUtils.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Metadata is left out when empty, while "fileMissing" is present in each entry. A resource with
// an empty path counts as missing, and so does one whose file status can't be read.
json ResourceEntryToJson(const LibraryResource& resource) {
    json entry = {{"id", resource.id},
                  {"name", resource.name},
                  {"category", resource.category},
                  {"description", resource.description},
                  {"tags", resource.tags},
                  {"filePath", resource.filePath.empty() ? std::string() : util::PathToUtf8(resource.filePath)},
                  {"hash", resource.hash}};
    if (!resource.metadata.empty()) entry["metadata"] = resource.metadata;
    bool missing = true;
    if (!resource.filePath.empty()) {
        // The error_code overload keeps an unreadable path from throwing, so one bad entry can't
        // stop the whole library from being listed.
        std::error_code ec;
        const fs::file_status status = fs::status(resource.filePath, ec);
        missing = ec || !fs::exists(status);
    }
    entry["fileMissing"] = missing;
    return entry;
}

}  // namespace

// Groups the resources by their type, with the overall count beside the groups. Three resources,
// two of type "a" and one of type "b", give totalCount 3, a list of two under "a" and a list of
// one under "b". A type with no resources has no key at all.
json PluginController::BuildResourceLibraryJson() {
    const std::vector<LibraryResource> resources = resourceLibrary.GetAllResources();
    json library = {{"totalCount", resources.size()}};
    for (const LibraryResource& resource : resources) {
        // Indexing with a type not seen before inserts a null, which becomes an array here before
        // the first entry is pushed.
        json& list = library[resource.type];
        if (!list.is_array()) list = json::array();
        list.push_back(ResourceEntryToJson(resource));
    }
    return library;
}

namespace {

json PresetListEntry(const Preset& preset, const char* source) {
    return {{"id", preset.id}, {"name", preset.name}, {"category", preset.category}, {"source", source}};
}

// The editor gets the inverse of the enabled flag, as "bypassed". Params and config start as empty
// objects, so a node without any still sends {} instead of null. Title and resources are left out
// when empty, and a resource without a parameter value sends null for it.
json GraphNodeForEditor(const GraphNode& node) {
    json entry = {{"id", node.id},
                  {"type", node.type},
                  {"displayName", node.label},
                  {"category", node.category},
                  {"bypassed", !node.enabled},
                  {"params", json::object()},
                  {"config", json::object()}};
    if (!node.title.empty()) entry["title"] = node.title;
    for (const auto& [key, value] : node.params) entry["params"][key] = value;
    for (const auto& [key, value] : node.config) entry["config"][key] = value;
    if (!node.resources.empty()) {
        json resources = json::array();
        for (const ResourceRef& ref : node.resources)
            resources.push_back({{"resourceType", ref.resourceType},
                                 {"resourceId", ref.resourceId},
                                 {"filePath", ref.filePath.empty() ? std::string() : util::PathToUtf8(ref.filePath)},
                                 {"embeddedId", ref.embeddedId},
                                 {"parameterId", ref.parameterId},
                                 {"parameterValue", ref.parameterValue ? json(*ref.parameterValue) : json()}});
        entry["resources"] = std::move(resources);
    }
    return entry;
}

}  // namespace

// Does nothing until the page has loaded, and that includes the latency update at the end. The
// composite library goes out before the effect catalogue, both after the state message. Building
// or dumping the JSON can throw, in which case the later steps are skipped; OnIdle catches this
// for the broadcasts it starts.
void PluginController::BroadcastState(StateScope scope) {
    if (!webContentLoaded) return;
    SendMessageToUI(BuildStateMessage(scope).dump());
    if (scope == StateScope::Full) {
        SendCompositeLibraryToUI();
        SendEffectCatalogToUI();
    }
    UpdateHostLatency();
}

// Both scopes carry the working preset, archive session, global chain and mixer. Only the full
// scope adds the settings, resource library, metronome, environment, demo clips, blend, custom
// effect and riff libraries, and automation. Without a working preset the four preset keys are
// absent, not null, so a reader must test for them.
json PluginController::BuildStateMessage(StateScope scope) {
    const bool full = scope == StateScope::Full;
    json state = {{"type", "state"}};

    if (workingPreset) {
        // This has to come before the preset is serialized, so that whatever it changes in the
        // working preset is already in this message.
        SyncActivePresetSceneGraph();
        state["preset"] = controller_detail::SerializePresetForUi(*workingPreset);
        state["activePresetId"] = activePresetId;
        state["activeSceneId"] = GetResolvedActiveSceneId();
        state["activePresetDirty"] = activePresetDirty;
    }
    state["outputMuted"] = outputMuted;
    if (full) state["appSettings"] = appSettings;

    json session = {{"active", IsPresetArchiveSessionActive()}};
    if (presetArchiveSession) {
        session["archiveName"] = presetArchiveSession->archiveName;
        session["archiveKey"] = presetArchiveSession->archiveKey;
        session["presetCount"] = presetArchiveSession->presetCount;
    }
    state["presetArchiveSession"] = std::move(session);

    if (full) {
        state["uiSettings"] = uiSettings;
        state["uiViewState"] = uiViewState;
    }
    const GlobalSignalChainConfig chain = mixer.GetGlobalChainConfig();
    state["globalSignalChain"] = json(chain);

    if (full) state["resourceLibrary"] = BuildResourceLibraryJson();

    // One snapshot feeds the id list, the slot settings and the graphs, so all three describe the
    // same set of slots in this message.
    const std::vector<PresetInstanceConfig> slots = SnapshotActivePresetConfigs();
    json ids = json::array();
    json presets = json::object();
    json graphs = json::object();
    for (const PresetInstanceConfig& slot : slots) {
        ids.push_back(slot.id);
        presets[slot.id] = {
            {"name", slot.name}, {"mix", slot.mix}, {"pan", slot.pan}, {"mute", slot.mute}, {"solo", slot.solo}};
        // A slot with no cached preset text still appears in the ids and in "presets"; it just has
        // no entry in "presetGraphs".
        const auto cached = presetJsonBySlot.find(slot.id);
        if (cached == presetJsonBySlot.end()) continue;
        // Parsing runs with exceptions turned off, so malformed text gives a discarded value and
        // costs that slot its graph instead of failing the broadcast.
        json parsed = json::parse(cached->second, nullptr, false, false);
        if (!parsed.is_discarded()) graphs[slot.id] = std::move(parsed);
    }
    // The ids are copied here, not moved, because the mixer object below carries the same list
    // again.
    state["activePresetIds"] = ids;
    state["mixer"] = {{"masterGain", mixer.GetMasterGain()},
                      {"mixGainDb", mixer.GetMixGainDb()},
                      {"limiterEnabled", mixer.IsOutputLimiterEnabled()},
                      {"activePresetIds", ids},
                      {"presets", std::move(presets)},
                      {"presetGraphs", std::move(graphs)}};

    if (full) {
        json metronomeState = {{"bpm", GetEffectiveTempoBpm()},
                               {"editable", host.IsStandalone()},
                               {"source", host.IsStandalone() ? "app" : "host"}};
        metronome->AppendStateTo(metronomeState);
        state["metronome"] = std::move(metronomeState);
        state["environment"] = {{"standalone", host.IsStandalone()},
                                {"audioDeviceSettings", host.SupportsAudioDeviceSettings()},
                                {"version", ProductVersion()},
                                {"os", "Linux"},
                                {"cpu", "x64"}};
        state["demoClips"] = LoadDemoClipManifest();
        state["blendLibrary"] = blendLibrary;
        json entries = json::array();
        for (const CustomEffectLibraryEntry& entry : customEffectLibrary.Entries())
            entries.push_back(SerializeCustomEffectLibraryEntry(entry));
        state["customEffectLibrary"] = std::move(entries);
        {
            // The index is copied into the message under its mutex, and the inner block releases
            // the lock before the rest of the state is built.
            std::lock_guard lock(riffLibraryMutex);
            state["riffLibrary"] = riffLibraryIndex;
        }
        state["automation"] = automation.GetSlotsJson();
        // The key exists only in the standalone application; in a host it is absent.
        if (host.IsStandalone()) state["presetDraft"] = presetDraftOffer;
    }
    return state;
}

// Full broadcasts and explicit requests both end here, so the catalogue text is cached along with
// the pair of registry and composite library revisions it was built from. While both numbers
// match, the stored text is sent again unchanged; a change in either one causes a rebuild.
void PluginController::SendEffectCatalogToUI() {
    static constexpr std::string_view compositePrefix = "composite:";
    // The revisions are read before the catalogue: a change made while it is
    // being written makes the next request write it again.
    const std::pair<std::uint64_t, std::uint64_t> revisions{EffectRegistry::Instance().Revision(),
                                                            compositeLibrary.Revision()};
    if (effectCatalogRevisions == revisions) {
        SendMessageToUI(effectCatalogMessage);
        return;
    }
    ++effectCatalogBuilds;
    json catalog = json::array();
    for (const EffectTypeInfo& info : EffectRegistry::Instance().GetAllTypes()) {
        json entry = effect_catalog::TypeEntryToJson(info);
        // A composite type that lists no exposed resources itself takes them from its definition
        // in the composite library. The id must be longer than the ten-character prefix:
        // "composite:abc" looks up "abc", while a bare "composite:" is skipped. If no definition
        // is found, the entry stays as it was.
        if (info.exposedResources.empty() && info.id.size() > compositePrefix.size() &&
            info.id.compare(0, compositePrefix.size(), compositePrefix) == 0) {
            if (const auto definition = compositeLibrary.GetDefinition(info.id.substr(compositePrefix.size()))) {
                json slots = json::array();
                for (const ExposedResource& slot : definition->exposedResources)
                    slots.push_back(effect_catalog::ExposedResourceToJson(slot));
                entry["exposedResources"] = std::move(slots);
            }
        }
        catalog.push_back(std::move(entry));
    }
    // The text is stored before its revisions. If dumping throws, the old revisions stay in place
    // and the next request builds the catalogue again.
    effectCatalogMessage = json{{"type", "effectCatalog"}, {"catalog", std::move(catalog)}}.dump();
    effectCatalogRevisions = revisions;
    SendMessageToUI(effectCatalogMessage);
}

// Collects presets from three sources in order: the factory folder, the user presets and the
// factory archives. An active archive session leaves only what LoadAllUserPresets returns. With
// archive loading disabled, presets whose id is in recordedFactoryPresetIds are dropped from the
// first two sources and the third is not read.
void PluginController::SendPresetListToUI() {
    const bool archivesEnabled = IsFactoryPresetArchiveLoadingEnabled();
    const bool session = IsPresetArchiveSessionActive();
    json list = json::array();
    std::unordered_set<std::string> listed;
    auto append = [&](const Preset& preset, const char* source) {
        listed.insert(preset.id);
        list.push_back(PresetListEntry(preset, source));
    };

    if (!session) {
        // The factory folder the lookups by identifier and title read.
        const fs::path factory = controller_detail::ResolveFactoryPresetDirectory(host, userDataDirectory);
        std::error_code ec;
        if (!factory.empty() && fs::is_directory(factory, ec)) {
            // Both the constructor and increment report through ec, so a folder that becomes
            // unreadable ends the loop and keeps the presets found so far. Files that don't load
            // as presets are passed over.
            for (fs::directory_iterator it(factory, ec), end; !ec && it != end; it.increment(ec)) {
                if (it->path().extension() != ".json") continue;
                const std::optional<Preset> preset = PresetStorage::LoadFromFile(it->path());
                if (!preset || (!archivesEnabled && recordedFactoryPresetIds.count(preset->id) != 0)) continue;
                append(*preset, "factory");
            }
        }
    }
    for (const Preset& preset : LoadAllUserPresets()) {
        if (!archivesEnabled && recordedFactoryPresetIds.count(preset.id) != 0) continue;
        append(preset, activeFactoryPresetIds.count(preset.id) != 0 ? "factory" : "user");
    }
    // Archive presets come last and give way to an entry already listed under the same id, so a
    // preset found in the folder or among the user presets is not shown a second time from the
    // archive.
    if (!session && archivesEnabled) {
        for (const auto& [id, preset] : factoryArchivePresets)
            if (listed.count(id) == 0) list.push_back(PresetListEntry(preset, "factory"));
    }
    // During a session the label replaces the "factory" or "user" given above, whichever it was.
    if (session)
        for (json& entry : list) entry["source"] = "session";
    SendMessageToUI(json{{"type", "presetList"}, {"presets", std::move(list)}}.dump());
}

void PluginController::SendCompositePresetListToUI() {
    json composites = json::array();
    for (const CompositePreset& composite : CompositePresetStorage::ListAllFromStore(Store()))
        composites.push_back(composite);
    SendMessageToUI(json{{"type", "compositePresetList"}, {"compositePresets", std::move(composites)}}.dump());
}

void PluginController::SendCustomEffectLibraryToUI() {
    json entries = json::array();
    for (const CustomEffectLibraryEntry& entry : customEffectLibrary.Entries())
        entries.push_back(SerializeCustomEffectLibraryEntry(entry));
    SendMessageToUI(json{{"type", "customEffectLibrary"}, {"entries", std::move(entries)}}.dump());
}

void PluginController::SendGlobalChainStateToUI() {
    const GlobalSignalChainConfig chain = mixer.GetGlobalChainConfig();
    SendMessageToUI(json{{"type", "globalChain"}, {"config", json(chain)}}.dump());
}

void PluginController::SendCompositeLibraryToUI() {
    json definitions = json::array();
    for (const CompositeEffectDefinition& definition : compositeLibrary.GetAll())
        definitions.push_back(SerializeCompositeEffectDefinition(definition));
    SendMessageToUI(json{{"type", "compositeLibrary"}, {"definitions", std::move(definitions)}}.dump());
}

// Sends nothing when no composite is being edited. The inner graph goes out twice over:
// "definition" holds the serialized composite, while "graph" holds the nodes and edges in the form
// GraphNodeForEditor builds for the editor.
void PluginController::BroadcastCompositeEditState() {
    if (!compositeEditTarget) return;
    const CompositeEffectDefinition& definition = *compositeEditTarget;
    json nodes = json::array();
    for (const GraphNode& node : definition.innerGraph.nodes) nodes.push_back(GraphNodeForEditor(node));
    json edges = json::array();
    for (const GraphEdge& edge : definition.innerGraph.edges)
        edges.push_back({{"from", edge.from},
                         {"to", edge.to},
                         {"fromPort", edge.fromPort},
                         {"toPort", edge.toPort},
                         {"gain", edge.gain}});
    const json message = {{"type", "compositeEditState"},
                          {"compositeId", definition.id},
                          {"name", definition.name},
                          {"category", definition.category},
                          {"description", definition.description},
                          {"author", definition.author},
                          {"tags", definition.tags},
                          {"definition", SerializeCompositeEffectDefinition(definition)},
                          {"graph", {{"nodes", std::move(nodes)}, {"edges", std::move(edges)}}}};
    SendMessageToUI(message.dump());
}

}  // namespace raredazo
