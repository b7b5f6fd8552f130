/*
 * Builds the catalogue descriptors of the reverbs and registers each with a factory for its
 * processor. Every registrar creates the entry and fills its parameters from the constexpr table
 * of that reverb; those with presets then build them from the finished parameter list, and the
 * descriptor is moved into the registry last. The presets are stored as differences: MakePreset
 * starts from the table's defaults and overwrites only the values a preset lists. An edit to a
 * default therefore also changes each preset that does not list that parameter.
 */
#include "engine/effects/catalog/ReverbCatalog.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "engine/effects/cabinets/ConvolutionParams.h"
#include "engine/effects/cabinets/IRReverbEffect.h"
#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/time/AmbientReverbEffect.h"
#include "engine/effects/time/ReverbEffect.h"
#include "engine/effects/time/ReverbParams.h"
#include "engine/effects/time/SpringReverbEffect.h"

namespace raredazo {

namespace {

// Shared by all the entries below, so that the reverbs land in one category.
constexpr const char* kReverbCategory = "reverb";

// The spring's preset list is private to this source, unlike the lists in reverb_presets. The
// first preset passes no values and so equals the defaults; the others set decay, tone, drive and
// mix, and take anything else from spring_reverb::kParams.
std::vector<EffectPresetDefinition> SpringPresets(const std::vector<ParameterDef>& parameters) {
    using reverb_presets::MakePreset;
    return {
        MakePreset(parameters, "amp-spring", "Amp Spring", true, {}),
        MakePreset(parameters, "surf-spring", "Surf Spring", false,
                   {{"decay", 0.7}, {"tone", 0.65}, {"drive", 0.45}, {"mix", 0.4}}),
        MakePreset(parameters, "short-spring", "Short Spring", false,
                   {{"decay", 0.18}, {"tone", 0.5}, {"drive", 0.1}, {"mix", 0.18}}),
        MakePreset(parameters, "dark-spring", "Dark Spring", false,
                   {{"decay", 0.45}, {"tone", 0.2}, {"drive", 0.12}, {"mix", 0.22}}),
        MakePreset(parameters, "bright-spring", "Bright Spring", false,
                   {{"decay", 0.5}, {"tone", 0.85}, {"drive", 0.25}, {"mix", 0.22}}),
        MakePreset(parameters, "long-spring", "Long Spring", false,
                   {{"decay", 0.9}, {"tone", 0.45}, {"drive", 0.3}, {"mix", 0.3}}),
    };
}

}  // namespace

namespace reverb_presets {

// Works in two passes: the first copies the defaults, the second overwrites them with the listed
// values. For "small-room" the first pass stores the default of each room parameter, and the
// second replaces decay with 0.22, size with 0.2, damping with 0.6, preDelay with 3 and mix with
// 0.2. An empty list skips the second pass and leaves pure defaults.
EffectPresetDefinition MakePreset(const std::vector<ParameterDef>& parameters, const std::string& id,
                                  const std::string& name, bool isDefault,
                                  std::initializer_list<std::pair<const char*, double>> values) {
    EffectPresetDefinition preset;
    preset.id = id;
    preset.name = name;
    // Set for each preset made here; callers choose only whether it is the default one.
    preset.factory = true;
    preset.isDefault = isDefault;
    // Walking the parameter list, not the listed values, is what makes a preset complete. With an
    // empty list nothing is copied, and the preset would hold the listed values alone.
    for (const ParameterDef& def : parameters) {
        // The output gain gets neither a value nor a place in the order, so the preset says
        // nothing about it. A caller that listed "outputGain" would still put it back among the
        // values through the last loop.
        if (def.key == "outputGain") continue;
        preset.parameters[def.key] = def.defaultValue;
        // The order is recorded separately from the values and follows the parameter table,
        // whatever order a preset lists its values in.
        preset.parameterOrder.push_back(def.key);
    }
    // This has to come after the defaults, which would otherwise overwrite the listed values. If a
    // key is listed twice, the later value wins. A misspelled key raises no error: it adds a stray
    // value, and the intended parameter keeps its default.
    for (const auto& [key, value] : values) preset.parameters[key] = value;
    return preset;
}

// Each preset after the first sets the same five parameters: decay, size, damping, preDelay and
// mix. Any other room parameter stays at its default in the whole list.
std::vector<EffectPresetDefinition> Room(const std::vector<ParameterDef>& parameters) {
    return {
        MakePreset(parameters, "studio-room", "Studio Room", true, {}),
        MakePreset(parameters, "small-room", "Small Room", false,
                   {{"decay", 0.22}, {"size", 0.2}, {"damping", 0.6}, {"preDelay", 3}, {"mix", 0.2}}),
        MakePreset(parameters, "bright-room", "Bright Room", false,
                   {{"decay", 0.5}, {"size", 0.45}, {"damping", 0.22}, {"preDelay", 6}, {"mix", 0.2}}),
        MakePreset(parameters, "live-room", "Live Room", false,
                   {{"decay", 0.65}, {"size", 0.7}, {"damping", 0.45}, {"preDelay", 12}, {"mix", 0.24}}),
        MakePreset(parameters, "large-room", "Large Room", false,
                   {{"decay", 0.85}, {"size", 0.95}, {"damping", 0.5}, {"preDelay", 20}, {"mix", 0.25}}),
        MakePreset(parameters, "warm-room", "Warm Room", false,
                   {{"decay", 0.55}, {"size", 0.55}, {"damping", 0.85}, {"preDelay", 10}, {"mix", 0.22}}),
    };
}

// The chamber presets vary tone where the room presets vary damping; the other four keys are the
// same.
std::vector<EffectPresetDefinition> Chamber(const std::vector<ParameterDef>& parameters) {
    return {
        MakePreset(parameters, "echo-chamber", "Echo Chamber", true, {}),
        MakePreset(parameters, "small-chamber", "Small Chamber", false,
                   {{"decay", 0.35}, {"size", 0.35}, {"tone", 0.55}, {"preDelay", 8}, {"mix", 0.2}}),
        MakePreset(parameters, "bright-chamber", "Bright Chamber", false,
                   {{"decay", 0.6}, {"size", 0.55}, {"tone", 0.8}, {"preDelay", 12}, {"mix", 0.22}}),
        MakePreset(parameters, "dark-chamber", "Dark Chamber", false,
                   {{"decay", 0.65}, {"size", 0.6}, {"tone", 0.22}, {"preDelay", 18}, {"mix", 0.25}}),
        MakePreset(parameters, "large-chamber", "Large Chamber", false,
                   {{"decay", 0.85}, {"size", 0.9}, {"tone", 0.5}, {"preDelay", 28}, {"mix", 0.26}}),
    };
}

// These presets list different sets of keys, so check what each one leaves out before changing a
// default. "bright-plate" has no character or width and follows the defaults for both, while
// "concert-hall" fixes them at 1 and 1.15. "ducked-lead" leaves out tone, "lush-hall" leaves out
// ducking, and only "gritty-spring" lists drive.
std::vector<EffectPresetDefinition> Advanced(const std::vector<ParameterDef>& parameters) {
    return {
        MakePreset(parameters, "wide-room", "Wide Room", true, {}),
        MakePreset(parameters, "concert-hall", "Concert Hall", false,
                   {{"character", 1},
                    {"decay", 0.82},
                    {"size", 0.92},
                    {"mix", 0.26},
                    {"damping", 0.42},
                    {"preDelay", 30},
                    {"tone", 0.55},
                    {"width", 1.15},
                    {"diffusion", 0.8},
                    {"lowCut", 110},
                    {"highCut", 9000},
                    {"modRate", 0.5},
                    {"modDepth", 0.55},
                    {"ducking", 0.04}}),
        MakePreset(parameters, "bright-plate", "Bright Plate", false,
                   {{"decay", 0.66},
                    {"size", 0.4},
                    {"mix", 0.22},
                    {"damping", 0.22},
                    {"preDelay", 0},
                    {"tone", 0.8},
                    {"diffusion", 1},
                    {"lowCut", 220},
                    {"highCut", 15000},
                    {"modRate", 0.8},
                    {"modDepth", 0.4},
                    {"ducking", 0.05}}),
        MakePreset(parameters, "ducked-lead", "Ducked Lead", false,
                   {{"character", 1},
                    {"decay", 0.78},
                    {"size", 0.8},
                    {"mix", 0.35},
                    {"damping", 0.45},
                    {"preDelay", 45},
                    {"width", 1.1},
                    {"diffusion", 0.75},
                    {"lowCut", 200},
                    {"highCut", 10000},
                    {"modRate", 0.6},
                    {"modDepth", 0.5},
                    {"ducking", 0.65}}),
        MakePreset(parameters, "lush-hall", "Lush Hall", false,
                   {{"character", 1},
                    {"decay", 0.9},
                    {"size", 0.85},
                    {"mix", 0.3},
                    {"damping", 0.35},
                    {"preDelay", 22},
                    {"tone", 0.65},
                    {"width", 1.2},
                    {"diffusion", 0.85},
                    {"lowCut", 160},
                    {"highCut", 11000},
                    {"modRate", 0.85},
                    {"modDepth", 0.75}}),
        MakePreset(parameters, "gritty-spring", "Gritty Spring", false,
                   {{"character", 2},
                    {"decay", 0.5},
                    {"size", 0.4},
                    {"mix", 0.25},
                    {"damping", 0.4},
                    {"preDelay", 4},
                    {"tone", 0.55},
                    {"width", 0.7},
                    {"diffusion", 0.55},
                    {"lowCut", 220},
                    {"highCut", 7000},
                    {"modRate", 0.9},
                    {"modDepth", 0.1},
                    {"ducking", 0.05},
                    {"drive", 0.45}}),
    };
}

// Each preset after the first sets the same nine parameters, from decay to mix. Only the last
// three also set shimmer, so the others follow its default. "shimmer" leaves shimmerPitch at the
// default, "fifth-halo" sets it to 1 and "deep-shimmer" to 3; a new default pitch would therefore
// alter "shimmer" but not the other two.
std::vector<EffectPresetDefinition> Ambient(const std::vector<ParameterDef>& parameters) {
    return {
        MakePreset(parameters, "wide-bloom", "Wide Bloom", true, {}),
        MakePreset(parameters, "tight-ambience", "Tight Ambience", false,
                   {{"decay", 0.15},
                    {"space", 0.4},
                    {"diffusion", 0},
                    {"preDelay", 12},
                    {"tone", 0.45},
                    {"width", 1},
                    {"modRate", 0.2},
                    {"modDepth", 0.2},
                    {"mix", 0.22}}),
        MakePreset(parameters, "lead-halo", "Lead Halo", false,
                   {{"decay", 0.38},
                    {"space", 0.6},
                    {"diffusion", 0.1},
                    {"preDelay", 80},
                    {"tone", 0.5},
                    {"width", 1.12},
                    {"modRate", 0.22},
                    {"modDepth", 0.35},
                    {"mix", 0.25}}),
        MakePreset(parameters, "dark-swell", "Dark Swell", false,
                   {{"decay", 0.68},
                    {"space", 0.8},
                    {"diffusion", 0.55},
                    {"preDelay", 30},
                    {"tone", 0.18},
                    {"width", 1.1},
                    {"modRate", 0.1},
                    {"modDepth", 0.3},
                    {"mix", 0.35}}),
        MakePreset(parameters, "cloud", "Cloud", false,
                   {{"decay", 0.78},
                    {"space", 0.92},
                    {"diffusion", 0.7},
                    {"preDelay", 60},
                    {"tone", 0.6},
                    {"width", 1.2},
                    {"modRate", 0.25},
                    {"modDepth", 0.55},
                    {"mix", 0.32}}),
        MakePreset(parameters, "infinite-wash", "Infinite Wash", false,
                   {{"decay", 0.9},
                    {"space", 1},
                    {"diffusion", 0.8},
                    {"preDelay", 40},
                    {"tone", 0.38},
                    {"width", 1.25},
                    {"modRate", 0.12},
                    {"modDepth", 0.6},
                    {"mix", 0.28}}),
        MakePreset(parameters, "shimmer", "Shimmer", false,
                   {{"decay", 0.75},
                    {"space", 0.9},
                    {"diffusion", 0.7},
                    {"preDelay", 40},
                    {"tone", 0.55},
                    {"width", 1.2},
                    {"modRate", 0.2},
                    {"modDepth", 0.5},
                    {"mix", 0.32},
                    {"shimmer", 0.6}}),
        MakePreset(parameters, "fifth-halo", "Fifth Halo", false,
                   {{"decay", 0.7},
                    {"space", 0.85},
                    {"diffusion", 0.6},
                    {"preDelay", 60},
                    {"tone", 0.5},
                    {"width", 1.15},
                    {"modRate", 0.18},
                    {"modDepth", 0.45},
                    {"mix", 0.3},
                    {"shimmer", 0.55},
                    {"shimmerPitch", 1}}),
        MakePreset(parameters, "deep-shimmer", "Deep Shimmer", false,
                   {{"decay", 0.72},
                    {"space", 0.95},
                    {"diffusion", 0.75},
                    {"preDelay", 30},
                    {"tone", 0.35},
                    {"width", 1.2},
                    {"modRate", 0.15},
                    {"modDepth", 0.5},
                    {"mix", 0.3},
                    {"shimmer", 0.5},
                    {"shimmerPitch", 3}}),
    };
}

}  // namespace reverb_presets

// One class, ReverbEffect, serves three catalogue types. The loop registers a separate entry for
// each row of the table, with its own id, parameters and presets, and the row's number tells the
// class which mode to run.
void RegisterReverbEffect() {
    struct Mode {
        std::int32_t number;  // the reverb class's mode; 2 (spring) has a class of its own
        const char* id;
        const char* alias;
        const char* word;
    };
    // The numbers are passed to the ReverbEffect constructor, so they must stay as they are and
    // are not positions in this array: the third row has number 3, not 2.
    constexpr std::array<Mode, 3> kModes = {{
        {0, "7467cbf1-6c7f-4f07-b5dd-a303d25b475c", "reverb_room", "Room"},
        {1, "4ef25e86-9763-40bc-aca6-636b542df60b", "reverb_chamber", "Chamber"},
        {3, "92558944-f0da-4d97-ab75-bed8b63abc31", "reverb_advanced", "Advanced"},
    }};
    for (const Mode& mode : kModes) {
        // The word gives both texts: "Room" becomes "Room Reverb" and "Room algorithmic reverb".
        // The named strings keep the characters alive while NewEntry reads them through c_str().
        const std::string name = std::string(mode.word) + " Reverb";
        const std::string description = std::string(mode.word) + " algorithmic reverb";
        EffectTypeInfo info =
            catalog::NewEntry(mode.id, {mode.alias}, name.c_str(), kReverbCategory, description.c_str());
        // Picks the parameter table and the matching presets by mode number. The last branch takes
        // any number other than 0 and 1, so a new row in the table needs a branch of its own or it
        // is registered with the advanced parameters and texts.
        if (mode.number == 0) {
            info.parameters = BuildParameterDefs(room_reverb::kParams);
            // The parameters must be assigned first, because the presets copy their defaults out
            // of info.parameters.
            info.presets = reverb_presets::Room(info.parameters);
        } else if (mode.number == 1) {
            info.parameters = BuildParameterDefs(chamber_reverb::kParams);
            info.presets = reverb_presets::Chamber(info.parameters);
        } else {
            // Replaces the description generated from the word, which would read "Advanced
            // algorithmic reverb".
            info.name = "Advanced Reverb";
            info.description = "Algorithmic reverb with full common and advanced controls";
            info.parameters = BuildParameterDefs(advanced_reverb::kParams);
            info.presets = reverb_presets::Advanced(info.parameters);
        }
        // The factory can run long after this function has returned, when mode and the local table
        // are gone. Copying the number and capturing the copy by value keeps the lambda
        // independent of both.
        const std::int32_t voicing = mode.number;
        catalog::Register(std::move(info), [voicing] { return std::make_unique<ReverbEffect>(voicing); });
    }
}

// The spring has its own processor class, so its factory passes no mode number.
void RegisterSpringReverbEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("0df83b32-23d0-4530-a50e-e0824a5ccf01", {"reverb_spring"}, "Spring Reverb", kReverbCategory,
                          "Dedicated spring tank reverb with splashy drip and nonlinear drive");
    info.parameters = BuildParameterDefs(spring_reverb::kParams);
    // Needs the parameters from the line above; built earlier, the "amp-spring" preset would be
    // empty.
    info.presets = SpringPresets(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<SpringReverbEffect>(); });
}

void RegisterIRReverbEffect() {
    EffectTypeInfo info = catalog::NewEntry("497d3c9d-ed6b-4c71-8e6d-0f9d61564dbc", {"reverb_ir"}, "Convolution Reverb",
                                            kReverbCategory, "Impulse response reverb");
    // Marks the type as depending on an outside resource, of type "ir", which parameters alone
    // cannot supply. No presets are filled in for it here.
    info.requiresResource = true;
    info.resourceType = "ir";
    info.parameters = BuildParameterDefs(ir_reverb::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<IRReverbEffect>(); });
}

// Follows the same steps as the spring reverb, but takes its presets from the public
// reverb_presets::Ambient.
void RegisterAmbientReverbEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("b3f5445e-0cb9-43a3-ac2f-9216fb8e42dc", {"reverb_ambient"}, "Ambient Reverb", kReverbCategory,
                          "Long, diffuse reverb with slow modulation and wide stereo bloom");
    info.parameters = BuildParameterDefs(ambient_reverb::kParams);
    info.presets = reverb_presets::Ambient(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<AmbientReverbEffect>(); });
}

}  // namespace raredazo
