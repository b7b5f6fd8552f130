/*
 * Checks the data that describes effect parameters and the functions that work on it. Constant
 * table rows are turned into parameter definitions, definitions are turned into factory presets by
 * a builder with exclusions and overrides, and StoreParam puts a value into a slot under the rules
 * of its row. Most checks are tables of cases, with the case name or value attached to the failure
 * message. The builder keeps values as passed, whereas StoreParam clamps and snaps them.
 */
#include "engine/effects/framework/EffectTypeInfo.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace raredazo {
namespace {

// Twelve names, one for each whole step of the "key" row from 0 to 11.
constexpr const char* kKeyNames[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

constexpr std::array<EffectParamSpec, 3> kTable = {{
    {"drive", "Drive", 0.5, 0.0, 1.0, "amount", "Tone", false, 0.0, {}, ParamTaper::None},
    {"key", "Key", 0.0, 0.0, 11.0, "enum", "", true, 1.0, kKeyNames, ParamTaper::None},
    {"freq", "Frequency", 1000.0, 20.0, 20000.0, "Hz", "", false, 0.0, {}, ParamTaper::Log},
}};

TEST(BuildParameterDefs, ConvertsEveryRowInTableOrder) {
    const std::vector<ParameterDef> defs = BuildParameterDefs(kTable);
    ASSERT_EQ(defs.size(), 3u);
    // The room is expected to be reserved for exactly the row count; growth by doubling would
    // leave a capacity of 4 for three rows.
    EXPECT_EQ(defs.capacity(), 3u);

    // Step, advanced, labels and taper are left at their defaults, so comparing the whole object
    // also proves that the conversion did not disturb them.
    ParameterDef drive;
    drive.key = "drive";
    drive.name = "Drive";
    drive.defaultValue = 0.5;
    drive.min = 0.0;
    drive.max = 1.0;
    drive.unit = "amount";
    drive.group = "Tone";
    EXPECT_EQ(defs[0], drive);

    EXPECT_EQ(defs[1].labels, (std::vector<std::string>(std::begin(kKeyNames), std::end(kKeyNames))));
    EXPECT_TRUE(defs[1].advanced);
    EXPECT_EQ(defs[1].step, 1.0);
    EXPECT_EQ(defs[2].taper, ParamTaper::Log);
    for (const ParameterDef& def : defs) EXPECT_TRUE(def.legacyKeys.empty()) << def.key;
}

TEST(ParameterDef, DefaultConstructedValues) {
    const ParameterDef def;
    EXPECT_EQ(def.defaultValue, 0.0);
    EXPECT_EQ(def.min, 0.0);
    EXPECT_EQ(def.max, 1.0);
    EXPECT_EQ(def.step, 0.0);
    EXPECT_FALSE(def.advanced);
    EXPECT_EQ(def.taper, ParamTaper::None);

    const ExposedResource slot;
    EXPECT_TRUE(slot.allowBrowseFile);
    EXPECT_EQ(slot.resourceIndex, 0);
    EXPECT_FALSE(slot.parameterValue.has_value());

    const EffectPresetDefinition preset;
    EXPECT_TRUE(preset.factory);
    EXPECT_FALSE(preset.isDefault);
}

std::vector<ParameterDef> ModulationParams() {
    auto param = [](const char* key, double def) {
        ParameterDef p;
        p.key = key;
        p.defaultValue = def;
        // The upper bound of 100 is what makes the override of 150 for "depth" in the cases below
        // out of range.
        p.max = 100.0;
        return p;
    };
    // This sequence is the one parameterOrder must repeat. The preset values sit in a map sorted
    // by key, which would put "depth" first, so the order has to be carried separately.
    return {param("rate", 1.5), param("depth", 50.0), param("syncDivision", 4.0), param("mix", 0.5)};
}

struct MakeCase {
    const char* name;
    std::vector<std::string> excluded;
    // A plain function pointer, so the lambdas in the case table must not capture anything.
    EffectPresetDefinition (*make)(const factory_presets::Builder&);
    std::map<std::string, double> expectedParameters;
    std::vector<std::string> expectedOrder;
};

TEST(FactoryPresetBuilder, MakeCases) {
    const std::vector<ParameterDef> params = ModulationParams();
    const std::vector<MakeCase> cases = {
        {"defaults alone",
         {},
         [](const factory_presets::Builder& b) { return b.Make("studio-chorus", "Studio Chorus", {}); },
         {{"rate", 1.5}, {"depth", 50.0}, {"syncDivision", 4.0}, {"mix", 0.5}},
         {"rate", "depth", "syncDivision", "mix"}},
        {"excluded key left out",
         {"syncDivision"},
         [](const factory_presets::Builder& b) { return b.Make("studio-chorus", "Studio Chorus", {}); },
         {{"rate", 1.5}, {"depth", 50.0}, {"mix", 0.5}},
         {"rate", "depth", "mix"}},
        {"excluded key set by an override",
         {"syncDivision"},
         [](const factory_presets::Builder& b) {
             // Naming an excluded key brings it back with the given 3, not its default 4, and it
             // returns to its place in the definition order, not to the end.
             return b.Make("studio-chorus", "Studio Chorus", {{"syncDivision", 3.0}});
         },
         {{"rate", 1.5}, {"depth", 50.0}, {"syncDivision", 3.0}, {"mix", 0.5}},
         {"rate", "depth", "syncDivision", "mix"}},
        {"unknown key stored but not ordered",
         {},
         [](const factory_presets::Builder& b) {
             // No definition has this key. The value is kept, but the order is drawn from the
             // definitions and so does not list it.
             return b.Make("studio-chorus", "Studio Chorus", {{"feedback", 0.25}});
         },
         {{"rate", 1.5}, {"depth", 50.0}, {"syncDivision", 4.0}, {"mix", 0.5}, {"feedback", 0.25}},
         {"rate", "depth", "syncDivision", "mix"}},
        {"out of range stored as passed",
         {},
         [](const factory_presets::Builder& b) {
             // The value stays at 150 although the definition ends at 100; building a preset does
             // not clamp.
             return b.Make("studio-chorus", "Studio Chorus", {{"depth", 150.0}});
         },
         {{"rate", 1.5}, {"depth", 150.0}, {"syncDivision", 4.0}, {"mix", 0.5}},
         {"rate", "depth", "syncDivision", "mix"}},
        {"later override wins",
         {"syncDivision"},
         [](const factory_presets::Builder& b) {
             // Overrides apply in sequence, so 0.9 replaces 0.1 and the key still appears once in
             // the order.
             return b.Make("studio-chorus", "Studio Chorus", {{"mix", 0.1}, {"mix", 0.9}});
         },
         {{"rate", 1.5}, {"depth", 50.0}, {"mix", 0.9}},
         {"rate", "depth", "mix"}},
    };
    for (const MakeCase& c : cases) {
        const factory_presets::Builder builder{params, c.excluded};
        const EffectPresetDefinition preset = c.make(builder);
        EXPECT_EQ(preset.id, "studio-chorus") << c.name;
        EXPECT_EQ(preset.name, "Studio Chorus") << c.name;
        EXPECT_TRUE(preset.factory) << c.name;
        EXPECT_FALSE(preset.isDefault) << c.name;
        EXPECT_EQ(preset.parameters, c.expectedParameters) << c.name;
        EXPECT_EQ(preset.parameterOrder, c.expectedOrder) << c.name;
    }
}

}  // namespace
}  // namespace raredazo

