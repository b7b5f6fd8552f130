/*
 * Hands out one function-local atomic, ready even during static initialisation elsewhere.
 */
#include "engine/foundation/OutputProtectionCeilingStorage.h"

namespace raredazo {

std::atomic<double>& OutputProtectionCeilingStorage() {
    static std::atomic<double> ceilingDbfs{-1.0};
    return ceilingDbfs;
}

}  // namespace raredazo
