#pragma once

// Small helpers shared by the catalogue's registration functions.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/effects/framework/PassthroughProcessor.h"

namespace raredazo::catalog {

// A parameter definition with every field given: the catalogue's hand-written
// entries start from all zeros (maximum included), not from ParameterDef's
// own defaults, so nothing is left to the struct's initialisers.
inline ParameterDef Param(std::string key, std::string name, double defaultValue, double min,
                          double max, std::string unit, std::string group = {},
                          bool advanced = false, double step = 0.0,
                          std::vector<std::string> labels = {},
                          ParamTaper taper = ParamTaper::None) {
  ParameterDef def;
  def.key = std::move(key);
  def.name = std::move(name);
  def.defaultValue = defaultValue;
  def.min = min;
  def.max = max;
  def.unit = std::move(unit);
  def.group = std::move(group);
  def.advanced = advanced;
  def.step = step;
  def.labels = std::move(labels);
  def.legacyKeys.clear();
  def.taper = taper;
  return def;
}

// Copies a constant label table into the strings a definition holds.
template <std::size_t N>
std::vector<std::string> Labels(const std::array<const char*, N>& table) {
  return std::vector<std::string>(table.begin(), table.end());
}

// Factory of a type whose effect class is not built yet: a pass-through that
// reports the type's readable name and category.
inline EffectFactory StandInFactory(std::string type, std::string category) {
  return [type = std::move(type), category = std::move(category)] {
    return std::make_unique<PassthroughProcessor>(type, category);
  };
}

}  // namespace raredazo::catalog
