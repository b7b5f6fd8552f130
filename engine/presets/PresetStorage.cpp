#include "engine/presets/PresetStorage.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/SessionLog.h"
#include "engine/presets/LegacyParamMigration.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Base = std::optional<fs::path>;

constexpr const char* kPresetItemType = "preset";
constexpr const char* kBlendType = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";

// Thrown for a document that cannot be read; caught at the reader's edge.
[[noreturn]] void Unreadable(const char* what, const json& value)
{
    throw json::type_error::create(302, std::string(what) + ", but is " + value.type_name(), &value);
}

// ---- Paths ----

bool HasUnsafeRelativeSegments(const fs::path& p)
{
    if (p.empty() || p.has_root_directory())
        return false;
    for (const fs::path& element : p)
        if (element == "..")
            return true;
    return false;
}

fs::path CanonicalOrNormal(const fs::path& p)
{
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : canonical;
}

// A path inside the base folder is stored relative to it; anything else, and a
// relative input (which no folder anchors), is stored as it is.
fs::path BuildPathForStorage(const fs::path& p, const Base& base)
{
    if (p.empty() || !base || !p.has_root_directory())
        return p;
    const fs::path relative = CanonicalOrNormal(p).lexically_relative(CanonicalOrNormal(*base));
    if (relative.empty() || relative.has_root_directory())
        return p;
    for (const fs::path& element : relative)
        if (element == "..")
            return p;
    return relative;
}

fs::path ResolveStoredPathForRuntime(const fs::path& stored, const Base& base)
{
    if (stored.empty())
        return stored;
    if (!stored.has_root_directory() && base) {
        if (HasUnsafeRelativeSegments(stored))
            return stored;
        return (*base / stored).lexically_normal();
    }
    return stored;
}

// ---- Writers ----

json NumberObject(const std::map<std::string, double>& values)
{
    json object = json::object();
    for (const auto& [key, value] : values)
        object[key] = value;
    return object;
}

json SerializeResource(const ResourceRef& ref, const Base& base)
{
    json object = json::object();
    if (!ref.resourceType.empty())
        object["resourceType"] = ref.resourceType;
    if (!ref.resourceId.empty())
        object["resourceId"] = ref.resourceId;
    if (!ref.filePath.empty())
        object["filePath"] = util::PathToUtf8(BuildPathForStorage(ref.filePath, base));
    if (!ref.embeddedId.empty())
        object["embeddedId"] = ref.embeddedId;
    if (!ref.parameterId.empty())
        object["parameterId"] = ref.parameterId;
    if (ref.parameterValue)
        object["parameterValue"] = *ref.parameterValue;
    if (!ref.parameters.empty())
        object["parameters"] = NumberObject(ref.parameters);
    return object;
}

json SerializeGraphNode(const GraphNode& node, const Base& base)
{
    // Written as the graph writes a node, but with resource paths relative to
    // the preset's base.
    json object = SerializeNode(node);
    object.erase("resources");
    // A blend node's resources are rebuilt from its blend definition.
    if (node.type == kBlendType && node.config.find("blendId") != node.config.end())
        return object;
    if (!node.resources.empty()) {
        json resources = json::array();
        for (const ResourceRef& ref : node.resources)
            if (LocatesResource(ref))
                resources.push_back(SerializeResource(ref, base));
        object["resources"] = std::move(resources);
    }
    return object;
}

json SerializeGraphEdge(const GraphEdge& edge)
{
    json object = json::object();
    object["from"] = edge.from;
    object["to"] = edge.to;
    if (edge.fromPort != 0)
        object["fromPort"] = edge.fromPort;
    if (edge.toPort != 0)
        object["toPort"] = edge.toPort;
    if (edge.gain < 1.0 || edge.gain > 1.0)
        object["gain"] = edge.gain;
    return object;
}

json SerializeGraph(const SignalGraph& graph, const Base& base)
{
    json nodes = json::array();
    for (const GraphNode& node : graph.nodes)
        nodes.push_back(SerializeGraphNode(node, base));
    json edges = json::array();
    for (const GraphEdge& edge : graph.edges)
        edges.push_back(SerializeGraphEdge(edge));
    return json{{"nodes", std::move(nodes)}, {"edges", std::move(edges)}};
}

json SerializePresetScene(const PresetScene& scene, const Base& base)
{
    json object = json::object();
    object["id"] = scene.id;
    if (!scene.title.empty())
        object["title"] = scene.title;
    object["graph"] = SerializeGraph(scene.graph, base);
    return object;
}

