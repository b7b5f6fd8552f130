/*
 * Writes effect type descriptions as JSON and reads them back, in pairs of functions that nest: a
 * message holds type entries, and an entry holds parameters, presets and exposed resources.
 * Reading runs through small field helpers that check a member's JSON type before converting it,
 * since the library throws on a wrong type. The first failure stores its reason and ends the
 * reading at each level above it. Every reader fills a local object and returns it only when
 * complete, so a caller never gets a half-read one. Members with unknown names are ignored, except
 * inside a preset's "parameters", where each name is taken as a key.
 */
#include "engine/effects/catalog/EffectCatalogJson.h"

#include <cstdint>
#include <limits>
#include <utility>

namespace raredazo::effect_catalog {

namespace {

using Json = nlohmann::json;

// Returns false in every case, so a helper can store the reason and fail in one return statement.
// Readers that return an optional call it for the message alone and return std::nullopt
// themselves. With a null error pointer the reason is dropped.
bool Fail(std::string* error, std::string reason) {
    if (error != nullptr) *error = std::move(reason);
    return false;
}

// Each FromJson reader calls this first. The library's find() returns end() on a value that is not
// an object, so without the check an array would be reported as a missing member.
bool ExpectObject(const Json& json, const char* what, std::string* error) {
    if (json.is_object()) return true;
    return Fail(error, std::string(what) + " is not an object");
}

// Each reader below takes a member of `object`; `required` members must be
// present, optional ones leave `out` unchanged when absent.
bool ReadString(const Json& object, const char* key, bool required, std::string& out, std::string* error) {
    const auto it = object.find(key);
    // An absent optional member counts as success, so the result does not tell the caller whether
    // `out` was written. A member that is present but null is not absent and fails the type check
    // below.
    if (it == object.end()) return required ? Fail(error, std::string("missing \"") + key + "\"") : true;
    if (!it->is_string()) return Fail(error, std::string("\"") + key + "\" is not a string");
    out = it->get<std::string>();
    return true;
}

// Whole numbers are accepted as well as fractions, so 5 reads as 5.0. Integers beyond 2^53 can
// lose their last digits in a double.
bool ReadNumber(const Json& object, const char* key, bool required, double& out, std::string* error) {
    const auto it = object.find(key);
    if (it == object.end()) return required ? Fail(error, std::string("missing \"") + key + "\"") : true;
    if (!it->is_number()) return Fail(error, std::string("\"") + key + "\" is not a number");
    out = it->get<double>();
    return true;
}

// Only true and false pass; the numbers 0 and 1 are refused.
bool ReadBool(const Json& object, const char* key, bool required, bool& out, std::string* error) {
    const auto it = object.find(key);
    if (it == object.end()) return required ? Fail(error, std::string("missing \"") + key + "\"") : true;
    if (!it->is_boolean()) return Fail(error, std::string("\"") + key + "\" is not a boolean");
    out = it->get<bool>();
    return true;
}

// Has no `required` flag: an absent list is always fine and leaves `out` alone, while an empty
// array replaces it with an empty list.
bool ReadStringList(const Json& object, const char* key, std::vector<std::string>& out, std::string* error) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_array()) return Fail(error, std::string("\"") + key + "\" is not an array");
    // Collected apart from `out`, so a non-string in third place does not leave the first two
    // behind in the caller's list.
    std::vector<std::string> values;
    values.reserve(it->size());
    for (const Json& item : *it) {
        if (!item.is_string()) return Fail(error, std::string("\"") + key + "\" holds a non-string");
        values.push_back(item.get<std::string>());
    }
    out = std::move(values);
    return true;
}

// Starts from an explicit array because a default-constructed Json is null; an empty list has to
// come out as [] for ReadStringList to accept it.
Json StringList(const std::vector<std::string>& values) {
    Json array = Json::array();
    for (const std::string& value : values) array.push_back(value);
    return array;
}

// Reads an optional array member whose items each go through `readItem`.
template <typename T, typename ReadItem>
bool ReadList(const Json& object, const char* key, std::vector<T>& out, std::string* error, ReadItem readItem) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    if (!it->is_array()) return Fail(error, std::string("\"") + key + "\" is not an array");
    std::vector<T> values;
    values.reserve(it->size());
    for (const Json& item : *it) {
        std::optional<T> value = readItem(item, error);
        // The item reader has already stored its reason, so nothing is added here. One bad item
        // rejects the whole list.
        if (!value) return false;
        values.push_back(std::move(*value));
    }
    out = std::move(values);
    return true;
}

}  // namespace

// Six members are written every time and the rest only when they differ from no group, not
// advanced, step 0, no labels and no taper. Reading back relies on a new ParameterDef having
// exactly these values, because the reader leaves absent members at their defaults.
Json ParameterToJson(const ParameterDef& def) {
    Json json = {
        {"key", def.key},  {"name", def.name}, {"min", def.min}, {"max", def.max}, {"default", def.defaultValue},
        {"unit", def.unit}};
    if (!def.group.empty()) json["group"] = def.group;
    if (def.advanced) json["advanced"] = true;
    if (def.step != 0.0) json["step"] = def.step;
    if (!def.labels.empty()) json["labels"] = StringList(def.labels);
    // Any taper other than None and Log is written as "linear", so a new kind needs a branch here
    // and another in ParameterFromJson.
    if (def.taper != ParamTaper::None) json["taper"] = def.taper == ParamTaper::Log ? "log" : "linear";
    return json;
}

