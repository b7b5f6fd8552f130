/*
 * Builds the catalogue entry of the impulse-response cabinet and hands it to the catalogue with a
 * factory that makes a new effect object on each call. A small helper fills the two slots, which
 * differ in id, label and index alone.
 */
#include "engine/effects/catalog/IRCabCatalog.h"

#include <array>
#include <memory>
#include <utility>

#include "engine/effects/cabinets/ConvolutionParams.h"
#include "engine/effects/cabinets/IRCabEffect.h"
#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/CatalogRegistrations.h"

namespace raredazo {

namespace {

ExposedResource IrSlot(const char* resourceId, const char* displayName, int resourceIndex) {
    ExposedResource slot;
    slot.resourceId = resourceId;
    slot.displayName = displayName;
    // Same type string as the entry's own resourceType below; change both together, or the slots
    // and the entry disagree.
    slot.resourceType = "ir";
    slot.resourceIndex = resourceIndex;
    slot.allowBrowseFile = true;
    return slot;
}

}  // namespace

void RegisterIRCabEffect() {
    EffectTypeInfo info = catalog::NewEntry(ir_cab::kTypeId, {"cab_ir", "ir_cab"}, "IR Cabinet", "cab",
                                            "Impulse response cabinet simulation");
    info.requiresResource = true;
    info.resourceType = "ir";
    // Without an explicit slot number the effect fills A from resource 0 and B from resource 1.
    info.exposedResources = {IrSlot("irA", "IR A", 0), IrSlot("irB", "IR B", 1)};
    info.parameters = BuildParameterDefs(ir_cab::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<IRCabEffect>(); });
}

}  // namespace raredazo