json SerializeEmbeddedResource(const EmbeddedResource& resource, const Base& base)
{
    json object = json::object();
    object["id"] = resource.id;
    object["type"] = resource.type;
    object["name"] = resource.name;
    if (!resource.hash.empty())
        object["hash"] = resource.hash;
    if (!resource.data.empty())
        object["data"] = resource.data;
    if (!resource.originalPath.empty())
        object["originalPath"] = util::PathToUtf8(BuildPathForStorage(resource.originalPath, base));
    return object;
}

// The document of a preset; the file form passes its folder and leaves out
// the designed peak input level.
std::string WriteDocument(const Preset& preset, const Base& base, bool withDesignedPeak)
{
    Preset copy = preset;
    NormalizePresetScenes(copy);
    json doc = json::object();
    doc["id"] = copy.id;
    doc["name"] = copy.name;
    doc["version"] = copy.version;
    if (!copy.author.empty())
        doc["author"] = copy.author;
    if (!copy.category.empty())
        doc["category"] = copy.category;
    if (!copy.description.empty())
        doc["description"] = copy.description;
    if (!copy.createdAt.empty())
        doc["createdAt"] = copy.createdAt;
    if (!copy.modifiedAt.empty())
        doc["modifiedAt"] = copy.modifiedAt;
    if (!copy.tags.empty())
        doc["tags"] = copy.tags;
    if (withDesignedPeak && copy.designedPeakInputDbfs)
        doc["designedPeakInputDbfs"] = *copy.designedPeakInputDbfs;
    json scenes = json::array();
    for (const PresetScene& scene : copy.scenes)
        scenes.push_back(SerializePresetScene(scene, base));
    doc["scenes"] = std::move(scenes);
    if (!copy.embeddedResources.empty()) {
        json resources = json::array();
        for (const EmbeddedResource& resource : copy.embeddedResources)
            resources.push_back(SerializeEmbeddedResource(resource, base));
        doc["embeddedResources"] = std::move(resources);
    }
    return doc.dump(2);
}

// ---- Readers ----

// A number that fits a double; a literal too large for one counts as no number.
bool IsFiniteNumber(const json& value)
{
    return value.is_number() && (!value.is_number_float() || std::isfinite(value.get<double>()));
}

// Absent gives empty text; present must be a string.
std::string ReadText(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return {};
    return it->get<std::string>();
}

// A JSON number truncated to a signed 32-bit integer; a value outside that
// range (or not finite) makes the document unreadable.
std::int32_t TruncatedInt32(const json& value)
{
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(hi))
            Unreadable("integer out of range", value);
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < lo || v > hi)
            Unreadable("integer out of range", value);
        return static_cast<std::int32_t>(v);
    }
    const double v = std::trunc(value.get<double>());
    if (!std::isfinite(v) || v < lo || v > hi)
        Unreadable("integer out of range", value);
    return static_cast<std::int32_t>(v);
}

// The decimal integer at the start of the text: leading white space and a sign
// allowed, anything after the digits ignored.
std::int32_t LeadingInt32(const json& value)
{
    const std::string& text = value.get_ref<const std::string&>();
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < std::numeric_limits<std::int32_t>::min()
        || v > std::numeric_limits<std::int32_t>::max())
        Unreadable("version must start with a 32-bit integer", value);
    return static_cast<std::int32_t>(v);
}

std::int32_t ReadVersion(const json& doc)
{
    std::int32_t version = 2;
    if (const auto it = doc.find("version"); it != doc.end()) {
        if (it->is_number())
            version = TruncatedInt32(*it);
        else if (it->is_string())
            version = LeadingInt32(*it);
    }
    if (const auto it = doc.find("formatVersion"); it != doc.end() && it->is_number())
        version = TruncatedInt32(*it);
    return version;
}

std::map<std::string, double> NumberMap(const json& object, const char* key)
{
    std::map<std::string, double> result;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_object())
        return result;
    for (const auto& [name, value] : it->items())
        if (IsFiniteNumber(value))
            result.emplace(name, value.get<double>());
    return result;
}

std::int32_t ReadPort(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return 0;
    if (it->is_boolean())
        return it->get<bool>() ? 1 : 0;
    if (!it->is_number())
        Unreadable("port must be number", *it);
    return TruncatedInt32(*it);
}

ResourceRef DeserializeResource(const json& value, const Base& base)
{
    ResourceRef ref;
    const std::string olderType = ReadText(value, "type");
    const std::string olderId = ReadText(value, "id");
    ref.resourceType = value.contains("resourceType") ? ReadText(value, "resourceType") : olderType;
    ref.resourceId = value.contains("resourceId") ? ReadText(value, "resourceId") : olderId;
    ref.filePath = ResolveStoredPathForRuntime(fs::path(ReadText(value, "filePath")), base);
    ref.embeddedId = ReadText(value, "embeddedId");
    ref.parameterId = ReadText(value, "parameterId");
    if (const auto it = value.find("parameterValue"); it != value.end() && IsFiniteNumber(*it))
        ref.parameterValue = it->get<double>();
    ref.parameters = NumberMap(value, "parameters");
    return ref;
}

