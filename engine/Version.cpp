/*
 * Supplies the product version as a string literal, which callers must not free.
 */
#include "engine/Version.h"

namespace raredazo {

const char* ProductVersion() {
    return "1.6.0";
}

}  // namespace raredazo
