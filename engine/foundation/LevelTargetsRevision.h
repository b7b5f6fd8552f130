#pragma once

#include <atomic>
#include <cstdint>

namespace raredazo {

// Counts the changes of the process-wide level targets (nominal operating
// level, output protection ceiling); starts at 1. The neural amp effects
// compare it with the value they last used and recompute their automatic
// gains when it has moved. Read on the audio thread.
std::atomic<std::uint64_t>& LevelTargetsRevisionStorage();

}  // namespace raredazo
