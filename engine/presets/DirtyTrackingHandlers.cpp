// Whether the active preset differs from its saved form (the baseline), the
// recent presets, and the folding of automation changes into the active
// preset and, where the user has not changed the value, into the baseline.

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "engine/controller/PluginController.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Least time between two comparisons. Setting nextDirtyCheckTime to 0 lets the next check through
// at once.
constexpr double kDirtyCheckIntervalSeconds = 0.4;
constexpr std::size_t kMaxRecentPresets = 4;

// Applied to the copy in PresetComparisonForm, so the working preset keeps its plugin state while
// changes in that state do not count as edits.
void StripHostedPluginState(SignalGraph& graph) {
    for (GraphNode& node : graph.nodes) {
        node.config.erase("pluginStateBase64");
        node.config.erase("pluginStateBase64Length");
    }
}

const GraphNode* FindNode(const SignalGraph* graph, const std::string& id) {
    if (graph == nullptr) return nullptr;
    for (const GraphNode& node : graph->nodes)
        if (node.id == id) return &node;
    return nullptr;
}

// Shares the const search. Casting const away is allowed because the graph came in through a
// non-const pointer; a null graph gives null.
GraphNode* FindNode(SignalGraph* graph, const std::string& id) {
    return const_cast<GraphNode*>(FindNode(static_cast<const SignalGraph*>(graph), id));
}

// Moves the node's parameter and, when the baseline still holds the value the
// node had, the baseline's too: automation alone never makes a preset dirty.
void FoldParameter(SignalGraph& graph, SignalGraph* baseline, const std::string& nodeId, const std::string& key,
                   double value) {
    GraphNode* node = FindNode(&graph, nodeId);
    if (node == nullptr) return;
    if (GraphNode* saved = FindNode(baseline, nodeId)) {
        const auto current = node->params.find(key);
        const auto before = saved->params.find(key);
        const bool currentHas = current != node->params.end();
        const bool beforeHas = before != saved->params.end();
        // Absent on both sides counts as equal. With 0.5 in node and baseline, automation to 0.8
        // moves both and the preset stays clean; had the user set 0.6 first, the baseline keeps
        // 0.5 and only the node goes to 0.8.
        if (currentHas == beforeHas && (!currentHas || current->second == before->second)) saved->params[key] = value;
    }
    // Must follow the comparison above, which needs the value the node had before this change.
    node->params[key] = value;
}

// Switches each node whose resolved type equals the given one, so the caller has to pass a type in
// resolved form. As in FoldParameter, the baseline follows only where it agreed with the node
// before. The result tells whether a node matched, even if its state did not change.
bool FoldEnable(SignalGraph& graph, SignalGraph* baseline, const std::string& type, bool enabled) {
    bool matched = false;
    const EffectRegistry& registry = EffectRegistry::Instance();
    for (GraphNode& node : graph.nodes) {
        if (registry.Resolve(node.type) != type) continue;
        matched = true;
        if (GraphNode* saved = FindNode(baseline, node.id); saved != nullptr && saved->enabled == node.enabled)
            saved->enabled = enabled;
        node.enabled = enabled;
    }
    return matched;
}

// The embedded resources' data is left out of the comparison text and
// compared directly: escaping megabytes of resource text into JSON on every
// check would cost more than the idle tick it runs in. Data is carried
// verbatim, so the answer is the one the full forms would give. The data is
// lent out of the preset for the serialisation and always put back.
class EmbeddedDataLentOut {
public:
    explicit EmbeddedDataLentOut(Preset& preset) : preset_(preset) {
        // Reserved before the first string is taken: if growing the vector threw in the loop, the
        // destructor would not run and the strings already taken would be lost.
        data_.reserve(preset.embeddedResources.size());
        for (EmbeddedResource& resource : preset.embeddedResources)
            data_.push_back(std::exchange(resource.data, std::string()));
    }
    // Runs on exceptions too, so a failed serialisation still gives the data back. Strings return
    // by index, which means the resources must not be reordered, added or removed while lent out.
    ~EmbeddedDataLentOut() {
        for (std::size_t i = 0; i < data_.size() && i < preset_.embeddedResources.size(); ++i)
            preset_.embeddedResources[i].data = std::move(data_[i]);
    }
    EmbeddedDataLentOut(const EmbeddedDataLentOut&) = delete;
    EmbeddedDataLentOut& operator=(const EmbeddedDataLentOut&) = delete;

private:
    Preset& preset_;
    std::vector<std::string> data_;
};

bool SameEmbeddedData(const Preset& a, const Preset& b) {
    if (a.embeddedResources.size() != b.embeddedResources.size()) return false;
    for (std::size_t i = 0; i < a.embeddedResources.size(); ++i)
        if (a.embeddedResources[i].data != b.embeddedResources[i].data) return false;
    return true;
}

}  // namespace

