/*
 * Builds the catalogue entries of six modulation effects. Each registration function turns the
 * type's constant rows into a parameter list, builds any presets from that list, then moves the
 * finished entry into the catalogue with a factory for the effect object. Chorus, flanger and
 * tremolo keep their presets in functions of their own, rotary and vibe build them in place, and
 * the phaser has none. The rows are shared with the effect classes, so a change to a row reaches
 * both sides.
 */
#include "engine/effects/catalog/ModulationCatalog.h"

#include <memory>
#include <utility>

#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/modulation/ChorusEffect.h"
#include "engine/effects/modulation/FlangerEffect.h"
#include "engine/effects/modulation/PhaserEffect.h"
#include "engine/effects/modulation/RotaryEffect.h"
#include "engine/effects/modulation/TremoloEffect.h"
#include "engine/effects/modulation/VibeEffect.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

constexpr const char* kModulationCategory = "modulation";

// The first factory preset of each type is the one a new node starts from.
std::vector<EffectPresetDefinition> MarkFirstDefault(std::vector<EffectPresetDefinition> presets) {
    // Calling front() on an empty vector is undefined, so an empty list passes through with no
    // default marked.
    if (!presets.empty()) presets.front().isDefault = true;
    return presets;
}

}  // namespace

namespace tremolo {

// Built from kModeLabels on the first call and kept until the program ends, so callers may hold
// the reference. The position equals the value of the "mode" parameter: 0 is "Classic", 3 is
// "Slicer".
const std::vector<std::string>& ModeLabels() {
    static const std::vector<std::string> labels(kModeLabels.begin(), kModeLabels.end());
    return labels;
}

// Same build-once scheme as ModeLabels. The position is the value of the "pattern" parameter and
// also the index into kPatterns, so labels and masks must be reordered together; the static_assert
// in the header checks their lengths, not their order.
const std::vector<std::string>& PatternLabels() {
    static const std::vector<std::string> labels(kPatternLabels.begin(), kPatternLabels.end());
    return labels;
}

}  // namespace tremolo

