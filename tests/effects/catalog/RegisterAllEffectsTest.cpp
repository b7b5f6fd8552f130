/*
 * Checks the whole catalogue that RegisterAllEffects puts into the process-wide EffectRegistry.
 * The table in Catalogue() states what each type must look like, and the first test compares every
 * row with the registry and with a processor created from it. The later tests go from the registry
 * outwards: categories, the concrete classes of the utility types, and what a second pass leaves
 * behind. Because all tests share one registry and may run in any order or alone, each calls
 * RegisterAllEffects itself and measures changes as differences.
 */
#include "engine/effects/catalog/RegisterAllEffects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/GainEffect.h"
#include "engine/effects/framework/InputAnalyzerEffect.h"
#include "engine/effects/framework/MixerEffect.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace {

// One row of the expected catalogue. The parameter and preset fields are counts only; their
// contents are left to the more detailed checks elsewhere, such as the pitch and reverb suites.
struct Expected {
    const char* id;
    std::vector<std::string> aliases;  // the readable type name first
    const char* category;
    std::size_t parameters;
    std::size_t presets;
    const char* defaultPreset;  // the preset flagged isDefault; "" when none is
    bool requiresResource;
    bool tempoSync;
};

// The 48 registrations in pass order.
const std::vector<Expected>& Catalogue() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid. Tests look rows up in the registry by id, so the order of the rows here is not
    // itself checked.
    static const std::vector<Expected> rows = {
        {"0bcd895e-5d36-4247-a351-6bed1fcb37a8", {"gain"}, "utility", 1, 0, "", false, false},
        {"2ea17ea3-8f2a-4eea-8e14-babf0d8be5a6",
         {"input_analyzer", "analyzer_input", "audio_analyzer"},
         "utility",
         0,
         0,
         "",
         false,
         false},
        {"b96693c3-b1f4-44f8-99b4-016620f89d95", {"wasm_host"}, "utility", 3, 0, "", true, true},
        {"f5f2541b-fcea-4cfd-9e62-eeddf583ef4e", {"splitter"}, "utility", 0, 0, "", false, false},
        {"d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97", {"mixer"}, "utility", 1, 0, "", false, false},
        {"e8388de1-d262-4123-a123-8dbc56f657bc",
         {"dynamics_gate", "gate_noise"},
         "dynamics",
         9,
         8,
         "standard-gate",
         false,
         false},
        {"72af3541-2408-4a5c-a2dc-ba164f17eac9", {"compressor_vca"}, "dynamics", 9, 7, "classic-vca", false, false},
        {"9651c79e-6530-4c23-9150-aa4c0ff2f1d8", {"compressor_opto"}, "dynamics", 8, 7, "smooth-opto", false, false},
        {"f4094126-b5de-4c5d-8d05-d56bd8c312d1", {"limiter_brickwall"}, "dynamics", 3, 0, "", false, false},
        {"fa9e05a8-168a-4293-aa91-6b770de3da1d", {"overdrive"}, "drive", 7, 0, "", false, false},
        {"686773c9-30ac-4f33-b0f8-9222146d45b1", {"distortion"}, "drive", 11, 0, "", false, false},
        {"3a38b19c-1d97-4989-b5bb-12bcc59d1e6b", {"fuzz"}, "drive", 7, 0, "", false, false},
        {"4b4025ca-64cd-4180-be79-81873b618dba", {"eq_parametric"}, "eq", 12, 8, "flat", false, false},
        {"ef8240ba-c973-4e09-ab65-4faf56a8ecbf", {"eq_graphic"}, "eq", 42, 6, "general-5", false, false},
        {"1460a632-6690-4fef-ac6d-6432e3b983f8", {"amp_builtin"}, "amp", 19, 8, "clean-channel", false, false},
        {"49ea214c-91e6-41f9-bd27-ad6eec0ae90a",
         {"amp_nam_optimized", "amp_nam", "2eb53b40-6139-4696-8820-387ac56ffa91"},
         "amp",
         8,
         0,
         "",
         true,
         false},
        {"c3263344-65e4-4b7e-b102-ea625700e12f", {"fx_nam"}, "amp", 8, 0, "", true, false},
        {"8a22c0f8-413b-42c1-b9ba-d543cf011d9e", {"amp_nam_blend"}, "amp", 5, 0, "", true, false},
        {"94fa2577-e904-43b8-968b-9c569c511160", {"cab_ir", "ir_cab"}, "cab", 23, 0, "", true, false},
        {"27e0eaa3-b023-4b5a-b783-cce65254c0d3", {"cab_simple"}, "cab", 19, 27, "closed-4x12", false, false},
        {"673d3e7a-e9ef-4c5d-a4c4-619dff3355ed", {"delay_digital"}, "delay", 14, 9, "dd3", false, true},
        {"c46cecdc-d800-416e-a9cf-b9a13bd3ab35", {"delay_tape"}, "delay", 17, 5, "echoplex", false, true},
        {"5c3965fc-cf52-4d14-9e5a-8a7120a9aae4", {"delay_analog"}, "delay", 16, 5, "dm2", false, true},
        {"778aaef4-40e3-4efa-8782-6a8bfa1d1661", {"delay_doubler"}, "delay", 2, 0, "", false, false},
        {"7467cbf1-6c7f-4f07-b5dd-a303d25b475c", {"reverb_room"}, "reverb", 5, 6, "studio-room", false, false},
        {"4ef25e86-9763-40bc-aca6-636b542df60b", {"reverb_chamber"}, "reverb", 5, 5, "echo-chamber", false, false},
        {"92558944-f0da-4d97-ab75-bed8b63abc31", {"reverb_advanced"}, "reverb", 15, 6, "wide-room", false, false},
        {"0df83b32-23d0-4530-a50e-e0824a5ccf01", {"reverb_spring"}, "reverb", 4, 6, "amp-spring", false, false},
        {"497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc", {"reverb_ir"}, "reverb", 5, 0, "", true, false},
        {"b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc", {"reverb_ambient"}, "reverb", 13, 9, "wide-bloom", false, false},
        {"0c15f065-8335-4932-9d2f-366d436ec30a", {"pitch_shift"}, "pitch", 6, 7, "full-range", false, false},
        {"9b89cc46-e05b-4f06-981e-1d74d1f628cf", {"transpose"}, "pitch", 3, 0, "", false, false},
        {"66b3a43a-72eb-4c7a-9c47-50e9ab24b718", {"transpose_stft"}, "pitch", 6, 0, "", false, false},
        {"1e14d6b1-16b3-49fe-9a43-60dbd7f8cc0f", {"transpose_hybrid"}, "pitch", 5, 0, "", false, false},
        {"decdd132-029a-46a5-a362-edcde007a450", {"chorus"}, "modulation", 7, 7, "studio-chorus", false, true},
        {"1a3f3793-7e80-4e3d-ab7b-3ce3ce032fe7", {"flanger"}, "modulation", 7, 7, "classic-flanger", false, true},
        {"3aa9dc81-31c2-40d5-9b1b-b0b9d1295e9b", {"phaser"}, "modulation", 6, 0, "", false, true},
        {"c9debb02-d7e7-43e3-8330-b387be46dcf4", {"tremolo"}, "modulation", 9, 10, "classic-tremolo", false, true},
        {"b1d69469-4d71-47df-8404-d25bdc29a577", {"rotary"}, "modulation", 10, 7, "cabinet-122", false, false},
        {"fa81f9aa-5bd6-4726-baff-bb3df65a77da", {"vibe"}, "modulation", 7, 7, "classic-vibe", false, true},
        {"c13068c1-9c50-4c7c-be9e-eef808990651", {"ring_mod"}, "modulation", 15, 9, "classic-ring", false, true},
        {"8ae7a185-8075-466f-a83b-72f8dfa50af0",
         {"wah", "auto_wah", "b06c6d84-01b3-4d0a-ad98-40eecb64438e"},
         "modulation",
         18,
         34,
         "cry-baby-gcb95",
         false,
         false},
        {"a3196960-a89b-4388-829e-cbf8d8dd91c3", {"spatial_3d"}, "modulation", 19, 11, "", false, true},
        {"2e4d5380-5a79-412f-bfc0-bf84ef74d561", {"octave"}, "pitch", 4, 0, "", false, false},
        {"dc741ddb-1224-46a9-8256-39977d8953cb", {"harmonizer"}, "pitch", 38, 9, "third-up", false, false},
        {"e4a7c9d0-3b52-4f16-8a9e-2c7f1d0e5b83", {"arp_auto"}, "modulation", 18, 8, "major-arp", false, true},
        {"608e846e-0e60-4064-9c83-37c0df573c38", {"synth_saw"}, "synth", 14, 7, "classic-saw", false, false},
        {"c2b0fdc1-ba9a-411c-8d19-4f6eeab86e33", {"guitar_to_midi"}, "synth", 8, 0, "", false, false},
    };
    return rows;
}

