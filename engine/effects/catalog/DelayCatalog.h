#pragma once

// Catalogue entries of the four delay types: delay_digital, delay_tape,
// delay_analog and delay_doubler. The registration functions themselves are
// declared with all the others in CatalogRegistrations.h; the parameter rows
// of the tape and analog delays live in DelayTables.h.

#include <initializer_list>
#include <utility>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo::delay_params {

// A preset holding exactly the listed values, in the listed order; no defaults
// are filled in and the keys are not checked against any parameter list.
EffectPresetDefinition MakePreset(const char* id, const char* name, bool isDefault,
                                  std::initializer_list<std::pair<const char*, double>> values);

}  // namespace raredazo::delay_params

namespace raredazo::digital_delay {

// The nine presets of delay_digital, built over its own parameter list;
// every preset holds every default except syncDivision.
std::vector<EffectPresetDefinition> FactoryPresets(const std::vector<ParameterDef>& params);

}  // namespace raredazo::digital_delay

namespace raredazo::tape_delay {
std::vector<EffectPresetDefinition> FactoryPresets();
}  // namespace raredazo::tape_delay

namespace raredazo::analog_delay {
std::vector<EffectPresetDefinition> FactoryPresets();
}  // namespace raredazo::analog_delay
