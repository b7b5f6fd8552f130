/*
 * Turns composite definitions into JSON and back, and tests whether one is complete enough to
 * keep. The definition functions handle the top-level members themselves, pass each exposed
 * parameter or resource to its own function, and leave the inner graph to the signal graph's own
 * functions. Every reader starts from a default-constructed struct and overwrites what the JSON
 * supplies, so a member omitted on writing falls back to the struct's default. Reading does not
 * check validity; a caller that needs a usable definition tests the result afterwards.
 */
#include "engine/composite/CompositeEffectDefinition.h"

#include <cstdint>

#include "engine/foundation/JsonRead.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Appends read(element) for each object in the array under key. A missing key or a member that is
// not an array leaves out untouched, and elements that are not objects are dropped, so an array of
// object, 3, object yields two entries. An exception raised by read is not caught here and ends
// the whole read.
template <typename T, typename Reader>
void ReadObjectArray(const json& object, const char* key, std::vector<T>& out, Reader read) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array()) return;
    for (const json& element : *it)
        if (element.is_object()) out.push_back(read(element));
}

}  // namespace

// Only emptiness is tested. An exposed parameter may still name a node the inner graph lacks, and
// an id such as a/b passes here although SaveDefinition refuses it as a file name.
bool IsValidCompositeDefinition(const CompositeEffectDefinition& definition) {
    return !definition.id.empty() && !definition.name.empty() && !definition.innerGraph.nodes.empty();
}

json SerializeExposedParameter(const ExposedParameter& parameter) {
    json out = {{"paramId", parameter.paramId},
                {"displayName", parameter.displayName},
                {"nodeId", parameter.nodeId},
                {"nodeParamKey", parameter.nodeParamKey},
                {"minValue", parameter.minValue},
                {"maxValue", parameter.maxValue},
                {"defaultValue", parameter.defaultValue}};
    // Unit and curve are omitted when they equal the defaults in ExposedParameter, which the
    // reader puts back. If the default curve changes there, this literal has to change with it, or
    // omitted curves come back different.
    if (!parameter.unit.empty()) out["unit"] = parameter.unit;
    if (parameter.curve != "linear") out["curve"] = parameter.curve;
    return out;
}

json SerializeExposedResource(const ExposedResource& resource) {
    json out = {{"resourceId", resource.resourceId},
                {"displayName", resource.displayName},
                {"nodeId", resource.nodeId},
                {"resourceType", resource.resourceType},
                {"resourceIndex", resource.resourceIndex},
                {"allowBrowseFile", resource.allowBrowseFile}};
    if (!resource.parameterId.empty()) out["parameterId"] = resource.parameterId;
    // The test asks whether a value is held, not whether it is non-zero, so a stored 0 is still
    // written.
    if (resource.parameterValue) out["parameterValue"] = *resource.parameterValue;
    return out;
}

json SerializeCompositeEffectDefinition(const CompositeEffectDefinition& definition) {
    json out = {{"id", definition.id}, {"name", definition.name}, {"category", definition.category}};
    if (!definition.description.empty()) out["description"] = definition.description;
    if (!definition.author.empty()) out["author"] = definition.author;
    if (!definition.tags.empty()) out["tags"] = definition.tags;
    out["version"] = definition.version;
    out["innerGraph"] = SerializeSignalGraph(definition.innerGraph);
    // Started as an explicit array so that a definition without exposed parameters writes an empty
    // array; a default-constructed json would be written as null.
    json params = json::array();
    for (const ExposedParameter& parameter : definition.exposedParams)
        params.push_back(SerializeExposedParameter(parameter));
    out["exposedParams"] = std::move(params);
    if (!definition.exposedResources.empty()) {
        json resources = json::array();
        for (const ExposedResource& resource : definition.exposedResources)
            resources.push_back(SerializeExposedResource(resource));
        out["exposedResources"] = std::move(resources);
    }
    if (!definition.layout.empty()) {
        // Strict: one value, no comments; anything else is dropped silently.
        json layout = json_read::ParseDocumentOrDiscarded(definition.layout);
        // Embedded as a JSON value, not as a quoted string, which matches the reader turning this
        // member back into text.
        if (!layout.is_discarded()) out["layout"] = std::move(layout);
    }
    if (!definition.createdAt.empty()) out["createdAt"] = definition.createdAt;
    if (!definition.modifiedAt.empty()) out["modifiedAt"] = definition.modifiedAt;
    return out;
}

