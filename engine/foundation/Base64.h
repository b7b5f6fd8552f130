#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace raredazo::util {

// Standard alphabet with "=" padding, no line breaks.
std::string EncodeBase64(const std::vector<uint8_t>& bytes);

// Accepts the standard and the URL-safe alphabet (also mixed), whitespace
// anywhere and missing padding; stops at the first "=". Any other byte before
// that makes the result empty.
std::vector<uint8_t> DecodeBase64(const std::string& text);

}  // namespace raredazo::util
