/*
 * Converts take paths between the form the library stores and one that can be opened, and counts
 * the bars in a take. Storing yields a relative path only when the take lies inside the library
 * folder; resolving joins it to that folder again. A stored relative path with ".." comes back
 * unresolved, so code that opens files has to refuse relative paths itself.
 */
#include "engine/practice/RiffTakePaths.h"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace raredazo::controller_detail {

namespace fs = std::filesystem;

namespace {

fs::path CanonicalOrNormal(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : canonical;
}

}  // namespace

std::int32_t ComputeBarsFromFrames(std::uint64_t frames, double sampleRate, double tempoBpm, int timeSigNum,
                                   int timeSigDen) {
    if (frames == 0) return 1;
    const double num = std::max(1, timeSigNum);
    const double den = std::max(1, timeSigDen);
    const double tempo = std::max(1.0, tempoBpm);
    // At 48000 Hz, 120 bpm and 4/4 a bar is 96000 frames, so 200000 frames give 2.08, rounded to 2
    // bars.
    const double perBar = std::max(1.0, num * (4.0 / den) * (60.0 / tempo) * sampleRate);
    const double bars = std::round(static_cast<double>(frames) / perBar);
    if (!(bars > 0.0)) return 1;
    // Casting a double beyond the int32 range is undefined, so larger counts stop at the maximum.
    return bars >= 2147483647.0 ? 2147483647 : static_cast<std::int32_t>(bars);
}

bool HasUnsafeRelativeSegments(const fs::path& path) {
    if (path.empty() || path.has_root_directory()) return false;
    return std::any_of(path.begin(), path.end(), [](const fs::path& element) { return element == ".."; });
}

fs::path BuildRiffTakePathForStorage(const fs::path& takePath, const fs::path& libraryFolder) {
    if (takePath.empty()) return takePath;
    const fs::path relative = CanonicalOrNormal(takePath).lexically_relative(CanonicalOrNormal(libraryFolder));
    if (!relative.empty() && !relative.has_root_directory() && !HasUnsafeRelativeSegments(relative)) return relative;
    return takePath;
}

fs::path ResolveRiffTakePathForRuntime(const fs::path& storedPath, const fs::path& libraryFolder) {
    if (storedPath.empty() || storedPath.has_root_directory() || HasUnsafeRelativeSegments(storedPath))
        return storedPath;
    return (libraryFolder / storedPath).lexically_normal();
}

}  // namespace raredazo::controller_detail
