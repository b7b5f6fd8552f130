// The WaveNet's configuration reader: the records from a model file's
// "config", and the choice between the general, the slimmable and the fixed
// A2 forms.
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/nam/a2_fast.h"
#include "engine/nam/get_dsp.h"
#include "engine/nam/limits.h"
#include "engine/nam/model.h"
#include "engine/nam/slimmable.h"

namespace nam::wavenet {

using activations::ActivationConfig;

// Turns WaveNet JSON into typed records and then into a model. create_config is the entry point
// registered for "WaveNet"; it picks the form, and for the general one parse_config_json reads the
// optional condition model, then the layer arrays through ReadLayerArray, then the head, whose
// input width comes from the last array. Values that break a rule end in an exception, so no
// half-read configuration is returned. WaveNetConfig::create hands its members over by std::move,
// so treat a config object as used up after one call.
std::unique_ptr<DSP> WaveNetConfig::create(std::vector<float> weights, double expected_sample_rate) {
    return std::make_unique<WaveNet>(in_channels, layer_array_params, head_scale, with_head, std::move(head_params),
                                     std::move(weights), std::move(condition_dsp), expected_sample_rate,
                                     std::move(config_json));
}

namespace {

using nlohmann::json;

// Size of a JSON value as the reader counts it.
std::size_t JsonSize(const json& value) {
    if (value.is_array() || value.is_object()) {
        return value.size();
    }
    // A scalar counts as one entry, so "layers": 5 gives a count of 1 and then fails at
    // layers.at(0), while a null "layers" gives 0 and reaches the check for at least one layer
    // array.
    return value.is_null() ? 0 : 1;
}

// Returns a reference either into the object, which must outlive it, or to one static null shared
// by all absent keys. Callers can therefore treat an absent key and an explicit null alike.
const json& Member(const json& object, const char* key) {
    static const json kNull;
    if (!object.is_object()) {
        return object.at(key);  // the library's type error
    }
    const auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}

// True also for a key whose value is null; where null should mean absent, the caller tests for it
// separately, as for "head".
bool Has(const json& object, const char* key) {
    return object.is_object() && object.contains(key);
}

// A required integer: an absent key reads as null and fails with the
// library's conversion error.
int RequiredInt(const json& object, const char* key) {
    return nam::detail::ReadInt(Member(object, key));
}

// An absent key or a literal false leaves the default record. An object switches the modulation on
// unless it says otherwise, so {} gives active, shift and one group. Any other kind of value, a
// bare true included, makes value() throw the library's type error.
_FiLMParams ReadFiLM(const json& array, const char* key) {
    _FiLMParams params;
    if (!Has(array, key)) {
        return params;
    }
    const json& value = array.at(key);
    if (value.is_boolean() && !value.get<bool>()) {
        return params;
    }
    params.active = value.value("active", true);
    params.shift = value.value("shift", true);
    params.groups = nam::detail::ReadIntOr(value, "groups", 1);
    return params;
}

GatingMode GatingFromString(const json& value) {
    const std::string text = value.get<std::string>();
    if (text == "gated") {
        return GatingMode::GATED;
    }
    if (text == "blended") {
        return GatingMode::BLENDED;
    }
    if (text == "none") {
        return GatingMode::NONE;
    }
    // The text comes from the model file, so it is escaped before it goes into the message.
    throw std::runtime_error("Invalid gating_mode: " + limits::EscapeForMessage(text));
}

// Reads one element of "layers". The number of dilations, d, is the layer count, and every
// per-layer list must end up with d entries: a single value is repeated, an array must match. With
// dilations [1, 2, 4], kernel_size 3 becomes [3, 3, 3]. The index j serves only the error
// messages.
LayerArrayParams ReadLayerArray(const json& la, std::size_t j) {
    const std::string prefix = "Layer array " + std::to_string(j);
    const auto fail = [&prefix](const std::string& suffix) { throw std::runtime_error(prefix + suffix); };

    const int groups_input = nam::detail::ReadIntOr(la, "groups_input", 1);
    const int groups_input_mixin = nam::detail::ReadIntOr(la, "groups_input_mixin", 1);
    const int channels = RequiredInt(la, "channels");
    const int bottleneck = nam::detail::ReadIntOr(la, "bottleneck", channels);

    Layer1x1Params layer1x1;
    if (Has(la, "layer1x1")) {
        const json& v = la.at("layer1x1");
        // Once the object is present, both of its keys are required; the record's own defaults
        // apply only when "layer1x1" is absent.
        layer1x1.active = v.at("active").get<bool>();
        layer1x1.groups = nam::detail::ReadIntKey(v, "groups");
    }

    const int input_size = RequiredInt(la, "input_size");
    const int condition_size = RequiredInt(la, "condition_size");

    int head_size = 0;
    int head_kernel_size = 1;
    bool head_bias = false;
    // A null "head" counts as absent and falls through to the legacy keys.
    if (Has(la, "head") && !la.at("head").is_null()) {
        const json& h = la.at("head");
        if (!h.is_object()) {
            fail(": 'head' must be a JSON object");
        }
        head_size = nam::detail::ReadIntKey(h, "out_channels");
        head_kernel_size = nam::detail::ReadIntKey(h, "kernel_size");
        head_bias = h.at("bias").get<bool>();
        if (head_kernel_size < 1) {
            fail(": head.kernel_size must be >= 1");
        }
    } else {
        // The legacy form has no kernel size of its own, so it stays at 1, and head_bias is
        // required along with head_size.
        if (!Has(la, "head_size")) {
            fail(
                ": expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and "
                "'head_bias'");
        }
        head_size = nam::detail::ReadInt(la.at("head_size"));
        head_bias = la.at("head_bias").get<bool>();
        head_kernel_size = 1;
    }

    const std::size_t d = Has(la, "dilations") ? JsonSize(la.at("dilations")) : 0;
    // Checked before any list is sized from d, so an oversized file is refused before the
    // per-layer vectors are allocated.
    if (d > static_cast<std::size_t>(limits::kMaxLayersPerArray)) {
        fail(": " + std::to_string(d) + " layers exceed the limit of " + std::to_string(limits::kMaxLayersPerArray));
    }
    const std::string dText = std::to_string(d);

    std::vector<int> kernel_sizes;
    const bool hasKernelSize = Has(la, "kernel_size");
    const bool hasKernelSizes = Has(la, "kernel_sizes");
    // Exactly one of the two keys must be present. Both or neither is an error, since fail always
    // throws and no branch falls through with kernel_sizes unset.
    if (!hasKernelSize && !hasKernelSizes) {
        fail(": either kernel_size (int) or kernel_sizes (array) must be provided");
    } else if (hasKernelSizes && !hasKernelSize) {
        const json& ks = la.at("kernel_sizes");
        if (!ks.is_array()) {
            fail(": kernel_sizes must be an array");
        }
        kernel_sizes = nam::detail::ReadIntArray(ks);
        if (kernel_sizes.size() != d) {
            fail(": kernel_sizes array size (" + std::to_string(kernel_sizes.size()) + ") must match dilations size (" +
                 dText + ")");
        }
    } else if (hasKernelSizes && hasKernelSize) {
        fail(": only one of kernel_size (int) or kernel_sizes (array) may be provided");
    } else {
        kernel_sizes.assign(d, nam::detail::ReadInt(la.at("kernel_size")));
    }

    std::vector<ActivationConfig> activation_configs;
    const json& activation = Member(la, "activation");
    if (activation.is_array()) {
        for (const auto& entry : activation) {
            activation_configs.push_back(ActivationConfig::from_json(entry));
        }
        if (activation_configs.size() != d) {
            fail(": activation array size (" + std::to_string(activation_configs.size()) +
                 ") must match dilations size (" + dText + ")");
        }
    } else {
        // An absent "activation" reaches from_json as null. The value is parsed once and copied to
        // all d layers.
        activation_configs.assign(d, ActivationConfig::from_json(activation));
    }

    std::vector<GatingMode> gating_modes;
    std::vector<ActivationConfig> secondary;
    // Fills the secondary slot of ungated layers, so that secondary[i] stays lined up with
    // gating_modes[i].
    const ActivationConfig placeholder;
    const ActivationConfig sigmoid = ActivationConfig::simple(activations::ActivationType::Sigmoid);
    const bool hasSecondary = Has(la, "secondary_activation");
    if (Has(la, "gating_mode") && la.at("gating_mode").is_array()) {
        const json& modes = la.at("gating_mode");
        for (std::size_t i = 0; i < modes.size(); ++i) {
            const GatingMode mode = GatingFromString(modes[i]);
            gating_modes.push_back(mode);
            if (mode == GatingMode::NONE) {
                secondary.push_back(placeholder);
            } else if (!hasSecondary) {
                secondary.push_back(sigmoid);
            } else {
                const json& sa = la.at("secondary_activation");
                if (sa.is_array()) {
                    // Indexing a const JSON array past its end is undefined, so the length is
                    // checked before sa[i]. With modes ["none", "gated"] and one secondary entry,
                    // i = 1 needs two entries and this throws.
                    if (sa.size() < i + 1) {
                        fail(": secondary_activation array size must be at least " + std::to_string(i + 1));
                    }
                    secondary.push_back(ActivationConfig::from_json(sa[i]));
                } else {
                    secondary.push_back(ActivationConfig::from_json(sa));
                }
            }
        }
        if (gating_modes.size() != d) {
            fail(": gating_mode array size (" + std::to_string(gating_modes.size()) + ") must match dilations size (" +
                 dText + ")");
        }
        // The check inside the loop runs only for gated layers and only finds arrays that are too
        // short; this one also catches extra entries and a wrong length when every mode is "none".
        if (hasSecondary && la.at("secondary_activation").is_array() && la.at("secondary_activation").size() != d) {
            fail(": secondary_activation array size (" + std::to_string(la.at("secondary_activation").size()) +
                 ") must match dilations size (" + dText + ")");
        }
    } else if (Has(la, "gating_mode")) {
        const GatingMode mode = GatingFromString(la.at("gating_mode"));
        gating_modes.assign(d, mode);
        if (mode == GatingMode::NONE) {
            secondary.assign(d, placeholder);
        } else {
            // One mode for the whole array. If secondary_activation is given, it is parsed as a
            // single activation here, not indexed per layer.
            secondary.assign(d, hasSecondary ? ActivationConfig::from_json(la.at("secondary_activation")) : sigmoid);
        }
    } else {
        // Without gating_mode, the boolean "gated" decides. True means GATED with a sigmoid on
        // every layer, and secondary_activation is not consulted in this branch.
        const bool gated = Has(la, "gated") && la.at("gated").get<bool>();
        gating_modes.assign(d, gated ? GatingMode::GATED : GatingMode::NONE);
        secondary.assign(d, gated ? sigmoid : placeholder);
    }

    Head1x1Params head1x1;
    // Set before the optional object is read, so an array without "head1x1" keeps its channel
    // count as the output width.
    head1x1.out_channels = channels;
    if (Has(la, "head1x1")) {
        const json& v = la.at("head1x1");
        head1x1.active = v.at("active").get<bool>();
        head1x1.out_channels = nam::detail::ReadIntKey(v, "out_channels");
        head1x1.groups = nam::detail::ReadIntKey(v, "groups");
    }

    const _FiLMParams conv_pre = ReadFiLM(la, "conv_pre_film");
    const _FiLMParams conv_post = ReadFiLM(la, "conv_post_film");
    const _FiLMParams mixin_pre = ReadFiLM(la, "input_mixin_pre_film");
    const _FiLMParams mixin_post = ReadFiLM(la, "input_mixin_post_film");
    const _FiLMParams activation_pre = ReadFiLM(la, "activation_pre_film");
    const _FiLMParams activation_post = ReadFiLM(la, "activation_post_film");
    const _FiLMParams layer1x1_post = ReadFiLM(la, "layer1x1_post_film");
    const _FiLMParams head1x1_post = ReadFiLM(la, "head1x1_post_film");
    // The modulation after the 1x1 layer has nothing to act on when that layer is off, so the
    // combination is refused.
    if (layer1x1_post.active && !layer1x1.active) {
        fail(": layer1x1_post_film cannot be active when layer1x1.active is false");
    }

    std::vector<int> dilations = nam::detail::ReadIntArray(Member(la, "dilations"));

    // The arguments are positional, with runs of the same type: five leading ints and eight FiLM
    // records. Swapping two neighbours would still compile, so check the order against the
    // constructor when changing it.
    return LayerArrayParams(input_size, condition_size, head_size, head_kernel_size, channels, bottleneck,
                            std::move(kernel_sizes), std::move(dilations), std::move(activation_configs),
                            std::move(gating_modes), head_bias, groups_input, groups_input_mixin, layer1x1, head1x1,
                            std::move(secondary), conv_pre, conv_post, mixin_pre, mixin_post, activation_pre,
                            activation_post, layer1x1_post, head1x1_post);
}

// Stream formatting drops trailing zeros: 48000.0 prints as "48000", where std::to_string would
// give "48000.000000".
std::string FormatRate(double rate) {
    std::ostringstream text;
    text << rate;
    return text.str();
}

}  // namespace

WaveNetConfig parse_config_json(const nlohmann::json& config, double expected_sample_rate) {
    WaveNetConfig result;
    // The whole document is copied and kept, because create passes it on to the model.
    result.config_json = config;
    if (config.is_object() && config.contains("condition_dsp") && !config.at("condition_dsp").is_null()) {
        // The condition model is a complete nested model file, built here by get_dsp. Its rate
        // must equal the caller's expected rate exactly; the comparison has no tolerance.
        result.condition_dsp = get_dsp(config.at("condition_dsp"));
        const double conditionRate = result.condition_dsp->GetExpectedSampleRate();
        if (conditionRate != expected_sample_rate) {
            throw std::runtime_error("Condition DSP expected sample rate (" + FormatRate(conditionRate) +
                                     ") doesn't match WaveNet expected sample rate (" +
                                     FormatRate(expected_sample_rate) + "!\n");
        }
    }
    const json& layers = config.at("layers");
    const std::size_t count = JsonSize(layers);
    // Refuses too many arrays before any of them is parsed.
    if (count > static_cast<std::size_t>(limits::kMaxLayerArrays)) {
        throw std::runtime_error("WaveNet config has " + std::to_string(count) + " layer arrays, more than " +
                                 std::to_string(limits::kMaxLayerArrays));
    }
    for (std::size_t j = 0; j < count; ++j) {
        const json& element = layers.is_array() ? layers[j] : layers.at(j);  // the library's type error
        result.layer_array_params.push_back(ReadLayerArray(element, j));
    }
    result.with_head = config.contains("head") && !config.at("head").is_null();
    result.head_scale = config.at("head_scale").get<float>();
    result.in_channels = nam::detail::ReadIntOr(config, "in_channels", 1);
    // Must come before the head is read, since back() on an empty vector is undefined.
    if (result.layer_array_params.empty()) {
        throw std::runtime_error("WaveNet config requires at least one layer array");
    }
    if (result.with_head) {
        const json& h = config.at("head");
        const int y = result.layer_array_params.back().head_size;
        // The key is optional and only cross-checked: the width used is always the last array's
        // head_size. With head_size 8, an in_channels of 8 or null passes and 4 throws.
        if (Has(h, "in_channels") && !h.at("in_channels").is_null()) {
            const int x = nam::detail::ReadInt(h.at("in_channels"));
            if (x != y) {
                throw std::runtime_error("WaveNet config: head.in_channels (" + std::to_string(x) +
                                         ") must equal last layer's head_size (" + std::to_string(y) + ")");
            }
        }
        HeadParams head;
        head.in_channels = y;
        head.channels = nam::detail::ReadIntKey(h, "channels");
        head.out_channels = nam::detail::ReadIntKey(h, "out_channels");
        const json& kernel_sizes = h.at("kernel_sizes");
        // The count is tested on the JSON value, before the entries are converted.
        if (JsonSize(kernel_sizes) > static_cast<std::size_t>(limits::kMaxHeadStages)) {
            throw std::runtime_error("WaveNet config: head.kernel_sizes has more than " +
                                     std::to_string(limits::kMaxHeadStages) + " entries");
        }
        head.kernel_sizes = nam::detail::ReadIntArray(kernel_sizes);
        head.activation_config = ActivationConfig::from_json(h.at("activation"));
        if (head.kernel_sizes.empty()) {
            throw std::runtime_error("WaveNet config: head.kernel_sizes must be non-empty");
        }
        result.head_params = std::move(head);
    }
    return result;
}

namespace {
const std::string SLIMMABLE_METHOD = "slice_channels_uniform";
}  // namespace

// Tries the slimmable form first, then the A2 shape, then the general reader. The first layer
// array that names a non-empty slimmable method decides: the supported name hands over the whole
// config, any other throws. Arrays with no "slimmable" object, or with an empty or absent method,
// are passed over.
std::unique_ptr<ModelConfig> create_config(const nlohmann::json& config, double expected_sample_rate) {
    if (config.is_object() && config.contains("layers") && config.at("layers").is_array()) {
        for (const auto& element : config.at("layers")) {
            if (!element.is_object() || !element.contains("slimmable") || !element.at("slimmable").is_object()) {
                continue;
            }
            const std::string method = element.at("slimmable").value("method", std::string());
            if (method == SLIMMABLE_METHOD) {
                return slimmable_wavenet::create_config(config, expected_sample_rate);
            }
            if (method.empty()) {
                continue;
            }
            throw std::runtime_error("SlimmableWavenet: unsupported slimmable method '" +
                                     limits::EscapeForMessage(method) + "'");
        }
    }
    // Only three-channel A2 files go to the fixed-shape model, which runs them
    // faster than the general WaveNet; the eight-channel form of the same
    // layout is faster here, on the general reader (see a2_fast::kChannels).
    if (a2_fast::is_a2_shape(config)) {
        return a2_fast::create_a2_fast_config(config, expected_sample_rate);
    }
    return std::make_unique<WaveNetConfig>(parse_config_json(config, expected_sample_rate));
}

namespace {
// Constructed during static initialisation, so the entry point is registered without an explicit
// call.
const ConfigParserHelper _register_WaveNet("WaveNet", create_config);
}  // namespace

}  // namespace nam::wavenet