namespace raredazo {
namespace {

TEST(StoreParam, ClampsSnapsFromTheMinimumAndIgnoresNonFinite) {
    // A row from 1 to 7 in steps of 2: it holds 1, 3, 5 and 7.
    const EffectParamSpec row{"k", "K", 3, 1, 7, "", "", false, 2};
    // A step of 0 turns snapping off, which leaves clamping as the only change to a finite value.
    const EffectParamSpec free{"f", "F", 0, -1, 1, "", "", false, 0};
    // Snapping counts steps from the minimum: 2.9 is 0.95 steps above 1 and becomes 3, 2.0 is
    // exactly half a step and goes up to 3, and 1.9 is 0.45 steps and falls back to 1.
    struct Case {
        const EffectParamSpec& row;
        double value;
        double stored;
    } cases[] = {
        {row, 2.9, 3}, {row, 2.0, 3}, {row, 1.9, 1},    {row, -40, 1}, {row, 5.0, 5},
        {row, 6.1, 7}, {row, 40, 7},  {free, 0.3, 0.3}, {free, 7, 1},  {free, -7, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Outside the range of both rows, so the first store must change the slot.
        double slot = -100;
        EXPECT_TRUE(StoreParam(c.row, c.value, slot));
        EXPECT_EQ(slot, c.stored);
        // The result reports a change, not acceptance: storing the same value again returns false.
        EXPECT_FALSE(StoreParam(c.row, c.value, slot));
    }
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()}) {
        double slot = 5;
        EXPECT_FALSE(StoreParam(row, bad, slot));
        EXPECT_EQ(slot, 5);
    }
}

TEST(StoreParam, EachRowRuleHoldsFiniteAndNonFiniteValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Rows from -2 to 2 with default 1 and step 1; each case names its snap and rule.
    auto row = [](ParamSnap snap, NonFiniteRule rule) {
        return EffectParamSpec{"k", "K", 1, -2, 2, "", "", false, 1, {}, ParamTaper::None, snap, rule};
    };
    // Step counts from -2, so -0.5 is 1.5 steps and goes up to 0, whereas Round takes the same
    // value away from zero to -1. Truncate cuts toward zero. Switch picks an end of the range: 0
    // gives -2 and 0.1 gives 2. The NaN rules still clamp infinities, while ToDefault and ToMax
    // replace them too, so even negative infinity ends at 2 under ToMax.
    struct Case {
        ParamSnap snap;
        NonFiniteRule rule;
        double value;
        double stored;  // from a slot holding 0.25
    } cases[] = {
        {ParamSnap::Step, NonFiniteRule::Ignored, -0.5, 0},      {ParamSnap::Step, NonFiniteRule::Ignored, 9, 2},
        {ParamSnap::Free, NonFiniteRule::Ignored, -0.5, -0.5},   {ParamSnap::Free, NonFiniteRule::Ignored, -9, -2},
        {ParamSnap::Truncate, NonFiniteRule::Ignored, -1.7, -1}, {ParamSnap::Truncate, NonFiniteRule::Ignored, 1.7, 1},
        {ParamSnap::Round, NonFiniteRule::Ignored, -0.5, -1},    {ParamSnap::Round, NonFiniteRule::Ignored, 1.5, 2},
        {ParamSnap::Switch, NonFiniteRule::Ignored, 0, -2},      {ParamSnap::Switch, NonFiniteRule::Ignored, 0.1, 2},
        {ParamSnap::Step, NonFiniteRule::Ignored, nan, 0.25},    {ParamSnap::Step, NonFiniteRule::Ignored, -inf, 0.25},
        {ParamSnap::Step, NonFiniteRule::NaNIgnored, nan, 0.25}, {ParamSnap::Step, NonFiniteRule::NaNIgnored, inf, 2},
        {ParamSnap::Step, NonFiniteRule::NaNToMax, nan, 2},      {ParamSnap::Step, NonFiniteRule::NaNToMax, -inf, -2},
        {ParamSnap::Step, NonFiniteRule::NaNToMin, nan, -2},     {ParamSnap::Step, NonFiniteRule::NaNToMin, inf, 2},
        {ParamSnap::Step, NonFiniteRule::ToDefault, -inf, 1},    {ParamSnap::Step, NonFiniteRule::ToDefault, nan, 1},
        {ParamSnap::Step, NonFiniteRule::ToMax, -inf, 2},        {ParamSnap::Step, NonFiniteRule::ToMax, nan, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.snap) << "/" << static_cast<int>(c.rule) << " "
                                        << c.value);
        // No case stores 0.25 as a new value, so finding it afterwards means the input was
        // ignored, and the expected result is then false.
        double slot = 0.25;
        EXPECT_EQ(StoreParam(row(c.snap, c.rule), c.value, slot), c.stored != 0.25);
        EXPECT_EQ(slot, c.stored);
    }
}

