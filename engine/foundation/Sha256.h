#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace raredazo::util {

// SHA-256 of the bytes: for names that must stay apart whatever text an
// outsider chooses, where a plain content hash could be steered into a clash.
std::array<std::uint8_t, 32> Sha256(std::string_view bytes);

// The digest as lower-case hex, two digits a byte.
std::string Sha256Hex(std::string_view bytes);

}  // namespace raredazo::util