// Serialises a copy without the parts that are not to count as edits. When there are scenes, the
// top-level graph is emptied and only the scene graphs are compared; without scenes the top-level
// graph is compared itself. The modification time is cleared so that a new time stamp alone does
// not make the preset dirty.
std::string PluginController::PresetComparisonForm(const Preset& preset) const {
    Preset copy = preset;
    if (!copy.scenes.empty()) {
        copy.graph.nodes.clear();
        copy.graph.edges.clear();
    } else {
        StripHostedPluginState(copy.graph);
    }
    for (PresetScene& scene : copy.scenes) StripHostedPluginState(scene.graph);
    copy.modifiedAt.clear();
    return PresetStorage::SerializeToJson(copy);
}

std::string PluginController::ComparisonTextWithoutData(Preset& preset) const {
    EmbeddedDataLentOut lent(preset);
    return PresetComparisonForm(preset);
}

// At idle nothing changes between checks: comparing the preset memberwise
// costs a small part of copying and writing it out.
const std::string& PluginController::WorkingComparisonText() {
    // Lent out for the whole method, so the cached copy holds no data either and the memberwise
    // comparison sees empty strings on both sides. Changed data is found by SameEmbeddedData
    // instead. The working preset must exist.
    EmbeddedDataLentOut lent(*workingPreset);
    if (!comparedWorkingPreset || !(*comparedWorkingPreset == *workingPreset)) {
        // Emptied before the rebuild: if a step below throws, no cached preset is left beside a
        // text that belongs to another state, and the next call builds both again.
        comparedWorkingPreset.reset();
        comparedWorkingText = PresetComparisonForm(*workingPreset);
        comparedWorkingPreset.emplace(*workingPreset);
    }
    return comparedWorkingText;
}

// Makes the working preset the saved form. Going through WorkingComparisonText also fills its
// cache, so the next idle check needs only the memberwise comparison. Without a working preset the
// baseline and its text become empty.
void PluginController::CaptureActivePresetBaseline() {
    if (workingPreset) {
        if (baselinePreset)
            *baselinePreset = *workingPreset;
        else
            baselinePreset.emplace(*workingPreset);
    } else {
        baselinePreset.reset();
    }
    baselineComparisonText = workingPreset ? WorkingComparisonText() : std::string();
    baselineTextStale = false;
    baselinePresetId = activePresetId;
}

void PluginController::ResetActivePresetBaseline() {
    // Taken before the capture, which overwrites baselinePresetId. Without this order each reset
    // would look like the same slot and no preset would reach the recents.
    const bool sameSlot = activePresetId == baselinePresetId;
    CaptureActivePresetBaseline();
    nextDirtyCheckTime = 0.0;
    if (activePresetDirty) {
        activePresetDirty = false;
        SendMessageToUI(json{{"type", "presetDirtyChanged"}, {"dirty", false}}.dump());
    }
    if (!sameSlot) RecordPresetRecent(activePresetId);
}

// Rebuilds the list from the stored settings, dropping entries that are not strings, are empty or
// repeat, then puts the new id in front. With A, B, C, D stored, using E gives E, A, B, C; using C
// instead returns early, with nothing saved or sent.
void PluginController::RecordPresetRecent(const std::string& id) {
    if (id.empty()) return;
    if (!uiSettings.is_object()) uiSettings = json::object();
    std::vector<std::string> recents;
    const auto stored = uiSettings.find("presetRecents");
    if (stored != uiSettings.end() && stored->is_array())
        for (const json& entry : *stored)
            if (entry.is_string()) {
                std::string text = entry.get<std::string>();
                if (!text.empty() && std::find(recents.begin(), recents.end(), text) == recents.end())
                    recents.push_back(std::move(text));
            }
    // A preset used again keeps its place.
    if (std::find(recents.begin(), recents.end(), id) != recents.end()) return;
    recents.insert(recents.begin(), id);
    if (recents.size() > kMaxRecentPresets) recents.resize(kMaxRecentPresets);
    uiSettings["presetRecents"] = recents;
    if (!appSettings.is_object()) appSettings = json::object();
    // The app settings hold their own copy of the UI settings, so it is refreshed before
    // SaveAppSettings is called.
    appSettings["uiSettings"] = uiSettings;
    SaveAppSettings();
    NotifyHostStateChanged();
    SendMessageToUI(json{{"type", "presetRecents"}, {"presetIds", recents}}.dump());
}

void PluginController::UpdateActivePresetDirty() {
    // A preset that cannot be written (text that is not UTF-8) must not end
    // the idle tick; its state is left as it was.
    try {
        CheckActivePresetDirty();
    } catch (const std::exception& e) {
        AppendSessionLog(std::string("Dirty check failed: ") + e.what());
    }
}