namespace modulation_presets {

// Each entry lists values by parameter key, and the keys must match those in chorus::kParams. The
// listed values stay inside the row ranges: Double Track's delay of 25 lies within 1 to 30 ms. No
// preset here sets either tempo parameter.
std::vector<EffectPresetDefinition> Chorus(const std::vector<ParameterDef>& params) {
    const factory_presets::Builder b{params, {"syncDivision"}};
    return MarkFirstDefault({
        b.Make("studio-chorus", "Studio Chorus", {}),
        b.Make("ce2", "CE-2", {{"rate", 0.8}, {"depth", 2.0}, {"delay", 7.0}, {"feedback", 0.0}, {"mix", 0.5}}),
        b.Make("small-clone", "Small Clone",
               {{"rate", 1.0}, {"depth", 2.4}, {"delay", 6.0}, {"feedback", 0.0}, {"mix", 0.5}}),
        b.Make("lush-chorus", "Lush Chorus",
               {{"rate", 0.4}, {"depth", 4.0}, {"delay", 20.0}, {"feedback", 0.25}, {"mix", 0.45}}),
        b.Make("double-track", "Double Track",
               {{"rate", 0.2}, {"depth", 1.0}, {"delay", 25.0}, {"feedback", 0.0}, {"mix", 0.4}}),
        b.Make("vibrato", "Vibrato", {{"rate", 5.5}, {"depth", 0.6}, {"delay", 3.0}, {"feedback", 0.0}, {"mix", 1.0}}),
        b.Make("warble", "Warble", {{"rate", 0.7}, {"depth", 5.0}, {"delay", 12.0}, {"feedback", 0.0}, {"mix", 0.6}}),
    });
}

// The ranges are tighter than the chorus ones, so values can't be carried over unchecked: delay
// ends at 5 ms here and feedback at 0.85, which Metallic Comb approaches with 0.8. Its rate of
// 0.05 is already the row's minimum. Tempo Sweep alone turns sync on; syncMode must be a full 1.0,
// because the row keeps the whole part and 0.9 would become 0.
std::vector<EffectPresetDefinition> Flanger(const std::vector<ParameterDef>& params) {
    const factory_presets::Builder b{params, {"syncDivision"}};
    return MarkFirstDefault({
        b.Make("classic-flanger", "Classic Flanger", {}),
        b.Make("mxr-117", "MXR 117",
               {{"rate", 0.12}, {"depth", 4.5}, {"delay", 0.2}, {"feedback", 0.75}, {"mix", 0.5}}),
        b.Make("bf2", "BF-2", {{"rate", 0.7}, {"depth", 2.5}, {"delay", 0.5}, {"feedback", 0.5}, {"mix", 0.5}}),
        b.Make("electric-mistress", "Electric Mistress",
               {{"rate", 0.1}, {"depth", 3.0}, {"delay", 2.0}, {"feedback", 0.3}, {"mix", 0.4}}),
        b.Make("metallic-comb", "Metallic Comb",
               {{"rate", 0.05}, {"depth", 0.4}, {"delay", 1.5}, {"feedback", 0.8}, {"mix", 0.5}}),
        b.Make("fast-swirl", "Fast Swirl",
               {{"rate", 3.0}, {"depth", 1.0}, {"delay", 0.6}, {"feedback", 0.3}, {"mix", 0.5}}),
        b.Make("tempo-sweep", "Tempo Sweep",
               {{"rate", 0.5},
                {"syncMode", 1.0},
                {"syncDivision", 0.0},
                {"depth", 4.0},
                {"delay", 0.3},
                {"feedback", 0.6},
                {"mix", 0.5}}),
    });
}

// Modes, patterns and divisions are given as label indexes, so reordering a label table silently
// changes these presets. Pattern 4, for example, picks mask 0x9292, binary 1001 0010 1001 0010,
// which plays steps 0, 3, 6, 8, 11 and 14 at full level. Pattern is set only alongside mode 3
// (Slicer), and crossover only alongside mode 1 (Harmonic).
std::vector<EffectPresetDefinition> Tremolo(const std::vector<ParameterDef>& params) {
    const factory_presets::Builder b{params, {"syncDivision"}};
    return MarkFirstDefault({
        b.Make("classic-tremolo", "Classic Tremolo", {}),
        b.Make("slow-throb", "Slow Throb", {{"rate", 2.2}, {"depth", 0.8}, {"shape", 0.3}}),
        b.Make("surf", "Surf", {{"rate", 7.0}, {"depth", 0.9}, {"shape", 0.7}}),
        b.Make("brown-harmonic", "Brown Harmonic", {{"mode", 1.0}, {"rate", 5.0}, {"depth", 0.85}}),
        b.Make("deep-harmonic", "Deep Harmonic",
               {{"mode", 1.0}, {"rate", 3.0}, {"depth", 1.0}, {"shape", 0.25}, {"crossover", 900.0}}),
        b.Make("auto-pan", "Auto-Pan", {{"mode", 2.0}, {"rate", 0.8}, {"depth", 0.9}, {"shape", 0.2}}),
        b.Make("tempo-pan", "Tempo Pan",
               {{"mode", 2.0}, {"rate", 1.0}, {"syncMode", 1.0}, {"syncDivision", 1.0}, {"depth", 1.0}}),
        b.Make("gallop-slicer", "Gallop Slicer",
               {{"mode", 3.0},
                {"rate", 8.0},
                {"syncMode", 1.0},
                {"syncDivision", 10.0},
                {"depth", 1.0},
                {"shape", 0.15},
                {"pattern", 1.0}}),
        b.Make("half-time-chop", "Half-Time Chop",
               {{"mode", 3.0},
                {"rate", 8.0},
                {"syncMode", 1.0},
                {"syncDivision", 10.0},
                {"depth", 1.0},
                {"shape", 0.1},
                {"pattern", 6.0}}),
        b.Make("tresillo-pulse", "Tresillo Pulse",
               {{"mode", 3.0},
                {"rate", 8.0},
                {"syncMode", 1.0},
                {"syncDivision", 10.0},
                {"depth", 0.8},
                {"shape", 0.4},
                {"pattern", 4.0}}),
    });
}

}  // namespace modulation_presets

void RegisterChorusEffect() {
    EffectTypeInfo info = catalog::NewEntry("decdd132-029a-46a5-a362-edcde007a450", {"chorus"}, "Chorus",
                                            kModulationCategory, "Modulated delay chorus");
    info.tempoSync = true;
    info.parameters = BuildParameterDefs(chorus::kParams);
    // Needs the parameter list from the line above; built earlier, the presets would be made
    // against an empty or incomplete list.
    info.presets = modulation_presets::Chorus(info.parameters);
    // Must stay last, since info may not be relied on after the move. The lambda captures nothing,
    // so it can outlive this function.
    catalog::Register(std::move(info), [] { return std::make_unique<ChorusEffect>(); });
}

void RegisterFlangerEffect() {
    EffectTypeInfo info = catalog::NewEntry("1a3f3793-7e80-4e3d-ab7b-3ce3ce032fe7", {"flanger"}, "Flanger",
                                            kModulationCategory, "Short modulated delay flanger");
    info.tempoSync = true;
    info.parameters = BuildParameterDefs(flanger::kParams);
    info.presets = modulation_presets::Flanger(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<FlangerEffect>(); });
}

void RegisterPhaserEffect() {
    EffectTypeInfo info = catalog::NewEntry("3aa9dc81-31c2-40d5-9b1b-b0b9d1295e9b", {"phaser"}, "Phaser",
                                            kModulationCategory, "Cascaded all-pass phaser");
    info.tempoSync = true;
    // These rows went through WithNonFiniteRule, so they treat NaN differently from the chorus and
    // flanger rows: a NaN rate becomes the maximum, 8 Hz, instead of being ignored.
    info.parameters = BuildParameterDefs(phaser::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<PhaserEffect>(); });
}

