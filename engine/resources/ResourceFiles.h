#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/foundation/ModelHasher.h"
#include "engine/resources/ResourceLibrary.h"

// File helpers of the library's import and save paths.
namespace raredazo::controller_detail {

// True exactly when the status of the path reads without error and names a
// regular file (links followed). Only such files get a content hash: plug-in
// bundles (folders) and missing paths do not.
bool ShouldHashResourceFile(const std::filesystem::path& path);

// The plug-in format the path names: "vst3", "au", "lv2", "clap", "aax", "vst2" or "".
std::string InferPluginFormatFromPath(const std::filesystem::path& path);

// The extension a saved file of the type gets when its name has none:
// ".nam", ".wav", ".wasm", else ".bin".
std::string DefaultResourceExtension(const std::string& resourceType);

// The first 12 characters of a hash text (all of it when shorter).
std::string ShortHash(const std::string& hash);

// Lexically normal UTF-8 text: how library paths are compared with each other.
std::string ComparableLibraryPath(const std::filesystem::path& path);

// ComparableLibraryPath in ASCII lower case: two paths that differ only in
// letter case, redundant separators or dot elements give the same text.
std::string CaseFoldedLibraryPath(const std::filesystem::path& path);

// True when both paths can be made weakly canonical and the root's elements
// are the first elements of the path's (the root itself counts as inside).
bool IsPathInsideRoot(const std::filesystem::path& path, const std::filesystem::path& root);

// True when an entry other than (type, id) names the file (paths compared as
// CaseFoldedLibraryPath). Such a file is never removed.
bool IsFileNamedByOtherEntry(const std::vector<LibraryResource>& entries, const std::filesystem::path& file,
                             const std::string& type, const std::string& id);

// Whether the candidate may take an import's bytes: nothing is there (or its
// status cannot be read), or the file is the entry's own, or no entry owns it
// and it already holds these bytes. Another entry's file never qualifies.
bool IsUsableImportTarget(const std::filesystem::path& candidate, const std::vector<LibraryResource>& entries,
                          const LibraryResource& resource, const std::string& hash, const ModelHasher& hasher);

// ASCII letters lower-cased byte by byte; every other byte unchanged.
std::string LowerAscii(std::string text);

// A metadata value as text: a string unchanged, a number as its compact JSON
// text (48000, 0.5), a boolean as "true"/"false"; none for null, objects and arrays.
std::optional<std::string> MetadataValueText(const nlohmann::json& value);

// True when the text is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool IsValidUtf8Text(const std::string& text);

}  // namespace raredazo::controller_detail
