/*
 * Turns a JSON description of factory presets into a zip archive holding presets.json and the
 * impulse responses it refers to. BuildArchiveFile reads the source and writes the result;
 * BuildArchive does the work between in memory. Impulses are rendered first, because presets and
 * effect presets may name only the impulse ids gathered from them, and folders are checked against
 * the preset ids gathered after that. A failed check throws SourceError with the place in front of
 * the reason. Creation dates come from the source and zip times are fixed, which keeps the clock
 * out of the bytes.
 */
#include "tools/factory-content/FactoryArchiveBuilder.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <zip.h>

#include "engine/archives/PresetArchiveReader.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/ModelHasher.h"
#include "engine/foundation/Wav.h"
#include "engine/monitoring/EffectAnalysis.h"
#include "engine/presets/Preset.h"
#include "engine/presets/PresetStorage.h"

namespace quillmoor::factory_content {

namespace fs = std::filesystem;
using nlohmann::json;
using raredazo::EffectRegistry;
using raredazo::EffectTypeInfo;

namespace {

// Every entry carries this time (2024-01-01 00:00 in MS-DOS form), so the
// bytes do not depend on when the build ran.
constexpr std::uint16_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
constexpr std::uint16_t kDosTime = 0;

// The designed cabinet the impulses are rendered from.
constexpr const char* kImpulseSourceType = "cab_simple";
// Impulses are written at 48 kHz, their peak at -1 dBFS.
constexpr int kImpulseRate = static_cast<int>(raredazo::effect_analysis::kSampleRate);
// -1 dB as a linear factor: 10^(-1/20) is about 0.891.
constexpr double kImpulsePeak = 0.891;
// The widest level trim a preset's output node takes.
constexpr double kOutputTrimLimitDb = 24.0;

// Being noreturn, a call ends the caller's path, so the code after a failed check may rely on what
// was checked, as BuiltInType does when it dereferences its optional.
[[noreturn]] void Fail(const std::string& where, const std::string& why) {
    throw SourceError(where + ": " + why);
}

// The result refers into `object`, so it lives only as long as the caller's JSON does. A value
// that is not an object is reported as lacking the key, which spares callers a check of their own
// before the first lookup.
const json& Member(const json& object, const char* key, const std::string& where) {
    if (!object.is_object() || !object.contains(key))
        Fail(where, std::string("missing \"") + key + "\"");
    return object.at(key);
}

std::string Text(const json& object, const char* key, const std::string& where) {
    const json& value = Member(object, key, where);
    if (!value.is_string() || value.get_ref<const std::string&>().empty())
        Fail(where, std::string("\"") + key + "\" must be a non-empty string");
    return value.get<std::string>();
}

// Only an absent key gives the empty string; a key that is present must still hold non-empty text,
// so "description": "" is refused.
std::string OptionalText(const json& object, const char* key, const std::string& where) {
    return object.contains(key) ? Text(object, key, where) : std::string();
}

// An empty array passes. Callers that need at least one element, such as the chain and the preset
// list, check for that themselves.
const json& Array(const json& object, const char* key, const std::string& where) {
    const json& value = Member(object, key, where);
    if (!value.is_array())
        Fail(where, std::string("\"") + key + "\" must be an array");
    return value;
}

// A plain node or file identifier: letters, digits, "-" and "_" only, so that
// the archive reader keeps it as it is.
void RequirePlainId(const std::string& id, const std::string& where) {
    // The ranges are spelt out in ASCII rather than taken from the locale. Dots, spaces and
    // slashes fail, as does an id of 65 characters.
    const bool plain = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
    if (!plain)
        Fail(where, "\"" + id + "\" is not a plain identifier (letters, digits, - and _)");
}

// Looks the type up and refuses one that must load anything other than an impulse response. A type
// that can work without its file passes whatever its resource type is; the "ir" checks in
// BuildPreset and BuildEffectPresets then decide what it may be given.
EffectTypeInfo BuiltInType(const std::string& name, const std::string& where) {
    const std::optional<EffectTypeInfo> info = EffectRegistry::Instance().GetTypeInfo(name);
    if (!info)
        Fail(where, "no effect type \"" + name + "\"");
    // Factory content ships no models: only impulse responses made here.
    if (info->requiresResource && info->resourceType != "ir")
        Fail(where, "\"" + name + "\" needs a " + info->resourceType + " file, which factory content does not ship");
    return *info;
}

// The type's full parameter set: its defaults with the given values over them,
// each checked against the type's table.
std::map<std::string, double> Parameters(const EffectTypeInfo& info, const json& given, const std::string& where) {
    // Starting from the defaults means that the result names each parameter of the type, however
    // few the source gives.
    std::map<std::string, double> params;
    for (const raredazo::ParameterDef& def : info.parameters)
        params[def.key] = def.defaultValue;
    // Callers pass null when the source has no parameter object, which selects the plain defaults.
    if (given.is_null())
        return params;
    if (!given.is_object())
        Fail(where, "parameters must be an object");
    for (const auto& item : given.items()) {
        const std::string& key = item.key();
        const json& value = item.value();
        const auto def = std::find_if(info.parameters.begin(), info.parameters.end(),
                                      [&](const raredazo::ParameterDef& d) { return d.key == key; });
        if (def == info.parameters.end())
            Fail(where, info.name + " has no parameter \"" + key + "\"");
        if (!value.is_number())
            Fail(where, "\"" + key + "\" must be a number");
        const double v = value.get<double>();
        // Written as a negated in-range test so that a NaN, for which both comparisons are false,
        // fails too. The limits themselves are allowed.
        if (!(v >= def->min && v <= def->max))
            Fail(where, "\"" + key + "\" = " + value.dump() + " is outside " + info.name + "'s range");
        // A labelled parameter is a list of choices, so the value must sit a whole number of steps
        // above the minimum. With minimum 0 and step 1, 2 passes and 1.5 is half a step off. The
        // tolerance absorbs division error: 0.3 / 0.1 comes out just below 3 and still counts as
        // 3.
        if (!def->labels.empty() && def->step > 0.0) {
            const double steps = (v - def->min) / def->step;
            if (std::abs(steps - std::round(steps)) > 1e-9)
                Fail(where, "\"" + key + "\" = " + value.dump() + " names none of its choices");
        }
        // The key was found in the type's table, so this replaces a default and cannot add an
        // entry the type does not know.
        params[key] = v;
    }
    return params;
}

// A rendered impulse on its way into the archive. Presets refer to it by `id`, the zip entry is
// named after `fileName`, and `wav` is the complete encoded file that is both hashed and packed.
struct Impulse {
    std::string id;
    std::string name;
    std::string fileName;
    std::vector<std::uint8_t> wav;
};

// Validates one "impulses" item, renders the designed cabinet with its settings, brings the peak
// to kImpulsePeak and encodes the result as a mono WAV.
Impulse RenderImpulse(const json& source) {
    // Built before anything is validated, so it must cope with a source that is no object or has
    // no id; dump() prints an id of whatever JSON type it is.
    const std::string where = "impulse " + (source.is_object() && source.contains("id") ? source["id"].dump() : "?");
    Impulse impulse;
    impulse.id = Text(source, "id", where);
    RequirePlainId(impulse.id, where);
    impulse.name = Text(source, "name", where);
    impulse.fileName = Text(source, "fileName", where);
    RequirePlainId(fs::path(impulse.fileName).stem().string(), where);
    if (fs::path(impulse.fileName).extension() != ".wav")
        Fail(where, "the file name must end in .wav");
    const json& length = Member(source, "length", where);
    // The number must be written as an integer: 512.0 parses as floating point and is refused. At
    // 48 kHz the limits are about 5.3 ms and 1.37 s.
    if (!length.is_number_integer() || length.get<int>() < 256 || length.get<int>() > 65536)
        Fail(where, "\"length\" must be a whole number of frames from 256 to 65536");

    const EffectTypeInfo cabinet = BuiltInType(kImpulseSourceType, where);
    const std::map<std::string, double> params = Parameters(cabinet, Member(source, "cabinet", where), where);
    const auto rendered = raredazo::effect_analysis::RenderImpulse(kImpulseSourceType, params, length.get<int>());
    if (!rendered || rendered->empty())
        Fail(where, "the designed cabinet gave no fixed response for these settings");
    // One channel: the left microphone's side.
    std::vector<float> samples = rendered->front();
    float peak = 0.0f;
    for (const float s : samples)
        peak = std::max(peak, std::abs(s));
    // This has to precede the division below: at a peak of 1e-6 the scale would already be 891000,
    // raising mere rounding residue to full level.
    if (!(peak > 1e-6f) || !std::isfinite(peak))
        Fail(where, "the rendered impulse is silent or not finite");
    // One factor for all samples keeps the shape of the response and changes only its level; a
    // peak of 0.5 gives a scale of 1.782.
    const auto scale = static_cast<float>(kImpulsePeak / peak);
    for (float& s : samples)
        s *= scale;
    const std::vector<float>* channels[1] = {&samples};
    impulse.wav = raredazo::util::Encode16BitWav(channels, kImpulseRate);
    if (impulse.wav.empty())
        Fail(where, "the impulse could not be encoded");
    return impulse;
}

// The reference carries the id alone. The "resources" list that BuildArchive writes ties that id
// to a file name and hash.
raredazo::ResourceRef IrReference(const std::string& id) {
    raredazo::ResourceRef ref;
    ref.resourceType = "ir";
    ref.resourceId = id;
    return ref;
}

// Builds one preset as a straight chain of effects and returns it in the stored JSON form.
// `archive` is the whole source, which supplies the author and date shared by its presets;
// `impulseIds` must already hold the impulses of this archive.
json BuildPreset(const json& source, const json& archive, const std::set<std::string>& impulseIds) {
    const std::string where = "preset " + (source.is_object() && source.contains("id") ? source["id"].dump() : "?");
    raredazo::Preset preset;
    preset.id = Text(source, "id", where);
    RequirePlainId(preset.id, where);
    preset.name = Text(source, "name", where);
    preset.author = Text(archive, "author", "archive");
    preset.category = "Factory";
    preset.description = OptionalText(source, "description", where);
    // Both times come from the source instead of the clock, so rebuilding an unchanged source does
    // not alter the preset.
    preset.createdAt = preset.modifiedAt = Text(archive, "createdAt", "archive");
    if (source.contains("tags"))
        for (const json& tag : Array(source, "tags", where)) {
            if (!tag.is_string())
                Fail(where, "tags must be strings");
            preset.tags.push_back(tag.get<std::string>());
        }

    const json& chain = Array(source, "chain", where);
    if (chain.empty())
        Fail(where, "the chain is empty");
    std::set<std::string> nodeIds;
    // The node that the next edge starts from. A chain of a and b becomes the edges __input__ to
    // a, a to b, and b to __output__, the last one added after the loop.
    std::string previous = "__input__";
    for (std::size_t i = 0; i < chain.size(); ++i) {
        const json& step = chain[i];
        // Text also establishes that the step is an object, which the lookups with contains and []
        // further down rely on.
        const std::string type = Text(step, "type", where);
        const std::string at = where + ", node " + std::to_string(i) + " (" + type + ")";
        const EffectTypeInfo info = BuiltInType(type, at);
        raredazo::GraphNode node;
        // Without an id of its own a node is named after its type and place, so "cab_simple" at
        // index 2 becomes "cab_simple_2". Moving such a step in the chain changes its id.
        node.id = step.contains("id") ? Text(step, "id", at) : type + "_" + std::to_string(i);
        RequirePlainId(node.id, at);
        // Ids must be unique because the edges name nodes by id; a generated id can also clash
        // with one given earlier. The "__" prefix is kept for the two ends of the graph.
        if (!nodeIds.insert(node.id).second || node.id.starts_with("__"))
            Fail(at, "node id \"" + node.id + "\" is taken");
        node.type = info.id;
        node.category = info.category;
        node.label = step.contains("label") ? Text(step, "label", at) : info.name;
        if (step.contains("enabled")) {
            if (!step["enabled"].is_boolean())
                Fail(at, "\"enabled\" must be true or false");
            node.enabled = step["enabled"].get<bool>();
        }
        node.params = Parameters(info, step.contains("params") ? step["params"] : json(), at);
        // An "ir" needs both a type that takes one and an impulse built for this archive. Leaving
        // it out is an error only for a type that cannot work without its file.
        if (step.contains("ir")) {
            const std::string ir = Text(step, "ir", at);
            if (info.resourceType != "ir")
                Fail(at, info.name + " takes no impulse response");
            if (impulseIds.count(ir) == 0)
                Fail(at, "no impulse \"" + ir + "\" in this archive");
            node.resources.push_back(IrReference(ir));
        } else if (info.requiresResource) {
            Fail(at, info.name + " needs an \"ir\"");
        }
        // The edge and `previous` copy the id, so both steps must come before the node is moved
        // into the graph.
        preset.graph.edges.push_back({previous, node.id, 0, 0, 1.0});
        previous = node.id;
        preset.graph.nodes.push_back(std::move(node));
    }
    preset.graph.edges.push_back({previous, "__output__", 0, 0, 1.0});
    // Must come before the trim: the loop below looks for a node called "__output__", an id that
    // the chain's own nodes may not use.
    raredazo::EnsurePresetBoundaryGainNodes(preset.graph);
    if (source.contains("outputGainDb")) {
        const json& trim = source["outputGainDb"];
        // Exactly -24 and +24 are accepted; the negated comparison also turns away a NaN.
        if (!trim.is_number() || !(std::abs(trim.get<double>()) <= kOutputTrimLimitDb))
            Fail(where, "\"outputGainDb\" must be a number of dB from -24 to +24");
        for (raredazo::GraphNode& node : preset.graph.nodes)
            if (node.id == "__output__")
                node.params["gainDb"] = trim.get<double>();
    }
    // The scene is made from the graph, output trim included.
    raredazo::NormalizePresetScenes(preset);
    // Going through the storage serialiser gives the archive the same JSON form as a stored
    // preset. BuildArchive reads the id back from this result.
    return json::parse(raredazo::PresetStorage::SerializeToJson(preset));
}

// Returns an object from effect type to its presets. Null, which BuildArchive passes when the
// source has no such section, gives an empty object, and the section is then left out of the
// document.
json BuildEffectPresets(const json& source, const std::set<std::string>& impulseIds) {
    json result = json::object();
    if (source.is_null())
        return result;
    if (!source.is_object())
        Fail("effectPresets", "must be an object of effect type to presets");
    for (const auto& [type, list] : source.items()) {
        const std::string where = "effect presets of " + type;
        const EffectTypeInfo info = BuiltInType(type, where);
        if (!list.is_array())
            Fail(where, "must be an array");
        json& presets = result[info.id];
        for (const json& item : list) {
            const std::string id = Text(item, "id", where);
            RequirePlainId(id, where);
            json preset = {{"id", id},
                           {"name", Text(item, "name", where)},
                           {"parameters", Parameters(info, item.contains("parameters") ? item["parameters"] : json(),
                                                     where + " \"" + id + "\"")}};
            if (item.contains("ir")) {
                const std::string ir = Text(item, "ir", where);
                // Unlike BuildPreset, this reports a type that takes no impulse and an unknown
                // impulse id with one message.
                if (info.resourceType != "ir" || impulseIds.count(ir) == 0)
                    Fail(where, "\"" + id + "\" names no impulse of this archive it can load");
                preset["resources"] = json::array({{{"resourceType", "ir"}, {"resourceId", ir}}});
            }
            presets.push_back(std::move(preset));
        }
    }
    return result;
}

// Checks that every folder names presets of the archive, at every depth.
void CheckFolders(const json& folders, const std::set<std::string>& presetIds, const std::string& where) {
    // `where` grows by the folder's name at each level, so an error deep down shows its path, such
    // as presetFolders "Clean" "Bright". Every folder needs a "presetIds" array, though it may be
    // empty; "children" is optional.
    if (!folders.is_array())
        Fail(where, "folders must be an array");
    for (const json& folder : folders) {
        const std::string name = Text(folder, "name", where);
        for (const json& id : Array(folder, "presetIds", where + " \"" + name + "\""))
            if (!id.is_string() || presetIds.count(id.get<std::string>()) == 0)
                Fail(where + " \"" + name + "\"", "names no preset " + id.dump());
        if (folder.contains("children"))
            CheckFolders(folder["children"], presetIds, where + " \"" + name + "\"");
    }
}

// One archive entry: its path inside the zip and its contents. libzip reads `data` in place, so it
// must stay unchanged until the archive is closed.
struct ZipFile {
    std::string name;
    std::vector<std::uint8_t> data;
};

// Packs the files in the given order into a zip held in memory. `target` is the growing buffer
// that libzip writes to; it has to outlive the archive so that the bytes can be read back
// afterwards.
std::vector<std::uint8_t> WriteZip(const std::vector<ZipFile>& files) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_t* archive = target ? zip_open_from_source(target, ZIP_TRUNCATE, &error) : nullptr;
    if (archive == nullptr) {
        // A failed open leaves the source with the caller, so it is released here.
        if (target)
            zip_source_free(target);
        zip_error_fini(&error);
        throw SourceError("zip: could not start an archive in memory");
    }
    // Closing or discarding the archive drops its own reference to the buffer. This extra one
    // keeps the finished bytes alive for the reading below and is given back by zip_source_free.
    zip_source_keep(target);
    // For use only while the archive is open: it discards the archive, then gives up the kept
    // reference, then throws.
    auto fail = [&](const std::string& why) {
        zip_discard(archive);
        zip_source_free(target);
        zip_error_fini(&error);
        throw SourceError("zip: " + why);
    };
    for (const ZipFile& file : files) {
        // The archive reads the data when it is closed; `files` outlives that.
        zip_source_t* data = zip_source_buffer(archive, file.data.data(), file.data.size(), 0);
        // On success the archive takes over `data`; on failure it still belongs to this function,
        // hence the free below. A name that is already in the archive makes the add fail.
        const zip_int64_t index = data ? zip_file_add(archive, file.name.c_str(), data, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (data)
                zip_source_free(data);
            fail("could not add " + file.name);
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        // Without a set time libzip would stamp the entry with the current one, and two builds of
        // the same source would differ.
        if (zip_file_set_dostime(archive, entry, kDosTime, kDosDate, 0) != 0 ||
            zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 9) != 0)
            fail("could not set up " + file.name);
    }
    // The entries are compressed and written only here. A failed close leaves the archive open, so
    // fail() can still discard it; the error text is copied into its argument before the archive
    // that owns it goes away.
    if (zip_close(archive) != 0)
        fail(zip_strerror(archive));

