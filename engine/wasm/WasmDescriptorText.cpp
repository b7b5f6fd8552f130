/*
 * Turns the key/value text that describes a WASM module into a typed WasmModuleDescriptor, and
 * stores the same pairs as JSON. Text is first split into ordered key/value entries; a second pass
 * interprets the keys, groups the numbered param and resource fields, validates them and fills in
 * defaults. The JSON form holds the plain entries rather than the typed result, so reading it back
 * goes through that same second pass and meets the same rules. Failures come back as an error
 * string with no descriptor.
 */
#include "engine/wasm/WasmDescriptorText.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "engine/foundation/JsonRead.h"
#include "engine/wasm/WasmEffect.h"

namespace raredazo {

namespace wasm_descriptor {

namespace {

constexpr std::string_view kWhitespace = " \t\n\v\f\r";

using Fields = std::map<std::string, std::string>;

// Returns null only when the field is absent, so callers can tell a missing field from one given
// as empty. The pointer refers into the map and is good only while that element exists.
const std::string* Field(const Fields& fields, const char* name) {
    const auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
}

// An absent field and an empty one both give the fallback, so "title=" behaves as if the line were
// not there.
std::string NonEmptyOr(const Fields& fields, const char* name, const std::string& fallback) {
    const std::string* value = Field(fields, name);
    return value != nullptr && !value->empty() ? *value : fallback;
}

// Text that does not parse is treated like a missing field: "default=abc" gives the caller's
// fallback, not an error.
double NumberOr(const Fields& fields, const char* name, double fallback) {
    const std::string* value = Field(fields, name);
    if (value == nullptr) return fallback;
    return ParseDoubleLike(*value).value_or(fallback);
}

}  // namespace

std::string TrimDescriptorToken(std::string_view text) {
    const auto first = text.find_first_not_of(kWhitespace);
    // Blank input ends here, so the search for the last character below is sure to find one.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kWhitespace);
    return std::string(text.substr(first, last - first + 1));
}

// Text outside the four accepted words is false, and the input is not trimmed here, so " true"
// with a leading space is false too.
bool ParseBoolLike(std::string_view text) {
    std::string lower(text);
    // Lowercases by hand to change ASCII letters only, independent of the locale; other bytes pass
    // through.
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "1" || lower == "true" || lower == "yes" || lower == "on";
}

// Reads the leading number and ignores what follows, so "12px" gives 12. Text such as "nan" or
// "inf" is accepted as well, which callers must allow for.
std::optional<double> ParseDoubleLike(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // The conversion sets errno only on failure, so a leftover ERANGE from earlier code would
    // reject a good number if this were not cleared.
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) return std::nullopt;
    return value;
}

std::optional<std::size_t> ParseSizeTLike(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE || value > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    return static_cast<std::size_t>(value);
}

// Splits "prefix.index.field". With prefix "param", the key "param.2.min" has its index at
// position 6 and its second dot at 7, giving 2 and "min". Later dots stay in the field name, and a
// key without a second dot, such as "param.2", gives nullopt.
std::optional<std::pair<std::size_t, std::string>> ParseIndexedDescriptorKey(const std::string& key,
                                                                             std::string_view prefix) {
    // The length test must come first, as it makes key[prefix.size()] a real character. Requiring
    // the dot keeps "params.2.min" from matching "param".
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0 || key[prefix.size()] != '.')
        return std::nullopt;
    const std::size_t start = prefix.size() + 1;
    const std::size_t dot = key.find('.', start);
    if (dot == std::string::npos) return std::nullopt;
    const auto index = ParseSizeTLike(key.substr(start, dot - start));
    if (!index) return std::nullopt;
    return std::make_pair(*index, key.substr(dot + 1));
}