GraphNode DeserializeGraphNode(const json& value, const Base& base)
{
    if (!value.is_object())
        Unreadable("node must be object", value);
    GraphNode node;
    node.id = ReadText(value, "id");
    node.type = ReadText(value, "type");
    node.category = ReadText(value, "category");
    const std::string displayName = ReadText(value, "displayName");
    node.label = value.contains("label") ? ReadText(value, "label") : displayName;
    if (const auto it = value.find("title"); it != value.end() && it->is_string())
        node.title = it->get<std::string>();
    if (const auto it = value.find("channelMode"); it != value.end() && it->is_string())
        node.channelMode = it->get<std::string>();
    if (const auto it = value.find("enabled"); it != value.end())
        node.enabled = it->get<bool>();
    else if (const auto older = value.find("bypassed"); older != value.end())
        node.enabled = !older->get<bool>();
    node.params = NumberMap(value, "params");
    if (const auto it = value.find("config"); it != value.end() && it->is_object())
        for (const auto& [key, setting] : it->items())
            if (setting.is_string())
                node.config.emplace(key, setting.get<std::string>());
    if (const auto it = value.find("resources"); it != value.end() && it->is_array())
        for (const json& element : *it)
            if (element.is_object())
                node.resources.push_back(DeserializeResource(element, base));
    MigrateLegacyNodeParams(node);
    node.type = EffectRegistry::Instance().Resolve(node.type);
    return node;
}

GraphEdge DeserializeGraphEdge(const json& value)
{
    if (!value.is_object())
        Unreadable("edge must be object", value);
    GraphEdge edge;
    edge.from = ReadText(value, "from");
    edge.to = ReadText(value, "to");
    edge.fromPort = ReadPort(value, "fromPort");
    edge.toPort = ReadPort(value, "toPort");
    if (const auto it = value.find("gain"); it != value.end()) {
        if (!IsFiniteNumber(*it))
            Unreadable("gain must be number", *it);
        edge.gain = it->get<double>();
    }
    return edge;
}

// "nodes" and "edges" of a graph object; every element must be an object.
SignalGraph DeserializeGraph(const json& value, const Base& base)
{
    SignalGraph graph;
    if (const auto it = value.find("nodes"); it != value.end() && it->is_array()) {
        graph.nodes.reserve(it->size());
        for (const json& element : *it)
            graph.nodes.push_back(DeserializeGraphNode(element, base));
    }
    if (const auto it = value.find("edges"); it != value.end() && it->is_array()) {
        graph.edges.reserve(it->size());
        for (const json& element : *it)
            graph.edges.push_back(DeserializeGraphEdge(element));
    }
    return graph;
}

PresetScene DeserializePresetScene(const json& value, const Base& base)
{
    PresetScene scene;
    scene.id = ReadText(value, "id");
    scene.title = ReadText(value, "title");
    if (const auto it = value.find("graph"); it != value.end() && it->is_object())
        scene.graph = DeserializeGraph(*it, base);
    EnsurePresetBoundaryGainNodes(scene.graph);
    return scene;
}

EmbeddedResource DeserializeEmbeddedResource(const json& value, const Base& base)
{
    if (!value.is_object())
        Unreadable("embedded resource must be object", value);
    EmbeddedResource resource;
    resource.id = ReadText(value, "id");
    resource.type = ReadText(value, "type");
    resource.name = ReadText(value, "name");
    resource.hash = ReadText(value, "hash");
    resource.data = ReadText(value, "data");
    resource.originalPath = ResolveStoredPathForRuntime(fs::path(ReadText(value, "originalPath")), base);
    return resource;
}