std::optional<ParameterDef> ParameterFromJson(const Json& json, std::string* error) {
    if (!ExpectObject(json, "parameter", error)) return std::nullopt;
    ParameterDef def;
    std::string taper;
    // The && chain stops at the first failing member, so `error` keeps the first reason and no
    // later one overwrites it.
    const bool ok =
        ReadString(json, "key", true, def.key, error) && ReadString(json, "name", true, def.name, error) &&
        ReadNumber(json, "min", true, def.min, error) && ReadNumber(json, "max", true, def.max, error) &&
        ReadNumber(json, "default", true, def.defaultValue, error) && ReadString(json, "unit", true, def.unit, error) &&
        ReadString(json, "group", false, def.group, error) && ReadBool(json, "advanced", false, def.advanced, error) &&
        ReadNumber(json, "step", false, def.step, error) && ReadStringList(json, "labels", def.labels, error) &&
        ReadString(json, "taper", false, taper, error);
    if (!ok) return std::nullopt;
    // The taper is read as text first and mapped here. An absent member and an empty string both
    // leave the default in place; any other unknown word rejects the parameter.
    if (taper == "log") {
        def.taper = ParamTaper::Log;
    } else if (taper == "linear") {
        def.taper = ParamTaper::Linear;
    } else if (!taper.empty()) {
        Fail(error, "unknown taper \"" + taper + "\"");
        return std::nullopt;
    }
    return def;
}

// The library's default object type sorts its keys, so the order of the values would be lost in
// "parameters". That is why "parameterOrder" travels as a separate array.
Json PresetToJson(const EffectPresetDefinition& preset) {
    // Made an object up front so that a preset without values writes {}; null would be refused by
    // PresetFromJson.
    Json values = Json::object();
    for (const auto& [key, value] : preset.parameters) values[key] = value;
    return {{"id", preset.id},
            {"name", preset.name},
            {"source", preset.factory ? "factory" : "custom"},
            {"parameters", std::move(values)},
            {"parameterOrder", StringList(preset.parameterOrder)}};
}

// "parameterOrder" may be absent, but "source" and "parameters" may not. The keys in the order
// list are not compared with the keys in "parameters", so a name found in only one of them passes.
std::optional<EffectPresetDefinition> PresetFromJson(const Json& json, std::string* error) {
    if (!ExpectObject(json, "preset", error)) return std::nullopt;
    EffectPresetDefinition preset;
    std::string source;
    if (!ReadString(json, "id", true, preset.id, error) || !ReadString(json, "name", true, preset.name, error) ||
        !ReadString(json, "source", true, source, error) ||
        !ReadStringList(json, "parameterOrder", preset.parameterOrder, error)) {
        return std::nullopt;
    }
    if (source != "factory" && source != "custom") {
        Fail(error, "unknown preset source \"" + source + "\"");
        return std::nullopt;
    }
    preset.factory = source == "factory";

    const auto values = json.find("parameters");
    // A missing member and one of the wrong type share this message. An empty object is accepted.
    if (values == json.end() || !values->is_object()) {
        Fail(error, "preset \"parameters\" is not an object");
        return std::nullopt;
    }
    for (const auto& [key, value] : values->items()) {
        if (!value.is_number()) {
            Fail(error, "preset value \"" + key + "\" is not a number");
            return std::nullopt;
        }
        preset.parameters[key] = value.get<double>();
    }
    return preset;
}

Json ExposedResourceToJson(const ExposedResource& slot) {
    Json json = {{"resourceId", slot.resourceId},
                 {"displayName", slot.displayName},
                 {"nodeId", slot.nodeId},
                 {"resourceType", slot.resourceType},
                 {"resourceIndex", slot.resourceIndex},
                 {"allowBrowseFile", slot.allowBrowseFile}};
    if (!slot.parameterId.empty()) json["parameterId"] = slot.parameterId;
    // Tests whether a value is set, not whether it is non-zero, so a stored 0 is still written.
    if (slot.parameterValue) json["parameterValue"] = *slot.parameterValue;
    return json;
}

