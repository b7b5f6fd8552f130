#include "engine/wasm/WasmEffectRegistration.h"

#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"

namespace raredazo {

namespace {

constexpr const char* kWasmHostTypeId = "b96693c3-b1f4-44f8-99b4-016620f89d95";

}  // namespace

void RegisterWasmEffect() {
    EffectTypeInfo info =
        catalog::NewEntry(kWasmHostTypeId, {"wasm_host"}, "Custom Effect", "utility",
                          "Runs a stereo WASM effect that can self-describe guest parameters and optional "
                          "resource slots.");
    info.requiresResource = true;
    info.tempoSync = true;
    info.resourceType = "wasm";
    // Until the module runtime is built in, a node of this type passes its input through.
    catalog::RegisterWithStandIn(std::move(info));
}

}  // namespace raredazo
