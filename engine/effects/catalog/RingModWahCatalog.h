/*
 * Holds compile-time tables that describe two effects: for each, the parameter rows with their
 * ranges and labels, and the voicings from which its presets are made. Enumerated parameters are
 * stored as numbers that index a label array, so the order of the labels is part of the data.
 * Voicings are filled by position, which ties each table to the field order of its struct. The
 * first voicing of each effect repeats the parameter defaults, so the two have to be edited
 * together.
 */
#pragma once

// Catalogue entries of the ring modulator and the wah, with the parameter rows
// and factory voicings that their effect classes share.

#include <array>
#include <cstdint>

#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace ring_mod {

// The position is the stored value: waveform 2 is "Square". A new label also needs a higher
// maximum in the waveform row of kParams, now 2.0 for three labels.
inline constexpr std::array<const char*, 3> kWaveformLabels{"Sine", "Triangle", "Square"};
inline constexpr std::array<const char*, 2> kModeLabels{"Fixed", "Tracking"};
// This has one label more than the waveforms, so its row runs to 3, and an LFO shape of 3 means
// "Random".
inline constexpr std::array<const char*, 4> kLfoShapeLabels{"Sine", "Triangle", "Square", "Random"};

// The three numbers after each label are the default, the minimum and the maximum: frequency
// starts at 440 and runs from 1 to 2000 Hz. The array size must match the number of rows, since
// too few would leave zero-filled rows at the end and too many do not compile.
inline constexpr std::array<EffectParamSpec, 15> kParams{{
    {"frequency", "Frequency", 440.0, 1.0, 2000.0, "Hz", "Carrier", false, 0.0, {}, ParamTaper::Log},
    {"waveform", "Waveform", 0.0, 0.0, 2.0, "enum", "Carrier", false, 1.0, kWaveformLabels, ParamTaper::None},
    {"mode", "Mode", 0.0, 0.0, 1.0, "enum", "Carrier", false, 1.0, kModeLabels, ParamTaper::None},
    {"interval", "Interval", 0.0, -24.0, 24.0, "st", "Tracking", false, 1.0, {}, ParamTaper::None},
    {"fine", "Fine", 0.0, -50.0, 50.0, "cents", "Tracking", true, 0.0, {}, ParamTaper::None},
    {"glide", "Glide", 15.0, 0.0, 200.0, "ms", "Tracking", true, 0.0, {}, ParamTaper::None},
    {"lfoDepth", "LFO Depth", 0.0, 0.0, 3.0, "oct", "LFO", false, 0.0, {}, ParamTaper::None},
    {"lfoRate", "LFO Rate", 1.0, 0.05, 20.0, "Hz", "LFO", false, 0.0, {}, ParamTaper::None},
    {"lfoShape", "LFO Shape", 0.0, 0.0, 3.0, "enum", "LFO", false, 1.0, kLfoShapeLabels, ParamTaper::None},
    {"syncMode", "Sync", 0.0, 0.0, 1.0, "enum", "LFO", false, 1.0, tempo_sync::kSyncModeLabelNames, ParamTaper::None},
    {"syncDivision", "Division", 4.0, 0.0, 14.0, "enum", "LFO", false, 1.0, tempo_sync::kDivisionLabelNames,
     ParamTaper::None},
    {"tone", "Tone", 1.0, 0.0, 1.0, "amount", "Output", false, 0.0, {}, ParamTaper::None},
    {"spread", "Stereo Spread", 0.0, 0.0, 1.0, "amount", "Output", true, 0.0, {}, ParamTaper::None},
    {"level", "Level", 0.0, -12.0, 12.0, "dB", "Output", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Output", false, 0.0, {}, ParamTaper::None},
}};

// One factory preset of the ring modulator. Glide, sync mode and level are the
// same in every voicing and are filled in by MakePreset.
struct Voicing {
    const char* id;
    const char* name;
    // In Hz, within the 1 to 2000 of the frequency row. The Tracking voicings all leave it at 440.
    double frequency;
    // Index into kWaveformLabels.
    std::int32_t waveform;
    // Index into kModeLabels: 0 is Fixed, 1 is Tracking.
    std::int32_t mode;
    // In semitones, with fine in cents on top. Only voicings in Tracking mode set either of them
    // to something other than 0.
    double interval;
    double fine;
    // In octaves, from 0 to 3. A voicing with depth 0 still needs a rate, and those in the table
    // use 1.0, the default.
    double lfoDepth;
    double lfoRate;
    std::int32_t lfoShape;
    double tone;
    double spread;
    double mix;
};

// Read a row against the struct: "computer-chatter" is a 900 Hz square carrier (2) in Fixed mode
// (0), with an LFO one octave deep at 8 Hz and Random shape (3), tone 0.6, no spread and mix 0.9.
// In "sub-octave-ring", 7 semitones and 2 cents make a ratio of 2^(7.02/12), about 1.5.
// Multiplying a tone by a carrier at 1.5 times its frequency gives a difference tone at half the
// frequency, one octave down.
inline constexpr std::array<Voicing, 9> kFactoryVoicings{{
    {"classic-ring", "Classic Ring", 440.0, 0, 0, 0.0, 0.0, 0.0, 1.0, 0, 1.0, 0.0, 1.0},
    {"robot-voice", "Robot Voice", 30.0, 0, 0, 0.0, 0.0, 0.0, 1.0, 0, 0.85, 0.0, 1.0},
    {"bell-tones", "Bell Tones", 740.0, 0, 0, 0.0, 0.0, 0.0, 1.0, 0, 0.8, 0.0, 0.7},
    {"sci-fi-sweep", "Sci-Fi Sweep", 500.0, 0, 0, 0.0, 0.0, 1.5, 0.25, 0, 0.9, 0.0, 1.0},
    {"computer-chatter", "Computer Chatter", 900.0, 2, 0, 0.0, 0.0, 1.0, 8.0, 3, 0.6, 0.0, 0.9},
    {"stereo-warble", "Stereo Warble", 280.0, 1, 0, 0.0, 0.0, 0.3, 3.0, 1, 0.9, 1.0, 0.8},
    {"harmonic-ring", "Harmonic Ring", 440.0, 0, 1, 0.0, 0.0, 0.0, 1.0, 0, 0.9, 0.0, 0.8},
    {"sub-octave-ring", "Sub-Octave Ring", 440.0, 0, 1, 7.0, 2.0, 0.0, 1.0, 0, 0.7, 0.0, 0.8},
    {"octave-shimmer", "Octave Shimmer", 440.0, 0, 1, 12.0, 0.0, 0.0, 1.0, 0, 0.8, 0.0, 0.5},
}};

// The fourteen values of a voicing, in the ring modulator's preset order;
// "classic-ring" is the default preset.
EffectPresetDefinition MakePreset(const Voicing& voicing);

}  // namespace ring_mod

