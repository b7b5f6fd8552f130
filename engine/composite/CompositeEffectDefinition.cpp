#include "engine/composite/CompositeEffectDefinition.h"

#include <cstdint>
#include <limits>

namespace raredazo {

using nlohmann::json;

namespace {

// value() raises "cannot use value() with <type>" for anything but an object,
// which is the error a definition that is not an object must give.
void RequireObject(const json& value) {
    if (!value.is_object())
        (void)value.value("id", std::string());
}

void ReadString(const json& object, const char* key, std::string& out) {
    if (const auto it = object.find(key); it != object.end())
        out = it->get<std::string>();
}

// A floating-point read: every JSON number, but a boolean raises
// "type must be number, but is boolean".
void ReadNumber(const json& object, const char* key, double& out) {
    if (const auto it = object.find(key); it != object.end())
        out = it->get<double>();
}

// Any number converted (fractions truncated), a boolean as 0 or 1. A
// fraction beyond the 32-bit range is held at its end rather than handed to a
// conversion whose result is undefined.
void ReadInt32(const json& object, const char* key, std::int32_t& out) {
    const auto it = object.find(key);
    if (it == object.end())
        return;
    if (it->is_number_float()) {
        const double number = it->get<double>();
        out = number <= double(std::numeric_limits<std::int32_t>::min())   ? std::numeric_limits<std::int32_t>::min()
              : number >= double(std::numeric_limits<std::int32_t>::max()) ? std::numeric_limits<std::int32_t>::max()
                                                                           : static_cast<std::int32_t>(number);
        return;
    }
    out = it->get<std::int32_t>();
}

template <typename T, typename Reader>
void ReadObjectArray(const json& object, const char* key, std::vector<T>& out, Reader read) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_array())
        return;
    for (const json& element : *it)
        if (element.is_object())
            out.push_back(read(element));
}

}  // namespace

bool IsValidCompositeDefinition(const CompositeEffectDefinition& definition) {
    return !definition.id.empty() && !definition.name.empty() && !definition.innerGraph.nodes.empty();
}

json SerializeExposedParameter(const ExposedParameter& parameter) {
    json out = {{"paramId", parameter.paramId},       {"displayName", parameter.displayName},
                {"nodeId", parameter.nodeId},         {"nodeParamKey", parameter.nodeParamKey},
                {"minValue", parameter.minValue},     {"maxValue", parameter.maxValue},
                {"defaultValue", parameter.defaultValue}};
    if (!parameter.unit.empty())
        out["unit"] = parameter.unit;
    if (parameter.curve != "linear")
        out["curve"] = parameter.curve;
    return out;
}

json SerializeExposedResource(const ExposedResource& resource) {
    json out = {{"resourceId", resource.resourceId},       {"displayName", resource.displayName},
                {"nodeId", resource.nodeId},               {"resourceType", resource.resourceType},
                {"resourceIndex", resource.resourceIndex}, {"allowBrowseFile", resource.allowBrowseFile}};
    if (!resource.parameterId.empty())
        out["parameterId"] = resource.parameterId;
    if (resource.parameterValue)
        out["parameterValue"] = *resource.parameterValue;
    return out;
}

json SerializeCompositeEffectDefinition(const CompositeEffectDefinition& definition) {
    json out = {{"id", definition.id}, {"name", definition.name}, {"category", definition.category}};
    if (!definition.description.empty())
        out["description"] = definition.description;
    if (!definition.author.empty())
        out["author"] = definition.author;
    if (!definition.tags.empty())
        out["tags"] = definition.tags;
    out["version"] = definition.version;
    out["innerGraph"] = SerializeSignalGraph(definition.innerGraph);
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
        json layout = json::parse(definition.layout, nullptr, false, false);
        if (!layout.is_discarded())
            out["layout"] = std::move(layout);
    }
    if (!definition.createdAt.empty())
        out["createdAt"] = definition.createdAt;
    if (!definition.modifiedAt.empty())
        out["modifiedAt"] = definition.modifiedAt;
    return out;
}

ExposedParameter DeserializeExposedParameter(const json& value) {
    RequireObject(value);
    ExposedParameter parameter;
    ReadString(value, "paramId", parameter.paramId);
    ReadString(value, "displayName", parameter.displayName);
    ReadString(value, "nodeId", parameter.nodeId);
    ReadString(value, "nodeParamKey", parameter.nodeParamKey);
    ReadNumber(value, "minValue", parameter.minValue);
    ReadNumber(value, "maxValue", parameter.maxValue);
    ReadNumber(value, "defaultValue", parameter.defaultValue);
    ReadString(value, "unit", parameter.unit);
    ReadString(value, "curve", parameter.curve);
    return parameter;
}

ExposedResource DeserializeExposedResource(const json& value) {
    RequireObject(value);
    ExposedResource resource;
    ReadString(value, "resourceId", resource.resourceId);
    ReadString(value, "displayName", resource.displayName);
    ReadString(value, "nodeId", resource.nodeId);
    ReadString(value, "resourceType", resource.resourceType);
    ReadInt32(value, "resourceIndex", resource.resourceIndex);
    if (const auto it = value.find("allowBrowseFile"); it != value.end())
        resource.allowBrowseFile = it->get<bool>();
    ReadString(value, "parameterId", resource.parameterId);
    // Only a number sets the value; anything else is ignored without failing.
    if (const auto it = value.find("parameterValue"); it != value.end() && it->is_number())
        resource.parameterValue = it->get<double>();
    return resource;
}

CompositeEffectDefinition DeserializeCompositeEffectDefinition(const json& value) {
    RequireObject(value);
    CompositeEffectDefinition definition;
    ReadString(value, "id", definition.id);
    ReadString(value, "name", definition.name);
    ReadString(value, "category", definition.category);
    ReadString(value, "description", definition.description);
    ReadString(value, "author", definition.author);
    if (const auto tags = value.find("tags"); tags != value.end() && tags->is_array())
        for (const json& tag : *tags)
            if (tag.is_string())
                definition.tags.push_back(tag.get<std::string>());
    ReadInt32(value, "version", definition.version);
    if (const auto graph = value.find("innerGraph"); graph != value.end() && graph->is_object())
        definition.innerGraph = DeserializeSignalGraph(*graph);
    ReadObjectArray(value, "exposedParams", definition.exposedParams, DeserializeExposedParameter);
    ReadObjectArray(value, "exposedResources", definition.exposedResources, DeserializeExposedResource);
    if (const auto layout = value.find("layout"); layout != value.end())
        definition.layout = layout->dump(-1, ' ', false, json::error_handler_t::replace);
    ReadString(value, "createdAt", definition.createdAt);
    ReadString(value, "modifiedAt", definition.modifiedAt);
    return definition;
}

}  // namespace raredazo
