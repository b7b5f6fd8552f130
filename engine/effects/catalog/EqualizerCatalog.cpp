#include "engine/effects/catalog/EqualizerCatalog.h"

#include <algorithm>
#include <utility>

#include "engine/effects/catalog/CatalogHelpers.h"
#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo {

namespace {

using catalog::Param;

constexpr const char* kCategory = "eq";

std::string BandKey(int band, const char* suffix) {
  return "band" + std::to_string(band) + suffix;
}

std::vector<ParameterDef> ParametricParameters() {
  return {
      Param("lowGain", "Low Gain", 0, -12, 12, "dB", "Low"),
      Param("lowFreq", "Low Freq", 100, 20, 500, "Hz", "Low"),
      Param("lowQ", "Low Q", 0.707, 0.1, 10, "amount", "Low"),
      Param("lowMidGain", "Low-Mid Gain", 0, -12, 12, "dB", "Low Mid"),
      Param("lowMidFreq", "Low-Mid Freq", 400, 100, 2000, "Hz", "Low Mid"),
      Param("lowMidQ", "Low-Mid Q", 1, 0.1, 10, "amount", "Low Mid"),
      Param("highMidGain", "High-Mid Gain", 0, -12, 12, "dB", "High Mid"),
      Param("highMidFreq", "High-Mid Freq", 2000, 500, 8000, "Hz", "High Mid"),
      Param("highMidQ", "High-Mid Q", 1, 0.1, 10, "amount", "High Mid"),
      Param("highGain", "High Gain", 0, -12, 12, "dB", "High"),
      Param("highFreq", "High Freq", 8000, 2000, 16000, "Hz", "High"),
      Param("highQ", "High Q", 0.707, 0.1, 10, "amount", "High"),
  };
}

// The six flat layouts, in profile order; the fifth ("general-5") is the default.
struct GraphicLayout {
  const char* id;
  const char* name;
  int bandCount;
  GraphicEQBandValues frequencies;
  GraphicEQBandValues qs;
};

constexpr double kSqrt2 = 1.4142135623730951;

const std::array<GraphicLayout, 6>& GraphicLayouts() {
  static const std::array<GraphicLayout, 6> layouts = {{
      {"bass-5", "Bass \u00b7 5 Band", 5,
       {55, 120, 300, 900, 3500, 5000, 7000, 9000, 12000, 16000},
       {0.8, 1, 1.1, 1, 0.9, 1, 1, 1, 1, 1}},
      {"bass-10", "Bass \u00b7 10 Band", 10,
       {45, 65, 90, 120, 150, 250, 500, 900, 2000, 5000},
       {2, 2, 2, 2, 2, 1.2, 1.1, 1, 0.9, 0.8}},
      {"guitar-5", "Guitar \u00b7 5 Band", 5,
       {80, 250, 800, 5000, 10000, 12000, 14000, 16000, 18000, 19000},
       {1, 1.1, 1, 0.9, 0.8, 1, 1, 1, 1, 1}},
      {"guitar-10", "Guitar \u00b7 10 Band", 10,
       {70, 85, 100, 250, 400, 800, 1000, 3000, 5000, 10000},
       {1, 2, 1.4, 1.1, 1.1, 1, 1, 0.9, 0.9, 0.8}},
      {"general-5", "General Purpose \u00b7 5 Band", 5,
       {60, 250, 1000, 4000, 10000, 12000, 14000, 16000, 18000, 19000},
       {0.9, 1, 1, 0.9, 0.8, 1, 1, 1, 1, 1}},
      {"general-10", "General Purpose \u00b7 10 Band", 10, graphic_eq::kDefaultFrequencies,
       {kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2, kSqrt2}},
  }};
  return layouts;
}

}  // namespace

namespace parametric_eq {

std::vector<EffectPresetDefinition> FactoryPresets(const std::vector<ParameterDef>& params) {
  const factory_presets::Builder builder{params, {}};
  std::vector<EffectPresetDefinition> presets;
  presets.push_back(builder.Make("flat", "Flat", {}));
  presets.back().isDefault = true;
  presets.push_back(builder.Make("mud-cut", "Mud Cut",
                                 {{"lowMidGain", -4}, {"lowMidFreq", 300}, {"lowMidQ", 1.2}}));
  presets.push_back(builder.Make("fizz-tamer", "Fizz Tamer",
                                 {{"highMidGain", -4}, {"highMidFreq", 6000}, {"highMidQ", 2},
                                  {"highGain", -5}, {"highFreq", 9000}}));
  presets.push_back(builder.Make("mid-hump", "Mid Hump",
                                 {{"lowGain", -3}, {"lowFreq", 120}, {"lowMidGain", 5},
                                  {"lowMidFreq", 720}, {"lowMidQ", 0.8}, {"highGain", -2},
                                  {"highFreq", 6000}}));
  presets.push_back(builder.Make("scoop", "Scoop",
                                 {{"lowGain", 2}, {"lowMidGain", -5}, {"lowMidFreq", 500},
                                  {"lowMidQ", 0.7}, {"highGain", 2}, {"highFreq", 4000}}));
  presets.push_back(builder.Make("presence-lift", "Presence Lift",
                                 {{"highMidGain", 3}, {"highMidFreq", 3000}, {"highGain", 2},
                                  {"highFreq", 8000}}));
  presets.push_back(builder.Make("tight-low-end", "Tight Low End",
                                 {{"lowGain", -6}, {"lowFreq", 150}, {"lowMidGain", 1.5},
                                  {"lowMidFreq", 900}, {"lowMidQ", 0.8}}));
  presets.push_back(builder.Make("glassy-clean", "Glassy Clean",
                                 {{"lowMidGain", -2}, {"lowMidFreq", 250}, {"highMidGain", 2},
                                  {"highMidFreq", 2500}, {"highMidQ", 0.8}, {"highGain", 4},
                                  {"highFreq", 6000}}));
  return presets;
}

}  // namespace parametric_eq

