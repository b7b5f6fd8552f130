#pragma once

// The descriptor text of a WebAssembly module and its validated form: the
// line splitter, the value parsers and the builder shared by the node, the
// module inspection and the node configuration form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/wasm/WasmModuleDescriptor.h"

namespace raredazo::wasm_descriptor {

std::string TrimDescriptorToken(std::string_view text);
bool ParseBoolLike(std::string_view text);
std::optional<double> ParseDoubleLike(const std::string& text);
std::optional<std::size_t> ParseSizeTLike(const std::string& text);
std::optional<std::pair<std::size_t, std::string>> ParseIndexedDescriptorKey(const std::string& key,
                                                                             std::string_view prefix);

// Splits descriptor text into entries; false with the message of the first bad line.
bool SplitDescriptorText(std::string_view text, std::vector<WasmMetadataEntry>& entries, std::string& error);

// Validates entries into a descriptor; no value with the reason in `error`.
std::optional<WasmModuleDescriptor> BuildDescriptorFromEntries(const std::vector<WasmMetadataEntry>& entries,
                                                               std::string* error);

}  // namespace raredazo::wasm_descriptor
