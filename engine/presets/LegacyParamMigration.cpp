/*
 * Rewrites node parameters saved in earlier forms of the drive pedals, the built-in amplifier and
 * the wahs so that the current effects get matching levels and settings, and maps old parameter
 * keys to the registry's. MigrateLegacyNodeParams offers the node to three migrations, which act
 * on their own types and skip a node that already has their marker key ("model", "character" or
 * "control"). Levels come from interpolated tables and closed formulas. Migration belongs before
 * ApplyDefaultParamsFromRegistry: a default filled in for a marker key would make an old node look
 * migrated.
 */
#include "engine/presets/LegacyParamMigration.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>

#include "engine/effects/amps/BuiltinAmpEffect.h"
#include "engine/effects/amps/BuiltinAmpVoicing.h"
#include "engine/effects/catalog/RingModWahCatalog.h"
#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/presets/LegacyLevelTables.h"

namespace raredazo {

namespace {

using Params = std::map<std::string, double>;

bool Has(const Params& params, const char* key) {
    return params.find(key) != params.end();
}

// The value clamped to lo..hi, or the fallback when absent or not a number.
double Read(const Params& params, const char* key, double fallback, double lo, double hi) {
    const auto it = params.find(key);
    if (it == params.end() || std::isnan(it->second)) return fallback;
    return std::clamp(it->second, lo, hi);
}

// 8*ln(1 + 16x)/ln 17: the warped gain and drive axis, 0..8 for x in 0..1.
double GainPoint(double x) {
    // Spreads out the low settings: x = 0.25 already lands at about 4.5 and x = 0.5 at about 6.2
    // of 8.
    return std::clamp(8.0 * std::log1p(16.0 * x) / std::log(17.0), 0.0, 8.0);
}

// Lower index (never the last) and fraction of an axis point.
struct AxisPos {
    std::size_t index;
    double fraction;
};

// The index stops at count - 2 so that index + 1 is still a valid entry: point 8 on a 9-point axis
// gives index 7 and fraction 1. Needs a count of at least 2.
AxisPos Axis(double point, std::size_t count) {
    const double clamped = std::clamp(point, 0.0, static_cast<double>(count - 1));
    const std::size_t index = std::min(static_cast<std::size_t>(std::floor(clamped)), count - 2);
    return {index, clamped - static_cast<double>(index)};
}

double Lerp(double a, double b, double t) {
    return a + (b - a) * t;
}

// ---- Drive pedals ----

bool IsOneOf(const std::string& type, const char* alias, const char* id) {
    return type == alias || type == id;
}

// Converts an old drive pedal to model 0 and replaces its level by one looked up from drive, tone
// and level together. Other types, and nodes that have a "model", are left untouched.
void MigrateDrive(const std::string& type, Params& params) {
    const std::array<double, 225>* table = nullptr;
    double defaultDrive = 0.5;
    if (IsOneOf(type, "overdrive", "fa9e05a8-168a-4293-aa91-6b770de3da1d")) {
        table = &drive_legacy::kOverdriveLevels;
    } else if (IsOneOf(type, "distortion", "686773c9-30ac-4f33-b0f8-9222146d45b1")) {
        table = &drive_legacy::kDistortionLevels;
        defaultDrive = 0.6;
    } else if (IsOneOf(type, "fuzz", "3a38b19c-1d97-4989-b5bb-12bcc59d1e6b")) {
        table = &drive_legacy::kFuzzLevels;
        defaultDrive = 0.7;
    }
    if (table == nullptr || Has(params, "model")) return;
    const double drive = Read(params, "drive", defaultDrive, 0.0, 1.0);
    const double tone = Read(params, "tone", 0.5, 0.0, 1.0);
    const double level = Read(params, "level", 0.0, -12.0, 12.0);
    params["model"] = 0.0;
    // Written back even when they were absent: the old node relied on the earlier defaults, such
    // as 0.7 for the fuzz drive, and the current effect's defaults must not take their place.
    params["drive"] = drive;
    params["tone"] = tone;

    // The table's axes are nine drive points on the warped scale, five tone points 0.25 apart and
    // five level points from -12 to 12 dB in steps of 6. A level of 3 dB gives 2.5, halfway
    // between the entries for 0 and 6 dB.
    const AxisPos d = Axis(GainPoint(drive), 9);
    const AxisPos t = Axis(4.0 * tone, 5);
    const AxisPos l = Axis((level + 12.0) / 6.0, 5);
    auto at = [&](std::size_t di, std::size_t ti, std::size_t li) { return (*table)[(di * 5 + ti) * 5 + li]; };
    auto alongLevel = [&](std::size_t di, std::size_t ti) {
        return Lerp(at(di, ti, l.index), at(di, ti, l.index + 1), l.fraction);
    };
    auto alongTone = [&](std::size_t di) {
        return Lerp(alongLevel(di, t.index), alongLevel(di, t.index + 1), t.fraction);
    };
    // Completes the trilinear interpolation: level innermost, then tone, then drive.
    const double value = Lerp(alongTone(d.index), alongTone(d.index + 1), d.fraction);
    params["level"] = std::clamp(value, -24.0, 24.0);
}

// ---- Wah ----

void SetWah(Params& params, wah::Row row, double value) {
    const EffectParamSpec& spec = wah::kParams[row];
    params[spec.key] = RowValue(spec, value);
}

}  // namespace

// ---- Built-in amplifier ----

namespace amp_legacy {

// Collects the earlier amplifier's settings, with its own defaults for absent keys. The stage
// count is clamped to 1..4 before rounding, which keeps the table row derived from it in range.
Settings ReadSettings(const Params& params) {
    Settings s;
    s.voice = Read(params, "voice", 0.0, 0.0, 1.0);
    s.gain = Read(params, "gain", 0.45, 0.0, 1.0);
    s.stageCount = static_cast<int>(std::round(Read(params, "stageCount", 2.0, 1.0, 4.0)));
    // Ascending key order: "stage1Gain" .. "stage6Gain", then "stageGain", so
    // "stageGain" wins, else the highest-numbered legacy key present.
    for (const auto& entry : params) {
        const std::string& key = entry.first;
        const bool legacy =
            std::find_if(builtin_amp::kLegacyStageGainKeys.begin(), builtin_amp::kLegacyStageGainKeys.end(),
                         [&key](const char* k) { return key == k; }) != builtin_amp::kLegacyStageGainKeys.end();
        // A NaN entry is passed over, so it cannot displace a usable value from a key before it.
        if ((legacy || key == "stageGain") && !std::isnan(entry.second))
            s.stageGain = std::clamp(entry.second, -24.0, 24.0);
    }
    s.powerDrive = Read(params, "powerDrive", 0.0, 0.0, 1.0);
    s.sag = Read(params, "sag", 0.0, 0.0, 1.0);
    s.bass = Read(params, "bass", 0.5, 0.0, 1.0);
    s.middle = Read(params, "middle", 0.5, 0.0, 1.0);
    s.treble = Read(params, "treble", 0.5, 0.0, 1.0);
    s.contour = Read(params, "contour", 0.2, 0.0, 1.0);
    return s;
}

namespace {

constexpr double kToneRate = 48000.0;

// The earlier stack's shelves were given by their cookbook shelf slope.
biquad::Coeffs Shelf(bool high, double frequency, double slope, double gainDb) {
    const double q = biquad::ShelfQ(slope, gainDb);
    return high ? biquad::HighShelf(frequency, q, gainDb, kToneRate)
                : biquad::LowShelf(frequency, q, gainDb, kToneRate);
}

// Bass, middle and treble run from -9 to +9 dB and are flat at 0.5; contour only cuts, down to -12
// dB at 1.
std::array<biquad::Coeffs, 4> ToneStack(double bass, double middle, double treble, double contour) {
    return {Shelf(false, 120.0, 0.8, 18.0 * (bass - 0.5)),
            biquad::Peaking(750.0, 0.9, 18.0 * (middle - 0.5), kToneRate),
            biquad::Peaking(600.0, 0.7, -12.0 * contour, kToneRate), Shelf(true, 3500.0, 0.9, 18.0 * (treble - 0.5))};
}

// Cascaded filters multiply their complex responses; std::norm then gives the squared magnitude,
// which is power.
double PowerAt(const std::array<biquad::Coeffs, 4>& stack, double frequency) {
    std::complex<double> h = 1.0;
    for (const biquad::Coeffs& b : stack) h *= biquad::Response(b, frequency, kToneRate);
    return std::norm(h);
}

// Value of a [layer][stages][gain] row interpolated over the gain point and
// mixed between the voice layers.
double MixLayers(const Settings& s, const AxisPos& g, auto&& layerValue) {
    const double layer0 = layerValue(std::size_t{0}, g);
    const double layer1 = layerValue(std::size_t{1}, g);
    return layer0 + (layer1 - layer0) * s.voice;
}

}  // namespace

// Level change of the tone settings against the default ones, as the mean power ratio over 24
// logarithmically spaced frequencies between 100 and 4000 Hz, each in the middle of its step. The
// reference equals the defaults in ReadSettings, so an untouched tone stack gives 0 dB.
double ToneStackDb(const Settings& settings) {
    const auto stack = ToneStack(settings.bass, settings.middle, settings.treble, settings.contour);
    const auto reference = ToneStack(0.5, 0.5, 0.5, 0.2);
    double sum = 0.0;
    for (int j = 0; j < 24; ++j) {
        const double f = 100.0 * std::pow(40.0, (j + 0.5) / 24.0);
        sum += PowerAt(stack, f) / PowerAt(reference, f);
    }
    return 10.0 * std::log10(sum / 24.0);
}

// Computes the output setting that carries over the earlier amplifier's level. The estimate adds
// the old level from the table, the power-amp saturation and the user's output, then takes off the
// current trim and a share of the tone change. The old "output" is read first, since the same key
// receives the result.
void MigrateParams(const std::string& type, Params& params) {
    if (!IsOneOf(type, "amp_builtin", "1460a632-6690-4fef-ac6d-6432e3b983f8") || Has(params, "character")) return;
    const Settings s = ReadSettings(params);
    const double earlierOutput = Read(params, "output", 0.0, -24.0, 24.0);
    params["character"] = 0.5;

    const std::size_t stages = static_cast<std::size_t>(s.stageCount - 1);
    const AxisPos g = Axis(GainPoint(s.gain), 9);
    const AxisPos sg = Axis((s.stageGain + 24.0) / 6.0, 9);
    // Bilinear over gain and stage gain within one voice layer and stage count. The table runs by
    // layer, stages, gain and stage gain; a stage gain of 0 dB falls exactly on index 4 of its
    // nine 6 dB steps.
    const double oldLevel = MixLayers(s, g, [&](std::size_t layer, const AxisPos& gp) {
        auto at = [&](std::size_t gi, std::size_t si) {
            return static_cast<double>(kOldLevelDb[((layer * 4 + stages) * 9 + gi) * 9 + si]);
        };
        const double lo = Lerp(at(gp.index, sg.index), at(gp.index, sg.index + 1), sg.fraction);
        const double hi = Lerp(at(gp.index + 1, sg.index), at(gp.index + 1, sg.index + 1), sg.fraction);
        return Lerp(lo, hi, gp.fraction);
    });

    // The trim knows two voices only, so the voice is switched at 0.5 here, while the table values
    // are mixed continuously.
    const double trim = builtin_amp::TrimGainDb(s.voice >= 0.5 ? 1 : 0, s.stageCount, static_cast<float>(s.gain),
                                                static_cast<float>(s.stageGain));
    const double toneDb = ToneStackDb(s);

    // Power-amp saturation of the earlier level, over half a sine period.
    const double a = std::pow(10.0, (0.89 * oldLevel - 12.4) / 20.0);
    // With power drive and sag both 0, k is 1, the two sums below are equal and the saturation
    // adds 0 dB.
    const double k = (6.0 * s.powerDrive + 1.0) / (a * s.sag + 1.0);
    double s1 = 0.0;
    double s2 = 0.0;
    for (int j = 0; j < 16; ++j) {
        // The half-step offset keeps the sine away from its zeros, so s2 is positive and the
        // division below is defined.
        const double x = std::sin((j + 0.5) * std::numbers::pi / 8.0);
        s1 += std::pow(std::tanh(x * a * k), 2.0);
        s2 += std::pow(std::tanh(x * a), 2.0);
    }
    const double satDb = 10.0 * std::log10(s1 / s2);

    // Cuts and boosts have separate tables, indexed by layer, stages and gain but not by stage
    // gain.
    const auto& shares = toneDb < 0.0 ? kToneCutShare : kToneBoostShare;
    const double share = MixLayers(s, g, [&](std::size_t layer, const AxisPos& gp) {
        const std::size_t row = (layer * 4 + stages) * 9;
        return Lerp(shares[row + gp.index], shares[row + gp.index + 1], gp.fraction);
    });

    params["output"] = std::clamp(satDb + oldLevel + (earlierOutput - trim) - share * toneDb, -24.0, 24.0);
}

}  // namespace amp_legacy

namespace wah_legacy {

void MigrateParams(const std::string& type, Params& params) {
    const bool automatic = IsOneOf(type, "auto_wah", "b06c6d84-01b3-4d0a-ad98-40eecb64438e");
    const bool pedal = IsOneOf(type, "wah", "8ae7a185-8075-466f-a83b-72f8dfa50af0");
    if ((!automatic && !pedal) || Has(params, "control")) return;
    // A pedal wah without any of these keys shows no sign of the earlier form and is left alone;
    // an auto wah needs only the missing "control".
    if (pedal && !Has(params, "minFreq") && !Has(params, "maxFreq") && !Has(params, "resonance")) return;

    // Input gain of 1 to 10; its logarithm below maps that to a sensitivity of 0 to 0.5.
    const double sens = 1.0 + 9.0 * Read(params, "sensitivity", 0.6, 0.0, 1.0);
    const double minFreq = Read(params, "minFreq", 300.0, 200.0, 1000.0);
    const double maxFreq = Read(params, "maxFreq", 2800.0, 800.0, 5000.0);
    const double heel = minFreq / 2.0;
    const double toe = maxFreq / 2.0;
    const double tMin = std::tan(std::numbers::pi * minFreq / 48000.0);
    const double tMax = std::tan(std::numbers::pi * maxFreq / 48000.0);
    const double k = 1.0 / Read(params, "resonance", 2.5, 0.5, 10.0);
    const double mix = Read(params, "mix", 1.0, 0.0, 1.0);
    // Erased only once all of them have been read, so the migrated node keeps none of the keys
    // tested above.
    params.erase("minFreq");
    params.erase("maxFreq");
    params.erase("resonance");

    // The damping is the frequency term plus 1/resonance, so Q falls towards the toe. With the
    // defaults (300 Hz, 2800 Hz, resonance 2.5) the heel Q is about 2.38 and the toe has about
    // 0.72 of it.
    const double qNew = 1.0 / (tMin + k);
    const double ratio = (tMin + k) / (tMax + k);
    double taper = 0.0;
    // The ranges overlap, so the toe may lie at or below the heel; the logarithm of the ratio
    // would then be zero or negative, and the taper stays 0.
    if (heel > 0.0 && toe > 1.001 * heel) {
        const double r = toe / heel;
        // The fraction of a logarithmic heel-to-toe sweep at which the arithmetic mean of both
        // frequencies is reached. The defaults give a ratio of 9.33, u of about 0.735 and a taper
        // of about 0.74.
        const double u = std::log((r + 1.0) / 2.0) / std::log(r);
        const double w = std::log(-std::log2(u));
        taper = w > std::log(3.0) ? -1.0 : std::min(-w / std::log(3.0), 1.0);
    }
    const double level = 20.0 * std::log10(0.5 * std::sqrt(qNew));

    SetWah(params, wah::kControl, 1.0);
    SetWah(params, wah::kPosition, 0.0);
    SetWah(params, wah::kResponse, 12.0);
    SetWah(params, wah::kAutoEngage, 0.0);
    SetWah(params, wah::kSensitivity, 0.5 * std::log10(sens));
    SetWah(params, wah::kAttack, 5.0);
    SetWah(params, wah::kRelease, 80.0);
    SetWah(params, wah::kHeelFreq, heel);
    SetWah(params, wah::kToeFreq, toe);
    SetWah(params, wah::kTaper, taper);
    SetWah(params, wah::kQ, qNew);
    SetWah(params, wah::kToeQScale, ratio);
    // Relative to the heel, whose gain is already in the level: with the defaults the level is
    // about -2.2 dB and the toe gain about -1.4 dB.
    SetWah(params, wah::kToeGain, 20.0 * std::log10(0.5 * std::sqrt(1.0 / (tMax + k))) - level);
    SetWah(params, wah::kLowEnd, 0.0);
    SetWah(params, wah::kTreble, 0.0);
    SetWah(params, wah::kSaturation, 0.0);
    SetWah(params, wah::kLevel, level);
    SetWah(params, wah::kMix, mix);
}

}  // namespace wah_legacy

// The type checks exclude one another, so at most one of the three changes the node and their
// order does not matter.
void MigrateLegacyNodeParams(GraphNode& node) {
    MigrateDrive(node.type, node.params);
    amp_legacy::MigrateParams(node.type, node.params);
    wah_legacy::MigrateParams(node.type, node.params);
}

// Moves values from legacy keys to the current key. A value under the current key wins, then the
// first alias in the definition's order; the other aliases are erased along with their values. A
// type the registry does not know is left as it is.
void CanonicalizeNodeParams(GraphNode& node) {
    const auto info = EffectRegistry::Instance().GetTypeInfo(node.type);
    if (!info) return;
    for (const auto& definition : info->parameters) {
        bool held = node.params.find(definition.key) != node.params.end();
        for (const auto& alias : definition.legacyKeys) {
            const auto it = node.params.find(alias);
            if (it == node.params.end()) continue;
            // Copied out first, as erasing invalidates the iterator.
            const double value = it->second;
            node.params.erase(it);
            if (!held) {
                node.params[definition.key] = value;
                held = true;
            }
        }
    }
}

void ApplyDefaultParamsFromRegistry(GraphNode& node) {
    const auto info = EffectRegistry::Instance().GetTypeInfo(node.type);
    if (!info) return;
    // Has to come before the defaults: once a default sat under the current key, the value stored
    // under an alias would be discarded.
    CanonicalizeNodeParams(node);
    for (const auto& definition : info->parameters) node.params.try_emplace(definition.key, definition.defaultValue);
}

}  // namespace raredazo
