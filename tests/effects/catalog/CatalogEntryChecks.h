#pragma once

// Checks shared by the catalogue tests: what every registered entry must
// satisfy, and lookups into a description.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo::catalog_test {

struct EntryExpectation {
    void (*registerFn)();
    const char* alias;
    const char* id;
    const char* name;
    const char* category;
    bool tempoSync;
    std::size_t parameterCount;
    std::size_t presetCount;
    const char* defaultPreset;  // "" when no preset is marked default
};

inline void PrintTo(const EntryExpectation& e, std::ostream* os) {
    *os << e.alias;
}

inline EffectTypeInfo RegisterAndFetch(void (*registerFn)(), const std::string& alias) {
    registerFn();
    auto info = EffectRegistry::Instance().GetTypeInfo(alias);
    if (!info) {
        ADD_FAILURE() << alias << " is not registered";
        return {};
    }
    return *info;
}

// The description of a type registered earlier; an empty one (and a failure)
// when the alias is unknown.
inline EffectTypeInfo Registered(const std::string& alias) {
    auto info = EffectRegistry::Instance().GetTypeInfo(alias);
    EXPECT_TRUE(info.has_value()) << alias;
    return info.value_or(EffectTypeInfo{});
}

// Base of the suites that register their types once: the derived fixture
// declares SetUpTestSuite() with the registrations.
class RegisteredCatalog : public ::testing::Test {
protected:
    static EffectTypeInfo Info(const std::string& alias) { return Registered(alias); }
};

inline const ParameterDef* FindParam(const EffectTypeInfo& info, const std::string& key) {
    for (const auto& p : info.parameters)
        if (p.key == key) return &p;
    return nullptr;
}

inline const EffectPresetDefinition* FindPreset(const EffectTypeInfo& info, const std::string& id) {
    for (const auto& p : info.presets)
        if (p.id == id) return &p;
    return nullptr;
}

inline std::vector<std::string> ParamKeys(const EffectTypeInfo& info) {
    std::vector<std::string> keys;
    for (const auto& p : info.parameters) keys.push_back(p.key);
    return keys;
}

template <std::size_t N>
std::vector<std::string> ToStrings(const std::array<const char*, N>& texts) {
    return {texts.begin(), texts.end()};
}

// Identity, flags, counts, default preset and the stand-in processor.
inline void ExpectEntryMatches(const EntryExpectation& e, const EffectTypeInfo& info) {
    auto& registry = EffectRegistry::Instance();
    EXPECT_EQ(registry.Resolve(e.alias), e.id);
    EXPECT_EQ(info.id, e.id);
    ASSERT_FALSE(info.aliases.empty());
    EXPECT_EQ(info.aliases.front(), e.alias);
    EXPECT_EQ(info.name, e.name);
    EXPECT_EQ(info.category, e.category);
    EXPECT_FALSE(info.description.empty());
    EXPECT_EQ(info.tempoSync, e.tempoSync);
    EXPECT_FALSE(info.requiresResource);
    EXPECT_TRUE(info.resourceType.empty());
    EXPECT_TRUE(info.resourceFilterHint.empty());
    EXPECT_TRUE(info.exposedResources.empty());
    EXPECT_EQ(info.parameters.size(), e.parameterCount);
    EXPECT_EQ(info.presets.size(), e.presetCount);

    std::vector<std::string> defaults;
    for (const auto& preset : info.presets) {
        EXPECT_TRUE(preset.factory) << preset.id;
        if (preset.isDefault) defaults.push_back(preset.id);
    }
    if (std::string(e.defaultPreset).empty()) {
        EXPECT_TRUE(defaults.empty());
    } else {
        EXPECT_EQ(defaults, std::vector<std::string>{e.defaultPreset});
    }

    auto effect = registry.Create(e.alias);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->GetType(), e.alias);
    EXPECT_EQ(effect->GetCategory(), e.category);
}

// What every parameter list keeps, whatever its values: unique keys, names,
// defaults inside their ranges, steps that divide their ranges, one label per
// step of an enumeration and the shared tempo labels.
inline void ExpectParametersHoldTogether(const EffectTypeInfo& info) {
    std::set<std::string> keys;
    for (const auto& p : info.parameters) {
        SCOPED_TRACE(info.aliases.front() + "." + p.key);
        EXPECT_TRUE(keys.insert(p.key).second) << "duplicate key";
        EXPECT_FALSE(p.name.empty());
        EXPECT_LE(p.min, p.defaultValue);
        EXPECT_LE(p.defaultValue, p.max);
        if (p.step > 0) {
            const double steps = (p.max - p.min) / p.step;
            EXPECT_NEAR(steps, std::round(steps), 1e-9 * std::max(1.0, steps)) << "the step does not divide the range";
        }
        if (p.unit == "enum") {
            EXPECT_FALSE(p.labels.empty());
        }
        if (!p.labels.empty()) {
            ASSERT_GT(p.step, 0.0);
            EXPECT_EQ(p.labels.size(), static_cast<std::size_t>(std::lround((p.max - p.min) / p.step)) + 1);
        }
        if (p.key == "syncMode") {
            EXPECT_EQ(p.labels, ToStrings(tempo_sync::kSyncModeLabelNames));
        }
        if (p.key == "syncDivision") {
            EXPECT_EQ(p.labels, ToStrings(tempo_sync::kDivisionLabelNames));
        }
    }
}

