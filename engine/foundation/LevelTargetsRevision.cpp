/*
 * Hands callers one shared atomic counter by reference.
 */
#include "engine/foundation/LevelTargetsRevision.h"

namespace raredazo {

std::atomic<std::uint64_t>& LevelTargetsRevisionStorage() {
    // Constant-initialized, so ready before dynamic initializers run.
    static std::atomic<std::uint64_t> revision{1};
    return revision;
}

}  // namespace raredazo
