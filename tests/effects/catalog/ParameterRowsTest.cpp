// Every row of every registered type, stored below, above and inside its range
// and as NaN and the infinities, reads back what the row says: the value clamped
// to the row, held by the row's snap, and a non-finite value treated by the
// row's rule for it. The catalogue's parameter definitions come from the same
// rows.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/effects/cabinets/ConvolutionParams.h"
#include "engine/effects/catalog/CabHarmonizerMidiCatalog.h"
#include "engine/effects/catalog/DelayTables.h"
#include "engine/effects/catalog/DriveAmpCatalog.h"
#include "engine/effects/catalog/ModulationCatalog.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/catalog/RingModWahCatalog.h"
#include "engine/effects/dynamics/DynamicsParams.h"
#include "engine/effects/dynamics/EqualizerParams.h"
#include "engine/effects/dynamics/GraphicEQEffect.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/MixerEffect.h"
#include "engine/effects/modulation/Spatial3DEffect.h"
#include "engine/effects/neural/NeuralAmpParams.h"
#include "engine/effects/pitch/AutoArpEffect.h"
#include "engine/effects/pitch/PitchParams.h"
#include "engine/effects/pitch/SynthSawEffect.h"
#include "engine/effects/time/DelayParams.h"
#include "engine/effects/time/ReverbParams.h"
#include "tests/effects/catalog/CatalogEntryChecks.h"