TEST(RegisterAllEffects, RegistersEveryCatalogueEntry) {
    EffectRegistry& registry = EffectRegistry::Instance();
    // Other tests in the same program may already have registered types, so the revision is
    // compared as a difference and not as an absolute number.
    const std::uint64_t before = registry.Revision();
    RegisterAllEffects();
    // Registering an id that is already present advances the revision too, so the difference is 48
    // whether or not an earlier test ran the pass. A type registered twice within one pass would
    // make it 49.
    EXPECT_EQ(registry.Revision() - before, 48u);  // one registration per type
    // Guards the table itself: without it, a row missing from Catalogue() would go unnoticed,
    // since the loop below visits only the rows that are there.
    ASSERT_EQ(Catalogue().size(), 48u);

    for (const Expected& row : Catalogue()) {
        SCOPED_TRACE(row.aliases.front());
        const auto info = registry.GetTypeInfo(row.id);
        // Records the failure and moves on instead of using ASSERT, so one missing type does not
        // hide the results for the rows after it. The continue also keeps the empty result from
        // being dereferenced below.
        if (!info) {
            ADD_FAILURE() << "not registered";
            continue;
        }
        EXPECT_EQ(info->id, row.id);
        // Compares the full list in order, so the readable name has to stay first. That position
        // matters here, because the processor's reported type is compared with aliases.front()
        // further down.
        EXPECT_EQ(info->aliases, row.aliases);
        EXPECT_EQ(info->category, row.category);
        EXPECT_FALSE(info->name.empty());
        EXPECT_FALSE(info->description.empty());
        EXPECT_EQ(info->parameters.size(), row.parameters);
        EXPECT_EQ(info->presets.size(), row.presets);
        EXPECT_EQ(info->requiresResource, row.requiresResource);
        EXPECT_EQ(info->tempoSync, row.tempoSync);

        // Gathers every preset flagged as default instead of stopping at the first. For
        // eq_parametric the result must be exactly one id, "flat"; a second flagged preset would
        // give two ids and fail, as would a flag moved to another preset.
        std::vector<std::string> flagged;
        for (const EffectPresetDefinition& preset : info->presets) {
            EXPECT_TRUE(preset.factory) << preset.id;
            if (preset.isDefault) flagged.push_back(preset.id);
        }
        EXPECT_EQ(flagged, row.defaultPreset[0] == '\0' ? std::vector<std::string>{}
                                                        : std::vector<std::string>{row.defaultPreset});

        // Covers the secondary names as well as the readable one. amp_nam_optimized, for example,
        // also answers to "amp_nam" and to an alias shaped like an id, and both must lead to the
        // id in its row.
        for (const std::string& alias : row.aliases) {
            EXPECT_EQ(registry.Resolve(alias), row.id) << alias;
        }
        // Until a family's class exists its factory lets the signal through, but
        // every processor reports its type's readable name.
        const auto effect = registry.Create(row.aliases.front());
        // The processor is used right after this, so a null one has to end the iteration here.
        if (!effect) {
            ADD_FAILURE() << "no processor";
            continue;
        }
        // The splitter is the one exception to the naming rule: its processor is a plain
        // PassthroughProcessor, which reports "passthrough" and not the alias it was created from.
        const bool splitter = row.aliases.front() == std::string("splitter");
        EXPECT_EQ(effect->GetType(), splitter ? "passthrough" : row.aliases.front());
    }
}