// "resourceIndex" and "parameterValue" are handled after the helpers because neither fits them:
// one needs a range check, the other must keep absent apart from 0.
std::optional<ExposedResource> ExposedResourceFromJson(const Json& json, std::string* error) {
    if (!ExpectObject(json, "exposed resource", error)) return std::nullopt;
    ExposedResource slot;
    if (!ReadString(json, "resourceId", true, slot.resourceId, error) ||
        !ReadString(json, "displayName", true, slot.displayName, error) ||
        !ReadString(json, "nodeId", true, slot.nodeId, error) ||
        !ReadString(json, "resourceType", true, slot.resourceType, error) ||
        !ReadBool(json, "allowBrowseFile", true, slot.allowBrowseFile, error) ||
        !ReadString(json, "parameterId", false, slot.parameterId, error)) {
        return std::nullopt;
    }

    const auto index = json.find("resourceIndex");
    // Only whole-number literals pass; 3.0 is a floating-point value to the library and is
    // refused.
    if (index == json.end() || !index->is_number_integer()) {
        Fail(error, "\"resourceIndex\" is not an integer");
        return std::nullopt;
    }
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    // The library keeps integers in signed or unsigned 64-bit form, and each form is compared in
    // its own type. Reading 18446744073709551615 as signed would give -1 and slip through the
    // range. With the check as written, 2147483647 passes and 2147483648 fails.
    const bool inRange = index->is_number_unsigned()
                             ? index->get<std::uint64_t>() <= static_cast<std::uint64_t>(kMax)
                             : index->get<std::int64_t>() >= kMin && index->get<std::int64_t>() <= kMax;
    if (!inRange) {
        Fail(error, "\"resourceIndex\" is out of range");
        return std::nullopt;
    }
    slot.resourceIndex = static_cast<std::int32_t>(index->get<std::int64_t>());

    // The presence test comes first so that an absent member leaves the optional empty instead of
    // holding 0. Inside, ReadNumber can fail only on the type.
    if (json.contains("parameterValue")) {
        double value = 0.0;
        if (!ReadNumber(json, "parameterValue", true, value, error)) return std::nullopt;
        slot.parameterValue = value;
    }
    return slot;
}

// "parameters" is written even when the list is empty, because TypeEntryFromJson insists on it.
// The other lists are left out when empty, which reads back as the same empty list.
Json TypeEntryToJson(const EffectTypeInfo& info) {
    Json parameters = Json::array();
    for (const ParameterDef& def : info.parameters) parameters.push_back(ParameterToJson(def));

    Json json = {{"type", info.id},
                 {"name", info.name},
                 {"category", info.category},
                 {"requiresResource", info.requiresResource},
                 {"parameters", std::move(parameters)}};
    if (!info.resourceType.empty()) json["resourceType"] = info.resourceType;
    if (!info.resourceFilterHint.empty()) json["resourceFilterHint"] = StringList(info.resourceFilterHint);
    if (!info.presets.empty()) {
        Json presets = Json::array();
        for (const EffectPresetDefinition& preset : info.presets) presets.push_back(PresetToJson(preset));
        json["presets"] = std::move(presets);
    }
    if (!info.exposedResources.empty()) {
        Json slots = Json::array();
        for (const ExposedResource& slot : info.exposedResources) slots.push_back(ExposedResourceToJson(slot));
        json["exposedResources"] = std::move(slots);
    }
    return json;
}

std::optional<EffectTypeInfo> TypeEntryFromJson(const Json& json, std::string* error) {
    if (!ExpectObject(json, "type entry", error)) return std::nullopt;
    EffectTypeInfo info;
    if (!ReadString(json, "type", true, info.id, error) || !ReadString(json, "name", true, info.name, error) ||
        !ReadString(json, "category", true, info.category, error) ||
        !ReadBool(json, "requiresResource", true, info.requiresResource, error) ||
        !ReadString(json, "resourceType", false, info.resourceType, error) ||
        !ReadStringList(json, "resourceFilterHint", info.resourceFilterHint, error)) {
        return std::nullopt;
    }
    // ReadList takes absence as success, so the one required list needs its own presence test. An
    // empty array passes.
    if (!json.contains("parameters")) {
        Fail(error, "missing \"parameters\"");
        return std::nullopt;
    }
    if (!ReadList(json, "parameters", info.parameters, error, ParameterFromJson) ||
        !ReadList(json, "presets", info.presets, error, PresetFromJson) ||
        !ReadList(json, "exposedResources", info.exposedResources, error, ExposedResourceFromJson)) {
        return std::nullopt;
    }
    return info;
}

// The "type" text here is the one CatalogFromMessage compares against, so the two have to change
// together.
Json CatalogMessage(const std::vector<EffectTypeInfo>& types) {
    Json catalog = Json::array();
    for (const EffectTypeInfo& info : types) catalog.push_back(TypeEntryToJson(info));
    return {{"type", "effectCatalog"}, {"catalog", std::move(catalog)}};
}

// One faulty entry rejects the whole catalogue, with that entry's reason in `error`. Repeated type
// ids are not detected.
std::optional<std::vector<EffectTypeInfo>> CatalogFromMessage(const Json& message, std::string* error) {
    if (!ExpectObject(message, "message", error)) return std::nullopt;
    std::string type;
    if (!ReadString(message, "type", true, type, error)) return std::nullopt;
    if (type != "effectCatalog") {
        Fail(error, "not an \"effectCatalog\" message");
        return std::nullopt;
    }
    if (!message.contains("catalog")) {
        Fail(error, "missing \"catalog\"");
        return std::nullopt;
    }
    std::vector<EffectTypeInfo> types;
    if (!ReadList(message, "catalog", types, error, TypeEntryFromJson)) return std::nullopt;
    return types;
}

}  // namespace raredazo::effect_catalog
