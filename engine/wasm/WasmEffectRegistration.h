#pragma once

namespace raredazo {

// Registers the WebAssembly host type "wasm_host" ("Custom Effect").
void RegisterWasmEffect();

}  // namespace raredazo
