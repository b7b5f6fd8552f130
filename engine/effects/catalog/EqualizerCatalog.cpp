/*
 * Builds and registers the parametric and the graphic equalizer entries. The parametric one
 * converts its table and then derives presets from it. The graphic one runs the other way round:
 * its presets come first, from kGraphicLayouts, because their names become the labels of the
 * profile parameter. Its band parameters are generated in a loop, with keys that must match those
 * the presets use. A layout's position in the table is at once its preset's position, its label's
 * position and the number stored under "preset".
 */
#include "engine/effects/catalog/EqualizerCatalog.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/dynamics/EqualizerParams.h"
#include "engine/effects/dynamics/GraphicEQEffect.h"
#include "engine/effects/dynamics/ParametricEQEffect.h"

namespace raredazo {

namespace {

constexpr const char* kEqCategory = "eq";

// Bands count from 1, so BandKey(3, "Freq") gives "band3Freq". Presets pass the suffixes as
// literals while the parameter definitions take them from graphic_eq::kBandRows; if the two
// differ, preset values point at parameters that do not exist.
std::string BandKey(int band, const char* suffix) {
    return "band" + std::to_string(band) + suffix;
}

// The six flat layouts, in profile order; the fifth ("general-5") is the default.
struct GraphicLayout {
    const char* id;
    const char* name;
    // How many bands are switched on, counted from the first.
    int bandCount;
    // Filled for all ten bands even in a 5 band layout. The spare entries still reach the preset,
    // with their band disabled: band 6 of "bass-5" stores 5000 Hz.
    GraphicEQBandValues frequencies;
    GraphicEQBandValues qs;
};

// As a Q, the square root of 2 corresponds to a bandwidth of one octave.
constexpr double kSqrt2 = 1.4142135623730951;

// Inserting or moving a layout changes the "preset" number of those after it, so a number saved
// earlier would select another layout.
constexpr std::array<GraphicLayout, 6> kGraphicLayouts = {{
    {"bass-5",
     "Bass \u00b7 5 Band",
     5,
     {55, 120, 300, 900, 3500, 5000, 7000, 9000, 12000, 16000},
     {0.8, 1, 1.1, 1, 0.9, 1, 1, 1, 1, 1}},
    {"bass-10",
     "Bass \u00b7 10 Band",
     10,
     {45, 65, 90, 120, 150, 250, 500, 900, 2000, 5000},
     {2, 2, 2, 2, 2, 1.2, 1.1, 1, 0.9, 0.8}},
    {"guitar-5",
     "Guitar \u00b7 5 Band",
     5,
     {80, 250, 800, 5000, 10000, 12000, 14000, 16000, 18000, 19000},
     {1, 1.1, 1, 0.9, 0.8, 1, 1, 1, 1, 1}},
    {"guitar-10",
     "Guitar \u00b7 10 Band",
     10,
     {70, 85, 100, 250, 400, 800, 1000, 3000, 5000, 10000},
     {1, 2, 1.4, 1.1, 1.1, 1, 1, 0.9, 0.9, 0.8}},
    {"general-5",
     "General Purpose \u00b7 5 Band",
     5,
     {60, 250, 1000, 4000, 10000, 12000, 14000, 16000, 18000, 19000},
     {0.9, 1, 1, 0.9, 0.8, 1, 1, 1, 1, 1}},
    {"general-10",
     "General Purpose \u00b7 10 Band",
     10,
     graphic_eq::kDefaultFrequencies,
     {kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2}},
}};

}  // namespace

namespace parametric_eq {

// No keys are withheld from the builder here. Each preset after "flat" names only the bands it
// shapes.
std::vector<EffectPresetDefinition> FactoryPresets(const std::vector<ParameterDef>& params) {
    const factory_presets::Builder builder{params, {}};
    std::vector<EffectPresetDefinition> presets;
    presets.push_back(builder.Make("flat", "Flat", {}));
    // back() is the preset just added, so this line has to stay directly after the "flat" one.
    presets.back().isDefault = true;
    // Q is centre frequency divided by bandwidth, so 300 Hz at a Q of 1.2 makes a cut about 250 Hz
    // wide.
    presets.push_back(builder.Make("mud-cut", "Mud Cut", {{"lowMidGain", -4}, {"lowMidFreq", 300}, {"lowMidQ", 1.2}}));
    presets.push_back(builder.Make(
        "fizz-tamer", "Fizz Tamer",
        {{"highMidGain", -4}, {"highMidFreq", 6000}, {"highMidQ", 2}, {"highGain", -5}, {"highFreq", 9000}}));
    presets.push_back(builder.Make("mid-hump", "Mid Hump",
                                   {{"lowGain", -3},
                                    {"lowFreq", 120},
                                    {"lowMidGain", 5},
                                    {"lowMidFreq", 720},
                                    {"lowMidQ", 0.8},
                                    {"highGain", -2},
                                    {"highFreq", 6000}}));
    presets.push_back(builder.Make("scoop", "Scoop",
                                   {{"lowGain", 2},
                                    {"lowMidGain", -5},
                                    {"lowMidFreq", 500},
                                    {"lowMidQ", 0.7},
                                    {"highGain", 2},
                                    {"highFreq", 4000}}));
    presets.push_back(builder.Make("presence-lift", "Presence Lift",
                                   {{"highMidGain", 3}, {"highMidFreq", 3000}, {"highGain", 2}, {"highFreq", 8000}}));
    presets.push_back(
        builder.Make("tight-low-end", "Tight Low End",
                     {{"lowGain", -6}, {"lowFreq", 150}, {"lowMidGain", 1.5}, {"lowMidFreq", 900}, {"lowMidQ", 0.8}}));
    presets.push_back(builder.Make("glassy-clean", "Glassy Clean",
                                   {{"lowMidGain", -2},
                                    {"lowMidFreq", 250},
                                    {"highMidGain", 2},
                                    {"highMidFreq", 2500},
                                    {"highMidQ", 0.8},
                                    {"highGain", 4},
                                    {"highFreq", 6000}}));
    return presets;
}

}  // namespace parametric_eq

// Fills every value itself instead of using the preset builder: two general values and four for
// each band up to kMaxBands. The preset is never marked as default here; the caller decides that.
// The three value sets are read in full, whatever bandCount says.
EffectPresetDefinition MakeGraphicEQFactoryPreset(std::string id, std::string name, int presetIndex, int bandCount,
                                                  const GraphicEQBandValues& frequencies, const GraphicEQBandValues& qs,
                                                  const GraphicEQBandValues& gains) {
    EffectPresetDefinition preset;
    preset.id = std::move(id);
    preset.name = std::move(name);
    preset.factory = true;
    preset.isDefault = false;
    preset.parameters["preset"] = static_cast<double>(presetIndex);
    preset.parameters["bandCount"] = static_cast<double>(bandCount);
    for (int i = 0; i < graphic_eq::kMaxBands; ++i) {
        const int band = i + 1;
        // With bandCount 5, band 5 has i = 4 and gets 1, and band 6 has i = 5 and gets 0.
        preset.parameters[BandKey(band, "Enabled")] = i < bandCount ? 1.0 : 0.0;
        preset.parameters[BandKey(band, "Freq")] = frequencies[i];
        preset.parameters[BandKey(band, "Q")] = qs[i];
        preset.parameters[BandKey(band, "Gain")] = gains[i];
        // Pushed during the loop so the frequencies stand in numeric band order. Byte order would
        // put "band10Freq" before "band1Freq".
        preset.parameterOrder.push_back(BandKey(band, "Freq"));
    }
    // The frequencies lead; everything else follows in the map's byte order.
    for (const auto& [key, value] : preset.parameters) {
        // Skips the frequencies already listed, which would otherwise appear twice.
        if (std::find(preset.parameterOrder.begin(), preset.parameterOrder.end(), key) == preset.parameterOrder.end()) {
            preset.parameterOrder.push_back(key);
        }
    }
    return preset;
}

// The presets are made from info.parameters, so the conversion of the table has to come first.
void RegisterParametricEQEffect() {
    EffectTypeInfo info = catalog::NewEntry("4b4025ca-64cd-4180-be79-81873b618dba", {"eq_parametric"}, "Parametric EQ",
                                            kEqCategory, "4-band parametric equalizer");
    info.parameters = BuildParameterDefs(parametric_eq::kParams);
    info.presets = parametric_eq::FactoryPresets(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<ParametricEQEffect>(); });
}

void RegisterGraphicEQEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("ef8240ba-c973-4e09-ab65-4faf56a8ecbf", {"eq_graphic"}, "Graphic Equalizer", kEqCategory,
                          "Graphic equalizer with flat 5 and 10 band layouts for Bass, Guitar, and General Purpose");

    // Empty braces set every gain to zero, which makes all the layouts flat.
    const GraphicEQBandValues flatGains{};
    for (std::size_t index = 0; index < kGraphicLayouts.size(); ++index) {
        const GraphicLayout& layout = kGraphicLayouts[index];
        info.presets.push_back(MakeGraphicEQFactoryPreset(layout.id, layout.name, static_cast<int>(index),
                                                          layout.bandCount, layout.frequencies, layout.qs, flatGains));
    }
    for (EffectPresetDefinition& preset : info.presets) {
        // Chosen by id because the default is the fifth layout, not the first. Renaming that id in
        // the table alone would leave no preset marked.
        preset.isDefault = preset.id == "general-5";
    }

    // Two general parameters plus four per band: 42 for ten bands. The figure only saves
    // reallocations and does not limit the list.
    info.parameters.reserve(2 + 4 * graphic_eq::kMaxBands);
    // The profile's labels are the layouts' names, so label i names preset i.
    ParameterDef profile = ToParameterDef(graphic_eq::kProfileRow);
    for (const EffectPresetDefinition& preset : info.presets) profile.labels.push_back(preset.name);
    info.parameters.push_back(std::move(profile));
    info.parameters.push_back(ToParameterDef(graphic_eq::kBandCountRow));
    for (int band = 1; band <= graphic_eq::kMaxBands; ++band) {
        const std::string group = "Band " + std::to_string(band);
        // Bands count from 1 but the array from 0, hence the subtraction.
        const double defaultFrequency = graphic_eq::kDefaultFrequencies[band - 1];
        // The row number is cast to a BandField, so the enum's order has to match the order of
        // kBandRows.
        for (std::size_t field = 0; field < graphic_eq::kBandRows.size(); ++field) {
            ParameterDef def =
                ToParameterDef(graphic_eq::BandRow(static_cast<graphic_eq::BandField>(field), defaultFrequency));
            // Replaces the row's bare key, which would otherwise be the same for every band.
            def.key = BandKey(band, graphic_eq::kBandRows[field].key);
            def.group = group;
            info.parameters.push_back(std::move(def));
        }
    }

    catalog::Register(std::move(info), [] { return std::make_unique<GraphicEQEffect>(); });
}

}  // namespace raredazo