EffectPresetDefinition MakeGraphicEQFactoryPreset(std::string id, std::string name,
                                                  int presetIndex, int bandCount,
                                                  const GraphicEQBandValues& frequencies,
                                                  const GraphicEQBandValues& qs,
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
    preset.parameters[BandKey(band, "Enabled")] = i < bandCount ? 1.0 : 0.0;
    preset.parameters[BandKey(band, "Freq")] = frequencies[i];
    preset.parameters[BandKey(band, "Q")] = qs[i];
    preset.parameters[BandKey(band, "Gain")] = gains[i];
    preset.parameterOrder.push_back(BandKey(band, "Freq"));
  }
  // The frequencies lead; everything else follows in the map's byte order.
  for (const auto& [key, value] : preset.parameters) {
    if (std::find(preset.parameterOrder.begin(), preset.parameterOrder.end(), key) ==
        preset.parameterOrder.end()) {
      preset.parameterOrder.push_back(key);
    }
  }
  return preset;
}

void RegisterParametricEQEffect() {
  EffectTypeInfo info;
  info.id = "4b4025ca-64cd-4180-be79-81873b618dba";
  info.aliases = {"eq_parametric"};
  info.name = "Parametric EQ";
  info.category = kCategory;
  info.description = "4-band parametric equalizer";
  info.requiresResource = false;
  info.parameters = ParametricParameters();
  info.presets = parametric_eq::FactoryPresets(info.parameters);
  EffectRegistry::Instance().Register(info.id, info,
                                      catalog::StandInFactory("eq_parametric", kCategory));
}

void RegisterGraphicEQEffect() {
  EffectTypeInfo info;
  info.id = "ef8240ba-c973-4e09-ab65-4faf56a8ecbf";
  info.aliases = {"eq_graphic"};
  info.name = "Graphic Equalizer";
  info.category = kCategory;
  info.description =
      "Graphic equalizer with flat 5 and 10 band layouts for Bass, Guitar, and General Purpose";
  info.requiresResource = false;

  const GraphicEQBandValues flatGains{};
  const auto& layouts = GraphicLayouts();
  for (std::size_t index = 0; index < layouts.size(); ++index) {
    const GraphicLayout& layout = layouts[index];
    info.presets.push_back(MakeGraphicEQFactoryPreset(layout.id, layout.name,
                                                      static_cast<int>(index), layout.bandCount,
                                                      layout.frequencies, layout.qs, flatGains));
  }
  for (EffectPresetDefinition& preset : info.presets) {
    preset.isDefault = preset.id == "general-5";
  }

  // The profile's labels are the layouts' names, so label i names preset i.
  std::vector<std::string> profileLabels;
  profileLabels.reserve(info.presets.size());
  for (const EffectPresetDefinition& preset : info.presets) profileLabels.push_back(preset.name);

  info.parameters.reserve(2 + 4 * graphic_eq::kMaxBands);
  info.parameters.push_back(
      Param("preset", "Profile", 0, 0, 5, "enum", "Profile", false, 1, std::move(profileLabels)));
  info.parameters.push_back(Param("bandCount", "Bands", 5, 5, 10, "amount", "Profile", true, 1));
  for (int band = 1; band <= graphic_eq::kMaxBands; ++band) {
    const std::string group = "Band " + std::to_string(band);
    const double frequency = graphic_eq::kDefaultFrequencies[band - 1];
    info.parameters.push_back(
        Param(BandKey(band, "Enabled"), "Enabled", 0, 0, 1, "toggle", group, true, 1));
    info.parameters.push_back(
        Param(BandKey(band, "Gain"), "Gain", 0, -18, 18, "dB", group, true, 0.1));
    info.parameters.push_back(Param(BandKey(band, "Freq"), "Frequency", frequency, 20,
                                    20000, "Hz", group, true, 1));
    info.parameters.push_back(
        Param(BandKey(band, "Q"), "Q", 1, 0.2, 8, "amount", group, true, 0.01));
  }

  EffectRegistry::Instance().Register(info.id, info,
                                      catalog::StandInFactory("eq_graphic", kCategory));
}

}  // namespace raredazo
