// Migration of earlier drive pedal, amplifier and wah parameters, and the
// canonical keys and defaults taken from the effect registry.

#include <cmath>

#include <gtest/gtest.h>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/presets/LegacyLevelTables.h"
#include "engine/presets/LegacyParamMigration.h"

namespace raredazo {
namespace {

using Params = std::map<std::string, double>;

// Runs the in-place migration on a throwaway node and returns only its parameters. The map is
// taken by value, so a caller can compare the result with its own untouched copy.
Params Migrated(const std::string& type, Params params) {
    GraphNode node;
    node.type = type;
    node.params = std::move(params);
    MigrateLegacyNodeParams(node);
    return node.params;
}

// Drive whose warped axis point is exactly p: 8*ln(1 + 16x)/ln 17 = p.
double DriveAtPoint(double p) {
    // The inverse of the formula above, so tests can aim at a whole table row. Point 0 gives drive
    // 0, point 4 gives (sqrt(17) - 1) / 16, about 0.195, and point 8 gives drive 1.
    return (std::pow(17.0, p / 8.0) - 1.0) / 16.0;
}

// One expectation per effect and drive point. The five levels belong to the old levels -12, -6, 0,
// 6 and 12, in that order.
struct TellingRow {
    const char* type;
    double drivePoint;
    std::array<double, 5> levels;
};

// Whole drive points, tone 0.5 and old levels in steps of 6 all fall on grid points of the table.
// No interpolation takes part, so the tolerance only has to absorb rounding in the logarithm.
TEST(DriveMigration, TellingRowsAtCentreToneAreExact) {
    const TellingRow rows[] = {
        {"overdrive", 0, {-11.5, -5.5, 0.5, 6.4, 11.4}}, {"overdrive", 4, {-4.5, 1.5, 7.5, 12.8, 17.1}},
        {"overdrive", 8, {1.4, 7.4, 13.9, 19.8, 24.0}},  {"distortion", 0, {-12.4, -6.4, -0.4, 5.5, 10.8}},
        {"distortion", 4, {0.0, 6.0, 12.0, 15.4, 19.1}}, {"distortion", 8, {5.2, 11.2, 23.8, 24.0, 24.0}},
        {"fuzz", 0, {-13.7, -7.7, -1.7, 4.3, 9.6}},      {"fuzz", 4, {-1.9, 4.1, 10.1, 13.9, 16.6}},
        {"fuzz", 8, {-4.4, 1.6, 7.4, 9.4, 11.1}},
    };
    for (const TellingRow& row : rows)
        for (int l = 0; l < 5; ++l) {
            const Params out =
                Migrated(row.type, {{"drive", DriveAtPoint(row.drivePoint)}, {"tone", 0.5}, {"level", -12.0 + 6 * l}});
            EXPECT_NEAR(out.at("level"), row.levels[l], 1e-9) << row.type << " point " << row.drivePoint << " " << l;
            // The migration adds this key. Its presence later marks the node as already converted.
            EXPECT_EQ(out.at("model"), 0.0);
        }
}

TEST(DriveMigration, CornersDefaultsAndClamping) {
    // Opposite corners of the grid: the lowest drive, tone and level together, then the highest.
    EXPECT_DOUBLE_EQ(Migrated("overdrive", {{"drive", 0.0}, {"tone", 0.0}, {"level", -12.0}}).at("level"), -17.3);
    EXPECT_DOUBLE_EQ(Migrated("overdrive", {{"drive", 1.0}, {"tone", 1.0}, {"level", 12.0}}).at("level"), 12.4);

    // No params: drive 0.5, tone 0.5, level 0 -> drive point 8 ln 9 / ln 17, between rows 6 and 7.
    const Params plain = Migrated("fa9e05a8-168a-4293-aa91-6b770de3da1d", {});
    // Missing drive and tone are not only assumed during the lookup but also written into the
    // result.
    EXPECT_EQ(plain.at("drive"), 0.5);
    EXPECT_EQ(plain.at("tone"), 0.5);
    const double p = 8.0 * std::log(9.0) / std::log(17.0);
    const auto& t = drive_legacy::kOverdriveLevels;
    // The table is indexed as (drive row * 5 + tone column) * 5 + level column. Here p is about
    // 6.204, so the result lies 0.204 of the way from entry 162 (row 6) to entry 187 (row 7), both
    // at tone column 2 and level column 2.
    const double expected = t[(6 * 5 + 2) * 5 + 2] + (t[(7 * 5 + 2) * 5 + 2] - t[(6 * 5 + 2) * 5 + 2]) * (p - 6.0);
    EXPECT_NEAR(plain.at("level"), expected, 1e-12);

    const Params fuzz = Migrated("fuzz", {{"drive", 3.0}, {"tone", -1.0}, {"level", 20.0}});
    EXPECT_EQ(fuzz.at("drive"), 1.0);
    EXPECT_EQ(fuzz.at("tone"), 0.0);
    // Inputs beyond the grid use its edge: drive 3 reads row 8, tone -1 reads column 0 and level
    // 20 reads the column for 12, which is entry 204.
    EXPECT_DOUBLE_EQ(fuzz.at("level"), drive_legacy::kFuzzLevels[(8 * 5 + 0) * 5 + 4]);

    const Params current{{"model", 1.0}, {"level", 30.0}};
    // With "model" present nothing is touched, not even a level of 30 that lies outside the old
    // range. Without this rule a second migration would convert the level again.
    EXPECT_EQ(Migrated("overdrive", current), current);
    EXPECT_EQ(Migrated("drive_unknown", {{"level", 3.0}}), (Params{{"level", 3.0}}));
}

// 45 rows stand for 9 drive points times 5 tone columns, each with 5 level entries.
TEST(DriveMigration, TablesKeepTheirMeasuredShape) {
    for (const auto* table :
         {&drive_legacy::kOverdriveLevels, &drive_legacy::kDistortionLevels, &drive_legacy::kFuzzLevels})
        for (std::size_t row = 0; row < 45; ++row) {
            const double* v = table->data() + row * 5;
            for (int l = 0; l < 5; ++l) {
                EXPECT_LE(std::fabs(v[l]), 24.0);
                EXPECT_NEAR(v[l] * 10.0, std::round(v[l] * 10.0), 1e-9);  // one decimal
            }
            // Raising the old level by 6 at the quiet end changes the value by roughly 6 as well.
            // The step at the loud end may never be larger than that first one.
            EXPECT_GT(v[1] - v[0], 4.5) << row;
            EXPECT_LT(v[1] - v[0], 7.0) << row;
            EXPECT_LE(v[4] - v[3], v[1] - v[0]) << row;
        }
}

TEST(AmpMigration, OldLevelTableKeepsItsMeasuredShape) {
    const auto& t = amp_legacy::kOldLevelDb;
    // Layout is layer, then stage count, then g, then 9 entries for j. Stage counts start at 1,
    // hence the subtraction: layer 0, 2 stages, g 5 begins at ((0 * 4 + 1) * 9 + 5) * 9 = 126.
    auto row = [&](int layer, int stages, int g) { return t.data() + ((layer * 4 + stages - 1) * 9 + g) * 9; };
    const std::pair<std::array<int, 3>, std::array<float, 9>> telling[] = {
        {{0, 1, 0}, {-25.75f, -19.76f, -13.78f, -7.86f, -2.16f, 2.96f, 7.03f, 9.89f, 11.81f}},
        {{0, 4, 0}, {-97.75f, -73.75f, -49.77f, -25.84f, -2.56f, 12.48f, 15.98f, 16.25f, 16.26f}},
        {{0, 2, 5}, {-23.71f, -11.91f, -0.80f, 7.86f, 12.63f, 14.68f, 15.35f, 15.50f, 15.53f}},
        {{1, 1, 8}, {13.00f, 14.10f, 14.79f, 15.18f, 15.37f, 15.47f, 15.51f, 15.53f, 15.53f}},
    };
    for (const auto& [at, values] : telling)
        for (int j = 0; j < 9; ++j) EXPECT_EQ(row(at[0], at[1], at[2])[j], values[j]);
    const float ceiling[] = {15.6f, 15.6f, 16.3f, 16.3f};
    for (int layer = 0; layer < 2; ++layer)
        for (int stages = 1; stages <= 4; ++stages) {
            const float* first = row(layer, stages, 0);
            // Each further stage lowers the first entry by 24 and makes the first step 6 larger.
            // Four stages start near -25.75 - 72 = -97.75 and rise by about 24 to -73.75.
            EXPECT_NEAR(first[0], -25.75f - 24.0f * (stages - 1), 0.2f);
            EXPECT_NEAR(first[1] - first[0], 6.0f * stages, 0.3f);
            for (int g = 0; g < 9; ++g)
                for (int j = 0; j < 9; ++j) {
                    EXPECT_LE(row(layer, stages, g)[j], ceiling[stages - 1]);
                    if (j > 0) {
                        // Levels never fall along j, so a higher column cannot give a quieter
                        // result.
                        EXPECT_GE(row(layer, stages, g)[j], row(layer, stages, g)[j - 1]);
                    }
                }
        }
}

TEST(AmpMigration, LevelFollowsTheEarlierAmplifier) {
    const Params one = Migrated("amp_builtin", {{"voice", 0.0}, {"stageCount", 1.0}, {"gain", 0.0}, {"x", 3.0}});
    EXPECT_EQ(one.at("character"), 0.5);
    // This is entry j = 4 of the row {0, 1, 0} checked in the table test. The four-stage case
    // below gives entry j = 4 of {0, 4, 0}.
    EXPECT_NEAR(one.at("output"), -2.16, 1e-6);
    EXPECT_EQ(one.at("voice"), 0.0);
    // A parameter the migration does not know passes through unchanged.
    EXPECT_EQ(one.at("x"), 3.0);
    const Params four =
        Migrated("1460a632-6690-4fef-ac6d-6432e3b983f8", {{"voice", 0.0}, {"stageCount", 4.0}, {"gain", 0.0}});
    EXPECT_NEAR(four.at("output"), -2.56, 1e-6);

    const Params current{{"character", 0.2}, {"output", 4.0}};
    // A node that already holds the new keys is left exactly as it is.
    EXPECT_EQ(Migrated("amp_builtin", current), current);
}

// "stageGain" and "stage5Gain" each win over "stage2Gain". Values are limited too: a gain of 40
// becomes 24, a stage count of 2.5 rounds to 3 and one of 9 stops at 4.
TEST(AmpMigration, StageGainKeyPrecedence) {
    EXPECT_EQ(amp_legacy::ReadSettings({{"stage2Gain", 12.0}, {"stageGain", -6.0}}).stageGain, -6.0);
    EXPECT_EQ(amp_legacy::ReadSettings({{"stage2Gain", 12.0}, {"stage5Gain", -6.0}}).stageGain, -6.0);
    EXPECT_EQ(amp_legacy::ReadSettings({{"stage5Gain", 40.0}}).stageGain, 24.0);
    EXPECT_EQ(amp_legacy::ReadSettings({{"stageCount", 2.5}}).stageCount, 3);
    EXPECT_EQ(amp_legacy::ReadSettings({{"stageCount", 9.0}}).stageCount, 4);
    // The losing key must have no influence on the finished migration either, not just on the
    // settings read.
    EXPECT_EQ(Migrated("amp_builtin", {{"stage2Gain", 12.0}, {"stageGain", -6.0}}).at("output"),
              Migrated("amp_builtin", {{"stageGain", -6.0}}).at("output"));
}

TEST(AmpMigration, ToneStackLevel) {
    amp_legacy::Settings neutral;
    // Default settings contribute 0 dB, so a node without tone parameters gets no correction from
    // the tone stack.
    EXPECT_NEAR(amp_legacy::ToneStackDb(neutral), 0.0, 1e-12);
    amp_legacy::Settings open = neutral;
    open.contour = 0.0;
    // Reference computed independently from the cookbook formulas: 1.063812 dB.
    EXPECT_NEAR(amp_legacy::ToneStackDb(open), 1.063812, 1e-5);
    amp_legacy::Settings dark = neutral;
    dark.treble = 0.0;
    // Only the direction is fixed here: turning treble down must lower the level.
    EXPECT_LT(amp_legacy::ToneStackDb(dark), 0.0);
}

TEST(WahMigration, MinFreqOnlyGivesTheCurrentParameterSet) {
    // Expected values computed independently from the conversion formulas.
    const std::vector<std::pair<const char*, double>> expected = {
        {"control", 1},           {"position", 0},     {"response", 12}, {"autoEngage", 0},
        {"sensitivity", 0.40309}, {"attack", 5},       {"release", 80},  {"heelFreq", 150},
        {"toeFreq", 1400},        {"taper", 0.739643}, {"q", 2.383009},  {"toeQScale", 0.716914},
        {"toeGain", -1.445332},   {"lowEnd", 0},       {"treble", 0},    {"saturation", 0},
        {"level", -2.249343},     {"mix", 1}};
    for (const char* type : {"wah", "auto_wah"}) {
        // An "auto_wah" node converts even without parameters, and "wah" here converts because it
        // holds an old key. Both must reach the same values.
        const Params out = Migrated(type, std::string(type) == "wah" ? Params{{"minFreq", 300.0}} : Params{});
        // Together with the lookups below, the size check rules out leftover old keys and extra
        // new ones.
        EXPECT_EQ(out.size(), expected.size()) << type;
        EXPECT_FALSE(out.contains("minFreq"));
        for (const auto& [key, value] : expected) EXPECT_NEAR(out.at(key), value, 1e-5) << type << " " << key;
    }
    // A "wah" with only "q" counts as current, and "control" marks even an "auto_wah" node as
    // converted.
    EXPECT_EQ(Migrated("wah", {{"q", 3.0}}), (Params{{"q", 3.0}}));
    EXPECT_EQ(Migrated("auto_wah", {{"control", 0.0}}), (Params{{"control", 0.0}}));
    // Out-of-range results are clamped to the wah's rows.
    const Params narrow = Migrated("8ae7a185-8075-466f-a83b-72f8dfa50af0", {{"resonance", 0.1}, {"mix", 2.0}});
    EXPECT_EQ(narrow.at("q"), 0.5);
    EXPECT_EQ(narrow.at("mix"), 1.0);
}

// Registers a made-up effect in the process-wide registry before each test and removes it
// afterwards, so that no other test sees it.
class RegistryDefaults : public ::testing::Test {
protected:
    static constexpr const char* kType = "00000000-0000-4000-8000-0000000000aa";

