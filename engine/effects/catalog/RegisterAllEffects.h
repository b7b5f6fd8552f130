#pragma once

namespace raredazo {

// Registers every built-in effect type and the WebAssembly host type with the
// process-wide registry, in a fixed order. Runs again on every controller
// construction; a repeat replaces each entry by an equal one.
void RegisterAllEffects();

}  // namespace raredazo