TEST(RegisterAllEffects, EveryProcessorReportsTheCategoryItsTypeIsFiledUnder) {
    // Read from the registry, so a type added later is held to it as well.
    RegisterAllEffects();
    const EffectRegistry& registry = EffectRegistry::Instance();
    const std::vector<EffectTypeInfo> types = registry.GetAllTypes();
    // At least, not exactly, as many types as the table: the registry is shared and may hold more.
    // The check also makes sure that the loop below has something to visit.
    ASSERT_GE(types.size(), Catalogue().size());
    for (const EffectTypeInfo& info : types) {
        const auto effect = registry.Create(info.id);
        ASSERT_NE(effect, nullptr) << info.id;
        // The processor and the registry entry each state a category, and nothing but this
        // comparison ties the two together here. The splitter is included, so PassthroughProcessor
        // has to report the category the splitter is filed under.
        EXPECT_EQ(effect->GetCategory(), info.category) << info.id;
    }
}

TEST(RegisterAllEffects, UtilityTypesCreateTheirOwnClasses) {
    RegisterAllEffects();
    EffectRegistry& registry = EffectRegistry::Instance();
    // The created processor is a temporary that lives until the end of the statement, so the raw
    // pointer may be compared with null but must not be kept. The cast gives null for a processor
    // of another class, which a comparison of type names could miss.
    EXPECT_NE(dynamic_cast<GainEffect*>(registry.Create("gain").get()), nullptr);
    // Created through a secondary alias on purpose of coverage: Create has to accept any name of a
    // type, not just the readable one.
    EXPECT_NE(dynamic_cast<InputAnalyzerEffect*>(registry.Create("audio_analyzer").get()), nullptr);
    EXPECT_NE(dynamic_cast<PassthroughProcessor*>(registry.Create("splitter").get()), nullptr);
    EXPECT_NE(dynamic_cast<MixerEffect*>(registry.Create("mixer").get()), nullptr);

    const auto mixer = registry.GetTypeInfo("mixer");
    ASSERT_TRUE(mixer.has_value());
    // Only the fields that differ from a fresh ParameterDef are set. The comparison below covers
    // the whole definition, so the mixer must have this single parameter and leave fields such as
    // group and advanced at their defaults.
    ParameterDef master;
    master.key = "masterLevel";
    master.name = "Master";
    master.min = -60;
    master.max = 12;
    master.unit = "dB";
    EXPECT_EQ(mixer->parameters, std::vector<ParameterDef>{master});
    EXPECT_EQ(mixer->description, "Mix parallel branches with per-input level, pan, and delay");

    const auto wasm = registry.GetTypeInfo("wasm_host");
    ASSERT_TRUE(wasm.has_value());
    EXPECT_EQ(wasm->name, "Custom Effect");
    EXPECT_EQ(wasm->resourceType, "wasm");
    // Fatal on a mismatch, because element 1 is read next. The same holds for exposedResources and
    // its element 0 below.
    ASSERT_EQ(wasm->parameters.size(), 3u);
    EXPECT_EQ(wasm->parameters[1].key, "inputGainDb");
    EXPECT_EQ(wasm->parameters[1].group, "Host");
    EXPECT_TRUE(wasm->parameters[1].advanced);
    ASSERT_EQ(wasm->exposedResources.size(), 1u);
    EXPECT_EQ(wasm->exposedResources[0].resourceId, "module");
    EXPECT_EQ(wasm->exposedResources[0].resourceIndex, 0);
    EXPECT_EQ(registry.Create("wasm_host")->GetType(), "wasm_host");
}

