/*
 * Describes the delay types and hands each description to the registry with a factory that creates
 * a new effect object per call. Parameters arrive by two routes: the digital delay and the doubler
 * use BuildParameterDefs, while the tape and analog delays go through ParametersFromRows, which
 * attaches enum labels by key. The digital presets are built over the finished parameter list, so
 * that list must exist first. The tape and analog presets are literal value lists that depend on
 * nothing, and the doubler registers none.
 */
#include "engine/effects/catalog/DelayCatalog.h"

#include <array>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/DelayTables.h"
#include "engine/effects/time/AnalogDelayEffect.h"
#include "engine/effects/time/DelayEffect.h"
#include "engine/effects/time/DelayParams.h"
#include "engine/effects/time/DoublerEffect.h"
#include "engine/effects/time/TapeDelayEffect.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

constexpr const char* kDelayCategory = "delay";

// Delay rows carry no labels, so the enums get theirs by key; no row carries a taper.
std::span<const char* const> LabelsForKey(const std::string& key) {
    // Keys are compared exactly, so renaming an enum row in DelayTables.h without changing the
    // matching test here leaves that parameter without labels.
    if (key == "syncMode") return tempo_sync::kSyncModeLabelNames;
    if (key == "syncDivision") return tempo_sync::kDivisionLabelNames;
    // One label per index: headMode runs from 0 to 6 and the table has seven names. The table is
    // an inline constexpr array, so the returned span stays valid after the call.
    if (key == "headMode") return tape_delay::kHeadLabelNames;
    if (key == "stages") return analog_delay::kStageLabelNames;
    // Numeric rows such as time or mix end up here and get an empty span, which means no labels.
    return {};
}

// Turns a row table into parameter definitions in table order. N is deduced from the array, so
// adding a row to the tape or analog table needs no change here.
template <std::size_t N>
std::vector<ParameterDef> ParametersFromRows(const std::array<EffectParamSpec, N>& rows) {
    std::vector<ParameterDef> params;
    params.reserve(N);
    // Each row is taken by value because the tables are constexpr; the labels are written to the
    // copy and the shared row stays as it was.
    for (EffectParamSpec row : rows) {
        // This has to come before the conversion, which reads the labels from the row. The
        // assignment is unconditional, so labels written directly in a table row would be
        // replaced, with an empty span for a key LabelsForKey does not know.
        row.labels = LabelsForKey(row.key);
        params.push_back(ToParameterDef(row));
    }
    return params;
}

}  // namespace

namespace delay_params {

EffectPresetDefinition MakePreset(const char* id, const char* name, bool isDefault,
                                  std::initializer_list<std::pair<const char*, double>> values) {
    EffectPresetDefinition preset;
    preset.id = id;
    preset.name = name;
    preset.factory = true;
    preset.isDefault = isDefault;
    // The order is recorded separately as the list is walked, so presentation follows the caller's
    // listing whatever order the parameters container keeps. A key listed twice would keep its
    // last value yet appear twice in parameterOrder.
    for (const auto& [key, value] : values) {
        preset.parameters[key] = value;
        preset.parameterOrder.emplace_back(key);
    }
    return preset;
}

}  // namespace delay_params

