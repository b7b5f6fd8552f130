#pragma once

#include <filesystem>
#include <string>

namespace raredazo::util {

// One safe file or folder name: ASCII letters, digits, "-", "_" (and "." when
// allowDots), whitespace as "_", everything else dropped; never empty, never
// "." or "..", never a Windows device name.
std::string SanitizePathSegment(const std::string& text, bool allowDots);
std::string SanitizeFilename(const std::string& text);

// A relative path of sanitised elements that never climbs out of the folder it
// is joined to; empty when the text holds no usable element.
std::filesystem::path SanitizeSubfolderPath(const std::string& text);

}  // namespace raredazo::util
