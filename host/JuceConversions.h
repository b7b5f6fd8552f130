#pragma once

#include <filesystem>
#include <string>

#include <juce_core/juce_core.h>

// Text and paths between the engine (UTF-8 std::string, std::filesystem::path)
// and JUCE.
namespace quillmoor::host {

inline juce::String ToJuceString(const std::string& text) {
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

inline std::filesystem::path ToPath(const juce::String& fullPath) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(fullPath.toRawUTF8())));
}

inline std::filesystem::path ToPath(const juce::File& file) {
    return ToPath(file.getFullPathName());
}

}  // namespace quillmoor::host
