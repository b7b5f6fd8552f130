// Every row of every registered type, stored below, above and inside its range
// and as NaN and the infinities, reads back what the row says: the value clamped
// to the row, held by the row's rule for the step, and a non-finite value
// treated by the row's rule for it.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo {
namespace parameter_rows_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// How a row holds a finite value inside its range.
enum class Snap {
    Step,      // nearest multiple of the step counted from the minimum, halves up
    Free,      // as given; the step only guides the controls
    Truncate,  // the whole part
    Round,     // the nearest whole number, halves away from zero
    Switch,    // the maximum above the middle of the range, else the minimum
};

// What a row does with a value that is not finite.
enum class NonFinite {
    Ignored,     // NaN and the infinities change nothing
    NaNIgnored,  // NaN changes nothing; an infinity goes to its end of the range
    NaNToMax,    // NaN stores the maximum; an infinity goes to its end
    NaNToMin,    // NaN stores the minimum; an infinity goes to its end
    ToDefault,   // NaN and the infinities store the default
    ToMax,       // NaN and the infinities store the maximum
};

struct Rule {
    Snap snap = Snap::Step;
    NonFinite nonFinite = NonFinite::Ignored;
};

// Each type's rule for non-finite values, where it is not to ignore them.
const std::map<std::string, NonFinite>& TypeRules() {
    static const std::map<std::string, NonFinite> rules = {
        {"mixer", NonFinite::NaNToMax},
        {"eq_parametric", NonFinite::ToDefault},
        {"cab_ir", NonFinite::NaNIgnored},
        {"reverb_ir", NonFinite::NaNIgnored},
        {"delay_tape", NonFinite::NaNToMin},
        {"delay_analog", NonFinite::NaNToMin},
        {"reverb_room", NonFinite::NaNToMax},
        {"reverb_chamber", NonFinite::NaNToMax},
        {"reverb_advanced", NonFinite::NaNToMax},
        {"reverb_spring", NonFinite::NaNToMax},
        {"reverb_ambient", NonFinite::NaNToMax},
        {"phaser", NonFinite::NaNToMax},
        {"transpose_stft", NonFinite::NaNIgnored},
        {"transpose_hybrid", NonFinite::NaNIgnored},
        {"octave", NonFinite::NaNIgnored},
    };
    return rules;
}

// Rows whose rule differs from their type's, by "type.key".
const std::map<std::string, Rule>& RowRules() {
    static const std::map<std::string, Rule> rules = [] {
        std::map<std::string, Rule> r;
        auto set = [&r](const std::string& type, std::initializer_list<const char*> keys, Rule rule) {
            for (const char* key : keys) r[type + "." + key] = rule;
        };
        const Rule free{Snap::Free, NonFinite::Ignored};
        const Rule truncate{Snap::Truncate, NonFinite::Ignored};
        const Rule round{Snap::Round, NonFinite::Ignored};
        set("dynamics_gate", {"stereoLink"}, free);
        for (const char* type : {"delay_digital", "chorus", "flanger", "tremolo", "spatial_3d"})
            set(type, {"syncMode", "syncDivision"}, truncate);
        set("phaser", {"syncMode", "syncDivision"}, {Snap::Truncate, NonFinite::NaNToMax});
        for (const char* type : {"amp_nam_optimized", "fx_nam"}) {
            set(type, {"bass", "mid", "treble", "presence"}, {Snap::Step, NonFinite::NaNToMax});
        }
        for (const char* type : {"amp_nam_optimized", "fx_nam", "amp_nam_blend"})
            set(type, {"useCalibration"}, {Snap::Switch, NonFinite::NaNToMin});
        set("amp_nam_blend", {"blend"}, {Snap::Step, NonFinite::NaNToMax});
        set("amp_builtin", {"voice", "bright"}, round);
        set("cab_ir", {"speakerDrive"}, {Snap::Step, NonFinite::Ignored});
        set("cab_ir", {"airMode", "quality"}, {Snap::Truncate, NonFinite::NaNIgnored});
        set("cab_ir", {"micEmulation", "lrSplit", "slotAPolarity", "slotBPolarity", "lowLatency"},
            {Snap::Switch, NonFinite::NaNIgnored});
        set("reverb_ir", {"quality"}, {Snap::Truncate, NonFinite::NaNIgnored});
        set("reverb_ir", {"lowLatency"}, {Snap::Switch, NonFinite::NaNIgnored});
        set("reverb_ambient", {"freeze"}, {Snap::Step, NonFinite::NaNToMin});
        set("pitch_shift", {"semitones", "minSemitones", "maxSemitones"}, free);
        set("pitch_shift", {"stepMode"}, round);
        set("transpose", {"semitones"}, round);
        set("transpose_stft", {"semitones"}, {Snap::Round, NonFinite::NaNIgnored});
        set("transpose_stft", {"quefrencyMs", "timbre"}, {Snap::Free, NonFinite::NaNIgnored});
        set("transpose_stft", {"normalize"}, {Snap::Switch, NonFinite::NaNIgnored});
        set("transpose_hybrid", {"semitones", "transientAssist", "transientHoldMs", "brightness"},
            {Snap::Free, NonFinite::NaNIgnored});
        set("spatial_3d",
            {"azimuth", "elevation", "distance", "motionRate", "motionDepth", "motionElevDepth", "motionDistDepth",
             "motionPhase", "motionSmooth", "roomAmount", "mix", "outputTrim"},
            free);
        set("spatial_3d", {"motionMode", "motionDirection", "motionSeed", "listenMode", "delayMode"}, truncate);
        set("arp_auto", {"step0", "step1", "step2", "step3", "step4", "step5", "step6", "step7"}, round);
        set("synth_saw", {"octaveShift", "voice2Semitones"}, free);
        set("eq_graphic", {"bandCount"}, {Snap::Step, NonFinite::ToMax});
        for (int band = 1; band <= 10; ++band) {
            const std::string b = "band" + std::to_string(band);
            r["eq_graphic." + b + "Enabled"] = {Snap::Step, NonFinite::NaNToMin};
            for (const char* field : {"Gain", "Freq", "Q"})
                r["eq_graphic." + b + field] = {Snap::Free, NonFinite::ToDefault};
        }
        return r;
    }();
    return rules;
}

