// Reading WaveNet "config" objects: defaults, legacy forms and the messages of
// every refusal; the layer-array record's checks; the model's shape checks.

#include <gtest/gtest.h>

#include "engine/nam/get_dsp.h"
#include "engine/nam/model.h"
#include "tests/nam/NamTestUtil.h"

namespace {

using nam::wavenet::GatingMode;
using nam::wavenet::parse_config_json;
using nam_test::ErrorOf;
using nlohmann::json;

// A small layer array that parses and uses the legacy head keys. Tests take a fresh copy and alter
// a few keys, so a refusal can be traced to that change.
json Layer() {
    return {{"input_size", 1},  {"condition_size", 1},    {"channels", 2},        {"head_size", 1},
            {"kernel_size", 3}, {"dilations", {1, 2, 4}}, {"activation", "Tanh"}, {"head_bias", false}};
}

json Config(json layer = Layer()) {
    return {{"layers", {std::move(layer)}}, {"head_scale", 0.5}};
}

// Stops after parsing and builds no model; checks that run only when the model is created go
// through BuildError.
std::string ParseError(const json& config, double rate = 48000.0) {
    return ErrorOf([&] { parse_config_json(config, rate); });
}

TEST(NamWaveNetConfig, DefaultsAndLegacyForms) {
    auto config = parse_config_json(Config(), 48000.0);
    ASSERT_EQ(config.layer_array_params.size(), 1u);
    const auto& p = config.layer_array_params[0];
    // The single kernel_size is repeated for each of the three dilations.
    EXPECT_EQ(p.kernel_sizes, (std::vector<int>{3, 3, 3}));
    // Left out of the file, the bottleneck takes the channel count, 2, and so does the output
    // count of the inactive head 1x1.
    EXPECT_EQ(p.bottleneck, 2);
    EXPECT_EQ(p.head_kernel_size, 1);
    EXPECT_TRUE(p.layer1x1_params.active);
    EXPECT_FALSE(p.head1x1_params.active);
    EXPECT_EQ(p.head1x1_params.out_channels, 2);
    EXPECT_EQ(p.head1x1_params.groups, 1);
    EXPECT_EQ(p.gating_modes, std::vector<GatingMode>(3, GatingMode::NONE));
    EXPECT_EQ(p.activation_configs.size(), 3u);
    EXPECT_EQ(config.in_channels, 1);
    EXPECT_FALSE(config.with_head);
    EXPECT_FLOAT_EQ(config.head_scale, 0.5f);

    auto layer = Layer();
    // The legacy flag gates every layer, and the secondary activation falls back to Sigmoid.
    layer["gated"] = true;
    config = parse_config_json(Config(layer), 48000.0);
    EXPECT_EQ(config.layer_array_params[0].gating_modes, std::vector<GatingMode>(3, GatingMode::GATED));
    EXPECT_EQ(config.layer_array_params[0].secondary_activation_configs[0].type,
              nam::activations::ActivationType::Sigmoid);

    layer = Layer();
    // One string for the mode and one for the secondary activation serve all three layers, so
    // index 2 below has its value too.
    layer["gating_mode"] = "blended";
    layer["secondary_activation"] = "Hardtanh";
    config = parse_config_json(Config(layer), 48000.0);
    EXPECT_EQ(config.layer_array_params[0].gating_modes, std::vector<GatingMode>(3, GatingMode::BLENDED));
    EXPECT_EQ(config.layer_array_params[0].secondary_activation_configs[2].type,
              nam::activations::ActivationType::Hardtanh);

    layer = Layer();
    layer["dilations"] = {1, 2};
    layer["gating_mode"] = {"none", "gated"};
    // The first layer is not gated, so its entry is skipped and even an unknown name there does no
    // harm; only index 1 is looked up.
    layer["secondary_activation"] = {"ThisIsNeverRead", "Softsign"};
    config = parse_config_json(Config(layer), 48000.0);
    EXPECT_EQ(config.layer_array_params[0].secondary_activation_configs[1].type,
              nam::activations::ActivationType::Softsign);

    auto top = Config();
    // A boolean is accepted as a number, true giving 1.0, and a null head counts as no head.
    top["head_scale"] = true;
    top["head"] = nullptr;
    config = parse_config_json(top, 48000.0);
    EXPECT_FLOAT_EQ(config.head_scale, 1.0f);
    EXPECT_FALSE(config.with_head);

    layer = Layer();
    // A null head falls back to the legacy head_size and head_bias keys instead of being refused
    // as a non-object.
    layer["head"] = nullptr;
    layer["head_size"] = 8;
    layer["head_bias"] = false;
    EXPECT_EQ(parse_config_json(Config(layer), 48000.0).layer_array_params[0].head_size, 8);
}

TEST(NamWaveNetConfig, FiLMEntries) {
    auto layer = Layer();
    // The presence of an object switches the block on, with shift and one group as defaults. A
    // plain false turns shift off as well, while an object with active set to false keeps the
    // shift default.
    layer["conv_pre_film"] = json::object();
    layer["conv_post_film"] = {{"active", false}};
    layer["input_mixin_pre_film"] = false;
    layer["activation_post_film"] = {{"shift", false}, {"groups", 1}};
    const auto p = parse_config_json(Config(layer), 48000.0).layer_array_params[0];
    EXPECT_EQ(p.conv_pre_film_params, (nam::wavenet::_FiLMParams{true, true, 1}));
    EXPECT_EQ(p.conv_post_film_params, (nam::wavenet::_FiLMParams{false, true, 1}));
    EXPECT_EQ(p.input_mixin_pre_film_params, (nam::wavenet::_FiLMParams{false, false, 1}));
    EXPECT_EQ(p.activation_post_film_params, (nam::wavenet::_FiLMParams{true, false, 1}));
    // Only false has a meaning as a bare value; true is neither an object nor a way to ask for the
    // defaults.
    layer["conv_pre_film"] = true;
    EXPECT_THROW(parse_config_json(Config(layer), 48000.0), json::type_error);
}

TEST(NamWaveNetConfig, RefusalsAndTheirMessages) {
    struct Case {
        const char* what;
        std::function<void(json&)> change;  // applied to the first layer array
        std::string message;
    };
    const std::vector<Case> cases = {
        {"kernel_sizes too short",
         [](json& l) {
             // The single kernel_size has to go first, or the check for both keys would answer
             // instead of the size check.
             l.erase("kernel_size");
             l["kernel_sizes"] = {3, 3};
         },
         "Layer array 0: kernel_sizes array size (2) must match dilations size (3)"},
        {"both kernel keys",
         [](json& l) {
             l["kernel_sizes"] = {3, 3, 3};
         },
         "Layer array 0: only one of kernel_size (int) or kernel_sizes (array) may be provided"},
        {"no kernel key", [](json& l) { l.erase("kernel_size"); },
         "Layer array 0: either kernel_size (int) or kernel_sizes (array) must be provided"},
        {"kernel_sizes not array",
         [](json& l) {
             l.erase("kernel_size");
             l["kernel_sizes"] = 3;
         },
         "Layer array 0: kernel_sizes must be an array"},
        {"empty dilations", [](json& l) { l["dilations"] = json::array(); },
         "LayerArrayParams: kernel_sizes must not be empty"},
        {"activation array",
         [](json& l) {
             l["activation"] = {"Tanh", "ReLU"};
         },
         "Layer array 0: activation array size (2) must match dilations size (3)"},
        {"gating in capitals", [](json& l) { l["gating_mode"] = "GATED"; }, "Invalid gating_mode: GATED"},
        {"gating array size",
         [](json& l) {
             l["gating_mode"] = {"none", "none"};
         },
         "Layer array 0: gating_mode array size (2) must match dilations size (3)"},
        {"secondary too short",
         [](json& l) {
             // Only the layer at index 1 is gated, so the list must reach that index: one entry is
             // too few and the message asks for at least 2.
             l["dilations"] = {1, 2};
             l["gating_mode"] = {"none", "gated"};
             l["secondary_activation"] = {"Sigmoid"};
         },
         "Layer array 0: secondary_activation array size must be at least 2"},
        {"secondary size",
         [](json& l) {
             // No layer is gated, so no entry is needed, yet the length must still match: 1 entry
             // against 3 dilations.
             l["gating_mode"] = {"none", "none", "none"};
             l["secondary_activation"] = {"Sigmoid"};
         },
         "Layer array 0: secondary_activation array size (1) must match dilations size (3)"},
        {"layer1x1 film",
         [](json& l) {
             // An empty object is enough to switch this block on, which clashes with the inactive
             // layer 1x1.
             l["layer1x1_post_film"] = json::object();
             l["layer1x1"] = {{"active", false}, {"groups", 1}};
         },
         "Layer array 0: layer1x1_post_film cannot be active when layer1x1.active is false"},
        {"head kernel",
         [](json& l) {
             l["head"] = {{"out_channels", 1}, {"kernel_size", 0}, {"bias", true}};
         },
         "Layer array 0: head.kernel_size must be >= 1"},
        {"head not object", [](json& l) { l["head"] = 4; }, "Layer array 0: 'head' must be a JSON object"},
        {"no head", [](json& l) { l.erase("head_size"); },
         "Layer array 0: expected 'head' object with out_channels, kernel_size, and bias, or legacy 'head_size' and "
         "'head_bias'"},
        {"unknown activation", [](json& l) { l["activation"] = "Bad\tName"; }, "Unknown activation type: Bad\\tName"},
    };
    // Each case starts from a fresh layer, so changes do not add up. In the last one the tab in
    // the name comes back escaped, as a backslash and a t.
    for (const auto& c : cases) {
        auto layer = Layer();
        c.change(layer);
        EXPECT_EQ(ParseError(Config(layer)), c.message) << c.what;
    }

    EXPECT_EQ(ParseError({{"layers", json::array()}, {"head_scale", 1.0}}),
              "WaveNet config requires at least one layer array");
    // Two valid arrays come before the broken one, so the message must name index 2, counted from
    // zero.
    auto third = Config();
    third["layers"].push_back(Layer());
    auto broken = Layer();
    broken.erase("kernel_size");
    third["layers"].push_back(broken);
    EXPECT_EQ(ParseError(third), "Layer array 2: either kernel_size (int) or kernel_sizes (array) must be provided");

    auto layer = Layer();
    // Null is not the same as leaving the key out: it is refused with a type error, as is a
    // missing channels key further down.
    layer["gating_mode"] = nullptr;
    EXPECT_THROW(parse_config_json(Config(layer), 48000.0), json::type_error);
    EXPECT_THROW(parse_config_json(json::array(), 48000.0), json::type_error);
    layer = Layer();
    layer.erase("channels");
    EXPECT_THROW(parse_config_json(Config(layer), 48000.0), json::type_error);
}

TEST(NamWaveNetConfig, PostStackHead) {
    auto config = Config();
    config["head"] = {
        {"in_channels", 4}, {"channels", 8}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "ReLU"}};
    EXPECT_EQ(ParseError(config), "WaveNet config: head.in_channels (4) must equal last layer's head_size (1)");
    // A null in_channels counts as not given and is taken from the last layer array's head_size,
    // here 1.
    config["head"]["in_channels"] = nullptr;
    const auto parsed = parse_config_json(config, 48000.0);
    ASSERT_TRUE(parsed.head_params);
    EXPECT_EQ(parsed.head_params->in_channels, 1);
    // An empty list gets a message of its own, while a missing key raises the JSON library's
    // out_of_range.
    config["head"]["kernel_sizes"] = json::array();
    EXPECT_EQ(ParseError(config), "WaveNet config: head.kernel_sizes must be non-empty");
    config["head"].erase("kernel_sizes");
    EXPECT_THROW(parse_config_json(config, 48000.0), json::out_of_range);
}

