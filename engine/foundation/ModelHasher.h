#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace raredazo {

// 64-bit FNV-1a content hash of model files, as lower-case hex without leading
// zeros. The text is stored with library resources, so its form must not change.
class ModelHasher {
public:
    std::string HashBytes(std::span<const uint8_t> bytes) const;
    // Empty when the file cannot be opened or a read fails part-way.
    std::string HashFile(const std::filesystem::path& path) const;
};

}  // namespace raredazo
