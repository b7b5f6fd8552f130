#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/resources/ResourceLibrary.h"

// The fixed category vocabularies of the library: "amp", "preamp", "pedal",
// "cab" and "full-rig" for neural models, "cab" and "reverb" for impulse
// responses; every category that enters the library is brought into them.
namespace raredazo::controller_detail {

// Trimmed; underscores and spaces become hyphens; ASCII letters lower-cased.
std::string NormalizeCategoryToken(const std::string& text);
// The model category a word stands for.
std::optional<std::string> MapToLibraryCategory(const std::string& text);
// The category an entry is to carry given a requested one: for models the
// file's and the import's metadata outrank the request ("amp" when nothing
// maps); impulse responses through ResolveIrLibraryCategory; other types keep
// the request.
std::string ResolveResourceLibraryCategory(const LibraryResource& entry, const std::string& requested);

bool IsIrLibraryCategory(const std::string& category);
std::optional<std::string> MapToIrLibraryCategory(const std::string& text);
// The user's own word worth keeping as a tag when an impulse response's
// category is replaced; none for empty, mapped and generic words.
std::optional<std::string> IrCategoryToKeepAsTag(const std::string& text);
// "reverb" or "cab" from the decay of the file's audio; none when the file
// cannot be read as WAV or AIFF.
std::optional<std::string> ClassifyIrFileCategory(const std::filesystem::path& path);
// "cab" or "reverb": the requested word, else the audio, else reverb words in
// the request and the file's folder path.
std::string ResolveIrLibraryCategory(const LibraryResource& entry, const std::string& requested);

}  // namespace raredazo::controller_detail
