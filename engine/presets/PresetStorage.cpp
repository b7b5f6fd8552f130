/*
 * Turns presets into JSON text and back, and keeps that text in files or in a document store.
 * Writing goes through WriteDocument and reading through ReadPresetText and ReadDocument; the
 * public functions differ in the two settings they hand over. One is the base folder: with it,
 * resource paths are converted between stored and runtime form, without it they stay as they are.
 * The other says whether the designed peak input level takes part. Readers throw on a malformed
 * member deep inside, and ReadPresetText turns that into an absent preset.
 */
#include "engine/presets/PresetStorage.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using Base = std::optional<fs::path>;

// The store functions below share this item type as the first half of their key; the preset id is
// the second.
constexpr const char* kPresetItemType = "preset";
constexpr const char* kBlendType = "8a22c0f8-413b-42c1-b9ba-d543cf011d9e";

// Thrown for a document that cannot be read; caught at the reader's edge.
constexpr auto Unreadable = json_read::ThrowWrongType;

// ---- Paths ----

bool HasUnsafeRelativeSegments(const fs::path& p) {
    // Elements are compared as written, without normalising first, so "a/../b" counts as well as
    // "../b". A rooted path is not relative and gives false.
    if (p.empty() || p.has_root_directory()) return false;
    for (const fs::path& element : p)
        if (element == "..") return true;
    return false;
}

// weakly_canonical resolves links in the part of the path that exists and accepts a missing rest,
// so the file need not be there. If the file system reports an error, the path is tidied by its
// text alone.
fs::path CanonicalOrNormal(const fs::path& p) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : canonical;
}

// A path inside the base folder is stored relative to it; anything else, and a
// relative input (which no folder anchors), is stored as it is.
fs::path BuildPathForStorage(const fs::path& p, const Base& base) {
    if (p.empty() || !base || !p.has_root_directory()) return p;
    // Both sides are made canonical in the same way; otherwise a base folder reached through a
    // link would not match a file inside it.
    const fs::path relative = CanonicalOrNormal(p).lexically_relative(CanonicalOrNormal(*base));
    // An empty result means that no relative path exists, for instance between different roots.
    if (relative.empty() || relative.has_root_directory()) return p;
    // A ".." shows that the file lies outside the base. With base /lib, /lib/ir/a.wav is stored as
    // ir/a.wav, while /other/a.wav would become ../other/a.wav and is therefore stored as given.
    for (const fs::path& element : relative)
        if (element == "..") return p;
    return relative;
}

// The way back from BuildPathForStorage: with base /lib, ir/a.wav becomes /lib/ir/a.wav. Rooted
// paths, and any path when there is no base, come back unchanged.
fs::path ResolveStoredPathForRuntime(const fs::path& stored, const Base& base) {
    if (stored.empty()) return stored;
    if (!stored.has_root_directory() && base) {
        // A relative path that contains ".." is not joined to the base; it is returned as written.
        if (HasUnsafeRelativeSegments(stored)) return stored;
        return (*base / stored).lexically_normal();
    }
    return stored;
}

// ---- Writers ----

// The graph form of the preset document: resource paths relative to the base
// folder, node types resolved through the registry's aliases, a gain kept unless
// it is exactly 1.0, every node and edge an object, and no older single
// "resource" member.
GraphJsonForm PresetGraphForm(const Base& base) {
    GraphJsonForm form;
    // The lambdas capture base by value because the form is returned and can outlive the reference
    // passed in.
    form.storedPath = [base](const fs::path& p) { return util::PathToUtf8(BuildPathForStorage(p, base)); };
    form.runtimePath = [base](const std::string& text) {
        return ResolveStoredPathForRuntime(util::PathFromUtf8(text), base);
    };
    // A blend node's resources are rebuilt from its blend definition.
    form.writesResources = [](const GraphNode& node) {
        // Both conditions count: a blend node without a blendId has no definition to rebuild from,
        // so its resources are written like those of other nodes.
        return node.type != kBlendType || node.config.find("blendId") == node.config.end();
    };
    form.finishNode = [](GraphNode& node) { node.type = EffectRegistry::Instance().Resolve(node.type); };
    form.unityGainTolerance = 0.0;
    form.elementsMustBeObjects = true;
    form.readsOlderResource = false;
    return form;
}