TEST(StoreParam, SlotsOfOtherTypesTakeTheRowValue) {
    const EffectParamSpec toggle{"t", "T", 0, 0, 1, "", "", false, 1};
    const EffectParamSpec level{"l", "L", 0, -24, 24, "", "", false, 0};
    // A float slot reads the value as a float first: just below a half rounds up
    // as a float, and a finite value beyond the float range still clamps.
    float f = 0.0f;
    EXPECT_TRUE(StoreParam(toggle, 0.49999999999, f));
    EXPECT_EQ(f, 1.0f);
    // If this became a float infinity, the row would ignore it and the slot would keep its 1; the
    // expected 24 shows that finiteness is judged on the original value.
    EXPECT_TRUE(StoreParam(level, 1e300, f));
    EXPECT_EQ(f, 24.0f);
    double d = 0.0;
    // In a double the value stays below a half and snaps to 0, which the slot already holds, so no
    // change is reported.
    EXPECT_FALSE(StoreParam(toggle, 0.49999999999, d));
    int i = 0;
    EXPECT_TRUE(StoreParam(level, -7.4, i));
    EXPECT_EQ(i, -7);
    bool b = false;
    EXPECT_TRUE(StoreParam(toggle, 0.7, b));
    EXPECT_TRUE(b);
    EXPECT_EQ(RowIndex(std::array<EffectParamSpec, 2>{toggle, level}, "l"), 1u);
    // A missing key gives the row count, one past the last valid index, so a caller must compare
    // before indexing the table.
    EXPECT_EQ(RowIndex(std::array<EffectParamSpec, 2>{toggle, level}, "x"), 2u);
}

}  // namespace
}  // namespace raredazo