TEST(RegisterAllEffects, RepeatedPassLeavesTheSameCatalogueAndKeepsOtherTypes) {
    EffectRegistry& registry = EffectRegistry::Instance();
    RegisterAllEffects();
    // A copy taken before the extra type is added. Types left in the registry by other tests
    // appear in both snapshots and so do not upset the comparison.
    const std::vector<EffectTypeInfo> first = registry.GetAllTypes();

    // Stands for a type that RegisterAllEffects knows nothing about. If the second pass cleared
    // the registry before filling it, this entry and its alias would be lost.
    EffectTypeInfo composite;
    composite.id = "composite:catalogue-test";
    composite.aliases = {"catalogue_test_rig"};
    registry.Register(composite.id, composite, [] { return std::make_unique<PassthroughProcessor>(); });

    RegisterAllEffects();
    std::vector<EffectTypeInfo> second = registry.GetAllTypes();
    const auto kept =
        std::find_if(second.begin(), second.end(), [&](const EffectTypeInfo& t) { return t.id == composite.id; });
    ASSERT_NE(kept, second.end());
    // Takes the extra type out of the local copy only; the registry still holds it. What remains
    // must equal the first snapshot element by element, so the second pass may change neither the
    // entries nor the order GetAllTypes lists them in.
    second.erase(kept);
    EXPECT_EQ(second, first);
    EXPECT_EQ(registry.Resolve("catalogue_test_rig"), composite.id);
    // The registry outlives this test. Left in place, the extra type, whose info names no
    // category, would be picked up by every later test that walks GetAllTypes, including the
    // category check above.
    registry.Unregister(composite.id);
}

}  // namespace
}  // namespace raredazo
