#include "engine/effects/catalog/IRCabCatalog.h"

#include <array>
#include <memory>
#include <utility>

#include "engine/effects/cabinets/IRCabEffect.h"
#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/CatalogRegistrations.h"

namespace raredazo {

namespace {

constexpr std::array<const char*, 3> kAirModeLabels = {"Shelf", "Presence", "Both"};
// Impulse trimming grades.
constexpr std::array<const char*, 4> kTrimQualityLabels = {"Economy", "Standard", "High", "Full"};

// Slot B lists its invert switch before level and pan and alone has a time offset.
constexpr std::array<EffectParamSpec, 23> kIRCabParams = {{
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Level", false, 0.0, {}, ParamTaper::None},
    {"irBlend", "IR Blend", 0.0, 0.0, 1.0, "blend", "Tone", false, 0.0, {}, ParamTaper::None},
    {"outputGain", "Output", 0.0, -24.0, 24.0, "dB", "Level", false, 0.0, {}, ParamTaper::None},
    {"lowCutHz", "Low Cut", 20.0, 20.0, 1000.0, "Hz", "Tone", false, 0.0, {}, ParamTaper::Log},
    {"highCutHz", "High Cut", 20000.0, 1000.0, 20000.0, "Hz", "Tone", false, 0.0, {}, ParamTaper::Log},
    {"air", "Air", 0.0, 0.0, 1.0, "amount", "Tone", false, 0.0, {}, ParamTaper::None},
    {"speakerDrive", "Speaker Drive", 0.0, 0.0, 1.0, "amount", "Tone", false, 0.0, {}, ParamTaper::None},
    {"airMode", "Air Mode", 0.0, 0.0, 2.0, "enum", "Tone", true, 1.0, kAirModeLabels, ParamTaper::None},
    {"micEmulation", "Mic Emulation", 0.0, 0.0, 1.0, "toggle", "Tone", true, 0.0, {}, ParamTaper::None},
    {"lrSplit", "L/R Split", 0.0, 0.0, 1.0, "toggle", "IR A", true, 0.0, {}, ParamTaper::None},
    {"slotAGain", "IR A Level", 0.0, -24.0, 24.0, "dB", "IR A", true, 0.0, {}, ParamTaper::None},
    {"slotAPan", "IR A Pan", 0.0, -1.0, 1.0, "amount", "IR A", true, 0.0, {}, ParamTaper::None},
    {"slotAPolarity", "IR A Invert", 0.0, 0.0, 1.0, "toggle", "IR A", true, 0.0, {}, ParamTaper::None},
    {"micRadialA", "Mic A Radial", 0.0, 0.0, 1.0, "amount", "IR A", true, 0.0, {}, ParamTaper::None},
    {"micProximityA", "Mic A Proximity", 0.0, 0.0, 1.0, "amount", "IR A", true, 0.0, {}, ParamTaper::None},
    {"slotBPolarity", "IR B Invert", 0.0, 0.0, 1.0, "toggle", "IR B", true, 0.0, {}, ParamTaper::None},
    {"slotBGain", "IR B Level", 0.0, -24.0, 24.0, "dB", "IR B", true, 0.0, {}, ParamTaper::None},
    {"slotBPan", "IR B Pan", 0.0, -1.0, 1.0, "amount", "IR B", true, 0.0, {}, ParamTaper::None},
    {"micRadialB", "Mic B Radial", 0.0, 0.0, 1.0, "amount", "IR B", true, 0.0, {}, ParamTaper::None},
    {"micProximityB", "Mic B Proximity", 0.0, 0.0, 1.0, "amount", "IR B", true, 0.0, {}, ParamTaper::None},
    {"slotBOffset", "IR B Offset", 0.0, -10.0, 10.0, "ms", "Alignment", true, 0.0, {}, ParamTaper::None},
    {"lowLatency", "Low Latency", 1.0, 0.0, 1.0, "toggle", "Tone", true, 0.0, {}, ParamTaper::None},
    {"quality", "Quality", 1.0, 0.0, 3.0, "enum", "Tone", true, 1.0, kTrimQualityLabels, ParamTaper::None},
}};

ExposedResource IrSlot(const char* resourceId, const char* displayName, int resourceIndex) {
    ExposedResource slot;
    slot.resourceId = resourceId;
    slot.displayName = displayName;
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
    info.parameters = BuildParameterDefs(kIRCabParams);
    catalog::Register(std::move(info), [] { return std::make_unique<IRCabEffect>(); });
}

}  // namespace raredazo