namespace digital_delay {

std::vector<EffectPresetDefinition> FactoryPresets(const std::vector<ParameterDef>& params) {
    // The builder starts each preset from the defaults in params and lays the listed values over
    // them. syncDivision is left out of those defaults, so a preset holds it only by listing it,
    // as Dotted Eighth does.
    const factory_presets::Builder builder{params, {"syncDivision"}};
    std::vector<EffectPresetDefinition> presets;
    // With no values of its own this preset is the parameter list's defaults, so changing a
    // default in the digital delay's table changes this preset too.
    presets.push_back(builder.Make("dd3", "DD-3", {}));
    // back() is the preset just added, so this line must stay directly after its push_back; placed
    // after a later one it would mark another preset as the default.
    presets.back().isDefault = true;
    presets.push_back(builder.Make(
        "slapback", "Slapback", {{"time", 100}, {"feedback", 0.1}, {"mix", 0.35}, {"highCut", 6000}, {"lowCut", 100}}));
    // The one preset here that turns sync on and names a division. Its 375 ms is also a dotted
    // eighth at 120 BPM: a quarter note lasts 500 ms, an eighth 250 ms, and one and a half times
    // that is 375 ms.
    presets.push_back(builder.Make("dotted-eighth", "Dotted Eighth",
                                   {{"time", 375},
                                    {"syncMode", 1},
                                    {"syncDivision", 8},
                                    {"feedback", 0.35},
                                    {"mix", 0.4},
                                    {"highCut", 7000},
                                    {"lowCut", 150}}));
    // stereoMode is listed only here; the other presets take its default from params.
    presets.push_back(builder.Make(
        "ping-pong", "Ping-Pong",
        {{"time", 400}, {"feedback", 0.45}, {"mix", 0.35}, {"highCut", 6000}, {"lowCut", 120}, {"stereoMode", 1}}));
    presets.push_back(builder.Make("ducked-lead", "Ducked Lead",
                                   {{"time", 450},
                                    {"feedback", 0.45},
                                    {"mix", 0.35},
                                    {"highCut", 5500},
                                    {"lowCut", 180},
                                    {"spread", 12},
                                    {"modRate", 0.6},
                                    {"modDepth", 1.2},
                                    {"ducking", 0.8}}));
    // Holds the highest feedback of the values listed in this function, 0.65, together with a
    // fairly low highCut of 3500.
    presets.push_back(builder.Make("ambient-wash", "Ambient Wash",
                                   {{"time", 650},
                                    {"feedback", 0.65},
                                    {"mix", 0.3},
                                    {"highCut", 3500},
                                    {"lowCut", 250},
                                    {"spread", 30},
                                    {"modRate", 0.35},
                                    {"modDepth", 3},
                                    {"ducking", 0.3}}));
    // Has the narrowest band listed here, from lowCut 500 to highCut 2200, and is the only preset
    // that lists drive.
    presets.push_back(builder.Make("lo-fi-echo", "Lo-Fi Echo",
                                   {{"time", 280},
                                    {"feedback", 0.5},
                                    {"mix", 0.3},
                                    {"highCut", 2200},
                                    {"lowCut", 500},
                                    {"drive", 1},
                                    {"modRate", 1.2},
                                    {"modDepth", 0.4}}));
    // direction 1 is what sets this preset and the next apart; the others carry the parameter's
    // default direction.
    presets.push_back(builder.Make(
        "reverse", "Reverse", {{"time", 550}, {"feedback", 0.25}, {"mix", 0.45}, {"highCut", 7000}, {"direction", 1}}));
    presets.push_back(builder.Make("reverse-wash", "Reverse Wash",
                                   {{"time", 800},
                                    {"feedback", 0.55},
                                    {"mix", 0.4},
                                    {"highCut", 4500},
                                    {"lowCut", 150},
                                    {"spread", 20},
                                    {"modRate", 0.4},
                                    {"modDepth", 1.5},
                                    {"direction", 1}}));
    return presets;
}

}  // namespace digital_delay

namespace tape_delay {

// Five presets made with MakePreset, which fills in no defaults: Echoplex holds nine of the
// seventeen tape parameters, and glide or level appear in none. Keys are not checked against
// tape_delay::kParams, so a misspelt one would be stored as it stands.
std::vector<EffectPresetDefinition> FactoryPresets() {
    using delay_params::MakePreset;
    // headMode values are indices into kHeadMasks, not masks. Index 0 gives mask 4, head 3 alone;
    // index 4 in Dub gives mask 6, heads 2 and 3; index 6 in Three Heads gives mask 7, all three.
    // Dub's feedback of 1.02 is above unity but within the row's maximum of 1.1. Only the first
    // entry passes true for isDefault, and it should stay the only one.
    return {
        MakePreset("echoplex", "Echoplex EP-3", true,
                   {{"time", 400},
                    {"feedback", 0.38},
                    {"headMode", 0},
                    {"wow", 0.2},
                    {"flutter", 0.25},
                    {"age", 0.35},
                    {"saturation", 0.35},
                    {"headBump", 0.35},
                    {"mix", 0.3}}),
        MakePreset("slapback", "Slapback", false,
                   {{"time", 110},
                    {"feedback", 0.12},
                    {"headMode", 0},
                    {"wow", 0.08},
                    {"flutter", 0.15},
                    {"age", 0.2},
                    {"saturation", 0.3},
                    {"highCut", 6000},
                    {"mix", 0.35}}),
        MakePreset("three-head", "Three Heads", false,
                   {{"time", 480},
                    {"feedback", 0.45},
                    {"headMode", 6},
                    {"wow", 0.3},
                    {"flutter", 0.3},
                    {"age", 0.4},
                    {"saturation", 0.35},
                    {"headBump", 0.5},
                    {"mix", 0.3}}),
        MakePreset("worn-tape", "Worn Tape", false,
                   {{"time", 600},
                    {"feedback", 0.45},
                    {"headMode", 0},
                    {"wow", 0.6},
                    {"flutter", 0.5},
                    {"age", 0.85},
                    {"saturation", 0.6},
                    {"mix", 0.35}}),
        MakePreset("dub", "Dub", false,
                   {{"time", 450},
                    {"feedback", 1.02},
                    {"headMode", 4},
                    {"wow", 0.25},
                    {"flutter", 0.25},
                    {"age", 0.45},
                    {"saturation", 0.7},
                    {"lowCut", 150},
                    {"mix", 0.4}}),
    };
}

}  // namespace tape_delay

