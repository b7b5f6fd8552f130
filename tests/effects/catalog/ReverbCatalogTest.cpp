/*
 * Checks the catalogue entries of the six reverb types: identity, parameter order, tapers, enum
 * labels and the presets value by value. The suite registers the types in the shared
 * EffectRegistry once, and its tests fetch entries by alias through Info. Preset tables here hold
 * bare numbers in parameter order, so they rely on the order that ParameterOrder fixes. One test
 * calls reverb_presets::MakePreset on parameters of its own, without the registry, and the last
 * one registers a group again to show that its entry stays the same.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/effects/cabinets/ConvolutionParams.h"
#include "engine/effects/catalog/ReverbCatalog.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/time/ReverbParams.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

using catalog_test::EntryExpectation;
using catalog_test::FindParam;
using catalog_test::FindPreset;
using catalog_test::ParamKeys;

class ReverbCatalog : public catalog_test::RegisteredCatalog {
protected:
    // Four calls cover six types, because RegisterReverbEffect registers the room, chamber and
    // advanced reverbs together. They have to run before any test asks for an entry, which
    // GoogleTest ensures by calling this once ahead of the suite's first test.
    static void SetUpTestSuite() {
        RegisterReverbEffect();
        RegisterSpringReverbEffect();
        RegisterIRReverbEffect();
        RegisterAmbientReverbEffect();
    }
};

TEST_F(ReverbCatalog, EntriesMatchTheTypeTable) {
    const EntryExpectation rows[] = {
        {&RegisterReverbEffect, "reverb_room", "7467cbf1-6c7f-4f07-b5dd-a303d25b475c", "Room Reverb", "reverb", false,
         5, 6, "studio-room"},
        {&RegisterReverbEffect, "reverb_chamber", "4ef25e86-9763-40bc-aca6-636b542df60b", "Chamber Reverb", "reverb",
         false, 5, 5, "echo-chamber"},
        {&RegisterReverbEffect, "reverb_advanced", "92558944-f0da-4d97-ab75-bed8b63abc31", "Advanced Reverb", "reverb",
         false, 15, 6, "wide-room"},
        {&RegisterSpringReverbEffect, "reverb_spring", "0df83b32-23d0-4530-a50e-e0824a5ccf01", "Spring Reverb",
         "reverb", false, 4, 6, "amp-spring"},
        {&RegisterAmbientReverbEffect, "reverb_ambient", "b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc", "Ambient Reverb",
         "reverb", false, 13, 9, "wide-bloom"},
    };
    // The three types that share RegisterReverbEffect each have a row of their own, so the group
    // is checked type by type. reverb_ir is not in the table and is checked field by field after
    // the loop.
    for (const EntryExpectation& row : rows) {
        SCOPED_TRACE(row.alias);
        const EffectTypeInfo info = catalog_test::ExpectRegisteredAsDescribed(row);
        EXPECT_EQ(info.aliases.size(), 1u);
    }
    // The convolution reverb is the one reverb that needs a resource.
    const EffectTypeInfo ir = Info("reverb_ir");
    EXPECT_EQ(EffectRegistry::Instance().Resolve("reverb_ir"), "497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc");
    EXPECT_EQ(ir.name, "Convolution Reverb");
    EXPECT_EQ(ir.category, "reverb");
    EXPECT_EQ(ir.description, "Impulse response reverb");
    EXPECT_EQ(ir.aliases, std::vector<std::string>{"reverb_ir"});
    EXPECT_TRUE(ir.requiresResource);
    EXPECT_EQ(ir.resourceType, "ir");
    EXPECT_TRUE(ir.resourceFilterHint.empty());
    EXPECT_FALSE(ir.tempoSync);
    EXPECT_EQ(ir.parameters.size(), 5u);
    EXPECT_TRUE(ir.presets.empty());
    catalog_test::ExpectConsistent(ir);
    const auto irEffect = EffectRegistry::Instance().Create("reverb_ir");
    EXPECT_EQ(irEffect->GetType(), "reverb_ir");
    EXPECT_EQ(irEffect->GetCategory(), "reverb");
    // The counterpart to the checks on reverb_ir: an algorithmic reverb names no resource type.
    EXPECT_EQ(Info("reverb_room").resourceType, "");
    EXPECT_EQ(Info("reverb_room").description, "Room algorithmic reverb");
    EXPECT_EQ(Info("reverb_chamber").description, "Chamber algorithmic reverb");
    EXPECT_EQ(Info("reverb_advanced").description, "Algorithmic reverb with full common and advanced controls");
}

TEST_F(ReverbCatalog, ParameterOrder) {
    using Keys = std::vector<std::string>;
    // Room and chamber differ only in their third key, damping against tone. The same number
    // therefore means different things in the preset table below: 0.22 in third place is the
    // damping of bright-room but the tone of dark-chamber.
    EXPECT_EQ(ParamKeys(Info("reverb_room")), (Keys{"decay", "size", "damping", "preDelay", "mix"}));
    EXPECT_EQ(ParamKeys(Info("reverb_chamber")), (Keys{"decay", "size", "tone", "preDelay", "mix"}));
    EXPECT_EQ(ParamKeys(Info("reverb_advanced")),
              (Keys{"character", "decay", "size", "mix", "damping", "preDelay", "tone", "width", "diffusion", "lowCut",
                    "highCut", "modRate", "modDepth", "ducking", "drive"}));
    EXPECT_EQ(ParamKeys(Info("reverb_spring")), (Keys{"decay", "tone", "drive", "mix"}));
    EXPECT_EQ(ParamKeys(Info("reverb_ir")), (Keys{"mix", "outputGain", "tone", "lowLatency", "quality"}));
    // outputGain has to stay at index 9, since AmbientPresetsLeaveOutOutputGain removes it from
    // the key list by that position. Adding or moving a parameter ahead of it means changing that
    // index too.
    EXPECT_EQ(ParamKeys(Info("reverb_ambient")),
              (Keys{"decay", "space", "diffusion", "preDelay", "tone", "width", "modRate", "modDepth", "mix",
                    "outputGain", "shimmer", "shimmerPitch", "freeze"}));
}

// Each alias is paired by hand with the row table it is built from. The names do not follow one
// pattern: reverb_room goes with room_reverb, and reverb_ir with ir_reverb.
TEST_F(ReverbCatalog, EntriesAreTheirRows) {
    catalog_test::ExpectRegisteredFromRows(Info("reverb_room"), room_reverb::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("reverb_chamber"), chamber_reverb::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("reverb_advanced"), advanced_reverb::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("reverb_spring"), spring_reverb::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("reverb_ir"), ir_reverb::kParams);
    catalog_test::ExpectRegisteredFromRows(Info("reverb_ambient"), ambient_reverb::kParams);
}

TEST_F(ReverbCatalog, OnlyTheAdvancedCutFiltersHaveATaper) {
    for (const char* alias :
         {"reverb_room", "reverb_chamber", "reverb_advanced", "reverb_spring", "reverb_ir", "reverb_ambient"}) {
        for (const ParameterDef& def : Info(alias).parameters) {
            // True for two parameters in all, lowCut and highCut of reverb_advanced. Every other
            // parameter of the six types must have no taper, so a new logarithmic parameter has to
            // be added to this condition.
            const bool cut = std::string(alias) == "reverb_advanced" && (def.key == "lowCut" || def.key == "highCut");
            EXPECT_EQ(def.taper, cut ? ParamTaper::Log : ParamTaper::None) << alias << "." << def.key;
        }
    }
}

TEST_F(ReverbCatalog, EnumLabels) {
    using Labels = std::vector<std::string>;
    // Label order matters because presets store the choice as a number. In the tables below
    // gritty-spring has character 2, which lines up with "Spring", the third label, and
    // concert-hall has 1, for "Chamber".
    EXPECT_EQ(FindParam(Info("reverb_advanced"), "character")->labels, (Labels{"Room", "Chamber", "Spring"}));
    EXPECT_EQ(FindParam(Info("reverb_ir"), "quality")->labels, (Labels{"Economy", "Standard", "High", "Full"}));
    // The presets use these positions as well: fifth-halo stores 1, "Fifth Up", and deep-shimmer
    // stores 3, "Octave Down".
    EXPECT_EQ(FindParam(Info("reverb_ambient"), "shimmerPitch")->labels,
              (Labels{"Octave Up", "Fifth Up", "Octave + Fifth", "Octave Down"}));
    EXPECT_TRUE(FindParam(Info("reverb_ambient"), "freeze")->labels.empty());
}

// Presets of the five-parameter reverbs, value by value in parameter order.
TEST_F(ReverbCatalog, SmallReverbPresets) {
    // One preset with its values in the parameter order of its type. The spring rows hold four
    // values (decay, tone, drive, mix) and the room and chamber rows five, so the length of a row
    // depends on its alias.
    struct Case {
        const char* alias;
        const char* id;
        const char* name;
        std::vector<double> values;
    };
    const Case cases[] = {
        {"reverb_room", "studio-room", "Studio Room", {0.46, 0.42, 0.56, 8, 0.22}},
        {"reverb_room", "small-room", "Small Room", {0.22, 0.2, 0.6, 3, 0.2}},
        {"reverb_room", "bright-room", "Bright Room", {0.5, 0.45, 0.22, 6, 0.2}},
        {"reverb_room", "live-room", "Live Room", {0.65, 0.7, 0.45, 12, 0.24}},
        {"reverb_room", "large-room", "Large Room", {0.85, 0.95, 0.5, 20, 0.25}},
        {"reverb_room", "warm-room", "Warm Room", {0.55, 0.55, 0.85, 10, 0.22}},
        {"reverb_chamber", "echo-chamber", "Echo Chamber", {0.6, 0.56, 0.52, 15, 0.24}},
        {"reverb_chamber", "small-chamber", "Small Chamber", {0.35, 0.35, 0.55, 8, 0.2}},
        {"reverb_chamber", "bright-chamber", "Bright Chamber", {0.6, 0.55, 0.8, 12, 0.22}},
        {"reverb_chamber", "dark-chamber", "Dark Chamber", {0.65, 0.6, 0.22, 18, 0.25}},
        {"reverb_chamber", "large-chamber", "Large Chamber", {0.85, 0.9, 0.5, 28, 0.26}},
        {"reverb_spring", "amp-spring", "Amp Spring", {0.42, 0.52, 0.18, 0.18}},
        {"reverb_spring", "surf-spring", "Surf Spring", {0.7, 0.65, 0.45, 0.4}},
        {"reverb_spring", "short-spring", "Short Spring", {0.18, 0.5, 0.1, 0.18}},
        {"reverb_spring", "dark-spring", "Dark Spring", {0.45, 0.2, 0.12, 0.22}},
        {"reverb_spring", "bright-spring", "Bright Spring", {0.5, 0.85, 0.25, 0.22}},
        {"reverb_spring", "long-spring", "Long Spring", {0.9, 0.45, 0.3, 0.3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        // Kept in a local for the whole iteration, because preset is a pointer obtained from it
        // and is read until the end of the loop body.
        const EffectTypeInfo info = Info(c.alias);
        // Presets are looked up by id, so this test does not fix their order in the entry. The
        // type table above fixes how many there are.
        const EffectPresetDefinition* preset = FindPreset(info, c.id);
        ASSERT_NE(preset, nullptr);
        EXPECT_EQ(preset->name, c.name);
        EXPECT_EQ(preset->parameterOrder, ParamKeys(info));
        // Together with the loop below this rules out extra keys: if the sizes agree and every
        // listed key is found, the preset can hold nothing else. It is fatal, so at() is not tried
        // on a preset of the wrong size.
        ASSERT_EQ(preset->parameters.size(), c.values.size());
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // Exact comparison, since a preset should hold the very number listed. For
            // surf-spring, i = 2 is drive and must be 0.45.
            EXPECT_EQ(preset->parameters.at(info.parameters[i].key), c.values[i]) << info.parameters[i].key;
        }
    }
}

TEST_F(ReverbCatalog, AdvancedPresets) {
    const EffectTypeInfo info = Info("reverb_advanced");
    // The order of the presets is checked on its own here, because the map below sorts its rows by
    // id and would visit bright-plate first, not wide-room.
    std::vector<std::string> ids;
    for (const auto& preset : info.presets) ids.push_back(preset.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"wide-room", "concert-hall", "bright-plate", "ducked-lead", "lush-hall",
                                             "gritty-spring"}));
    // Columns of the preset table, in parameter order.
    const std::map<std::string, std::vector<double>> columns = {
        {"wide-room", {0, 0.64, 0.55, 0.24, 0.46, 16, 0.62, 1, 0.7, 140, 12000, 0.45, 0.18, 0.08, 0}},
        {"concert-hall", {1, 0.82, 0.92, 0.26, 0.42, 30, 0.55, 1.15, 0.8, 110, 9000, 0.5, 0.55, 0.04, 0}},
        {"bright-plate", {0, 0.66, 0.4, 0.22, 0.22, 0, 0.8, 1, 1, 220, 15000, 0.8, 0.4, 0.05, 0}},
        {"ducked-lead", {1, 0.78, 0.8, 0.35, 0.45, 45, 0.62, 1.1, 0.75, 200, 10000, 0.6, 0.5, 0.65, 0}},
        {"lush-hall", {1, 0.9, 0.85, 0.3, 0.35, 22, 0.65, 1.2, 0.85, 160, 11000, 0.85, 0.75, 0.08, 0}},
        {"gritty-spring", {2, 0.5, 0.4, 0.25, 0.4, 4, 0.55, 0.7, 0.55, 220, 7000, 0.9, 0.1, 0.05, 0.45}},
    };
    for (const auto& [id, values] : columns) {
        SCOPED_TRACE(id);
        const EffectPresetDefinition* preset = FindPreset(info, id);
        ASSERT_NE(preset, nullptr);
        ASSERT_EQ(preset->parameters.size(), 15u);
        EXPECT_EQ(preset->parameterOrder, ParamKeys(info));
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Traced for gritty-spring: index 0 is character = 2, index 9 is lowCut = 220, index
            // 10 is highCut = 7000 and index 14 is drive = 0.45. A parameter inserted in the
            // middle would shift every later column.
            EXPECT_EQ(preset->parameters.at(info.parameters[i].key), values[i]) << info.parameters[i].key;
        }
    }
}

TEST_F(ReverbCatalog, AmbientPresetsLeaveOutOutputGain) {
    const EffectTypeInfo info = Info("reverb_ambient");
    std::vector<std::string> withoutOutput = ParamKeys(info);
    // Removes the tenth of thirteen keys, leaving twelve, the length of each row below.
    withoutOutput.erase(withoutOutput.begin() + 9);  // outputGain
    // Columns of the preset table, in parameter order without outputGain.
    const std::vector<std::pair<std::string, std::vector<double>>> columns = {
        {"wide-bloom", {0.5, 0.72, 0.4, 26, 0.42, 1.08, 0.18, 0.38, 0.28, 0, 0, 0}},
        {"tight-ambience", {0.15, 0.4, 0, 12, 0.45, 1, 0.2, 0.2, 0.22, 0, 0, 0}},
        {"lead-halo", {0.38, 0.6, 0.1, 80, 0.5, 1.12, 0.22, 0.35, 0.25, 0, 0, 0}},
        {"dark-swell", {0.68, 0.8, 0.55, 30, 0.18, 1.1, 0.1, 0.3, 0.35, 0, 0, 0}},
        {"cloud", {0.78, 0.92, 0.7, 60, 0.6, 1.2, 0.25, 0.55, 0.32, 0, 0, 0}},
        {"infinite-wash", {0.9, 1, 0.8, 40, 0.38, 1.25, 0.12, 0.6, 0.28, 0, 0, 0}},
        {"shimmer", {0.75, 0.9, 0.7, 40, 0.55, 1.2, 0.2, 0.5, 0.32, 0.6, 0, 0}},
        {"fifth-halo", {0.7, 0.85, 0.6, 60, 0.5, 1.15, 0.18, 0.45, 0.3, 0.55, 1, 0}},
        {"deep-shimmer", {0.72, 0.95, 0.75, 30, 0.35, 1.2, 0.15, 0.5, 0.3, 0.5, 3, 0}},
    };
    // Rows and presets are matched by position, so the counts must agree before indexing. Unlike
    // the small reverbs, the order of the presets is therefore part of the check.
    ASSERT_EQ(info.presets.size(), columns.size());
    for (std::size_t p = 0; p < columns.size(); ++p) {
        const EffectPresetDefinition& preset = info.presets[p];
        SCOPED_TRACE(preset.id);
        EXPECT_EQ(preset.id, columns[p].first);
        // The key must be absent altogether; storing it with its default value would fail as well.
        EXPECT_EQ(preset.parameters.count("outputGain"), 0u);
        EXPECT_EQ(preset.parameterOrder, withoutOutput);
        ASSERT_EQ(preset.parameters.size(), withoutOutput.size());
        // Walks the shortened key list and not info.parameters, because the two part ways from
        // index 9 on. For the shimmer preset, column 9 is 0.6 and belongs to shimmer, which is
        // parameter 10 in the full list.
        for (std::size_t i = 0; i < withoutOutput.size(); ++i) {
            EXPECT_EQ(preset.parameters.at(withoutOutput[i]), columns[p].second[i]) << withoutOutput[i];
        }
    }
}

// Uses a plain TEST with three made-up parameters, as MakePreset works from the definitions it is
// given and needs no registered type.
TEST(ReverbPresetMaker, DefaultsThenValuesWithoutOutputGain) {
    std::vector<ParameterDef> params(3);
    params[0].key = "mix";
    params[0].defaultValue = 0.3;
    params[1].key = "outputGain";
    params[1].defaultValue = -6;
    params[2].key = "decay";
    params[2].defaultValue = 0.5;
    // The limit is there to be exceeded: the listed decay of 1.5 lies above it and must come
    // through unchanged.
    params[2].max = 1;

    // The result is built in two layers. Defaults give mix 0.3 and decay 0.5 and fix the order,
    // with outputGain passed over; then the pairs are applied in turn, so decay becomes 0.7 and
    // then 1.5, while outputGain and unknown are added as values only.
    const EffectPresetDefinition preset = reverb_presets::MakePreset(
        params, "p", "P", true, {{"decay", 0.7}, {"decay", 1.5}, {"outputGain", 3}, {"unknown", 2}});
    EXPECT_TRUE(preset.factory);
    EXPECT_TRUE(preset.isDefault);
    EXPECT_EQ(preset.parameters.at("mix"), 0.3);
    EXPECT_EQ(preset.parameters.at("decay"), 1.5);  // later pair wins, not clamped
    // Listed keys outside the defaults are stored but never ordered.
    EXPECT_EQ(preset.parameters.at("outputGain"), 3);
    EXPECT_EQ(preset.parameters.at("unknown"), 2);
    // The order comes from the definitions, not from the pairs: mix is listed although no pair
    // names it, and decay appears once although two pairs do.
    EXPECT_EQ(preset.parameterOrder, (std::vector<std::string>{"mix", "decay"}));
}

TEST_F(ReverbCatalog, RegisteringAgainKeepsTheSameEntries) {
    const EffectTypeInfo before = Info("reverb_advanced");
    // Read just before the call, since the absolute number depends on which registrations have
    // already run in this program.
    const auto revision = EffectRegistry::Instance().Revision();
    RegisterReverbEffect();
    // One call registers three types, and each counts even though its id is already known.
    EXPECT_EQ(EffectRegistry::Instance().Revision(), revision + 3);
    // Compares the whole entry, presets and parameters included, so registering again must replace
    // it with an equal one and not append to it.
    EXPECT_EQ(Info("reverb_advanced"), before);
}

}  // namespace
}  // namespace raredazo
