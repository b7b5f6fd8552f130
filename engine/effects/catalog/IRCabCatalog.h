#pragma once

// Catalogue of the impulse-response cabinet: 23 parameters and two exposed
// impulse-response slots, A and B; no factory presets.

namespace raredazo::ir_cab {

inline constexpr const char* kTypeId = "94fa2577-e904-43b8-968b-9c569c511160";

}  // namespace raredazo::ir_cab
