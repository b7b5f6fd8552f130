/*
 * Keeps a list of composite definitions in step with the shared effect registry, and moves
 * definitions between that list and files. Adding one first refreshes the blends, then stores the
 * definition as given and registers a factory holding a separate copy whose blend nodes are filled
 * from appliedBlends. When the blend library changes, the fill is compared under the old and new
 * blends and only the affected types are registered again. Registration never overwrites an
 * existing type, so every replacement has to unregister first.
 */
#include "engine/composite/CompositeEffectLibrary.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>

#include "engine/composite/BlendDefinitions.h"
#include "engine/composite/CompositeEffectProcessor.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

std::string CompositeTypeId(const std::string& definitionId) {
    return "composite:" + definitionId;
}

EffectTypeInfo BuildCompositeTypeInfo(const CompositeEffectDefinition& definition) {
    EffectTypeInfo info;
    info.id = CompositeTypeId(definition.id);
    info.name = definition.name;
    info.category = definition.category;
    info.description = definition.description;
    for (const ExposedParameter& parameter : definition.exposedParams) {
        ParameterDef def;
        def.key = parameter.paramId;
        def.name = parameter.displayName;
        def.defaultValue = parameter.defaultValue;
        def.min = parameter.minValue;
        def.max = parameter.maxValue;
        def.unit = parameter.unit;
        // Any text other than exactly "log", including an empty one, gives the linear taper.
        def.taper = parameter.curve == "log" ? ParamTaper::Log : ParamTaper::Linear;
        info.parameters.push_back(std::move(def));
    }
    return info;
}

namespace {

// The inner graph as a composite runs it: each blend node whose blend the
// library holds filled from it (models, blend mode, label, starting values);
// a node whose blend is missing or does not read stays as stored.
SignalGraph FillCompositeBlendNodes(SignalGraph graph, const json& blends) {
    // The graph was taken by value, so nodes can be replaced in place without touching the
    // caller's stored definition.
    for (GraphNode& node : graph.nodes) {
        const json* blend =
            controller_detail::FindWellTypedBlendDefinition(blends, controller_detail::GetNodeBlendId(node));
        if (blend == nullptr) continue;
        // Filled on a copy: a blend with a wrongly typed member leaves the node as stored.
        GraphNode filled = node;
        try {
            controller_detail::ApplyBlendDefinitionToNode(filled, blend);
            node = std::move(filled);
        } catch (const json::exception&) {
            // Kept as stored.
        }
    }
    return graph;
}

}  // namespace

bool IsCompositeFileId(const std::string& id) {
    // The cast matters where char is signed: bytes of multi-byte UTF-8 letters would be negative
    // there, compare below 0x20 and be refused as control characters.
    return !id.empty() && std::none_of(id.begin(), id.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '/' || byte < 0x20 || byte == 0x7f;
    });
}

const CompositeEffectDefinition* CompositeEffectLibrary::GetDefinition(const std::string& id) const {
    const auto it = std::find_if(definitions.begin(), definitions.end(),
                                 [&](const CompositeEffectDefinition& d) { return d.id == id; });
    return it != definitions.end() ? &*it : nullptr;
}

void CompositeEffectLibrary::RegisterDefinition(const CompositeEffectDefinition& definition) {
    EffectRegistry& registry = EffectRegistry::Instance();
    const std::string typeId = CompositeTypeId(definition.id);
    if (registry.HasType(typeId)) return;
    CompositeEffectDefinition run = definition;
    // Fills from appliedBlends, not from blendSource, so RefreshBlends has to run first if the
    // current blends are wanted.
    run.innerGraph = FillCompositeBlendNodes(std::move(run.innerGraph), appliedBlends);
    // Shared so that copies of the factory function refer to one immutable definition instead of
    // duplicating the graph, and so that it lives as long as any of them.
    auto copy = std::make_shared<const CompositeEffectDefinition>(std::move(run));
    registry.Register(typeId, BuildCompositeTypeInfo(definition),
                      [copy] { return CompositeEffectProcessor::Create(*copy); });
}

void CompositeEffectLibrary::RegisterAll() {
    for (const CompositeEffectDefinition& definition : definitions) RegisterDefinition(definition);
}

void CompositeEffectLibrary::UnregisterDefinition(const std::string& id) {
    EffectRegistry::Instance().Unregister(CompositeTypeId(id));
}

void CompositeEffectLibrary::AddDefinition(const CompositeEffectDefinition& definition) {
    if (!IsValidCompositeDefinition(definition)) return;
    // Done before the list changes: the new definition is then filled from current blends when it
    // is registered below, and the refresh has only the older entries to compare.
    RefreshBlends();
    ++revision;
    const auto it = std::find_if(definitions.begin(), definitions.end(),
                                 [&](const CompositeEffectDefinition& d) { return d.id == definition.id; });
    if (it != definitions.end()) {
        // Without this the registry would still hold the type, RegisterDefinition would return
        // early, and the old factory would stay in use.
        UnregisterDefinition(definition.id);
        *it = definition;
        RegisterDefinition(*it);
        return;
    }
    definitions.push_back(definition);
    RegisterDefinition(definitions.back());
}