// A type registered from its family's rows: its parameter list is the rows,
// in order and field for field (the labels where the row carries them; the
// delays label their enumerations by key), and holds together. What the
// effects store for each row is held to the row by ParameterRowsTest.
template <std::size_t N>
void ExpectRegisteredFromRows(const EffectTypeInfo& info, const std::array<EffectParamSpec, N>& rows) {
    const std::vector<ParameterDef> expected = BuildParameterDefs(rows);
    ASSERT_EQ(info.parameters.size(), expected.size()) << info.aliases.front();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ParameterDef& got = info.parameters[i];
        const ParameterDef& row = expected[i];
        SCOPED_TRACE(info.aliases.front() + "." + row.key);
        EXPECT_EQ(got.key, row.key);
        EXPECT_EQ(got.name, row.name);
        EXPECT_EQ(got.defaultValue, row.defaultValue);
        EXPECT_EQ(got.min, row.min);
        EXPECT_EQ(got.max, row.max);
        EXPECT_EQ(got.unit, row.unit);
        EXPECT_EQ(got.group, row.group);
        EXPECT_EQ(got.advanced, row.advanced);
        EXPECT_EQ(got.step, row.step);
        EXPECT_EQ(got.taper, row.taper);
        EXPECT_EQ(got.legacyKeys, row.legacyKeys);
        if (!row.labels.empty()) {
            EXPECT_EQ(got.labels, row.labels);
        }
    }
    ExpectParametersHoldTogether(info);
}

// Rules every entry keeps: its parameters hold together and carry no legacy
// keys, and its presets only name the type's own parameters, inside their
// ranges, each key listed once.
inline void ExpectConsistent(const EffectTypeInfo& info) {
    ExpectParametersHoldTogether(info);
    for (const auto& p : info.parameters) EXPECT_TRUE(p.legacyKeys.empty()) << info.aliases.front() << "." << p.key;

    std::set<std::string> presetIds;
    for (const auto& preset : info.presets) {
        SCOPED_TRACE(info.aliases.front() + " preset " + preset.id);
        EXPECT_TRUE(presetIds.insert(preset.id).second) << "duplicate preset id";
        EXPECT_FALSE(preset.name.empty());
        const std::set<std::string> ordered(preset.parameterOrder.begin(), preset.parameterOrder.end());
        EXPECT_EQ(ordered.size(), preset.parameterOrder.size()) << "key listed twice";
        std::set<std::string> stored;
        for (const auto& [key, value] : preset.parameters) {
            stored.insert(key);
            const ParameterDef* def = FindParam(info, key);
            ASSERT_NE(def, nullptr) << key;
            EXPECT_GE(value, def->min) << key;
            EXPECT_LE(value, def->max) << key;
        }
        EXPECT_EQ(ordered, stored);
    }
}

// Registers one row's type, checks it against the row and the shared rules,
// and hands back its description for the checks particular to a suite.
inline EffectTypeInfo ExpectRegisteredAsDescribed(const EntryExpectation& e) {
    const EffectTypeInfo info = RegisterAndFetch(e.registerFn, e.alias);
    ExpectEntryMatches(e, info);
    ExpectConsistent(info);
    return info;
}

// The presets list their keys in the order of the parameter list.
inline void ExpectPresetOrderFollowsParameters(const EffectTypeInfo& info) {
    const auto keys = ParamKeys(info);
    for (const auto& preset : info.presets) {
        std::vector<std::string> expected;
        for (const auto& key : keys)
            if (preset.parameters.count(key)) expected.push_back(key);
        EXPECT_EQ(preset.parameterOrder, expected) << preset.id;
    }
}

// A preset value, or NaN when the preset does not hold the key.
inline double PresetValue(const EffectPresetDefinition& preset, const std::string& key) {
    auto it = preset.parameters.find(key);
    return it == preset.parameters.end() ? std::nan("") : it->second;
}

}  // namespace raredazo::catalog_test
