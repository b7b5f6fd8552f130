#pragma once

// Checks shared by the catalogue tests: one row of expectations per type, and
// the consistency every entry must have (labels cover the enum range, defaults
// inside the range, presets naming real parameters, one default preset).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/EffectTypeInfo.h"

namespace raredazo::catalog_test {

struct TypeRow {
  const char* alias;
  const char* id;
  const char* name;
  const char* category;
  std::size_t parameterCount;
  std::size_t presetCount;
  const char* defaultPreset;  // "" when the type has no presets
  bool tempoSync;
  bool requiresResource;
};

inline void PrintTo(const TypeRow& row, std::ostream* os) { *os << row.alias; }

inline std::vector<std::string> KeysOf(const std::vector<ParameterDef>& params) {
  std::vector<std::string> keys;
  for (const ParameterDef& def : params) keys.push_back(def.key);
  return keys;
}

inline const EffectPresetDefinition* FindPreset(const EffectTypeInfo& info, const std::string& id) {
  for (const EffectPresetDefinition& preset : info.presets) {
    if (preset.id == id) return &preset;
  }
  return nullptr;
}

inline const ParameterDef* FindParam(const EffectTypeInfo& info, const std::string& key) {
  for (const ParameterDef& def : info.parameters) {
    if (def.key == key) return &def;
  }
  return nullptr;
}

// The registered entry of `row` matches the row, and its stand-in processor
// reports the readable name and category.
inline void ExpectMatchesRow(const TypeRow& row) {
  EffectRegistry& registry = EffectRegistry::Instance();
  EXPECT_EQ(registry.Resolve(row.alias), row.id);
  const auto info = registry.GetTypeInfo(row.alias);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->id, row.id);
  EXPECT_EQ(info->aliases, std::vector<std::string>{row.alias});
  EXPECT_EQ(info->name, row.name);
  EXPECT_EQ(info->category, row.category);
  EXPECT_FALSE(info->description.empty());
  EXPECT_EQ(info->parameters.size(), row.parameterCount);
  EXPECT_EQ(info->presets.size(), row.presetCount);
  EXPECT_EQ(info->tempoSync, row.tempoSync);
  EXPECT_EQ(info->requiresResource, row.requiresResource);
  EXPECT_TRUE(info->resourceFilterHint.empty());
  EXPECT_TRUE(info->exposedResources.empty());

  std::vector<std::string> defaults;
  for (const EffectPresetDefinition& preset : info->presets) {
    EXPECT_TRUE(preset.factory) << preset.id;
    if (preset.isDefault) defaults.push_back(preset.id);
  }
  if (row.presetCount == 0) {
    EXPECT_TRUE(defaults.empty());
  } else {
    EXPECT_EQ(defaults, std::vector<std::string>{row.defaultPreset});
  }

  const auto effect = registry.Create(row.alias);
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->GetType(), row.alias);
  EXPECT_EQ(effect->GetCategory(), row.category);
}

// Consistency every entry must keep, whatever its values.
inline void ExpectWellFormed(const EffectTypeInfo& info) {
  std::set<std::string> keys;
  for (const ParameterDef& def : info.parameters) {
    SCOPED_TRACE(def.key);
    EXPECT_TRUE(keys.insert(def.key).second) << "duplicate key";
    EXPECT_FALSE(def.name.empty());
    EXPECT_LE(def.min, def.max);
    EXPECT_GE(def.defaultValue, def.min);
    EXPECT_LE(def.defaultValue, def.max);
    EXPECT_TRUE(def.legacyKeys.empty());
    if (!def.labels.empty()) {
      ASSERT_GT(def.step, 0.0);
      const double last = def.min + (def.labels.size() - 1) * def.step;
      EXPECT_DOUBLE_EQ(last, def.max) << "labels must cover min..max";
    }
  }
  for (const EffectPresetDefinition& preset : info.presets) {
    SCOPED_TRACE(preset.id);
    std::set<std::string> ordered;
    for (const std::string& key : preset.parameterOrder) {
      EXPECT_TRUE(ordered.insert(key).second) << "key listed twice: " << key;
      EXPECT_TRUE(keys.count(key)) << "order names no parameter: " << key;
      EXPECT_TRUE(preset.parameters.count(key)) << "order names no value: " << key;
    }
    for (const auto& [key, value] : preset.parameters) {
      const ParameterDef* def = FindParam(info, key);
      ASSERT_NE(def, nullptr) << "value for no parameter: " << key;
      EXPECT_GE(value, def->min) << key;
      EXPECT_LE(value, def->max) << key;
    }
  }
}

}  // namespace raredazo::catalog_test