// The id and graph are written even when empty; a missing title is read back as an empty one.
json SerializePresetScene(const PresetScene& scene, const Base& base) {
    json object = json::object();
    object["id"] = scene.id;
    if (!scene.title.empty()) object["title"] = scene.title;
    object["graph"] = SerializeSignalGraph(scene.graph, PresetGraphForm(base));
    return object;
}

// Id, type and name are written even when empty. The other members are left out when empty, which
// DeserializeEmbeddedResource reads back as empty, so nothing is lost.
json SerializeEmbeddedResource(const EmbeddedResource& resource, const Base& base) {
    json object = json::object();
    object["id"] = resource.id;
    object["type"] = resource.type;
    object["name"] = resource.name;
    if (!resource.hash.empty()) object["hash"] = resource.hash;
    if (!resource.data.empty()) object["data"] = resource.data;
    if (!resource.originalPath.empty())
        object["originalPath"] = util::PathToUtf8(BuildPathForStorage(resource.originalPath, base));
    return object;
}

// The document of a preset; the file form passes its folder and leaves out
// the designed peak input level.
std::string WriteDocument(const Preset& preset, const Base& base, bool withDesignedPeak) {
    // The code below must read from copy and not from preset, since only the copy has normalised
    // scenes.
    Preset copy = preset;
    NormalizePresetScenes(copy);
    json doc = json::object();
    doc["id"] = copy.id;
    doc["name"] = copy.name;
    doc["version"] = copy.version;
    // From here on, empty text is left out; ReadDocument gives an empty string for an absent
    // member, so both forms read the same.
    if (!copy.author.empty()) doc["author"] = copy.author;
    if (!copy.category.empty()) doc["category"] = copy.category;
    if (!copy.description.empty()) doc["description"] = copy.description;
    if (!copy.createdAt.empty()) doc["createdAt"] = copy.createdAt;
    if (!copy.modifiedAt.empty()) doc["modifiedAt"] = copy.modifiedAt;
    if (!copy.tags.empty()) doc["tags"] = copy.tags;
    // Needs both the flag and a value, so an unset level leaves no member behind.
    if (withDesignedPeak && copy.designedPeakInputDbfs) doc["designedPeakInputDbfs"] = *copy.designedPeakInputDbfs;
    json scenes = json::array();
    for (const PresetScene& scene : copy.scenes) scenes.push_back(SerializePresetScene(scene, base));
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

// Text members: absent gives empty, another type makes the document unreadable.
using json_read::CheckedTextOr;

// The decimal integer at the start of the text: leading white space and a sign
// allowed, anything after the digits ignored.
std::int32_t LeadingInt32(const json& value) {
    // The value must be a string, which ReadVersion checks first. "2.1-beta" gives 2 and " 7"
    // gives 7, while "v2" has no leading digits and makes the document unreadable. The reference
    // avoids a copy and keeps begin valid as long as value lives.
    const std::string& text = value.get_ref<const std::string&>();
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    // Three separate failures: no digits at all, a number too large for long long, and one that
    // fits there but not in 32 bits.
    if (end == begin || errno == ERANGE || v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        Unreadable("version must start with a 32-bit integer", value);
    return static_cast<std::int32_t>(v);
}

// Starts from 2, lets "version" replace it as number or text, and then lets a numeric
// "formatVersion" win over both. A version of "1" with a formatVersion of 3 gives 3. Members of
// other types are passed over.
std::int32_t ReadVersion(const json& doc) {
    std::int32_t version = 2;
    if (const auto it = doc.find("version"); it != doc.end()) {
        if (it->is_number())
            version = json_read::TruncatedInt32(*it);
        else if (it->is_string())
            version = LeadingInt32(*it);
    }
    if (const auto it = doc.find("formatVersion"); it != doc.end() && it->is_number())
        version = json_read::TruncatedInt32(*it);
    return version;
}

// Expects an object; ReadDocument filters the elements before calling.
PresetScene DeserializePresetScene(const json& value, const Base& base) {
    PresetScene scene;
    scene.id = CheckedTextOr(value, "id");
    scene.title = CheckedTextOr(value, "title");
    if (const auto it = value.find("graph"); it != value.end() && it->is_object())
        scene.graph = DeserializeSignalGraph(*it, PresetGraphForm(base));
    // Also covers a scene without a graph member, whose graph is still empty at this point.
    EnsurePresetBoundaryGainNodes(scene.graph);
    return scene;
}

EmbeddedResource DeserializeEmbeddedResource(const json& value, const Base& base) {
    // Stricter than for scenes: one entry that is not an object makes the whole document
    // unreadable.
    if (!value.is_object()) Unreadable("embedded resource must be object", value);
    EmbeddedResource resource;
    resource.id = CheckedTextOr(value, "id");
    resource.type = CheckedTextOr(value, "type");
    resource.name = CheckedTextOr(value, "name");
    resource.hash = CheckedTextOr(value, "hash");
    resource.data = CheckedTextOr(value, "data");
    // An absent path stays empty and does not turn into the base folder, because
    // ResolveStoredPathForRuntime returns empty input at once.
    resource.originalPath = ResolveStoredPathForRuntime(util::PathFromUtf8(CheckedTextOr(value, "originalPath")), base);
    return resource;
}

// Throws json exceptions for an unreadable document.
Preset ReadDocument(const json& doc, const Base& base, bool withDesignedPeak) {
    if (!doc.is_object()) Unreadable("preset document must be object", doc);
    Preset preset;
    preset.id = CheckedTextOr(doc, "id");
    preset.name = CheckedTextOr(doc, "name");
    preset.version = ReadVersion(doc);
    preset.author = CheckedTextOr(doc, "author");
    preset.category = CheckedTextOr(doc, "category");
    preset.description = CheckedTextOr(doc, "description");
    preset.createdAt = CheckedTextOr(doc, "createdAt");
    preset.modifiedAt = CheckedTextOr(doc, "modifiedAt");
    if (const auto it = doc.find("tags"); it != doc.end() && it->is_array()) {
        preset.tags.reserve(it->size());
        // get throws for a tag that is not text, so a single such tag makes the document
        // unreadable.
        for (const json& tag : *it) preset.tags.push_back(tag.get<std::string>());
    }
    // A level of the wrong type is ignored and does not fail the document, unlike a wrong type in
    // the text members above.
    if (withDesignedPeak)
        if (const auto it = doc.find("designedPeakInputDbfs"); it != doc.end() && json_read::IsFiniteNumber(*it))
            preset.designedPeakInputDbfs = it->get<double>();
    // WriteDocument writes no top-level graph, but one found in a document is still read. It has
    // to be in place before NormalizePresetScenes, so that normalising sees it together with the
    // scenes.
    if (const auto it = doc.find("graph"); it != doc.end() && it->is_object())
        preset.graph = DeserializeSignalGraph(*it, PresetGraphForm(base));
    // Elements that are not objects are skipped and the remaining scenes kept.
    if (const auto it = doc.find("scenes"); it != doc.end() && it->is_array())
        for (const json& element : *it)
            if (element.is_object()) preset.scenes.push_back(DeserializePresetScene(element, base));
    NormalizePresetScenes(preset);
    if (const auto it = doc.find("embeddedResources"); it != doc.end() && it->is_array()) {
        preset.embeddedResources.reserve(it->size());
        for (const json& element : *it) preset.embeddedResources.push_back(DeserializeEmbeddedResource(element, base));
    }
    return preset;
}

// Text that is not JSON shows up as a discarded document, wrong content as an exception; callers
// see the same absent result for both.
std::optional<Preset> ReadPresetText(const std::string& text, const Base& base, bool withDesignedPeak) {
    try {
        const json doc = json_read::ParseDocumentOrDiscarded(text);
        if (doc.is_discarded()) return std::nullopt;
        return ReadDocument(doc, base, withDesignedPeak);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// True when "<id>.json" names a file directly inside a folder.
bool IsFileNameId(const std::string& id) {
    if (id == "." || id == "..") return false;
    // The cast matters where char is signed: bytes of 0x80 and above would be negative there, pass
    // as smaller than 0x20 and rule out ids with non-ASCII UTF-8 text.
    for (const char c : id)
        if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// The folder that holds the file, made absolute so that stored relative paths
// never depend on the working directory.
fs::path FolderOf(const fs::path& file) {
    return fs::absolute(file).parent_path();
}

}  // namespace

// Passes no base folder, since an item in the store has no folder its paths could be relative to.
std::string PresetStorage::SerializeToJson(const Preset& preset) {
    return WriteDocument(preset, std::nullopt, true);
}

std::optional<Preset> PresetStorage::DeserializeFromJson(const std::string& text) {
    return ReadPresetText(text, std::nullopt, true);
}

// The whole text is built before the file is touched, so a preset that cannot be serialised leaves
// an existing file as it was. Failures to create the folder or build the text also end as false.
bool PresetStorage::SaveToFile(const Preset& preset, const fs::path& file) {
    try {
        const fs::path folder = FolderOf(file);
        fs::create_directories(folder);
        const std::string text = WriteDocument(preset, folder, false);
        return util::WriteTextFileAtomic(file, text);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<Preset> PresetStorage::LoadFromFile(const fs::path& file) {
    try {
        // Binary mode hands the bytes to the parser without line-end translation.
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        // The folder is the one the file lies in now, so a preset moved together with its
        // resources still finds them. With the flag false, a designed peak level present in the
        // file is ignored.
        return ReadPresetText(text.str(), FolderOf(file), false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void PresetStorage::SaveAllToDirectory(const std::vector<Preset>& presets, const fs::path& folder) {
    fs::create_directories(folder);
    for (const Preset& preset : presets)
        if (IsFileNameId(preset.id)) SaveToFile(preset, folder / (preset.id + ".json"));
}

std::vector<Preset> PresetStorage::LoadAllFromDirectory(const fs::path& folder) {
    std::vector<Preset> presets;
    std::error_code ec;
    // With the error code, exists gives false instead of throwing, so a folder that cannot be
    // queried also yields an empty list.
    if (!fs::exists(folder, ec)) return presets;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // An entry whose type cannot be determined is skipped and the listing goes on. The
        // extension is compared exactly, so "a.JSON" is not loaded.
        std::error_code entryError;
        if (!entry.is_regular_file(entryError) || entry.path().extension() != ".json") continue;
        if (auto preset = LoadFromFile(entry.path())) presets.push_back(std::move(*preset));
    }
    return presets;
}

bool PresetStorage::SaveToStore(storage::JsonStore& store, const Preset& preset) {
    // The id is the item's key in the store, so a preset without one is refused.
    if (preset.id.empty()) return false;
    return store.PutRaw(kPresetItemType, preset.id, SerializeToJson(preset));
}

// Absent means either that there is no such item or that its text cannot be read; ExistsInStore
// looks at the item alone and can tell the two apart.
std::optional<Preset> PresetStorage::LoadFromStore(const storage::JsonStore& store, const std::string& id) {
    const std::optional<std::string> text = store.GetRaw(kPresetItemType, id);
    if (!text) return std::nullopt;
    return DeserializeFromJson(*text);
}

std::vector<Preset> PresetStorage::LoadAllFromStore(const storage::JsonStore& store) {
    const std::vector<storage::StoreItem> items = store.List(kPresetItemType);
    std::vector<Preset> presets;
    presets.reserve(items.size());
    for (const storage::StoreItem& item : items) {
        // One unreadable item costs only itself: its id is logged and the loop goes on.
        if (auto preset = DeserializeFromJson(item.json))
            presets.push_back(std::move(*preset));
        else
            util::AppendSessionLog("Skipped unreadable preset \"" + item.id + "\" in the document store");
    }
    return presets;
}

bool PresetStorage::ExistsInStore(const storage::JsonStore& store, const std::string& id) {
    return store.Has(kPresetItemType, id);
}

bool PresetStorage::RemoveFromStore(storage::JsonStore& store, const std::string& id) {
    return store.Remove(kPresetItemType, id);
}

}  // namespace raredazo