void RegisterTremoloEffect() {
    EffectTypeInfo info = catalog::NewEntry(
        "c9debb02-d7e7-43e3-8330-b387be46dcf4", {"tremolo"}, "Tremolo", kModulationCategory,
        "Tremolo four ways: Classic, Harmonic (lows against highs), Pan (auto-pan) and Slicer (rhythm patterns)");
    info.tempoSync = true;
    info.parameters = BuildParameterDefs(tremolo::kParams);
    info.presets = modulation_presets::Tremolo(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<TremoloEffect>(); });
}

void RegisterRotaryEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("b1d69469-4d71-47df-8404-d25bdc29a577", {"rotary"}, "Rotary", kModulationCategory,
                          "Rotating speaker cabinet: horn and drum with real spin-up and slow-down, "
                          "switch between Slow and Fast, two mics for stereo");
    // The rotary has no syncMode or syncDivision row; its rotor speeds are set in hertz by
    // slowRate and fastRate.
    info.tempoSync = false;
    info.parameters = BuildParameterDefs(rotary::kParams);
    // The key list is empty because this type has no syncDivision parameter. The builder works
    // from info.parameters, so it comes after that list is filled and before info is moved away.
    const factory_presets::Builder b{info.parameters, {}};
    // Speed is an index into kSpeedLabels: 0 is Slow, 1 is Fast. No preset uses 2, Brake.
    info.presets = MarkFirstDefault({
        b.Make("cabinet-122", "Cabinet 122", {}),
        b.Make("chorale", "Chorale", {{"speed", 0.0}, {"slowRate", 0.7}, {"depth", 0.8}, {"drive", 0.1}}),
        b.Make("tremolo-rotor", "Tremolo Rotor", {{"speed", 1.0}, {"depth", 0.8}, {"drive", 0.25}}),
        b.Make("bright-horn", "Bright Horn", {{"speed", 1.0}, {"balance", 0.4}, {"depth", 0.75}, {"level", 3.0}}),
        b.Make("dirty-cabinet", "Dirty Cabinet", {{"speed", 1.0}, {"drive", 0.75}, {"depth", 0.75}}),
        b.Make("slow-ramp", "Slow Ramp", {{"speed", 0.0}, {"ramp", 1.0}, {"depth", 0.75}}),
        b.Make("guitar-rotor", "Guitar Rotor",
               {{"speed", 1.0}, {"fastRate", 6.0}, {"balance", 0.25}, {"spread", 0.5}, {"depth", 0.6}}),
    });
    catalog::Register(std::move(info), [] { return std::make_unique<RotaryEffect>(); });
}

void RegisterVibeEffect() {
    EffectTypeInfo info =
        catalog::NewEntry("fa81f9aa-5bd6-4726-baff-bb3df65a77da", {"vibe"}, "Vibe", kModulationCategory,
                          "Photocell vibe in the Uni-Vibe style: four unequal phase stages swept by a "
                          "lamp, for the throbbing chorus and vibrato of late-60s records");
    info.tempoSync = true;
    // The vibe declares its own two tempo rows without the Truncate snap of the shared ones, so a
    // change to kSyncModeRow or kSyncDivisionRow doesn't reach it.
    info.parameters = BuildParameterDefs(vibe::kParams);
    const factory_presets::Builder b{info.parameters, {"syncDivision"}};
    // Preset ids are unique only within a type: "slow-throb" also exists for the tremolo and
    // "vibrato" for the chorus, so a lookup needs the type as well. In Tempo Vibe, rate 2.0 and
    // division 4 equal the row defaults, which leaves syncMode as its only departure from them.
    info.presets = MarkFirstDefault({
        b.Make("classic-vibe", "Classic Vibe", {}),
        b.Make("slow-throb", "Slow Throb", {{"rate", 0.9}, {"intensity", 0.85}, {"throb", 0.75}}),
        b.Make("fast-chorus", "Fast Chorus", {{"rate", 6.5}, {"intensity", 0.6}, {"throb", 0.4}, {"level", 3.0}}),
        b.Make("vibrato", "Vibrato", {{"mode", 1.0}, {"rate", 5.0}, {"intensity", 0.6}}),
        b.Make("seasick", "Seasick", {{"mode", 1.0}, {"rate", 1.2}, {"intensity", 1.0}, {"throb", 0.8}}),
        b.Make("subtle-shimmer", "Subtle Shimmer", {{"rate", 3.0}, {"intensity", 0.35}, {"throb", 0.3}}),
        b.Make("tempo-vibe", "Tempo Vibe", {{"rate", 2.0}, {"syncMode", 1.0}, {"syncDivision", 4.0}}),
    });
    catalog::Register(std::move(info), [] { return std::make_unique<VibeEffect>(); });
}

}  // namespace raredazo
