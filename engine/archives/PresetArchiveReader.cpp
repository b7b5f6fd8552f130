/*
 * Turns the bytes of a preset archive into one in-memory record of presets, resources, blends and
 * folders. The zip is opened first, then its JSON document is parsed, and the record is filled
 * with the side data before the presets, so a caller gets a record only when the whole pass has
 * succeeded. Side data of the wrong shape is skipped, whereas a missing resource file or an
 * unparsable preset fails the archive. Effect presets take a separate path that rebuilds them from
 * known members alone.
 */
#include "engine/archives/PresetArchiveReader.h"

#include <exception>

#include "engine/archives/ImportedPresetSanitizer.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo::controller_detail {

namespace {

using nlohmann::json;

bool ReadPreset(const json& element, const std::filesystem::path& archivePath, ParsedFactoryPresetArchive& record,
                std::string& error) {
    // The element goes back to text because the deserializer used here takes a JSON string rather
    // than a parsed value.
    std::optional<Preset> preset = PresetStorage::DeserializeFromJson(element.dump());
    if (!preset) {
        error = "Failed to parse preset JSON from archive " + util::PathToUtf8(archivePath.filename());
        return false;
    }
    // Sanitising happens before the preset enters the record, so callers never see the raw
    // imported form.
    SanitizeImportedPreset(*preset);
    record.presets.push_back(std::move(*preset));
    return true;
}

}  // namespace

std::optional<ParsedFactoryPresetArchive> ParseFactoryPresetArchive(const std::filesystem::path& archivePath,
                                                                    const std::vector<std::uint8_t>& bytes,
                                                                    std::string& error,
                                                                    const PresetArchiveLimits& limits) {
    ZipMemoryReader zip(bytes, limits.zip);
    if (!zip.IsOpen()) {
        error = "Invalid zip archive";
        return std::nullopt;
    }
    // When both documents are present, preset.json wins and presets.json is not read.
    const bool single = zip.Contains("preset.json");
    if (!single && !zip.Contains("presets.json")) {
        error = "Archive is missing preset.json or presets.json";
        return std::nullopt;
    }
    ParsedFactoryPresetArchive record;

    std::optional<std::vector<std::uint8_t>> documentBytes =
        zip.Extract(single ? "preset.json" : "presets.json", limits.maxDocumentBytes);
    // Stays null when extraction or parsing fails, so the object test below catches both cases as
    // well as a root that is an array or a plain value.
    json document;
    if (documentBytes) {
        const std::string text(documentBytes->begin(), documentBytes->end());
        // Frees the raw bytes before parsing, so that a large document is not held twice beside
        // its parsed tree.
        documentBytes.reset();
        try {
            document = json_read::ParseDocument(text, limits.maxDocumentNesting);
        } catch (const json::parse_error& parseError) {
            error = parseError.what();
        }
    }
    if (!document.is_object()) {
        // A parser message already in error is more precise and is kept. This relies on the caller
        // passing in an empty string.
        if (error.empty()) error = "Archive JSON is invalid";
        return std::nullopt;
    }

    if (const auto resources = document.find("resources"); resources != document.end() && resources->is_array()) {
        for (const json& descriptor : *resources) {
            if (!descriptor.is_object()) continue;
            FactoryArchiveResourceEntry entry;
            entry.id = json_read::CheckedTextOr(descriptor, "id", "");
            // An absent name falls back to the id, which is why the id has to be read first.
            entry.name = json_read::CheckedTextOr(descriptor, "name", entry.id);
            entry.category = json_read::CheckedTextOr(descriptor, "category", "");
            entry.type = json_read::CheckedTextOr(descriptor, "type", "");
            entry.fileName = json_read::CheckedTextOr(descriptor, "fileName", "");
            entry.hash = json_read::CheckedTextOr(descriptor, "hash", "");
            // Tested before extraction, so an incomplete descriptor is ignored even if its file is
            // absent. Name, category and hash may stay empty.
            if (entry.type.empty() || entry.id.empty() || entry.fileName.empty()) continue;
            // The name only finds an entry of the zip; it never becomes a path here.
            std::optional<std::vector<std::uint8_t>> data = zip.Extract("resources/" + entry.fileName);
            // A complete descriptor promises a file: with fileName "amp.nam" and no entry
            // "resources/amp.nam", the whole archive is refused.
            if (!data) {
                error = "Archive resource missing: resources/" + entry.fileName;
                return std::nullopt;
            }
            entry.data = std::move(*data);
            record.resources.push_back(std::move(entry));
        }
    }
    if (const auto blends = document.find("blends"); blends != document.end() && blends->is_array())
        for (const json& blend : *blends)
            if (blend.is_object()) record.blends.push_back(blend);
    // Copied without looking at the elements, so code that walks the folders has to cope with
    // malformed ones.
    if (const auto folders = document.find("presetFolders"); folders != document.end() && folders->is_array())
        record.presetFolders = *folders;
    if (const auto effectPresets = document.find("effectPresets"); effectPresets != document.end())
        record.effectPresets = ReadArchiveEffectPresets(*effectPresets);
    if (const auto tones = document.find("tone3000Resources"); tones != document.end() && tones->is_array()) {
        // The list and its count are set together. StartPresetArchiveSession refuses an archive
        // whose count is not zero.
        record.tone3000Resources = *tones;
        record.tone3000ResourceCount = tones->size();
    }

    if (single) {
        const auto preset = document.find("preset");
        if (preset == document.end() || !preset->is_object()) {
            error = "Archive has no preset data";
            return std::nullopt;
        }
        if (!ReadPreset(*preset, archivePath, record, error)) return std::nullopt;
    } else {
        const auto presets = document.find("presets");
        if (presets == document.end() || !presets->is_array() || presets->empty()) {
            error = "Archive has no presets data";
            return std::nullopt;
        }
        // Elements that are not objects are skipped, but one object that fails to parse ends the
        // read. An array such as [1, 2] therefore succeeds with no presets, and callers that need
        // one must check for that.
        for (const json& element : *presets)
            if (element.is_object() && !ReadPreset(element, archivePath, record, error)) return std::nullopt;
    }
    return record;
}

