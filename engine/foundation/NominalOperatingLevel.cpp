/*
 * Keeps the level in a function-local static, ready before any caller.
 */
#include "engine/foundation/NominalOperatingLevel.h"

namespace raredazo {

std::atomic<double>& NominalOperatingLevelStorage() {
    static std::atomic<double> level{-18.0};
    return level;
}

}  // namespace raredazo
