/*
 * Decides how library files are named, compared and protected from being overwritten. Paths are
 * compared in two ways: as normalised text, with or without ASCII case folding, which never
 * touches the disk, and by containment, which first resolves links on disk. The ownership checks
 * build on the text forms and scan the entry list they are given, and the import check hashes a
 * file only when no entry claims it. The functions keep no state between calls, and file system
 * errors become plain results through error codes.
 */
#include "engine/resources/ResourceFiles.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "engine/foundation/FileIO.h"
#include "engine/hosted/PluginPath.h"

namespace raredazo::controller_detail {

bool ShouldHashResourceFile(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::is_regular_file(status);
}

std::string InferPluginFormatFromPath(const std::filesystem::path& path) {
    return std::string(pluginpath::PluginFormatId(pluginpath::PluginFormatFromPath(path)));
}

std::string DefaultResourceExtension(const std::string& resourceType) {
    if (resourceType == "nam") return ".nam";
    if (resourceType == "ir") return ".wav";
    if (resourceType == "wasm") return ".wasm";
    return ".bin";
}

std::string ShortHash(const std::string& hash) {
    return hash.substr(0, 12);
}

std::string ComparableLibraryPath(const std::filesystem::path& path) {
    // Purely lexical: "/lib/a/../b.nam" becomes "/lib/b.nam", but a link and its target stay
    // different texts.
    return util::PathToUtf8(path.lexically_normal());
}

// The explicit range keeps the result independent of the locale and leaves the bytes of multi-byte
// UTF-8 characters intact.
std::string LowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

std::string CaseFoldedLibraryPath(const std::filesystem::path& path) {
    return LowerAscii(ComparableLibraryPath(path));
}

std::optional<std::string> MetadataValueText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number() || value.is_boolean()) return value.dump();
    return std::nullopt;
}

namespace {

// Weakly canonical, without the empty last element a trailing separator leaves.
std::optional<std::filesystem::path> CanonicalForContainment(const std::filesystem::path& path) {
    std::error_code ec;
    // Resolves links in the part that exists and normalises the rest, so a file that is yet to be
    // written can be checked too. The loop below then turns "/lib/" into "/lib" and stops at a
    // bare "/", which has no relative part.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec || canonical.empty()) return std::nullopt;
    while (!canonical.has_filename() && canonical.has_relative_path()) canonical = canonical.parent_path();
    return canonical;
}

}  // namespace

bool IsPathInsideRoot(const std::filesystem::path& path, const std::filesystem::path& root) {
    if (path.empty() || root.empty()) return false;
    const auto canonicalPath = CanonicalForContainment(path);
    const auto canonicalRoot = CanonicalForContainment(root);
    if (!canonicalPath || !canonicalRoot) return false;
    auto p = canonicalPath->begin();
    // Compares whole elements, not characters, so "/lib2/a" is not inside "/lib". A path that runs
    // out before the root does is outside.
    for (auto r = canonicalRoot->begin(); r != canonicalRoot->end(); ++r, ++p)
        if (p == canonicalPath->end() || *p != *r) return false;
    return true;
}

bool IsFileNamedByOtherEntry(const std::vector<LibraryResource>& entries, const std::filesystem::path& file,
                             const std::string& type, const std::string& id) {
    // Folding the case errs towards keeping a file: "Amp.nam" and "amp.nam" count as the same one
    // even where the disk tells them apart.
    const std::string wanted = CaseFoldedLibraryPath(file);
    return std::any_of(entries.begin(), entries.end(), [&](const LibraryResource& entry) {
        return !(entry.type == type && entry.id == id) && !entry.filePath.empty() &&
               CaseFoldedLibraryPath(entry.filePath) == wanted;
    });
}

bool IsUsableImportTarget(const std::filesystem::path& candidate, const std::vector<LibraryResource>& entries,
                          const LibraryResource& resource, const std::string& hash, const ModelHasher& hasher) {
    std::error_code ec;
    const auto status = std::filesystem::status(candidate, ec);
    if (ec || !std::filesystem::exists(status)) return true;
    const std::string wanted = ComparableLibraryPath(candidate);
    bool ownedBySelf = false;
    bool owned = false;
    for (const LibraryResource& entry : entries) {
        if (entry.filePath.empty() || ComparableLibraryPath(entry.filePath) != wanted) continue;
        owned = true;
        // A match with the entry itself does not end the loop, because a later entry may name the
        // same file and must still veto it.
        if (entry.type == resource.type && entry.id == resource.id)
            ownedBySelf = true;
        else
            return false;
    }
    if (ownedBySelf) return true;
    // The hash comes last since it has to read the file. An unowned file with equal bytes can be
    // taken over because writing them again changes nothing.
    return !owned && hasher.HashFile(candidate) == hash;
}

bool IsValidUtf8Text(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t cp = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        }
        // The lead byte gives the number of continuation bytes and the top bits of the code point.
        // For C3 A9, extra is 1 and cp starts as 3; the loop below makes it 3 * 64 + 0x29 = 0xE9.
        if ((byte & 0xE0) == 0xC0) {
            extra = 1;
            cp = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            extra = 2;
            cp = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            extra = 3;
            cp = byte & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the last byte needed, so a sequence cut off by the end of the
        // text is refused before any read past it.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Indexed by extra: the smallest code point that needs that many continuation bytes. C0 80
        // decodes to 0, below 0x80, and is refused. Index 0 is not reached, as single bytes were
        // handled above.
        static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMinimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace raredazo::controller_detail
