#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Small helpers the layout and layout image code share.
namespace raredazo::layout_files {

// Page text (or a path) made safe for one session-log line.
std::string ForLog(std::string_view text);

// ".jpg" and ".jpeg" give "image/jpeg", every other extension "image/png"
// (exact, case-sensitive).
std::string ImageMimeType(const std::string& extension);

// "data:<mime>;base64,<bytes>".
std::string BuildImageDataUrl(const std::vector<std::uint8_t>& bytes, const std::string& extension);

// True for the extensions the image list takes from user folders: exactly
// ".png", ".jpg" or ".jpeg".
bool IsListedImageExtension(const std::string& extension);

// The last component of a name that may hold "/" or "\\" parts.
std::string LastPathComponent(const std::string& name);

// Compact JSON text for the page; invalid UTF-8 is replaced, never thrown.
std::string DumpForPage(const nlohmann::json& message);

}  // namespace raredazo::layout_files