    void SetUp() override {
        EffectTypeInfo info;
        info.id = kType;
        info.name = "Legacy Test";
        info.aliases = {"legacy_test"};
        ParameterDef depth;
        depth.key = "depth";
        depth.defaultValue = 0.3;
        // Two old names for one parameter. "amount" is listed first, and its value is the one used
        // when both are present.
        depth.legacyKeys = {"amount", "intensity"};
        ParameterDef rate;
        rate.key = "rate";
        rate.defaultValue = 2.0;
        info.parameters = {depth, rate};
        // The factory may return null because these tests only read the parameter definitions.
        EffectRegistry::Instance().Register(kType, info, [] { return nullptr; });
    }
    void TearDown() override { EffectRegistry::Instance().Unregister(kType); }
};

TEST_F(RegistryDefaults, CanonicalKeysAndDefaults) {
    GraphNode both;
    both.type = "legacy_test";
    both.params = {{"depth", 0.9}, {"amount", 0.1}, {"intensity", 0.2}};
    CanonicalizeNodeParams(both);
    // The canonical key wins over both old names, which are removed. The node is found through its
    // alias.
    EXPECT_EQ(both.params, (Params{{"depth", 0.9}}));

    GraphNode aliases;
    aliases.type = kType;
    aliases.params = {{"intensity", 0.2}, {"amount", 0.1}, {"extra", 5.0}};
    ApplyDefaultParamsFromRegistry(aliases);
    // Applying defaults also renames old keys: "depth" takes 0.1 from "amount" instead of its
    // default 0.3. The missing "rate" is filled in and the undeclared "extra" stays.
    EXPECT_EQ(aliases.params, (Params{{"depth", 0.1}, {"extra", 5.0}, {"rate", 2.0}}));

    GraphNode unknown;
    unknown.type = "not_registered";
    unknown.params = {{"amount", 0.1}};
    ApplyDefaultParamsFromRegistry(unknown);
    CanonicalizeNodeParams(unknown);
    // Without a registry entry neither function knows any names or defaults, so the parameters
    // stay as they were.
    EXPECT_EQ(unknown.params, (Params{{"amount", 0.1}}));
}

}  // namespace
}  // namespace raredazo