namespace analog_delay {

// Built like the tape presets, from listed values alone, so each key has to match a row of
// analog_delay::kParams by hand.
std::vector<EffectPresetDefinition> FactoryPresets() {
    using delay_params::MakePreset;
    // stages is an index into kStageCounts: 3 selects 4096 stages and 0, used by Short Analog,
    // selects 1024. modRate is listed only where modDepth is above zero. Runaway's feedback of
    // 1.12 lies just under the row's maximum of 1.15, so raising it much further would leave the
    // range.
    return {
        MakePreset("dm2", "DM-2", true,
                   {{"time", 300},
                    {"feedback", 0.35},
                    {"stages", 3},
                    {"tone", 0.45},
                    {"compander", 0.8},
                    {"saturation", 0.35},
                    {"noise", 0.2},
                    {"modDepth", 0},
                    {"mix", 0.3}}),
        MakePreset("memory-man", "Memory Man", false,
                   {{"time", 500},
                    {"feedback", 0.42},
                    {"stages", 3},
                    {"tone", 0.5},
                    {"compander", 0.75},
                    {"saturation", 0.4},
                    {"noise", 0.25},
                    {"modRate", 0.6},
                    {"modDepth", 6},
                    {"mix", 0.32}}),
        MakePreset("short-analog", "Short Analog", false,
                   {{"time", 80},
                    {"feedback", 0.2},
                    {"stages", 0},
                    {"tone", 0.6},
                    {"compander", 0.7},
                    {"saturation", 0.3},
                    {"noise", 0.15},
                    {"modDepth", 0},
                    {"mix", 0.28}}),
        MakePreset("clean-analog", "Clean Analog", false,
                   {{"time", 250},
                    {"feedback", 0.3},
                    {"stages", 3},
                    {"tone", 0.75},
                    {"compander", 0.1},
                    {"saturation", 0.15},
                    {"noise", 0.05},
                    {"modDepth", 0},
                    {"mix", 0.3}}),
        MakePreset("runaway", "Runaway", false,
                   {{"time", 400},
                    {"feedback", 1.12},
                    {"stages", 3},
                    {"tone", 0.4},
                    {"compander", 0.85},
                    {"saturation", 0.6},
                    {"noise", 0.3},
                    {"modRate", 0.3},
                    {"modDepth", 3},
                    {"mix", 0.4}}),
    };
}

}  // namespace analog_delay

void RegisterDelayEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("673d3e7a-e9ef-4c5d-a4c4-619dff3355ed", {"delay_digital"}, "Digital Delay", kDelayCategory,
                          "Stereo digital delay with tone shaping, modulation, drive, and ducking");
    // NewEntry does not set this flag, so each tempo-synced type has to do it itself.
    info.tempoSync = true;
    info.parameters = BuildParameterDefs(digital_delay::kParams);
    // Must follow the line above: the presets take their defaults from info.parameters, and an
    // empty list would leave them with only their listed values.
    info.presets = digital_delay::FactoryPresets(info.parameters);
    // info is moved away here, so everything it should carry has to be set before this call.
    catalog::Register(std::move(info), [] { return std::make_unique<DelayEffect>(); });
}

void RegisterTapeDelayEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("c46cecdc-d800-416e-a9cf-b9a13bd3ab35", {"delay_tape"}, "Tape Echo", kDelayCategory,
                          "Tape echo with wow and flutter, pitch-bending time changes, tape saturation and wear, "
                          "and one to three playback heads.");
    info.tempoSync = true;
    info.presets = tape_delay::FactoryPresets();
    // Uses ParametersFromRows because the tape rows come without labels; syncMode, syncDivision
    // and headMode get theirs on the way. The presets do not read this list, so the two
    // assignments could be swapped.
    info.parameters = ParametersFromRows(tape_delay::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<TapeDelayEffect>(); });
}

// Follows the same steps as the tape echo, with stages as the labelled enum in place of headMode.
void RegisterAnalogDelayEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("5c3965fc-cf52-4d14-9e5a-8a7120a9aae4", {"delay_analog"}, "Analog Delay", kDelayCategory,
                          "Bucket-brigade delay. Time sets the BBD clock, so the repeats lose bandwidth as the "
                          "delay lengthens, with companding, saturation and self-oscillation.");
    info.tempoSync = true;
    info.presets = analog_delay::FactoryPresets();
    info.parameters = ParametersFromRows(analog_delay::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<AnalogDelayEffect>(); });
}

// Unlike the other three delays this type sets neither tempoSync nor presets, so both keep what
// NewEntry returned.
void RegisterDoublerEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("778aaef4-40e3-4efa-8782-6a8bfa1d1661", {"delay_doubler"}, "Doubler", kDelayCategory,
                          "Creates stereo width by mixing a delayed copy of the signal");
    info.parameters = BuildParameterDefs(doubler::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<DoublerEffect>(); });
}

}  // namespace raredazo