TEST(NamWaveNetConfig, ConditionModelRate) {
    json condition = nam_test::ModelDocument("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f});
    auto config = Config();
    config["condition_dsp"] = condition;
    // The embedded model's 48000 is compared with the rate passed to the parser. The unclosed
    // bracket and the line break are part of the expected text, which is compared in full.
    EXPECT_EQ(ParseError(config, 44100.0),
              "Condition DSP expected sample rate (48000) doesn't match WaveNet expected sample rate (44100!\n");
    EXPECT_NO_THROW(parse_config_json(config, 48000.0));
}

TEST(NamWaveNetConfig, SlimmableMethodsAreChecked) {
    auto layer = Layer();
    layer["slimmable"] = {{"method", "uniform"}};
    // The method is checked through create_config, the step that picks the kind of model, so the
    // parser alone is not enough here.
    EXPECT_EQ(ErrorOf([&] { nam::wavenet::create_config(Config(layer), 48000.0); }),
              "SlimmableWavenet: unsupported slimmable method 'uniform'");
    // None of these marks names a method, so the array counts as unmarked and an ordinary config
    // is made.
    for (const json& ignored : {json::object(), json{{"method", ""}}, json(true)}) {
        layer["slimmable"] = ignored;
        EXPECT_NO_THROW(nam::wavenet::create_config(Config(layer), 48000.0));
    }
}

// The number of activations is given apart from the dilations so that the two can disagree; gating
// modes and secondary activations take the length of dilations.
nam::wavenet::LayerArrayParams Record(int headKernel, std::vector<int> kernels, std::size_t activations,
                                      std::vector<int> dilations = {1, 2, 3}) {
    using nam::activations::ActivationConfig;
    // Taken before dilations is moved into the call below.
    const std::size_t d = dilations.size();
    return nam::wavenet::LayerArrayParams(1, 1, 1, headKernel, 2, 2, std::move(kernels), std::move(dilations),
                                          std::vector<ActivationConfig>(activations), std::vector<GatingMode>(d), false,
                                          1, 1, {}, {}, std::vector<ActivationConfig>(d), {}, {}, {}, {}, {}, {}, {},
                                          {});
}

TEST(NamWaveNetConfig, LayerArrayRecordChecks) {
    // The empty kernel list is wrong as well, so the expected message also fixes the order: the
    // head kernel is checked first.
    EXPECT_EQ(ErrorOf([] { Record(0, {}, 3); }), "LayerArrayParams: head_kernel_size must be >= 1");
    // Every list is empty and the lengths agree, so only the check for emptiness can refuse this
    // record.
    EXPECT_EQ(ErrorOf([] { Record(1, {}, 0, {}); }), "LayerArrayParams: kernel_sizes must not be empty");
    EXPECT_EQ(ErrorOf([] {
                  Record(1, {3, 3, 3}, 2);
              }),
              "LayerArrayParams: dilations size (3) must match activation_configs size (2)");
    EXPECT_EQ(ErrorOf([] {
                  Record(1, {3, 3}, 3);
              }),
              "LayerArrayParams: dilations size (3) must match kernel_sizes size (2)");
    EXPECT_NO_THROW(Record(1, {3, 3, 3}, 3));
    auto record = Record(1, {3, 3, 3}, 3);
    // The source must end up with empty lists, so that a record that was moved from cannot pass
    // for a complete one.
    const auto moved = std::move(record);
    EXPECT_EQ(moved.dilations.size(), 3u);
    EXPECT_TRUE(record.kernel_sizes.empty() && record.dilations.empty() && record.activation_configs.empty() &&
                record.gating_modes.empty() && record.secondary_activation_configs.empty());
}

// Parses and then creates the model. The 100000 zero weights are plenty for the small shapes, so a
// shape error is not hidden by a shortage of weights.
std::string BuildError(json layer, json top = json::object()) {
    auto config = Config(std::move(layer));
    // Merges extra top-level keys into the config; the default empty object changes nothing.
    config.update(top);
    return ErrorOf([&] { parse_config_json(config, 48000.0).create(std::vector<float>(100000, 0.0f), 48000.0); });
}

TEST(NamWaveNetConfig, ModelShapeChecks) {
    auto layer = Layer();
    layer["layer1x1"] = {{"active", false}, {"groups", 1}};
    // Without a layer 1x1 nothing maps the bottleneck back to the channel count, so 1 against 2
    // cannot work.
    layer["bottleneck"] = 1;
    EXPECT_EQ(BuildError(layer), "When layer1x1.active is false, bottleneck (1) must equal channels (2)");

    layer = Layer();
    layer["head1x1_post_film"] = json::object();
    EXPECT_EQ(BuildError(layer), "Do not use post-head 1x1 FiLM if there is no head 1x1");

    layer = Layer();
    // Zero groups must be caught before the divisibility check, which would otherwise divide by
    // zero.
    layer["groups_input"] = 0;
    EXPECT_EQ(BuildError(layer), "numGroups (0) must be >= 1");
    layer["groups_input"] = 3;
    EXPECT_EQ(BuildError(layer), "in_channels (2) must be divisible by numGroups (3)");

    layer = Layer();
    layer["channels"] = 100000;
    EXPECT_EQ(BuildError(layer), "channels (100000) must be between 1 and 2048");
    layer = Layer();
    // 1 << 20 is 1048576, 16 times the limit of 65536; it sits in the middle of the list, so the
    // first layer alone is not enough to check.
    layer["dilations"] = {1, 1 << 20, 2};
    EXPECT_EQ(BuildError(layer), "dilation (1048576) must be at most 65536");
    layer = Layer();
    layer["kernel_size"] = 0;
    EXPECT_EQ(BuildError(layer), "kernel_size (0) must be between 1 and 1024");

    // Shapes the arrays rely on.
    layer = Layer();
    layer["input_size"] = 2;
    EXPECT_EQ(BuildError(layer), "input_size of layer 0 (2) doesn't match the WaveNet's input channels (1)");
    layer = Layer();
    // With no condition model the condition is the WaveNet's own single input channel.
    layer["condition_size"] = 3;
    EXPECT_EQ(BuildError(layer), "condition_size of layer 0 (3) doesn't match the condition's channel count (1)");

    auto second = Layer();
    // The input size matches the first array's 2 channels, which leaves only the 3 channels
    // against its head size of 1 to refuse.
    second["input_size"] = 2;
    second["channels"] = 3;
    auto config = Config();
    config["layers"].push_back(second);
    EXPECT_EQ(ErrorOf([&] { parse_config_json(config, 48000.0).create(std::vector<float>(1000, 0.0f), 48000.0); }),
              "channels of layer 1 (3) doesn't match head_size of preceding layer (1!\n");
}

TEST(NamWaveNetConfig, SmallFilesCannotAskForHugeModels) {
    // Six layers of 2000 channels: far more weight storage than the list could fill.
    auto layer = Layer();
    // One convolution needs 2000 * 2000 = 4 million weights. Six of them and their six layer 1x1
    // blocks make 48 million, still under the overall limit of 67108864, so it is the comparison
    // with the 100000 given that refuses the file.
    layer["channels"] = 2000;
    layer["kernel_size"] = 1;
    layer["dilations"] = std::vector<int>(6, 1);
    EXPECT_EQ(BuildError(layer), "Weight mismatch: provided 100000 weights, but the model expects more.");

    // Long histories in many layers.
    layer = Layer();
    layer["channels"] = 64;
    layer["kernel_size"] = 3;
    // Each dilation is just within its own limit, but one layer's history is 64 * 2 * 65536 =
    // 8388608 values. Eight layers already reach 67108864, and there are 100.
    layer["dilations"] = std::vector<int>(100, 65536);
    EXPECT_EQ(BuildError(layer), "WaveNet is too large to load (more than 67108864 values of weights or history)");
}

TEST(NamWaveNetConfig, HeadAndConditionModelChecks) {
    auto config = Config();
    // The parser lets the 0 through, since the list is not empty; the head itself refuses it when
    // the model is created.
    config["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1, 0}}, {"activation", "ReLU"}};
    EXPECT_EQ(ErrorOf([&] { parse_config_json(config, 48000.0).create(std::vector<float>(1000, 0.0f), 48000.0); }),
              "WaveNet Head: kernel_sizes entries must be >= 1");

    auto parsed = parse_config_json(Config(), 48000.0);
    nam::wavenet::HeadParams head;
    head.in_channels = 1;
    head.channels = 2;
    head.out_channels = 1;
    head.kernel_sizes = {1};
    // Calls the constructor directly, so that the flag and the optional head can contradict each
    // other. The head is passed by value, so a later change to it reaches only later calls.
    const auto build = [&](bool withHead, std::optional<nam::wavenet::HeadParams> params) {
        return ErrorOf([&] {
            nam::wavenet::WaveNet(1, parsed.layer_array_params, 1.0f, withHead, params, std::vector<float>(1000, 0.0f),
                                  nullptr, 48000.0, json());
        });
    };
    EXPECT_EQ(build(true, std::nullopt), "WaveNet: with_head is true but head configuration is missing");
    EXPECT_EQ(build(false, head), "WaveNet: head configuration provided but with_head is false");
    head.in_channels = 3;
    // The constructor repeats the parser's check, because a head built in code has not been
    // through the parser.
    EXPECT_EQ(build(true, head), "WaveNet head in_channels (3) must match last layer array head_size (1)");

    // A condition model with two inputs under a one-input WaveNet.
    config = Config();
    // Rates agree here and parsing succeeds, so the channel counts are compared at creation: 1
    // input against 2.
    config["condition_dsp"] = nam_test::ModelDocument(
        "Linear", {{"receptive_field", 1}, {"bias", false}, {"in_channels", 2}, {"out_channels", 1}}, {1.0f});
    EXPECT_EQ(ErrorOf([&] { parse_config_json(config, 48000.0).create(std::vector<float>(1000, 0.0f), 48000.0); }),
              "input channels of WaveNet (1) don't match input channels of condition DSP (2!\n");
}

}  // namespace