void CompositeEffectLibrary::RemoveDefinition(const std::string& id) {
    UnregisterDefinition(id);
    std::erase_if(definitions, [&](const CompositeEffectDefinition& d) { return d.id == id; });
    // Raised even when no definition had the id, so a cache keyed on the revision may be rebuilt
    // without a visible change.
    ++revision;
}

void CompositeEffectLibrary::UseBlendLibrary(const json* blends) {
    blendSource = blends;
    RefreshBlends();
}

void CompositeEffectLibrary::RefreshBlends() {
    // A null json stands for having no library, so a missing source goes through the same
    // comparison and fill as a real one.
    static const json none;
    const json& current = blendSource != nullptr ? *blendSource : none;
    // Compares contents, not pointers, so edits made in place behind the same blendSource are
    // noticed.
    if (current == appliedBlends) return;
    // The new blends must be in appliedBlends before the loop, because RegisterDefinition fills
    // from there. The old ones are kept to work out what each graph was filled with before. The
    // revision stays as it is, since the stored definitions do not change.
    const json previous = std::exchange(appliedBlends, current);
    for (const CompositeEffectDefinition& definition : definitions)
        if (FillCompositeBlendNodes(definition.innerGraph, previous) !=
            FillCompositeBlendNodes(definition.innerGraph, appliedBlends)) {
            UnregisterDefinition(definition.id);
            RegisterDefinition(definition);
        }
}

// Walks nested composites with an explicit stack. If the graph holds composite:a, whose graph
// holds composite:b, a is checked and pushed, then popped, and b is checked in turn. A node in the
// given graph that uses the blend directly does not count; only the inner graphs of composites are
// tested.
bool CompositeEffectLibrary::CompositesPlayBlend(const SignalGraph& graph, const std::string& blendId) const {
    // Each definition is looked into once, so one that holds itself ends the walk.
    const std::string prefix = CompositeTypeId("");
    std::vector<const SignalGraph*> pending{&graph};
    std::vector<std::string> seen;
    while (!pending.empty()) {
        const SignalGraph* next = pending.back();
        pending.pop_back();
        for (const GraphNode& node : next->nodes) {
            if (!node.type.starts_with(prefix)) continue;
            const std::string id = node.type.substr(prefix.size());
            const CompositeEffectDefinition* inner = GetDefinition(id);
            // A composite id with no definition in the list is passed over, as there is no graph
            // to look into.
            if (inner == nullptr || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
            if (controller_detail::GraphPlaysBlend(inner->innerGraph, blendId)) return true;
            seen.push_back(id);
            pending.push_back(&inner->innerGraph);
        }
    }
    return false;
}

bool CompositeEffectLibrary::DeleteDefinition(const std::string& id, const fs::path& dir) {
    // An id unfit for a file name names no file of ours: none is looked at.
    if (IsCompositeFileId(id)) {
        const fs::path file = dir / (id + ".json");
        if (fs::exists(file)) fs::remove(file);
    }
    // Reached also when there was no file or the id cannot name one, so the definition leaves the
    // list and the registry either way.
    RemoveDefinition(id);
    return true;
}

bool CompositeEffectLibrary::SaveDefinition(const CompositeEffectDefinition& definition, const fs::path& dir) const {
    if (!IsValidCompositeDefinition(definition) || !IsCompositeFileId(definition.id)) return false;
    // Exceptions from creating the folder or from the dump are turned into the same false as a
    // failed write.
    try {
        fs::create_directories(dir);
        // Strict: text that is not UTF-8 raises instead of being written.
        const std::string text = SerializeCompositeEffectDefinition(definition).dump(2, ' ', false);
        return util::WriteTextFileAtomic(dir / (definition.id + ".json"), text);
    } catch (const std::exception&) {
        return false;
    }
}

void CompositeEffectLibrary::LoadFromDirectory(const fs::path& root) {
    if (!fs::exists(root)) return;
    // The order decides conflicts: AddDefinition replaces by id, so a user definition overrides
    // the factory one and takes over its position in the list.
    for (const char* folder : {"factory", "user"}) {
        const fs::path directory = root / folder;
        if (!fs::exists(directory)) continue;
        // The iteration order is unspecified, so if two files in one folder carry the same id,
        // whichever is read later wins. The id comes from the file's contents and is not compared
        // with its name.
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
            std::error_code error;
            // A link counts when its target is a regular file; the case of the
            // extension counts too.
            if (!entry.is_regular_file(error) || error || entry.path().extension() != ".json") continue;
            try {
                std::ifstream in(entry.path(), std::ios::binary);
                if (!in) continue;
                std::ostringstream text;
                text << in.rdbuf();
                const CompositeEffectDefinition definition =
                    DeserializeCompositeEffectDefinition(json_read::ParseDocument(text.str()));
                if (IsValidCompositeDefinition(definition)) AddDefinition(definition);
            } catch (const std::exception&) {
                // A file that does not read as a definition is skipped.
            }
        }
    }
}

}  // namespace raredazo