// Rows whose effect holds any value it is given: the gain stage's gain, the
// module host's guest parameters and the graphic equaliser's remembered profile.
bool Unbounded(const std::string& type, const std::string& key) {
    return type == "gain" || type == "wasm_host" || (type == "eq_graphic" && key == "preset");
}

Rule RuleOf(const std::string& type, const std::string& key) {
    if (auto it = RowRules().find(type + "." + key); it != RowRules().end()) return it->second;
    Rule rule;
    if (auto it = TypeRules().find(type); it != TypeRules().end()) rule.nonFinite = it->second;
    return rule;
}

// The value a row holds after `value` arrives while it holds `held`.
double HeldAfter(const ParameterDef& def, const Rule& rule, double held, double value) {
    if (std::isnan(value)) {
        switch (rule.nonFinite) {
            case NonFinite::Ignored:
            case NonFinite::NaNIgnored:
                return held;
            case NonFinite::NaNToMax:
            case NonFinite::ToMax:
                return def.max;
            case NonFinite::NaNToMin:
                return def.min;
            case NonFinite::ToDefault:
                return def.defaultValue;
        }
    }
    if (std::isinf(value)) {
        switch (rule.nonFinite) {
            case NonFinite::Ignored:
                return held;
            case NonFinite::ToDefault:
                return def.defaultValue;
            case NonFinite::ToMax:
                return def.max;
            default:
                break;  // an infinity is clamped to its end below
        }
    }
    const double c = std::min(std::max(value, def.min), def.max);
    switch (rule.snap) {
        case Snap::Step:
            return def.step > 0 ? def.min + def.step * std::floor((c - def.min) / def.step + 0.5) : c;
        case Snap::Free:
            return c;
        case Snap::Truncate:
            return std::trunc(c);
        case Snap::Round:
            return std::round(c);
        case Snap::Switch:
            return c > 0.5 * (def.min + def.max) ? def.max : def.min;
    }
    return c;
}

// Below, above, at a quarter, the middle and three quarters of the range, on
// and between steps and on halves either side of the middle, each followed by
// a non-finite value so that a kept value and a stored end tell apart.
std::vector<double> Probes(const ParameterDef& def) {
    const double span = def.max - def.min;
    const double mid = def.min + 0.5 * span;
    std::vector<double> finite = {def.min - span - 1,
                                  def.min + 0.25 * span,
                                  def.max + span + 1,
                                  mid,
                                  def.min + 0.73 * span,
                                  std::floor(mid) - 0.5,
                                  std::floor(mid) + 0.5,
                                  def.min,
                                  def.max};
    if (def.step > 0) {
        for (double f : {0.3, 0.5, 0.7, 1.5}) finite.push_back(def.min + f * def.step);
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
            const Rule rule = RuleOf(type, def.key);
            const auto effect = registry.Create(info.id);
            ASSERT_NE(effect, nullptr);
            double held = effect->GetParam(def.key);
            for (const double value : Probes(def)) {
                const double expected = HeldAfter(def, rule, held, value);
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

}  // namespace parameter_rows_test
}  // namespace raredazo
