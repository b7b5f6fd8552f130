/*
 * Builds the catalog entries of three effects and registers each with a function that creates the
 * effect object. A registration function starts an entry, fills its parameter list from the
 * constexpr table in the header, adds presets where the effect has them, and moves the finished
 * entry into the catalog. Cabinet presets are built straight from the table and addressed by enum,
 * while harmonizer presets go through the shared builder, are addressed by string key and need the
 * finished parameter list first. The guitar-to-MIDI entry gets no presets here. Preset values for
 * lists such as cabinet or scale are positions in the header's label arrays, so the two have to
 * change together.
 */
#include "engine/effects/catalog/CabHarmonizerMidiCatalog.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "engine/effects/cabinets/SimpleCabEffect.h"
#include "engine/effects/catalog/CatalogEntry.h"
#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/pitch/GuitarToMidiEffect.h"
#include "engine/effects/pitch/HarmonizerEffect.h"

namespace raredazo {

namespace simple_cab {

// Works on a local array with one slot per table row and copies it into the preset at the end, so
// the order of the listed values has no effect on the order of the stored ones. Because parameters
// are named by the Param enum, a misspelled one fails to compile. An empty list is valid and gives
// a preset made of table defaults.
EffectPresetDefinition MakeFactoryPreset(const char* id, const char* name, bool isDefault,
                                         std::initializer_list<std::pair<Param, double>> values) {
    std::array<double, kParamCount> entries{};
    // Filling every slot first means a preset stores a value for the parameters it doesn't list
    // too. It also ties presets to the table: changing a default in kParams changes each preset
    // that leaves that parameter out.
    for (std::size_t row = 0; row < kParamCount; ++row) {
        entries[row] = kParams[row].defaultValue;
    }

    // Pairs are applied in the order written, and each one replaces the slot outright, so if a
    // parameter is listed twice the last value wins.
    for (const auto& [param, value] : values) {
        // The enum's numeric value is the row number in kParams, which is also the slot number in
        // entries.
        const auto row = static_cast<std::size_t>(param);
        // Keeps a number outside the table, such as one cast to Param, from indexing past both
        // arrays. The pair is dropped without an error and the other pairs still apply.
        if (row >= kParamCount) {
            continue;
        }
        const EffectParamSpec& spec = kParams[row];
        // Clamping comes before snapping so that the step count below starts from a value inside
        // the range. For example, 1.4 for Size becomes 1.0. std::clamp needs min to be no greater
        // than max, so a table row has to keep that order.
        double stored = std::clamp(value, spec.min, spec.max);
        // A step of zero marks a continuous parameter. It skips the snap, which would otherwise
        // divide by zero, so a mic position of 0.35 is kept as written.
        if (spec.step > 0.0) {
            // Steps are counted from the row's minimum, not from zero. With Cabinet (minimum 0,
            // step 1), 2.5 gives floor(2.5 + 0.5) = 3 and 2.4 gives floor(2.9) = 2. There is no
            // second clamp, so a stepped row needs a range that is a whole number of steps, as the
            // stepped rows in kParams have; otherwise rounding up could pass the maximum.
            stored = spec.min + std::floor((stored - spec.min) / spec.step + 0.5) * spec.step;
        }
        // Replaces the default put here by the first loop.
        entries[row] = stored;
    }

    // The preset is filled only after all values are settled, so the clamped and snapped numbers
    // are the ones it receives.
    EffectPresetDefinition preset;
    preset.id = id;
    preset.name = name;
    preset.factory = true;
    // Passed through unchecked. The caller has to see to it that just one preset of the list is
    // marked as default.
    preset.isDefault = isDefault;
    // The output level belongs to the user's rig, not to the cabinet voicing.
    for (std::size_t row = 0; row < kParamCount; ++row) {
        // A list that names OutputGain is still accepted: its value is clamped into entries and
        // then left out here, so it has no effect on the preset. The result holds 18 of the 19
        // rows.
        if (row == static_cast<std::size_t>(Param::OutputGain)) {
            continue;
        }
        // The value and its key's place in the order are written in the same pass, so
        // parameterOrder names exactly the keys that parameters holds. Both use the key string
        // from kParams, which ties a preset to the parameter definitions built from the same
        // table.
        preset.parameters[kParams[row].key] = entries[row];
        preset.parameterOrder.emplace_back(kParams[row].key);
    }
    return preset;
}

// Builds the whole list anew on each call, in the order shown. The true flag sits on the first
// entry alone, so a new preset should pass false.
std::vector<EffectPresetDefinition> FactoryPresets() {
    using P = Param;
    // Cabinet and MicType values are positions in kCabinetLabels and kMicTypeLabels: Cabinet 3 is
    // "2x12 Closed" and MicType 2 is "Condenser". What is left out matters as much as what is
    // listed. Presets without Cabinet use row default 0, "4x12 Closed", and "legacy-4x12-v30" gets
    // MicPosition 0.5. Mic2Type defaults to 1, "Ribbon", so "twin-2x12" has to write 0 to get
    // "Dynamic". Mic2Blend defaults to 0, so a preset that wants the second microphone in the
    // blend must set it. The values here are in range and on step, so the maker stores them
    // unchanged.
    return {
        MakeFactoryPreset("closed-4x12", "Closed 4x12", true, {}),
        MakeFactoryPreset("open-1x12-combo", "Open 1x12 Combo", false, {{P::Cabinet, 1}, {P::MicPosition, 0.35}}),
        MakeFactoryPreset("ribbon-2x12", "Ribbon 2x12", false,
                          {{P::Cabinet, 2}, {P::MicType, 1}, {P::MicPosition, 0.45}}),
        MakeFactoryPreset("dual-mic-4x12", "Dual Mic 4x12", false,
                          {{P::Mic2Blend, 0.35}, {P::Mic2Type, 1}, {P::Mic2Position, 0.6}, {P::Mic2Distance, 0.15}}),
        MakeFactoryPreset("tweed-4x10-room", "Tweed 4x10 Room", false,
                          {{P::Cabinet, 4}, {P::MicType, 2}, {P::MicDistance, 0.6}}),
        MakeFactoryPreset("wide-2x12", "Wide 2x12", false, {{P::Cabinet, 3}, {P::Spread, 0.7}}),
        MakeFactoryPreset("cranked-4x12", "Cranked 4x12", false, {{P::SpeakerDrive, 0.6}, {P::AutoLevel, 1}}),
        MakeFactoryPreset("deluxe-1x12", "Deluxe 1x12", false,
                          {{P::Cabinet, 1},
                           {P::Size, 1},
                           {P::Bass, 0.53},
                           {P::Mids, 0},
                           {P::Presence, 0.47},
                           {P::Brightness, 0},
                           {P::MicType, 2},
                           {P::MicPosition, 0.58},
                           {P::MicDistance, 0.34},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("ac30-2x12-blue", "AC30 2x12 Blue", false,
                          {{P::Cabinet, 2},
                           {P::Size, 0.59},
                           {P::Bass, 0},
                           {P::Mids, 0.48},
                           {P::Presence, 0.28},
                           {P::Brightness, 0.2},
                           {P::MicType, 2},
                           {P::MicPosition, 0.52},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("twin-2x12", "Twin 2x12", false,
                          {{P::Cabinet, 2},
                           {P::Size, 0.38},
                           {P::Bass, 0},
                           {P::Mids, 0.66},
                           {P::Presence, 0.73},
                           {P::Brightness, 1},
                           {P::MicPosition, 0.75},
                           {P::MicDistance, 0.16},
                           {P::AutoLevel, 1},
                           {P::Mic2Blend, 0.23},
                           {P::Mic2Type, 0},
                           {P::Mic2Position, 0.58}}),
        MakeFactoryPreset("jc-120-2x12", "JC-120 2x12", false,
                          {{P::Cabinet, 2},
                           {P::Size, 0.7},
                           {P::Bass, 0.53},
                           {P::Mids, 0.7},
                           {P::Presence, 0},
                           {P::Brightness, 0},
                           {P::MicPosition, 0.28},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("dc30-2x12", "DC30 2x12", false,
                          {{P::Cabinet, 2},
                           {P::Size, 0.64},
                           {P::Bass, 0},
                           {P::Mids, 0.72},
                           {P::Presence, 0},
                           {P::Brightness, 0.19},
                           {P::MicType, 2},
                           {P::MicPosition, 0.58},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("vintage-15-inch", "Vintage 15-inch", false,
                          {{P::Cabinet, 2},
                           {P::Size, 0.22},
                           {P::Bass, 0},
                           {P::Mids, 0.34},
                           {P::Presence, 0.59},
                           {P::Brightness, 0.66},
                           {P::MicType, 2},
                           {P::MicPosition, 0.95},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("closed-2x12-v30", "Closed 2x12 V30", false,
                          {{P::Cabinet, 3},
                           {P::Size, 0.22},
                           {P::Bass, 0.8},
                           {P::Mids, 1},
                           {P::Presence, 0.94},
                           {P::Brightness, 0.39},
                           {P::MicType, 1},
                           {P::MicPosition, 0.53},
                           {P::MicDistance, 0.11},
                           {P::AutoLevel, 1},
                           {P::Mic2Blend, 0.49},
                           {P::Mic2Type, 0},
                           {P::Mic2Position, 0}}),
        MakeFactoryPreset("closed-2x12-evm12l", "Closed 2x12 EVM12L", false,
                          {{P::Cabinet, 3},
                           {P::Size, 0.23},
                           {P::Bass, 0.09},
                           {P::Mids, 0.63},
                           {P::Presence, 0.56},
                           {P::Brightness, 0.53},
                           {P::MicType, 2},
                           {P::MicPosition, 0.94},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("super-reverb-4x10", "Super Reverb 4x10", false,
                          {{P::Cabinet, 4},
                           {P::Size, 1},
                           {P::Bass, 0},
                           {P::Mids, 0.77},
                           {P::Presence, 0.19},
                           {P::Brightness, 0},
                           {P::MicType, 2},
                           {P::MicPosition, 0.75},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("recto-4x12-v30", "Recto 4x12 V30", false,
                          {{P::Size, 0.33},
                           {P::Bass, 0.23},
                           {P::Mids, 0.53},
                           {P::Presence, 0.41},
                           {P::Brightness, 0.42},
                           {P::MicType, 2},
                           {P::MicPosition, 0.41},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("1960-4x12-v30", "1960 4x12 V30", false,
                          {{P::Size, 0.53},
                           {P::Bass, 0.88},
                           {P::Mids, 0.78},
                           {P::MicType, 2},
                           {P::MicPosition, 0},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("1960-4x12-greenback", "1960 4x12 Greenback", false,
                          {{P::Size, 0.11},
                           {P::Bass, 0.28},
                           {P::Mids, 0.34},
                           {P::Presence, 0.16},
                           {P::Brightness, 0.34},
                           {P::MicPosition, 0.28},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("1960-4x12-g12t-75", "1960 4x12 G12T-75", false,
                          {{P::Size, 0.36},
                           {P::Bass, 0.14},
                           {P::Mids, 0.3},
                           {P::Presence, 0.78},
                           {P::Brightness, 1},
                           {P::MicType, 1},
                           {P::MicPosition, 0},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("ppc412-v30", "PPC412 V30", false,
                          {{P::Size, 0.36},
                           {P::Bass, 0.34},
                           {P::Mids, 0.61},
                           {P::Presence, 0},
                           {P::Brightness, 0.42},
                           {P::MicType, 2},
                           {P::MicPosition, 0.59},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("xxl-4x12-v30", "XXL 4x12 V30", false,
                          {{P::Size, 0.06},
                           {P::Bass, 0},
                           {P::Mids, 0.52},
                           {P::Presence, 0.22},
                           {P::Brightness, 0.38},
                           {P::MicPosition, 0.42},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("fane-4x12", "Fane 4x12", false,
                          {{P::Size, 0.34},
                           {P::Bass, 0},
                           {P::Mids, 0.69},
                           {P::Presence, 0.91},
                           {P::Brightness, 0.47},
                           {P::MicType, 1},
                           {P::MicPosition, 0.28},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("legacy-4x12-v30", "Legacy 4x12 V30", false,
                          {{P::Size, 0.55},
                           {P::Bass, 0.08},
                           {P::Mids, 0.3},
                           {P::Presence, 0.39},
                           {P::Brightness, 0.06},
                           {P::MicType, 2},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("alnico-cream-4x12", "Alnico Cream 4x12", false,
                          {{P::Size, 1},
                           {P::Bass, 0},
                           {P::Mids, 0.72},
                           {P::Presence, 0},
                           {P::Brightness, 0.59},
                           {P::MicType, 2},
                           {P::MicPosition, 0.63},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("boutique-4x12", "Boutique 4x12", false,
                          {{P::Size, 0.41},
                           {P::Bass, 0.83},
                           {P::Mids, 0.83},
                           {P::Presence, 0.61},
                           {P::Brightness, 0.42},
                           {P::MicPosition, 0.36},
                           {P::AutoLevel, 1}}),
        MakeFactoryPreset("svt-8x10-bass", "SVT 8x10 Bass", false,
                          {{P::Size, 1},
                           {P::Bass, 0.86},
                           {P::Mids, 0},
                           {P::Presence, 0.69},
                           {P::Brightness, 0.67},
                           {P::MicPosition, 0},
                           {P::AutoLevel, 1}}),
    };
}

}  // namespace simple_cab

namespace harmonizer {

// Takes the parameter list as an argument, so the caller has to build it from harmonizer::kParams
// beforehand. Overrides are named by string key, which the compiler can't check against the table:
// a renamed row has to be renamed here as well. Only voice 1 is on by default, so a preset that
// uses voices 2 to 4 must also set their "On" keys.
std::vector<EffectPresetDefinition> FactoryPresets(const std::vector<ParameterDef>& parameters) {
    // Key and lowest string belong to the player's song and guitar, so a
    // preset never changes them.
    const factory_presets::Builder builder{parameters, {"key", "lowestNote"}};

    std::vector<EffectPresetDefinition> presets;
    // Matches the number of push_back calls below and saves reallocations. If it falls out of step
    // with them the list is still correct, since the vector grows as needed.
    presets.reserve(9);
    // With no overrides the sound rests on the table defaults: Scale mode, voice 1 on and interval
    // 2, which is a third up in the key of C major until the player picks another key.
    presets.push_back(builder.Make("third-up", "3rd Up", {}));
    // Make gets no default flag, so it is set afterwards. This has to stay directly behind the
    // first push_back, because back() would otherwise mark a later preset.
    presets.back().isDefault = true;

    // Scale 1 is "Minor". Voice 1 keeps its default interval of a third, and 12 ms of delay with 4
    // cents of detune set it apart from the played note.
    presets.push_back(builder.Make("twin-leads", "Twin Leads",
                                   {{"scale", 1},
                                    {"voice1Level", -2},
                                    {"voice1Pan", 0.6},
                                    {"voice1Delay", 12},
                                    {"voice1Detune", 4},
                                    {"humanize", 0.3}}));
    // Voice 2 is off by default and has to be switched on. Its interval isn't listed because the
    // table default of 4 steps is already the fifth in the name; changing that default would
    // change this preset.
    presets.push_back(builder.Make(
        "thirds-and-fifths", "Thirds and Fifths",
        {{"voice1Level", -3}, {"voice1Pan", -0.5}, {"voice2On", 1}, {"voice2Level", -4}, {"voice2Pan", 0.5}}));
    // Scale 2 is "Harmonic Minor". The two voices get opposite pans and unequal delays of 8 and 15
    // ms, so they don't sound at the same place or moment. Voice 2's interval of 4 repeats the
    // table default, which pins the fifth here.
    presets.push_back(builder.Make("neo-classical", "Neo-Classical",
                                   {{"scale", 2},
                                    {"voice1Level", -3},
                                    {"voice1Pan", -0.4},
                                    {"voice1Delay", 8},
                                    {"voice2On", 1},
                                    {"voice2Interval", 4},
                                    {"voice2Level", -5},
                                    {"voice2Pan", 0.4},
                                    {"voice2Delay", 15}}));
    // Intervals count scale steps from zero while their names count from one, so -5 steps is a
    // sixth down: -5 + 14 = 9, and kIntervalLabels[9] is "6th Down". The 30 is in milliseconds.
    presets.push_back(
        builder.Make("country-sixths", "Country Sixths", {{"voice1Interval", -5}, {"voice1Level", -2}, {"glide", 30}}));
    // The one preset that uses all four voices: a third up, a fifth up from voice 2's default, an
    // octave down (-7 steps) and an octave up (7 steps). The delays of 14, 22, 6 and 30 ms are all
    // different, which keeps the voices from starting together. The high cut comes down from its
    // default of 20000 Hz to 7000 Hz.
    presets.push_back(builder.Make("choir", "Choir",
                                   {{"voice1Interval", 2},
                                    {"voice1Level", -6},
                                    {"voice1Pan", -0.6},
                                    {"voice1Delay", 14},
                                    {"voice2On", 1},
                                    {"voice2Level", -7},
                                    {"voice2Pan", 0.6},
                                    {"voice2Delay", 22},
                                    {"voice3On", 1},
                                    {"voice3Interval", -7},
                                    {"voice3Level", -8},
                                    {"voice3Delay", 6},
                                    {"voice4On", 1},
                                    {"voice4Interval", 7},
                                    {"voice4Level", -12},
                                    {"voice4Delay", 30},
                                    {"highCut", 7000},
                                    {"humanize", 0.7}}));
    // Mode 1 is "Fixed", so the pitches are given through the Semitones keys instead of the
    // Interval keys. Here they are one octave down and one octave up, with the upper voice 5 dB
    // quieter.
    presets.push_back(builder.Make("octave-stack", "Octave Stack",
                                   {{"mode", 1},
                                    {"voice1Semitones", -12},
                                    {"voice1Level", -3},
                                    {"voice2On", 1},
                                    {"voice2Semitones", 12},
                                    {"voice2Level", -8},
                                    {"highCut", 9000}}));
    // In semitones a fifth is 7 and an octave is 12, whereas in the scale steps used by the other
    // mode they are 4 and 7. Take care not to mix the two units when copying values between
    // presets.
    presets.push_back(builder.Make("power-fifths", "Power Fifths",
                                   {{"mode", 1},
                                    {"voice1Semitones", 7},
                                    {"voice1Level", -4},
                                    {"voice2On", 1},
                                    {"voice2Semitones", -12},
                                    {"voice2Level", -4}}));
    // Both zeros are needed, because the table defaults are 4 semitones for voice 1 and 7 for
    // voice 2 and would give a chord instead of a unison. The copies are told apart by opposite
    // detune of 7 cents, delays of 24 and 33 ms and pans at the two ends of the range.
    presets.push_back(builder.Make("double-tracked", "Double Tracked",
                                   {{"mode", 1},
                                    {"voice1Semitones", 0},
                                    {"voice1Detune", 7},
                                    {"voice1Delay", 24},
                                    {"voice1Pan", 1},
                                    {"voice1Level", -2},
                                    {"voice2On", 1},
                                    {"voice2Semitones", 0},
                                    {"voice2Detune", -7},
                                    {"voice2Delay", 33},
                                    {"voice2Pan", -1},
                                    {"voice2Level", -2},
                                    {"dry", 0.8},
                                    {"humanize", 0.5}}));
    return presets;
}

}  // namespace harmonizer

// Presets and parameter definitions both come from simple_cab::kParams, so their keys agree
// without any further check.
void RegisterSimpleCabEffect() {
    EffectTypeInfo info =
        catalog::NewEntry(simple_cab::kTypeId, {"cab_simple"}, "Simple Cabinet", "cab",
                          "Lightweight cabinet with five cab types, mic type, position and distance, a second mic, "
                          "speaker drive and stereo spread (no IR required)");
    info.parameters = BuildParameterDefs(simple_cab::kParams);
    // Reads the constexpr table directly, so unlike the harmonizer's list it doesn't depend on
    // info.parameters being filled.
    info.presets = simple_cab::FactoryPresets();
    // The entry is moved from and must not be used after this call, so everything it needs has to
    // be set above. The lambda captures nothing and returns a new effect on each call, owned by
    // whoever receives the pointer.
    catalog::Register(std::move(info), [] { return std::make_unique<SimpleCabEffect>(); });
}

// Follows the same steps as the cabinet, but here the order of the two assignments matters.
void RegisterHarmonizerEffect() {
    EffectTypeInfo info =
        catalog::NewEntry(harmonizer::kTypeId, {"harmonizer"}, "Harmonizer", "pitch",
                          "Up to four harmony voices: in a key and scale, a 3rd or a 6th that follows the notes you "
                          "play, or fixed intervals that work on chords. Per-voice level, pan, detune and delay.");
    info.parameters = BuildParameterDefs(harmonizer::kParams);
    // Must come after the line above: the preset builder works from info.parameters, and before
    // that assignment it would not get the harmonizer's table.
    info.presets = harmonizer::FactoryPresets(info.parameters);
    catalog::Register(std::move(info), [] { return std::make_unique<HarmonizerEffect>(); });
}

// Registers the effect with parameters only. A preset list would have to be assigned before the
// entry is moved into Register.
void RegisterGuitarToMidiEffect() {
    EffectTypeInfo info =
        catalog::NewEntry(guitar_to_midi::kTypeId, {"guitar_to_midi"}, "Guitar to MIDI", "synth",
                          "Plays single notes into a virtual instrument. Put a Plugin Host with an instrument after it "
                          "in the chain");
    // Each effect has its own kParams in its own namespace, so the qualifier decides which table
    // is used; the wrong one would still name a valid table.
    info.parameters = BuildParameterDefs(guitar_to_midi::kParams);
    catalog::Register(std::move(info), [] { return std::make_unique<GuitarToMidiEffect>(); });
}

}  // namespace raredazo