// Builds a fresh object and copies over only what passes the checks, so unknown members of the
// input cannot slip through.
nlohmann::json ReadArchiveEffectPresets(const nlohmann::json& value) {
    json result = json::object();
    if (!value.is_object()) return result;
    // nlohmann's object keeps its members in ascending key order.
    for (const auto& [type, list] : value.items()) {
        if (type.empty() || !list.is_array()) continue;
        json cleaned = json::array();
        for (const json& element : list) {
            if (!element.is_object()) continue;
            const auto id = element.find("id");
            const auto name = element.find("name");
            // The order matters: the iterators are compared with end() before they are
            // dereferenced, and get_ref throws on a value that is not a string, so the type tests
            // come before the empty tests.
            if (id == element.end() || name == element.end() || !id->is_string() || !name->is_string() ||
                id->get_ref<const std::string&>().empty() || name->get_ref<const std::string&>().empty())
                continue;
            json preset = {{"id", *id}, {"name", *name}, {"parameters", json::object()}};
            // "parameters" is present in the result even when the input has none. Booleans are not
            // numbers to the library, so {"gain": 0.5, "on": true} becomes {"gain": 0.5}.
            if (const auto parameters = element.find("parameters");
                parameters != element.end() && parameters->is_object())
                for (const auto& [key, number] : parameters->items())
                    if (number.is_number()) preset["parameters"][key] = number;
            // An input array gives an output array, possibly empty, while an absent or mistyped
            // member leaves the key out.
            if (const auto resources = element.find("resources"); resources != element.end() && resources->is_array()) {
                json refs = json::array();
                for (const json& item : *resources) {
                    if (!item.is_object()) continue;
                    // The try block covers a single reference, so a bad one does not cost the
                    // preset its other references.
                    try {
                        ResourceRef ref = DeserializeResourceRef(item);
                        // Only the fields that could point at a file or an embedded item are
                        // blanked; the rest of the reference is written back.
                        ref.filePath.clear();
                        ref.embeddedId.clear();
                        refs.push_back(SerializeResourceRef(ref));
                    } catch (const std::exception&) {
                        // A reference with wrongly typed members is left out like any malformed entry.
                    }
                }
                preset["resources"] = std::move(refs);
            }
            if (const auto config = element.find("config"); config != element.end() && config->is_object()) {
                json strings = json::object();
                for (const auto& [key, text] : config->items())
                    if (text.is_string()) strings[key] = text;
                preset["config"] = std::move(strings);
            }
            cleaned.push_back(std::move(preset));
        }
        // A type whose presets were all rejected gets no key, so readers of the result never meet
        // an empty list.
        if (!cleaned.empty()) result[type] = std::move(cleaned);
    }
    return result;
}

}  // namespace raredazo::controller_detail