namespace raredazo {
namespace parameter_rows_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct TypeRows {
    const char* type;
    std::span<const EffectParamSpec> rows;
};

// The rows of each built-in type, by its readable name. The graphic equaliser
// builds its band rows per band (GraphicRow).
const TypeRows kTypeRows[] = {
    {"mixer", {&MixerEffect::kMasterLevelRow, 1}},
    {"dynamics_gate", noise_gate::kParams},
    {"compressor_vca", vca_compressor::kParams},
    {"compressor_opto", opto_compressor::kParams},
    {"limiter_brickwall", limiter::kParams},
    {"overdrive", overdrive::kParams},
    {"distortion", distortion::kParams},
    {"fuzz", fuzz::kParams},
    {"eq_parametric", parametric_eq::kParams},
    {"amp_builtin", builtin_amp::kParams},
    {"amp_nam_optimized", nam_amp::kParams},
    {"fx_nam", nam_fx::kParams},
    {"amp_nam_blend", nam_blend::kParams},
    {"cab_ir", ir_cab::kParams},
    {"cab_simple", simple_cab::kParams},
    {"delay_digital", digital_delay::kParams},
    {"delay_tape", tape_delay::kParams},
    {"delay_analog", analog_delay::kParams},
    {"delay_doubler", doubler::kParams},
    {"reverb_room", room_reverb::kParams},
    {"reverb_chamber", chamber_reverb::kParams},
    {"reverb_advanced", advanced_reverb::kParams},
    {"reverb_spring", spring_reverb::kParams},
    {"reverb_ir", ir_reverb::kParams},
    {"reverb_ambient", ambient_reverb::kParams},
    {"pitch_shift", pitch_shift::kParams},
    {"transpose", transpose::kParams},
    {"transpose_stft", stft_transpose::kParams},
    {"transpose_hybrid", hybrid_transpose::kParams},
    {"chorus", chorus::kParams},
    {"flanger", flanger::kParams},
    {"phaser", phaser::kParams},
    {"tremolo", tremolo::kParams},
    {"rotary", rotary::kParams},
    {"vibe", vibe::kParams},
    {"ring_mod", ring_mod::kParams},
    {"wah", wah::kParams},
    {"spatial_3d", spatial3d::kParams},
    {"octave", octave::kParams},
    {"harmonizer", harmonizer::kParams},
    {"arp_auto", auto_arp::kParams},
    {"synth_saw", synth_saw::kParams},
    {"guitar_to_midi", guitar_to_midi::kParams},
};

// Rows whose effect holds any value it is given: the gain stage's gain, the
// module host's guest parameters and the graphic equaliser's remembered profile.
bool Unbounded(const std::string& type, const std::string& key) {
    return type == "gain" || type == "wasm_host" || (type == "eq_graphic" && key == "preset");
}

// The graphic equaliser's row of a key: the band count, or "band" N and a field.
std::optional<EffectParamSpec> GraphicRow(std::string_view key) {
    if (key == graphic_eq::kBandCountRow.key) return graphic_eq::kBandCountRow;
    for (int band = graphic_eq::kMaxBands; band >= 1; --band) {
        const std::string prefix = "band" + std::to_string(band);
        if (!key.starts_with(prefix)) continue;
        for (std::size_t field = 0; field < graphic_eq::kBandRows.size(); ++field) {
            if (key.substr(prefix.size()) != graphic_eq::kBandRows[field].key) continue;
            return graphic_eq::BandRow(static_cast<graphic_eq::BandField>(field),
                                       graphic_eq::kDefaultFrequencies[static_cast<std::size_t>(band - 1)]);
        }
    }
    return std::nullopt;
}

std::optional<EffectParamSpec> RowOfKey(const std::string& type, const std::string& key) {
    if (type == "eq_graphic") return GraphicRow(key);
    for (const TypeRows& t : kTypeRows) {
        if (type != t.type) continue;
        const std::size_t i = RowIndex(t.rows, key);
        if (i < t.rows.size()) return t.rows[i];
    }
    return std::nullopt;
}

// The value a row holds after `value` arrives while it holds `held`, worked out
// here from the row's range and rules.
double HeldAfter(const EffectParamSpec& row, double held, double value) {
    if (std::isnan(value)) {
        switch (row.nonFinite) {
            case NonFiniteRule::Ignored:
            case NonFiniteRule::NaNIgnored:
                return held;
            case NonFiniteRule::NaNToMax:
            case NonFiniteRule::ToMax:
                value = row.max;
                break;
            case NonFiniteRule::NaNToMin:
                value = row.min;
                break;
            case NonFiniteRule::ToDefault:
                return row.defaultValue;
        }
    } else if (std::isinf(value)) {
        switch (row.nonFinite) {
            case NonFiniteRule::Ignored:
                return held;
            case NonFiniteRule::ToDefault:
                return row.defaultValue;
            case NonFiniteRule::ToMax:
                value = row.max;
                break;
            default:
                break;  // clamped to its end below
        }
    }
    const double c = std::min(std::max(value, row.min), row.max);
    switch (row.snap) {
        case ParamSnap::Step:
            return row.step > 0 ? row.min + row.step * std::floor((c - row.min) / row.step + 0.5) : c;
        case ParamSnap::Free:
            return c;
        case ParamSnap::Truncate:
            return std::trunc(c);
        case ParamSnap::Round:
            return std::round(c);
        case ParamSnap::Switch:
            return c > 0.5 * (row.min + row.max) ? row.max : row.min;
    }
    return c;
}

// Below, above, at a quarter, the middle and three quarters of the range, on
// and between steps and on halves either side of the middle, each followed by
// a non-finite value so that a kept value and a stored end tell apart.
std::vector<double> Probes(const EffectParamSpec& row) {
    const double span = row.max - row.min;
    const double mid = row.min + 0.5 * span;
    std::vector<double> finite = {row.min - span - 1,
                                  row.min + 0.25 * span,
                                  row.max + span + 1,
                                  mid,
                                  row.min + 0.73 * span,
                                  std::floor(mid) - 0.5,
                                  std::floor(mid) + 0.5,
                                  row.min,
                                  row.max};
    if (row.step > 0) {
        for (double f : {0.3, 0.5, 0.7, 1.5}) finite.push_back(row.min + f * row.step);
    }
    std::vector<double> probes;
    const double nonFinite[] = {kNaN, kInf, -kInf};
    for (std::size_t i = 0; i < finite.size(); ++i) {
        probes.push_back(finite[i]);
        probes.push_back(nonFinite[i % 3]);
    }
    return probes;
}

TEST(ParameterRows, EveryRowOfEveryTypeHoldsWhatItsRowSays) {
    RegisterAllEffects();
    const EffectRegistry& registry = EffectRegistry::Instance();
    std::size_t types = 0, rows = 0;
    for (const EffectTypeInfo& info : registry.GetAllTypes()) {
        if (info.id.starts_with("composite:")) continue;
        ++types;
        const std::string type = info.aliases.front();
        for (const ParameterDef& def : info.parameters) {
            ++rows;
            SCOPED_TRACE(type + "." + def.key);
            if (Unbounded(type, def.key)) continue;
            const std::optional<EffectParamSpec> row = RowOfKey(type, def.key);
            ASSERT_TRUE(row.has_value()) << "no row";
            // The catalogue's definition is the row's.
            EXPECT_EQ(def.defaultValue, row->defaultValue);
            EXPECT_EQ(def.min, row->min);
            EXPECT_EQ(def.max, row->max);
            EXPECT_EQ(def.step, row->step);

            const auto effect = registry.Create(info.id);
            ASSERT_NE(effect, nullptr);
            double held = effect->GetParam(def.key);
            for (const double value : Probes(*row)) {
                const double expected = HeldAfter(*row, held, value);
                effect->SetParam(def.key, value);
                const double got = effect->GetParam(def.key);
                // Effects that hold a float or a linear gain read back within its rounding.
                EXPECT_NEAR(got, expected, 1e-5 * std::max(1.0, std::fabs(expected))) << "after " << value;
                held = got;
            }
        }
    }
    EXPECT_EQ(types, 48u);
    EXPECT_EQ(rows, 491u);
}

TEST(ParameterRows, EveryRegisteredParameterListHoldsTogether) {
    RegisterAllEffects();
    for (const EffectTypeInfo& info : EffectRegistry::Instance().GetAllTypes()) {
        if (!info.id.starts_with("composite:")) catalog_test::ExpectParametersHoldTogether(info);
    }
}

}  // namespace parameter_rows_test
}  // namespace raredazo
