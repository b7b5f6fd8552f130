/*
 * Turns the JSON definition of a blend into the resources, config and starting parameters of graph
 * nodes, and tells whether a graph or preset names a given blend. Both the usage checks and the
 * graph-wide fill take a node's blend id from the same helper, which yields an empty id for other
 * node types. The graph-wide fill looks each id up in the library and hands the result, null
 * included, to the single-node fill, which builds the model references first and then derives
 * parameter values from them. Nothing is kept between calls, and a definition found by lookup is a
 * pointer into the caller's library, valid only while that library is unchanged.
 */
#include "engine/composite/BlendDefinitions.h"

#include <algorithm>
#include <map>
#include <optional>

#include "engine/foundation/JsonRead.h"

namespace raredazo::controller_detail {

using nlohmann::json;

namespace {

// Position i of n spread evenly over 0..1 (0 for a single one).
double EvenPosition(std::size_t i, std::size_t n) {
    // For n = 5 the positions are 0, 0.25, 0.5, 0.75 and 1. The test also keeps n = 1 from
    // dividing by zero.
    return n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0.0;
}

ResourceRef ModelRef(const std::string& id) {
    ResourceRef ref;
    ref.resourceType = "nam";
    ref.resourceId = id;
    return ref;
}

// The resource references of one blend (an object), in model order.
std::vector<ResourceRef> BuildBlendResourceRefs(const json& blend) {
    std::vector<ResourceRef> refs;
    const auto mappings = blend.find("modelMappings");
    // A "modelMappings" array with elements settles the result, even if each element is then
    // skipped; "models" is read only when the mappings are absent, empty or not an array.
    if (mappings != blend.end() && mappings->is_array() && !mappings->empty()) {
        // Positions count every element, skipped ones included.
        const std::size_t count = mappings->size();
        // Since i and count include skipped elements, a bad entry does not shift its neighbours:
        // with three mappings and an unusable middle one, the others stay at 0 and 1.
        for (std::size_t i = 0; i < count; ++i) {
            const json& mapping = (*mappings)[i];
            if (!mapping.is_object()) continue;
            const std::string id = json_read::CheckedTextOr(mapping, "id");
            if (id.empty()) continue;
            ResourceRef ref = ModelRef(id);
            if (const auto parameters = mapping.find("parameters");
                parameters != mapping.end() && parameters->is_object())
                for (const auto& [key, value] : parameters->items())
                    if (value.is_number()) ref.parameters[key] = value.get<double>();
            const std::string parameterId = json_read::CheckedTextOr(mapping, "parameterId");
            std::optional<double> position;
            // An explicit "parameterValue" wins, then the entry of "parameters" that "parameterId"
            // names. With "parameterId" "gain", "parameters" {"gain": 4} and no "parameterValue",
            // the position is 4.
            if (const auto value = mapping.find("parameterValue"); value != mapping.end() && value->is_number())
                position = value->get<double>();
            else if (const auto found = ref.parameters.find(parameterId); found != ref.parameters.end())
                position = found->second;
            if (position) {
                ref.parameterId = parameterId;
                ref.parameterValue = *position;
                // The single value is also entered in the map, because the medians in
                // ApplyBlendDefinitionToNode are taken from ref.parameters alone. A map that
                // already has entries is left as given.
                if (ref.parameters.empty() && !parameterId.empty()) ref.parameters[parameterId] = *position;
            } else {
                // Without a value the model takes its even place, and ref.parameterId stays unset
                // even if the mapping names one.
                ref.parameterValue = EvenPosition(i, count);
            }
            refs.push_back(std::move(ref));
        }
        return refs;
    }
    const auto models = blend.find("models");
    if (models == blend.end() || !models->is_array()) return refs;
    for (std::size_t i = 0; i < models->size(); ++i) {
        const json& model = (*models)[i];
        if (!model.is_string()) continue;
        ResourceRef ref = ModelRef(model.get<std::string>());
        ref.parameterValue = EvenPosition(i, models->size());
        refs.push_back(std::move(ref));
    }
    return refs;
}

}  // namespace

std::string GetNodeBlendId(const GraphNode& node) {
    if (node.type != kBlendNodeType) return {};
    const auto it = node.config.find("blendId");
    return it != node.config.end() ? it->second : std::string();
}

bool GraphPlaysBlend(const SignalGraph& graph, const std::string& blendId) {
    // The empty test is needed because GetNodeBlendId returns "" for nodes that are not blends, so
    // an empty blendId would match those.
    return !blendId.empty() && std::any_of(graph.nodes.begin(), graph.nodes.end(),
                                           [&](const GraphNode& node) { return GetNodeBlendId(node) == blendId; });
}

bool PresetUsesBlend(const Preset& preset, const std::string& blendId) {
    return GraphPlaysBlend(preset.graph, blendId) ||
           std::any_of(preset.scenes.begin(), preset.scenes.end(),
                       [&](const PresetScene& scene) { return GraphPlaysBlend(scene.graph, blendId); });
}

const json* FindBlendDefinition(const json& blends, const std::string& blendId) {
    if (!blends.is_array() || blendId.empty()) return nullptr;
    for (const json& blend : blends)
        if (blend.is_object() && json_read::CheckedTextOr(blend, "id") == blendId) return &blend;
    return nullptr;
}

const json* FindWellTypedBlendDefinition(const json& blends, const std::string& blendId) {
    if (!blends.is_array() || blendId.empty()) return nullptr;
    for (const json& blend : blends) {
        if (!blend.is_object()) continue;
        const auto id = blend.find("id");
        // The type is tested before the text is taken, since get_ref raises for a value that is
        // not a string.
        if (id != blend.end() && id->is_string() && id->get_ref<const std::string&>() == blendId) return &blend;
    }
    return nullptr;
}

void ApplyBlendDefinitionToNode(GraphNode& node, const json* definition) {
    if (definition == nullptr) {
        // Only the resources go; the node keeps its config, label and parameters, so its "blendId"
        // still names the blend if it appears later.
        node.resources.clear();
        return;
    }
    node.resources = BuildBlendResourceRefs(*definition);
    // The mode follows the definition on each call, whereas the label is only filled while it is
    // empty.
    node.config["blendMode"] = json_read::CheckedTextOr(*definition, "blendMode", "interpolate");
    if (node.label.empty()) node.label = json_read::CheckedTextOr(*definition, "name");

    // Each model parameter the node does not hold yet starts at the median of
    // the models' values for it; values the user has set stay.
    std::map<std::string, std::vector<double>> values;
    // Only models that hold a key count towards its median. Each list gets a value as soon as it
    // is created, so it is never empty below.
    for (const ResourceRef& ref : node.resources)
        for (const auto& [key, value] : ref.parameters) values[key].push_back(value);
    for (auto& [key, list] : values) {
        // This test makes repeated calls harmless: a parameter set by an earlier call stays, even
        // when the definition has changed since.
        if (node.params.count(key) != 0) continue;
        std::sort(list.begin(), list.end());
        const std::size_t n = list.size();
        // Values 10, 2 and 4 sort to 2, 4, 10 and give 4; with 20 added, the two middle values 4
        // and 10 give 7.
        node.params[key] = n % 2 == 1 ? list[n / 2] : (list[n / 2 - 1] + list[n / 2]) / 2.0;
    }
}

void ApplyBlendDefinitionsToGraph(SignalGraph& graph, const json& blends) {
    for (GraphNode& node : graph.nodes) {
        const std::string blendId = GetNodeBlendId(node);
        if (!blendId.empty()) ApplyBlendDefinitionToNode(node, FindBlendDefinition(blends, blendId));
    }
}

std::vector<std::string> CollectBlendModelIds(const json& blend) {
    std::vector<std::string> ids;
    if (!blend.is_object()) return ids;
    const auto add = [&ids](const std::string& id) {
        if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    };
    if (const auto mappings = blend.find("modelMappings"); mappings != blend.end() && mappings->is_array())
        for (const json& mapping : *mappings)
            if (mapping.is_object()) add(json_read::CheckedTextOr(mapping, "id"));
    // Unlike BuildBlendResourceRefs, this reads "models" even when there are mappings, so the
    // result can name models that no node gets.
    if (const auto models = blend.find("models"); models != blend.end() && models->is_array())
        for (const json& model : *models)
            if (model.is_string()) add(model.get<std::string>());
    return ids;
}

}  // namespace raredazo::controller_detail