namespace wah {

// Index 0 is the default in the control row, so a wah starts under pedal control.
inline constexpr std::array<const char*, 2> kControlLabels{"Pedal", "Auto Wah"};

// The heel and toe ranges overlap between 400 and 1000 Hz, so the rows alone do not keep the heel
// below the toe, though each factory voicing does. Level reaches +18 dB here, against +12 dB for
// the ring modulator.
inline constexpr std::array<EffectParamSpec, 18> kParams{{
    {"control", "Control", 0.0, 0.0, 1.0, "enum", "Pedal", false, 1.0, kControlLabels, ParamTaper::None},
    {"position", "Pedal Position", 0.5, 0.0, 1.0, "amount", "Pedal", false, 0.0, {}, ParamTaper::None},
    {"response", "Response", 12.0, 1.0, 150.0, "ms", "Pedal", true, 0.0, {}, ParamTaper::None},
    {"autoEngage", "Auto-Engage", 0.0, 0.0, 1.0, "toggle", "Pedal", false, 1.0, {}, ParamTaper::None},
    {"sensitivity", "Sensitivity", 0.25, 0.0, 1.0, "amount", "Auto Envelope", true, 0.0, {}, ParamTaper::None},
    {"attack", "Attack", 5.0, 1.0, 100.0, "ms", "Auto Envelope", true, 0.0, {}, ParamTaper::Log},
    {"release", "Release", 80.0, 10.0, 1000.0, "ms", "Auto Envelope", true, 0.0, {}, ParamTaper::Log},
    {"heelFreq", "Heel Freq", 440.0, 100.0, 1000.0, "Hz", "Voicing", false, 0.0, {}, ParamTaper::None},
    {"toeFreq", "Toe Freq", 2000.0, 400.0, 5000.0, "Hz", "Voicing", false, 0.0, {}, ParamTaper::None},
    {"taper", "Taper", -0.25, -1.0, 1.0, "amount", "Voicing", true, 0.0, {}, ParamTaper::None},
    {"q", "Q", 8.0, 0.5, 20.0, "", "Voicing", false, 0.0, {}, ParamTaper::None},
    {"toeQScale", "Toe Q Scale", 0.25, 0.1, 2.0, "x", "Voicing", true, 0.0, {}, ParamTaper::None},
    {"toeGain", "Toe Gain", 0.0, -12.0, 12.0, "dB", "Voicing", true, 0.0, {}, ParamTaper::None},
    {"lowEnd", "Low End", 0.15, 0.0, 1.0, "amount", "Voicing", false, 0.0, {}, ParamTaper::None},
    {"treble", "Treble", 0.0, -12.0, 12.0, "dB", "Voicing", false, 0.0, {}, ParamTaper::None},
    {"saturation", "Saturation", 0.2, 0.0, 1.0, "amount", "Voicing", true, 0.0, {}, ParamTaper::None},
    {"level", "Level", 0.0, -12.0, 18.0, "dB", "Output", false, 0.0, {}, ParamTaper::None},
    {"mix", "Mix", 1.0, 0.0, 1.0, "amount", "Output", false, 0.0, {}, ParamTaper::None},
}};

// The rows of kParams by name, each found by its key while compiling: the
// wah's values and the migration of older wah nodes index them.
enum Row : std::size_t {
    // In the present order kControl is 0 and kMix is 17. Moving a row in kParams renumbers these
    // constants without an edit here, but renaming a key means changing its string below as well.
    // The enum is unscoped, so the constants work directly as array indices.
    kControl = RowOf(kParams, "control"),
    kPosition = RowOf(kParams, "position"),
    kResponse = RowOf(kParams, "response"),
    kAutoEngage = RowOf(kParams, "autoEngage"),
    kSensitivity = RowOf(kParams, "sensitivity"),
    kAttack = RowOf(kParams, "attack"),
    kRelease = RowOf(kParams, "release"),
    kHeelFreq = RowOf(kParams, "heelFreq"),
    kToeFreq = RowOf(kParams, "toeFreq"),
    kTaper = RowOf(kParams, "taper"),
    kQ = RowOf(kParams, "q"),
    kToeQScale = RowOf(kParams, "toeQScale"),
    kToeGain = RowOf(kParams, "toeGain"),
    kLowEnd = RowOf(kParams, "lowEnd"),
    kTreble = RowOf(kParams, "treble"),
    kSaturation = RowOf(kParams, "saturation"),
    kLevel = RowOf(kParams, "level"),
    kMix = RowOf(kParams, "mix"),
};

// One voiced wah model: the voicing values and the pedal response of a
// factory preset.
struct Voicing {
    const char* id;
    const char* name;
    // In Hz; the row in kParams allows 100 to 1000.
    double heelFreq;
    // In Hz; the row in kParams allows 400 to 5000.
    double toeFreq;
    // Runs from -1 to 1 and may be negative; the voicings use values from -0.5 to 0.25.
    double taper;
    double q;
    double toeQScale;
    double toeGain;
    double lowEnd;
    double treble;
    double saturation;
    double level;
    // In milliseconds. It stands last here although its parameter row is the third, so do not fill
    // a voicing in the order of kParams.
    double response;
};

// The first row equals the defaults in kParams: heel 440, toe 2000, taper -0.25, Q 8, and so on to
// a response of 12 ms. The size must equal the number of rows: a larger one would add entries with
// null ids, which the preset builder cannot turn into a string_view.
inline constexpr std::array<Voicing, 34> kFactoryVoicings{{
    {"cry-baby-gcb95", "Cry Baby GCB-95", 440, 2000, -0.25, 8, 0.25, 0, 0.15, 0, 0.2, 0, 12},
    {"vox-v847", "Vox V847", 450, 1600, -0.3, 6, 0.35, 0, 0.2, -1, 0.2, -1, 12},
    {"vox-harlune-67", "Vox Harlune '67", 420, 1700, -0.35, 11, 0.3, 0, 0.3, -1, 0.25, -1, 12},
    {"orvane-big-bad-wah", "Orvane Big Bad Wah", 430, 1700, -0.3, 5.5, 0.4, 0, 0.4, 0, 0.3, 1, 12},
    {"thomas-organ-cry-baby-68", "Thomas Organ Cry Baby '68", 300, 1450, -0.2, 5, 0.4, 0, 0.3, -2, 0.3, -1, 12},
    {"cry-baby-535q", "Cry Baby 535Q", 440, 2200, -0.2, 9, 0.3, 0, 0.15, 0, 0.15, 6, 12},
    {"cry-baby-95q", "Cry Baby 95Q", 390, 2000, -0.2, 7, 0.3, 0, 0.2, 0, 0.15, 3, 12},
    {"tessmar-tm1d", "Tessmar TM1D", 300, 1450, 0.2, 6, 0.33, 0.5, 0.3, -1, 0.25, 0, 12},
    {"cbn95", "CBN95 Corbinet", 340, 2100, 0, 11, 0.3, 1.5, 0.2, 1, 0.2, 1, 12},
    {"pellory-pl95", "Pellory PL95", 320, 1700, -0.1, 6, 0.35, 0.5, 0.3, 2, 0.45, 4, 12},
    {"quorren-qr01", "Quorren Cry Baby From Hell", 295, 1400, -0.15, 10, 0.35, 0, 0.35, 1, 0.3, 6, 12},
    {"alvenna-av95", "Alvenna AV95", 340, 1600, -0.2, 9, 0.3, 4.5, 0.2, 0, 0.2, 1, 12},
    {"brisom-br45", "Brisom BR45", 300, 1900, -0.25, 8, 0.25, 0.5, 0.35, -1, 0.25, 0, 12},
    {"dovrain-dv95", "Dovrain DV95", 355, 1450, -0.25, 8, 0.25, 2.5, 0.3, -2, 0.2, 0, 12},
    {"fenmoor-fq95", "Fenmoor FQ95", 340, 1700, -0.2, 6, 0.35, 0.5, 0.25, 0, 0.2, 0, 12},
    {"gallowen-gw95", "Gallowen GW95", 220, 1350, -0.2, 5, 0.4, 0, 0.45, -2, 0.2, 6, 12},
    {"ilvard-iv95", "Ilvard IV95", 300, 1450, 0, 5.5, 0.35, 0.5, 0.3, -1.5, 0.25, 0, 12},
    {"cry-baby-hl95-harlune", "Cry Baby HL95 Harlune", 410, 2200, -0.3, 6, 0.35, 0, 0.25, -1.5, 0.25, -1, 12},
    {"cae-mc404", "CAE MC404", 400, 2050, -0.25, 8, 0.3, 0.5, 0.2, 1, 0.25, 0, 12},
    {"cry-baby-105q-bass", "Cry Baby 105Q Bass", 180, 1800, -0.2, 5, 0.4, 7.5, 0.6, 0, 0.1, 2, 12},
    {"morley-power-wah", "Morley Power Wah", 250, 3200, 0.25, 3, 0.7, 0, 0.45, 1, 0.05, 0, 45},
    {"kestrine-bad-horsie", "Kestrine Bad Horsie", 375, 1900, 0, 8, 0.35, 0, 0.3, 0, 0.15, 0, 35},
    {"kestrine-bad-horsie-2-contour", "Kestrine Bad Horsie 2 \u00b7 Contour", 400, 2100, 0, 7, 0.45, 1.5, 0.25, 1.5,
     0.1, 3, 35},
    {"lunmere-power-wah", "Lunmere Power Wah", 450, 1500, 0, 8, 0.4, 0, 0.3, -2, 0.05, 4, 35},
    {"mordasse-dragon-2", "Mordasse Dragon 2", 300, 2400, 0, 6, 0.45, 0, 0.3, 1.5, 0.05, 3, 35},
    {"ibanez-weeping-demon", "Ibanez Weeping Demon", 380, 2300, 0, 6, 0.8, 0, 0.7, 0, 0.05, 0, 25},
    {"fulltone-harlune-deluxe-tessmar", "Fulltone Harlune Deluxe \u00b7 Tessmar", 400, 1650, -0.35, 9, 0.3, 0, 0.3, -1,
     0.3, 2, 12},
    {"fulltone-harlune-deluxe-wacked", "Fulltone Harlune Deluxe \u00b7 Wacked", 280, 1900, -0.3, 7, 0.35, 0, 0.7, 0,
     0.35, 3, 12},
    {"real-harlune-rhc3", "Real Harlune RHC3", 420, 1800, -0.3, 8, 0.3, 0, 0.35, 0, 0.3, 0, 12},
    {"xotic-xw1", "Xotic XW-1", 400, 1900, -0.3, 9, 0.3, 0, 0.4, 2, 0.25, 2, 12},
    {"budda-bud-wah", "Budda Bud-Wah", 400, 1700, -0.2, 6, 0.35, 0, 0.35, -3, 0.35, 0, 12},
    {"colorsound-wah", "Colorsound Wah", 300, 2400, 0, 6, 0.35, 0, 0.65, 0, 0.3, 1, 12},
    {"maestro-boomerang", "Maestro Boomerang", 350, 1500, -0.5, 5, 0.4, 0, 0.4, -2, 0.25, 0, 12},
    {"mission-rewah-pro", "Mission ReWah Pro", 330, 2500, -0.1, 7, 0.35, 0, 0.5, 1, 0.05, 0, 12},
}};

}  // namespace wah

}  // namespace raredazo
