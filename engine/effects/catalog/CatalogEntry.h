#pragma once

// Small helpers shared by the catalogue's registration functions.

#include <initializer_list>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo::catalog {

// A description with its identity filled in: no resource, no tempo, nothing else set.
// The first alias is the readable type name the type's effects report.
EffectTypeInfo NewEntry(const char* id, std::initializer_list<const char*> aliases, const char* name,
                        const char* category, const char* description);

// Registers the description under its own identifier with the given factory.
void Register(EffectTypeInfo info, EffectFactory factory);

// Appends one preset value and its key to the preset's presentation order.
void Put(EffectPresetDefinition& preset, const char* key, double value);

}  // namespace raredazo::catalog
