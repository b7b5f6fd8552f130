#pragma once

// The process-wide revision counter of the output level targets, kept by the
// settings. The blend effect recomputes its calibration gains when it moves.

#include <atomic>
#include <cstdint>

#if __has_include("engine/settings/LevelTargetsRevision.h")
#include "engine/settings/LevelTargetsRevision.h"
#else
namespace raredazo {
// Until the settings publish the counter, one that never moves (value 1).
inline std::atomic<std::uint64_t>& LevelTargetsRevisionStorage() {
    static std::atomic<std::uint64_t> revision{1};
    return revision;
}
}  // namespace raredazo
#endif