// Skips the waiting time and answers at once. If the comparison fails, the failure is logged and
// the last known state is returned.
bool PluginController::CheckActivePresetDirtyNow() {
    nextDirtyCheckTime = 0.0;
    UpdateActivePresetDirty();
    return activePresetDirty;
}

void PluginController::CheckActivePresetDirty() {
    if (!workingPreset) return;
    if (activePresetId != baselinePresetId) {
        // Another slot's preset reached the focus without a load: it starts clean.
        ResetActivePresetBaseline();
        return;
    }
    const double now = monotonicSeconds
                           ? monotonicSeconds()
                           : std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (now < nextDirtyCheckTime) return;
    nextDirtyCheckTime = now + kDirtyCheckIntervalSeconds;
    // Folding automation only marks the baseline text stale; it is written out here, so many folds
    // between two checks cost one serialisation.
    if (baselineTextStale && baselinePreset) {
        baselineComparisonText = ComparisonTextWithoutData(*baselinePreset);
        baselineTextStale = false;
    }
    // The texts carry no embedded data, so equal texts still need the data comparison, which runs
    // last. The test for a missing baseline has to stand before the dereference.
    const bool dirty = WorkingComparisonText() != baselineComparisonText || !baselinePreset ||
                       !SameEmbeddedData(*workingPreset, *baselinePreset);
    if (dirty == activePresetDirty) return;
    activePresetDirty = dirty;
    SendMessageToUI(json{{"type", "presetDirtyChanged"}, {"dirty", dirty}}.dump());
}

// Takes the queued automation changes and applies them in order to the active scene's graph and to
// the top-level graph, each against its own counterpart in the baseline. Afterwards the host state
// is marked stale and the UI is told of each parameter.
void PluginController::FoldAutomationNodeChanges() {
    NodeChangeQueue& queue = automation.nodeChanges;
    queue.TakePending();
    std::vector<NodeChangeQueue::Change> changes;
    queue.Drain(changes);
    // Reported before the empty check, so a loss is logged even when nothing was drained.
    if (const std::uint64_t lost = queue.TakeOverflow(); lost != 0)
        AppendSessionLog("[Automation] " + std::to_string(lost) +
                         " node changes arrived with no room to report them; the editor may show old values");
    if (changes.empty()) return;

    if (workingPreset) {
        PresetScene* scene = FindPresetScene(*workingPreset, GetResolvedActiveSceneId());
        // The baseline may still belong to another slot, until the next dirty check captures it
        // anew; folding into it then would compare unrelated presets.
        const bool withBaseline = baselinePreset && baselinePresetId == activePresetId;
        SignalGraph* baselineScene = nullptr;
        SignalGraph* baselineGraph = nullptr;
        if (withBaseline) {
            // Scenes are matched by id. If the baseline lacks the scene, the pointer stays null
            // and the fold touches the working graph alone.
            if (scene != nullptr)
                if (PresetScene* saved = FindPresetScene(*baselinePreset, scene->id)) baselineScene = &saved->graph;
            baselineGraph = &baselinePreset->graph;
        }
        bool enableMatched = false;
        for (const NodeChangeQueue::Change& change : changes) {
            if (!change.binding) continue;
            if (change.nodeId) {
                if (scene != nullptr)
                    FoldParameter(scene->graph, baselineScene, *change.nodeId, change.binding->paramId, change.value);
                FoldParameter(workingPreset->graph, baselineGraph, *change.nodeId, change.binding->paramId,
                              change.value);
            } else {
                // A change without a node id is an on/off switch for all nodes of the binding's
                // type; any value other than 0 means on.
                const bool enabled = change.value != 0.0;
                if (scene != nullptr && FoldEnable(scene->graph, baselineScene, change.binding->nodeType, enabled))
                    enableMatched = true;
                if (FoldEnable(workingPreset->graph, baselineGraph, change.binding->nodeType, enabled))
                    enableMatched = true;
            }
        }
        if (withBaseline) baselineTextStale = true;
        // On/off changes have no message of their own below, so the UI gets them through a full
        // state broadcast, which is requested even when the mirroring fails.
        if (enableMatched) {
            try {
                MirrorActivePresetJson();
            } catch (const std::exception& e) {
                AppendSessionLog(std::string("Could not mirror the working preset: ") + e.what());
            }
            fullStateBroadcastPending = true;
        }
    }

    hostStateRelay->MarkStale();
    if (hostStateRelay->TakeRefreshDue(HostStateRelay::Clock::now())) RememberHostStateFromWorkingCopy();
    for (const NodeChangeQueue::Change& change : changes)
        if (change.binding && change.nodeId)
            SendMessageToUI(json{
                {"type", "signalPathNodeParamUpdated"},
                {"nodeId", *change.nodeId},
                {"key", change.binding->paramId},
                {"value",
                 change.value}}.dump());
}

}  // namespace raredazo
