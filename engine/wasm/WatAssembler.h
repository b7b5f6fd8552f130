#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace raredazo::wasm {

// Assembles WebAssembly text into a binary module with the runtime's own text
// parser and validator. Off the audio thread; null with the errors in `error`.
std::optional<std::vector<std::uint8_t>> AssembleWat(std::string_view text, std::string* error = nullptr);

}  // namespace raredazo::wasm