// Throws json exceptions for an unreadable document.
Preset ReadDocument(const json& doc, const Base& base, bool withDesignedPeak)
{
    if (!doc.is_object())
        Unreadable("preset document must be object", doc);
    Preset preset;
    preset.id = ReadText(doc, "id");
    preset.name = ReadText(doc, "name");
    preset.version = ReadVersion(doc);
    preset.author = ReadText(doc, "author");
    preset.category = ReadText(doc, "category");
    preset.description = ReadText(doc, "description");
    preset.createdAt = ReadText(doc, "createdAt");
    preset.modifiedAt = ReadText(doc, "modifiedAt");
    if (const auto it = doc.find("tags"); it != doc.end() && it->is_array()) {
        preset.tags.reserve(it->size());
        for (const json& tag : *it)
            preset.tags.push_back(tag.get<std::string>());
    }
    if (withDesignedPeak)
        if (const auto it = doc.find("designedPeakInputDbfs"); it != doc.end() && IsFiniteNumber(*it))
            preset.designedPeakInputDbfs = it->get<double>();
    if (const auto it = doc.find("graph"); it != doc.end() && it->is_object())
        preset.graph = DeserializeGraph(*it, base);
    if (const auto it = doc.find("scenes"); it != doc.end() && it->is_array())
        for (const json& element : *it)
            if (element.is_object())
                preset.scenes.push_back(DeserializePresetScene(element, base));
    NormalizePresetScenes(preset);
    if (const auto it = doc.find("embeddedResources"); it != doc.end() && it->is_array()) {
        preset.embeddedResources.reserve(it->size());
        for (const json& element : *it)
            preset.embeddedResources.push_back(DeserializeEmbeddedResource(element, base));
    }
    return preset;
}

std::optional<Preset> ReadPresetText(const std::string& text, const Base& base, bool withDesignedPeak)
{
    try {
        const json doc = json::parse(text, nullptr, false);
        if (doc.is_discarded())
            return std::nullopt;
        return ReadDocument(doc, base, withDesignedPeak);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// True when "<id>.json" names a file directly inside a folder.
bool IsFileNameId(const std::string& id)
{
    if (id == "." || id == "..")
        return false;
    for (const char c : id)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    return true;
}

// The folder that holds the file, made absolute so that stored relative paths
// never depend on the working directory.
fs::path FolderOf(const fs::path& file) { return fs::absolute(file).parent_path(); }

} // namespace

std::string PresetStorage::SerializeToJson(const Preset& preset) { return WriteDocument(preset, std::nullopt, true); }

std::optional<Preset> PresetStorage::DeserializeFromJson(const std::string& text)
{
    return ReadPresetText(text, std::nullopt, true);
}

bool PresetStorage::SaveToFile(const Preset& preset, const fs::path& file)
{
    try {
        const fs::path folder = FolderOf(file);
        fs::create_directories(folder);
        const std::string text = WriteDocument(preset, folder, false);
        return util::WriteTextFileAtomic(file, text);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<Preset> PresetStorage::LoadFromFile(const fs::path& file)
{
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        return ReadPresetText(text.str(), FolderOf(file), false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void PresetStorage::SaveAllToDirectory(const std::vector<Preset>& presets, const fs::path& folder)
{
    fs::create_directories(folder);
    for (const Preset& preset : presets)
        if (IsFileNameId(preset.id))
            SaveToFile(preset, folder / (preset.id + ".json"));
}

std::vector<Preset> PresetStorage::LoadAllFromDirectory(const fs::path& folder)
{
    std::vector<Preset> presets;
    std::error_code ec;
    if (!fs::exists(folder, ec))
        return presets;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        std::error_code entryError;
        if (!entry.is_regular_file(entryError) || entry.path().extension() != ".json")
            continue;
        if (auto preset = LoadFromFile(entry.path()))
            presets.push_back(std::move(*preset));
    }
    return presets;
}

bool PresetStorage::SaveToStore(storage::JsonStore& store, const Preset& preset)
{
    if (preset.id.empty())
        return false;
    return store.PutRaw(kPresetItemType, preset.id, SerializeToJson(preset));
}

std::optional<Preset> PresetStorage::LoadFromStore(const storage::JsonStore& store, const std::string& id)
{
    const std::optional<std::string> text = store.GetRaw(kPresetItemType, id);
    if (!text)
        return std::nullopt;
    return DeserializeFromJson(*text);
}

std::vector<Preset> PresetStorage::LoadAllFromStore(const storage::JsonStore& store)
{
    const std::vector<storage::StoreItem> items = store.List(kPresetItemType);
    std::vector<Preset> presets;
    presets.reserve(items.size());
    for (const storage::StoreItem& item : items) {
        if (auto preset = DeserializeFromJson(item.json))
            presets.push_back(std::move(*preset));
        else
            util::AppendSessionLog("Skipped unreadable preset \"" + item.id + "\" in the document store");
    }
    return presets;
}

bool PresetStorage::ExistsInStore(const storage::JsonStore& store, const std::string& id)
{
    return store.Has(kPresetItemType, id);
}

bool PresetStorage::RemoveFromStore(storage::JsonStore& store, const std::string& id)
{
    return store.Remove(kPresetItemType, id);
}

} // namespace raredazo
