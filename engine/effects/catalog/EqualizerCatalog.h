#pragma once

// Catalogue entries of the two equalisers, eq_parametric and eq_graphic. The
// registration functions are declared with all the others in
// CatalogRegistrations.h; the graphic equaliser's band frequencies live in
// GraphicEQTables.h.

#include <array>
#include <string>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/catalog/GraphicEQTables.h"
#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo {

namespace parametric_eq {

// The eight presets of eq_parametric, each holding all twelve parameters.
std::vector<EffectPresetDefinition> FactoryPresets(const std::vector<ParameterDef>& params);

}  // namespace parametric_eq

using GraphicEQBandValues = std::array<double, graphic_eq::kMaxBands>;

// One graphic equaliser layout: profile and band count, then every band's
// enabled flag (on for the first bandCount bands), frequency, Q and gain. The
// order lists the ten band frequencies first, then every other key in byte order.
// isDefault is left clear; the registration marks the default layout.
EffectPresetDefinition MakeGraphicEQFactoryPreset(std::string id, std::string name, int presetIndex, int bandCount,
                                                  const GraphicEQBandValues& frequencies, const GraphicEQBandValues& qs,
                                                  const GraphicEQBandValues& gains);

}  // namespace raredazo
