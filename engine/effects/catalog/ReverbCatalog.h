#pragma once

// Catalogue entries of the six reverbs: the room, chamber and advanced
// algorithmic reverbs, the spring, convolution and ambient reverbs. The
// registration functions are declared with all the others in
// CatalogRegistrations.h.

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo::reverb_presets {

// A factory preset holding every parameter of `parameters` except "outputGain"
// at its default, then the listed values on top (stored exactly). A listed key
// that names no held parameter goes into the values only, not into the order.
EffectPresetDefinition MakePreset(const std::vector<ParameterDef>& parameters, const std::string& id,
                                  const std::string& name, bool isDefault,
                                  std::initializer_list<std::pair<const char*, double>> values);

// The presets of each type, built over its finished parameter list; the first
// of each list holds the defaults alone and is the default preset.
std::vector<EffectPresetDefinition> Room(const std::vector<ParameterDef>& parameters);
std::vector<EffectPresetDefinition> Chamber(const std::vector<ParameterDef>& parameters);
std::vector<EffectPresetDefinition> Advanced(const std::vector<ParameterDef>& parameters);
std::vector<EffectPresetDefinition> Ambient(const std::vector<ParameterDef>& parameters);

}  // namespace raredazo::reverb_presets
