#pragma once

#include <cstdint>
#include <filesystem>

// The riff library's take paths (stored relative to the library folder when
// the take lies inside it) and the bar count of an imported take.
namespace raredazo::controller_detail {

// The title of the riff library's error messages.
inline constexpr const char* kRiffLibraryTitle = "Riff Library";

// frames / frames-per-bar, rounded; at least 1.
std::int32_t ComputeBarsFromFrames(std::uint64_t frames, double sampleRate, double tempoBpm, int timeSigNum,
                                   int timeSigDen);
// A relative path with a ".." element.
bool HasUnsafeRelativeSegments(const std::filesystem::path& path);
std::filesystem::path BuildRiffTakePathForStorage(const std::filesystem::path& takePath,
                                                  const std::filesystem::path& libraryFolder);
std::filesystem::path ResolveRiffTakePathForRuntime(const std::filesystem::path& storedPath,
                                                    const std::filesystem::path& libraryFolder);

}  // namespace raredazo::controller_detail