    std::vector<std::uint8_t> bytes;
    if (zip_source_open(target) == 0) {
        // The size is found by seeking to the end. A failed tell returns a negative number, which
        // becomes an empty buffer.
        zip_source_seek(target, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(target);
        zip_source_seek(target, 0, SEEK_SET);
        bytes.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
        // A short read empties the buffer, so emptiness stands for failure in the check below,
        // which throws only after the source has been released.
        if (zip_source_read(target, bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size()))
            bytes.clear();
        zip_source_close(target);
    }
    zip_source_free(target);
    zip_error_fini(&error);
    if (bytes.empty())
        throw SourceError("zip: the finished archive could not be read back");
    return bytes;
}

}  // namespace

// Builds the archive in memory without touching the disk. The order matters: impulses, then
// presets, then folders and effect presets, since each check needs ids collected earlier.
BuiltArchive BuildArchive(const json& source) {
    if (!source.is_object())
        Fail("archive", "the source must be a JSON object");
    BuiltArchive built;
    built.fileName = Text(source, "fileName", "archive");
    // Separators are refused because BuildArchiveFile appends this name to its target folder.
    if (!built.fileName.ends_with(".quillmoor.presets") || built.fileName.find('/') != std::string::npos ||
        built.fileName.find('\\') != std::string::npos)
        Fail("archive", "\"fileName\" must be a plain file name ending in .quillmoor.presets");

    std::vector<Impulse> impulses;
    std::set<std::string> impulseIds;
    std::set<std::string> impulseFiles;
    if (source.contains("impulses"))
        for (const json& item : Array(source, "impulses", "archive")) {
            impulses.push_back(RenderImpulse(item));
            // Ids must differ because presets select impulses by id, and file names because each
            // becomes an entry under "resources/".
            if (!impulseIds.insert(impulses.back().id).second || !impulseFiles.insert(impulses.back().fileName).second)
                Fail("impulse \"" + impulses.back().id + "\"", "its id or file name is taken");
        }

    json presets = json::array();
    std::set<std::string> presetIds;
    for (const json& item : Array(source, "presets", "archive")) {
        presets.push_back(BuildPreset(item, source, impulseIds));
        if (!presetIds.insert(presets.back()["id"].get<std::string>()).second)
            Fail("preset " + presets.back()["id"].dump(), "its id is taken");
    }
    if (presets.empty())
        Fail("archive", "no presets");

    // The hash covers the encoded WAV bytes, the same ones packed below, so any later change to
    // `wav` would have to come before this.
    const raredazo::ModelHasher hasher;
    json resources = json::array();
    for (const Impulse& impulse : impulses)
        resources.push_back({{"id", impulse.id},
                             {"name", impulse.name},
                             {"category", "cab"},
                             {"type", "ir"},
                             {"fileName", impulse.fileName},
                             {"hash", hasher.HashBytes(impulse.wav)}});

    // `presets` and `resources` are moved from here on; the final count uses `presetIds` and
    // `impulses` instead.
    json document = {{"presets", std::move(presets)}, {"resources", std::move(resources)}};
    if (source.contains("presetFolders")) {
        CheckFolders(source["presetFolders"], presetIds, "presetFolders");
        document["presetFolders"] = source["presetFolders"];
    }
    const json effectPresets = BuildEffectPresets(source.value("effectPresets", json()), impulseIds);
    if (!effectPresets.empty())
        document["effectPresets"] = effectPresets;

    // nlohmann::json keeps object keys sorted, so the text does not depend on the order in which
    // members were added.
    const std::string text = document.dump(1);
    std::vector<ZipFile> files{{"presets.json", std::vector<std::uint8_t>(text.begin(), text.end())}};
    for (const Impulse& impulse : impulses)
        files.push_back({"resources/" + impulse.fileName, impulse.wav});
    built.bytes = WriteZip(files);

    // What the program will make of it: the reader must take every preset.
    std::string error;
    const auto parsed = raredazo::controller_detail::ParseFactoryPresetArchive(built.fileName, built.bytes, error);
    if (!parsed)
        Fail(built.fileName, "the archive reader refuses it: " + error);
    // `presetIds` holds one id per preset, duplicates having been refused, so its size is the
    // number of presets written.
    if (parsed->presets.size() != presetIds.size() || parsed->resources.size() != impulses.size())
        Fail(built.fileName, "the archive reader did not find every preset and impulse");
    return built;
}

// Reads the source file, builds its archive, writes it into `folder` under the name the source
// gives, and returns the path written. An empty source file fails at the parse.
fs::path BuildArchiveFile(const fs::path& sourceFile, const fs::path& folder) {
    std::ifstream in(sourceFile, std::ios::binary);
    if (!in)
        throw SourceError(sourceFile.string() + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    json source;
    try {
        source = json::parse(text.str());
    } catch (const json::exception& e) {
        throw SourceError(sourceFile.string() + ": " + e.what());
    }
    BuiltArchive built;
    try {
        built = BuildArchive(source);
    } catch (const SourceError& e) {
        // Caught and thrown again to put the source file's path in front, since BuildArchive knows
        // only places within the JSON.
        throw SourceError(sourceFile.string() + ": " + e.what());
    }
    // The error code is not examined; whether the build fails is decided by the write below.
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path target = folder / built.fileName;
    if (!raredazo::util::WriteFileAtomic(target, built.bytes))
        throw SourceError(target.string() + ": cannot be written");
    return target;
}

}  // namespace quillmoor::factory_content