// Each field passes its own current value as the fallback, so an absent maxValue stays 1.0 and an
// absent curve stays "linear". The range is taken as given; minValue is not compared with
// maxValue.
ExposedParameter DeserializeExposedParameter(const json& value) {
    json_read::RequireObject(value);
    ExposedParameter parameter;
    parameter.paramId = json_read::CheckedTextOr(value, "paramId", parameter.paramId);
    parameter.displayName = json_read::CheckedTextOr(value, "displayName", parameter.displayName);
    parameter.nodeId = json_read::CheckedTextOr(value, "nodeId", parameter.nodeId);
    parameter.nodeParamKey = json_read::CheckedTextOr(value, "nodeParamKey", parameter.nodeParamKey);
    parameter.minValue = json_read::CheckedNumberOr(value, "minValue", parameter.minValue);
    parameter.maxValue = json_read::CheckedNumberOr(value, "maxValue", parameter.maxValue);
    parameter.defaultValue = json_read::CheckedNumberOr(value, "defaultValue", parameter.defaultValue);
    parameter.unit = json_read::CheckedTextOr(value, "unit", parameter.unit);
    parameter.curve = json_read::CheckedTextOr(value, "curve", parameter.curve);
    return parameter;
}

ExposedResource DeserializeExposedResource(const json& value) {
    json_read::RequireObject(value);
    ExposedResource resource;
    resource.resourceId = json_read::CheckedTextOr(value, "resourceId", resource.resourceId);
    resource.displayName = json_read::CheckedTextOr(value, "displayName", resource.displayName);
    resource.nodeId = json_read::CheckedTextOr(value, "nodeId", resource.nodeId);
    resource.resourceType = json_read::CheckedTextOr(value, "resourceType", resource.resourceType);
    resource.resourceIndex = json_read::CheckedBoolCountingInt32Or(value, "resourceIndex", resource.resourceIndex);
    resource.allowBrowseFile = json_read::CheckedBoolOr(value, "allowBrowseFile", resource.allowBrowseFile);
    resource.parameterId = json_read::CheckedTextOr(value, "parameterId", resource.parameterId);
    // Only a number sets the value; anything else is ignored without failing.
    if (const std::optional<double> number = json_read::OptionalNumber(value, "parameterValue"))
        resource.parameterValue = *number;
    return resource;
}

CompositeEffectDefinition DeserializeCompositeEffectDefinition(const json& value) {
    json_read::RequireObject(value);
    CompositeEffectDefinition definition;
    definition.id = json_read::CheckedTextOr(value, "id", definition.id);
    definition.name = json_read::CheckedTextOr(value, "name", definition.name);
    definition.category = json_read::CheckedTextOr(value, "category", definition.category);
    definition.description = json_read::CheckedTextOr(value, "description", definition.description);
    definition.author = json_read::CheckedTextOr(value, "author", definition.author);
    // Tags are read leniently: a member that is not an array is ignored, and within an array only
    // strings are kept, so "a", 1, "b" gives two tags.
    if (const auto tags = value.find("tags"); tags != value.end() && tags->is_array())
        for (const json& tag : *tags)
            if (tag.is_string()) definition.tags.push_back(tag.get<std::string>());
    definition.version = json_read::CheckedBoolCountingInt32Or(value, "version", definition.version);
    // An absent or non-object graph raises nothing here. It is IsValidCompositeDefinition that
    // later turns away a definition without inner nodes.
    if (const auto graph = value.find("innerGraph"); graph != value.end() && graph->is_object())
        definition.innerGraph = DeserializeSignalGraph(*graph);
    ReadObjectArray(value, "exposedParams", definition.exposedParams, DeserializeExposedParameter);
    ReadObjectArray(value, "exposedResources", definition.exposedResources, DeserializeExposedResource);
    // Any JSON type is accepted and flattened to text without line breaks. The replace handler
    // substitutes malformed UTF-8 instead of throwing. A null member becomes the text null, which
    // is not empty and is therefore written out again.
    if (const auto layout = value.find("layout"); layout != value.end())
        definition.layout = layout->dump(-1, ' ', false, json::error_handler_t::replace);
    definition.createdAt = json_read::CheckedTextOr(value, "createdAt", definition.createdAt);
    definition.modifiedAt = json_read::CheckedTextOr(value, "modifiedAt", definition.modifiedAt);
    return definition;
}

}  // namespace raredazo