// Appends to entries without clearing it, and lines read before a failing one remain there when
// false is returned.
bool SplitDescriptorText(std::string_view text, std::vector<WasmMetadataEntry>& entries, std::string& error) {
    std::size_t pos = 0;
    // The bound is inclusive so that a last line without a newline ends the loop cleanly; when pos
    // equals the size, substr yields an empty line, which is skipped.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string trimmed = TrimDescriptorToken(line);
        pos = end + 1;
        if (trimmed.empty() || trimmed.front() == '#') continue;
        // Only the first '=' separates, so values may contain more of them: "a = b=c" gives key
        // "a" and value "b=c". This keeps base64 padding intact.
        const auto eq = trimmed.find('=');
        if (eq == std::string::npos) {
            error = "WASM descriptor line is missing '=': " + trimmed;
            return false;
        }
        WasmMetadataEntry entry{TrimDescriptorToken(std::string_view(trimmed).substr(0, eq)),
                                TrimDescriptorToken(std::string_view(trimmed).substr(eq + 1))};
        if (entry.key.empty()) {
            error = "WASM descriptor contains an empty key.";
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

std::optional<WasmModuleDescriptor> BuildDescriptorFromEntries(const std::vector<WasmMetadataEntry>& entries,
                                                               std::string* error) {
    // Lets each check below report and leave in one statement; the error text is dropped if the
    // caller passed null.
    auto fail = [error](std::string text) -> std::optional<WasmModuleDescriptor> {
        if (error != nullptr) *error = std::move(text);
        return std::nullopt;
    };

    WasmModuleDescriptor d;
    // Keeps the whole list, including keys the loop below does not recognise.
    d.entries = entries;
    std::string thumbnailBase64;
    bool hasThumbnailBase64 = false;
    std::string thumbnailMime = "image/png";
    // Fields are gathered by index first because the lines of one parameter may be scattered or in
    // any order. The map then yields ascending numeric order, so param.2 comes before param.10.
    std::map<std::size_t, Fields> params;
    std::map<std::size_t, Fields> resources;

    // Entries apply in order and a repeated key overwrites the earlier value. "effect.name" and
    // "effect.title" share one target, so the later of the two wins.
    for (const auto& [key, value] : entries) {
        if (key == "effect.name" || key == "effect.title") {
            d.name = value;
        } else if (key == "effect.description") {
            d.description = value;
        } else if (key == "effect.version") {
            d.version = value;
        } else if (key == "effect.category") {
            d.category = value.empty() ? "utility" : value;
        } else if (key == "effect.thumbnailDataUrl") {
            d.thumbnailDataUrl = value;
        } else if (key == "effect.thumbnailBase64") {
            thumbnailBase64 = value;
            hasThumbnailBase64 = true;
        } else if (key == "effect.thumbnailMimeType") {
            thumbnailMime = value.empty() ? "image/png" : value;
        } else if (const auto p = ParseIndexedDescriptorKey(key, "param")) {
            params[p->first][p->second] = value;
        } else if (const auto r = ParseIndexedDescriptorKey(key, "resource")) {
            resources[r->first][r->second] = value;
        }
    }

    std::map<std::string, bool> usedIds;
    bool usedSlots[WasmEffect::kGuestSlots] = {};
    for (const auto& [index, fields] : params) {
        const std::string id = NonEmptyOr(fields, "id", "");
        if (id.empty()) return fail("WASM descriptor param." + std::to_string(index) + " is missing required 'id'.");
        // The index doubles as the slot unless a "slot" field is given. One that does not parse
        // clears the optional and fails below rather than falling back to the index.
        std::optional<std::size_t> slot = index;
        if (const std::string* text = Field(fields, "slot")) slot = ParseSizeTLike(*text);
        if (!slot || *slot >= WasmEffect::kGuestSlots)
            return fail("WASM descriptor param." + std::to_string(index) +
                        " declares slot outside the supported 0..7 range.");
        if (usedIds.contains(id)) return fail("WASM descriptor declares duplicate parameter id '" + id + "'.");
        // Relies on the range check above, since the slot indexes a fixed-size array.
        if (usedSlots[*slot])
            return fail("WASM descriptor declares multiple parameters for guest slot " + std::to_string(*slot) + ".");
        WasmGuestParameterDescriptor param;
        param.slot = *slot;
        ParameterDef& def = param.definition;
        def.key = id;
        def.name = NonEmptyOr(fields, "title", NonEmptyOr(fields, "name", id));
        def.defaultValue = NumberOr(fields, "default", 0.0);
        def.min = NumberOr(fields, "min", 0.0);
        def.max = NumberOr(fields, "max", 1.0);
        // Defaults take part in this check: "min=2" without a max compares 1.0 with 2 and is
        // refused.
        if (def.max < def.min) return fail("WASM descriptor param '" + id + "' has max < min.");
        def.unit = NonEmptyOr(fields, "unit", "");
        def.group = NonEmptyOr(fields, "group", "");
        if (const std::string* text = Field(fields, "advanced")) def.advanced = ParseBoolLike(*text);
        def.step = NumberOr(fields, "step", 0.0);
        if (const std::string* labels = Field(fields, "labels"); labels != nullptr && !labels->empty()) {
            std::size_t pos = 0;
            // Splits on '|' and keeps empty pieces so that label positions hold: "Low||High" gives
            // three labels, the middle one empty. The piece after the last bar is added before the
            // loop breaks.
            while (true) {
                const std::size_t bar = labels->find('|', pos);
                def.labels.push_back(TrimDescriptorToken(
                    std::string_view(*labels).substr(pos, bar == std::string::npos ? std::string::npos : bar - pos)));
                if (bar == std::string::npos) break;
                pos = bar + 1;
            }
        }
        // A parameter with labels is a choice among them, so a missing unit becomes "enum" and a
        // zero or NaN step becomes 1. An explicit unit or other step is kept.
        if (!def.labels.empty()) {
            if (def.unit.empty()) def.unit = "enum";
            if (def.step == 0.0 || std::isnan(def.step)) def.step = 1.0;
        }
        usedIds[id] = true;
        usedSlots[*slot] = true;
        d.parameters.push_back(std::move(param));
    }

    for (const auto& [index, fields] : resources) {
        const std::string id = NonEmptyOr(fields, "id", "");
        if (id.empty()) return fail("WASM descriptor resource." + std::to_string(index) + " is missing required 'id'.");
        ExposedResource res;
        res.resourceId = id;
        res.displayName = NonEmptyOr(fields, "title", NonEmptyOr(fields, "name", id));
        const std::string* type = Field(fields, "type");
        // Only an absent type becomes "blob"; an empty one is kept as written.
        res.resourceType = type != nullptr ? *type : "blob";
        // Checked in 64 bits: a slot past the 32-bit range is refused, never wrapped.
        std::optional<std::size_t> slot;
        if (const std::string* text = Field(fields, "slot")) slot = ParseSizeTLike(*text);
        // Without a usable slot, the index is shifted by one to stay clear of slot 0, so
        // resource.0 gets slot 1. Unlike for parameters, slot text that does not parse falls back
        // here instead of failing.
        const std::uint64_t value = slot ? *slot : static_cast<std::uint64_t>(index) + 1;
        if (value < 1)
            return fail("WASM descriptor resource '" + id +
                        "' must use a positive resource slot; slot 0 is reserved for the module itself.");
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return fail("WASM descriptor resource '" + id + "' declares resource slot " + std::to_string(value) +
                        ", above the largest supported slot " +
                        std::to_string(std::numeric_limits<std::int32_t>::max()) + ".");
        // The narrowing is lossless because both bounds were checked just above.
        res.resourceIndex = static_cast<std::int32_t>(value);
        if (const std::string* text = Field(fields, "allowBrowseFile")) res.allowBrowseFile = ParseBoolLike(*text);
        res.parameterId = NonEmptyOr(fields, "parameterId", "");
        if (const std::string* text = Field(fields, "parameterValue"))
            res.parameterValue = ParseDoubleLike(*text).value_or(0.0);
        d.resources.push_back(std::move(res));
    }

    // Assembled only after all entries are read, since the MIME type may come after the image
    // data. A non-empty data URL takes precedence; otherwise the default type gives
    // "data:image/png;base64," followed by the data.
    if (d.thumbnailDataUrl.empty() && hasThumbnailBase64)
        d.thumbnailDataUrl = "data:" + thumbnailMime + ";base64," + thumbnailBase64;
    return d;
}

}  // namespace wasm_descriptor

// Writes an array of objects rather than one object keyed by name, which preserves entry order and
// repeated keys; both matter because later entries override earlier ones.
std::string WasmEffect::SerializeDescriptorConfig(const std::vector<WasmMetadataEntry>& entries) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& entry : entries) array.push_back({{"key", entry.key}, {"value", entry.value}});
    // Module text is not checked for UTF-8; bad bytes become U+FFFD so that
    // writing the cache never throws.
    return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads the array written by SerializeDescriptorConfig. Elements that are not objects or have no
// key are skipped, and a missing value becomes an empty string.
std::optional<WasmModuleDescriptor> WasmEffect::ParseDescriptorConfig(const std::string& text, std::string* error) {
    std::vector<WasmMetadataEntry> entries;
    try {
        const nlohmann::json root = json_read::ParseDocument(text);
        if (!root.is_array()) {
            if (error != nullptr) *error = "WASM descriptor config must be a JSON array of { key, value } entries.";
            return std::nullopt;
        }
        for (const auto& element : root) {
            if (!element.is_object()) continue;
            WasmMetadataEntry entry;
            // A key that is not a string makes get throw, and the handler below then rejects the
            // whole config instead of skipping this element.
            if (const auto key = element.find("key"); key != element.end()) entry.key = key->get<std::string>();
            if (const auto value = element.find("value"); value != element.end())
                entry.value = value->get<std::string>();
            if (!entry.key.empty()) entries.push_back(std::move(entry));
        }
    } catch (const nlohmann::json::exception& e) {
        if (error != nullptr) *error = std::string("Failed to parse WASM descriptor config: ") + e.what();
        return std::nullopt;
    }
    return wasm_descriptor::BuildDescriptorFromEntries(entries, error);
}

}  // namespace raredazo
