// Activation functions, their configuration, the registry switches and the
// gating and blending activations.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/nam/activations.h"
#include "tests/nam/NamTestUtil.h"

namespace {

using nam::activations::Activation;
using nam::activations::ActivationConfig;
using nam::activations::ActivationType;
using nam_test::ErrorOf;

// Activations are fetched by name or by config, applied to single values, blocks or matrices, and
// checked against closed formulas. The named lookups share a process-wide registry, and the
// switches for fast tanh and lookup tables swap its entries. Tests that flip a switch therefore
// keep the earlier object and turn the switch back, or later lookups would get the replacement.
// Comparing pointers tells whether a lookup returned the shared entry or built a new object. The
// gating and blending classes combine two such activations, one for the signal and one for its
// weight.
float Apply(const std::shared_ptr<Activation>& a, float x) {
    a->apply(&x, 1);
    return x;
}

float ApplyNamed(const char* name, float x) {
    return Apply(Activation::get_activation(std::string(name)), x);
}

TEST(NamActivations, FunctionValues) {
    EXPECT_FLOAT_EQ(ApplyNamed("Tanh", 0.5f), std::tanh(0.5f));
    EXPECT_EQ(ApplyNamed("Hardtanh", 3.0f), 1.0f);
    EXPECT_EQ(ApplyNamed("Hardtanh", -3.0f), -1.0f);
    EXPECT_EQ(ApplyNamed("ReLU", -2.0f), 0.0f);
    EXPECT_EQ(ApplyNamed("ReLU", 2.0f), 2.0f);
    EXPECT_FLOAT_EQ(ApplyNamed("LeakyReLU", -2.0f), -0.02f);
    EXPECT_FLOAT_EQ(ApplyNamed("Sigmoid", 0.0f), 0.5f);
    EXPECT_FLOAT_EQ(ApplyNamed("SiLU", 1.0f), 1.0f / (1.0f + std::exp(-1.0f)));
    EXPECT_EQ(ApplyNamed("Hardswish", -4.0f), 0.0f);
    EXPECT_EQ(ApplyNamed("Hardswish", -3.0f), 0.0f);
    EXPECT_FLOAT_EQ(ApplyNamed("Hardswish", 3.0f), 3.0f);
    // Hardswish is x * (x + 3) / 6 between -3 and 3, so 1 gives 4 / 6. Writing the sixth as a
    // float constant allows an exact comparison.
    EXPECT_EQ(ApplyNamed("Hardswish", 1.0f), 4.0f * 0.16666667f);
    // Beyond the limit the slope is 0.01: -1 + 0.01 * (-2 + 1) = -1.01.
    EXPECT_FLOAT_EQ(ApplyNamed("LeakyHardtanh", -2.0f), -1.01f);
    EXPECT_FLOAT_EQ(ApplyNamed("LeakyHardtanh", 2.0f), 1.01f);
    EXPECT_EQ(ApplyNamed("LeakyHardtanh", 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(ApplyNamed("Softsign", 1.0f), 0.5f);
    EXPECT_EQ(ApplyNamed("LeakyReLU", 0.0f), 0.0f);
}

TEST(NamActivations, FastTanhApproximation) {
    EXPECT_EQ(nam::activations::fast_tanh(0.0f), 0.0f);
    EXPECT_NEAR(nam::activations::fast_tanh(1.0f), 0.76184f, 2e-5f);
    // The approximation settles slightly above 1 for large input, so callers cannot rely on a
    // bound of 1.
    EXPECT_NEAR(nam::activations::fast_tanh(20.0f), 1.00275f, 2e-5f);
    for (float x = -5.0f; x <= 5.0f; x += 0.01f) {
        // Odd symmetry holds exactly, while closeness to the true tanh is asked for just between
        // -5 and 5.
        ASSERT_EQ(nam::activations::fast_tanh(-x), -nam::activations::fast_tanh(x));
        ASSERT_NEAR(nam::activations::fast_tanh(x), std::tanh(x), 5e-4f) << x;
    }
    // The block form (vectorised) agrees with the scalar function.
    std::vector<float> values;
    // Gives 601 values from -11.1 to 11.1. The odd count leaves a remainder after any vector width
    // of two or more, so the tail is covered too.
    for (int i = -300; i <= 300; ++i) {
        values.push_back(static_cast<float>(i) * 0.037f);
    }
    std::vector<float> block = values;
    ApplyNamed("Fasttanh", 0.0f);
    Activation::get_activation(std::string("Fasttanh"))->apply(block.data(), static_cast<long>(block.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_NEAR(block[i], nam::activations::fast_tanh(values[i]), 1e-6f);
    }
}

TEST(NamActivations, ConfigFromJson) {
    using nlohmann::json;
    auto c = ActivationConfig::from_json("Fasttanh");
    EXPECT_EQ(c.type, ActivationType::Fasttanh);
    EXPECT_FALSE(c.negative_slope);
    EXPECT_EQ(ErrorOf([] { ActivationConfig::from_json("tanh"); }), "Unknown activation type: tanh");
    EXPECT_EQ(ErrorOf([] { ActivationConfig::from_json(42); }), "Invalid activation config: expected string or object");
    EXPECT_ANY_THROW(ActivationConfig::from_json(json::object()));

    c = ActivationConfig::from_json({{"type", "LeakyReLU"}});
    // The object form fills in the default slope, while the plain text form leaves it unset. That
    // decides the lookups below: a set slope builds a new object, an unset one returns the shared
    // entry.
    EXPECT_EQ(c.negative_slope, 0.01f);
    EXPECT_NE(Activation::get_activation(c), Activation::get_activation(std::string("LeakyReLU")));
    c = ActivationConfig::from_json("LeakyReLU");
    EXPECT_EQ(Activation::get_activation(c), Activation::get_activation(std::string("LeakyReLU")));

    // With both keys present the single slope wins and the list is dropped, so the activation ends
    // up with one slope of 0.2.
    c = ActivationConfig::from_json({{"type", "PReLU"}, {"negative_slope", 0.2}, {"negative_slopes", {0.1, 0.3}}});
    EXPECT_EQ(c.negative_slope, 0.2f);
    EXPECT_FALSE(c.negative_slopes);
    auto prelu = std::dynamic_pointer_cast<nam::activations::ActivationPReLU>(Activation::get_activation(c));
    ASSERT_TRUE(prelu);
    EXPECT_EQ(prelu->negative_slopes, std::vector<float>{0.2f});
    auto plain = Activation::get_activation(ActivationConfig::from_json("PReLU"));
    // PReLU differs from LeakyReLU here: even the plain text form builds its own object, with the
    // default slope 0.01.
    EXPECT_NE(plain, Activation::get_activation(std::string("PReLU")));
    EXPECT_EQ(std::dynamic_pointer_cast<nam::activations::ActivationPReLU>(plain)->negative_slopes,
              std::vector<float>{0.01f});
    EXPECT_ANY_THROW(ActivationConfig::from_json({{"type", "PReLU"}, {"negative_slopes", json::array()}}));

    c = ActivationConfig::from_json({{"type", "LeakyHardTanh"}});
    EXPECT_EQ(c.type, ActivationType::LeakyHardtanh);
    EXPECT_EQ(c.min_val, -1.0f);
    EXPECT_EQ(c.max_slope, 0.01f);
    // The capital-T spelling is an alias known to the config parser alone; the registry has no
    // such entry and returns null.
    EXPECT_FALSE(Activation::get_activation(std::string("LeakyHardTanh")));
}

TEST(NamActivations, PReLUSlopesPerRow) {
    nam::activations::ActivationPReLU prelu(std::vector<float>{0.5f, 0.25f});
    Eigen::MatrixXf m(2, 3);
    // Eigen fills row by row, so row 0 is -1, -2, 3 with slope 0.5 and row 1 is -4, 5, -6 with
    // slope 0.25. For example, -6 * 0.25 = -1.5.
    m << -1, -2, 3, -4, 5, -6;
    prelu.apply(m);
    Eigen::MatrixXf expected(2, 3);
    expected << -0.5f, -1.0f, 3.0f, -1.0f, 5.0f, -1.5f;
    EXPECT_EQ(m, expected);
    // More rows than slopes wrap around the list instead of reading past it.
    Eigen::MatrixXf tall = -Eigen::MatrixXf::Ones(3, 1);
    prelu.apply(tall);
    // Row 2 uses slope 2 % 2 = 0, which is 0.5.
    EXPECT_EQ(tall(2, 0), -0.5f);
}

TEST(NamActivations, FastTanhSwitch) {
    // Held from before the switch, so that the later checks can prove the very same object comes
    // back.
    const auto exact = Activation::get_activation(std::string("Tanh"));
    Activation::enable_fast_tanh();
    EXPECT_TRUE(Activation::using_fast_tanh);
    EXPECT_EQ(Activation::get_activation(std::string("Tanh")), Activation::get_activation(std::string("Fasttanh")));
    // An object taken before the switch stays the exact tanh.
    EXPECT_FLOAT_EQ(Apply(exact, 1.0f), std::tanh(1.0f));
    Activation::disable_fast_tanh();
    EXPECT_FALSE(Activation::using_fast_tanh);
    EXPECT_EQ(Activation::get_activation(std::string("Tanh")), exact);
    // Disabling twice must not replace the restored entry.
    Activation::disable_fast_tanh();
    EXPECT_EQ(Activation::get_activation(std::string("Tanh")), exact);
}

TEST(NamActivations, LookupTables) {
    const auto exact = Activation::get_activation(std::string("Tanh"));
    // Nine points from -4 to 4 lie 1 apart. Input outside the range takes the end values, and 0.5
    // falls midway between the points at 0 and 1, giving the mean of their values, not tanh(0.5).
    Activation::enable_lut("Tanh", -4.0f, 4.0f, 9);
    const auto lut = Activation::get_activation(std::string("Tanh"));
    EXPECT_FLOAT_EQ(Apply(lut, -10.0f), std::tanh(-4.0f));
    EXPECT_FLOAT_EQ(Apply(lut, 10.0f), std::tanh(4.0f));
    // The upper limit itself has no point after it to interpolate towards, so it must yield the
    // last table value.
    EXPECT_FLOAT_EQ(Apply(lut, 4.0f), std::tanh(4.0f));
    EXPECT_FLOAT_EQ(Apply(lut, 0.5f), (std::tanh(0.0f) + std::tanh(1.0f)) / 2.0f);
    Activation::disable_lut("Tanh");
    EXPECT_EQ(Activation::get_activation(std::string("Tanh")), exact);
    EXPECT_EQ(ErrorOf([] { Activation::enable_lut("ReLU", -1.0f, 1.0f, 9); }),
              "Tried to enable LUT for a function other than Tanh, Sigmoid, or SiLU");
    EXPECT_EQ(ErrorOf([] { Activation::disable_lut("ReLU"); }),
              "Tried to disable LUT for a function other than Tanh, Sigmoid, or SiLU");
    // A reversed range and a table of one point are both refused, as neither leaves an interval to
    // interpolate over.
    EXPECT_ANY_THROW(Activation::enable_lut("Sigmoid", 1.0f, -1.0f, 9));
    EXPECT_ANY_THROW(Activation::enable_lut("Sigmoid", -1.0f, 1.0f, 1));
    // Without a backup, disabling keeps a usable entry.
    Activation::disable_lut("SiLU");
    EXPECT_TRUE(Activation::get_activation(std::string("SiLU")));
}

TEST(NamGating, GatedAndBlendedColumns) {
    using nam::gating_activations::BlendingActivation;
    using nam::gating_activations::GatingActivation;
    const auto tanh = Activation::get_activation(std::string("Tanh"));
    const auto sigmoid = Activation::get_activation(std::string("Sigmoid"));
    const auto sig = [](float x) { return 1.0f / (1.0f + std::exp(-x)); };

    // Row 0 carries the signal and row 1 the gate, so two input rows become one output row.
    Eigen::MatrixXf input(2, 40);
    for (int j = 0; j < 40; ++j) {
        input(0, j) = 0.1f * static_cast<float>(j) - 2.0f;
        input(1, j) = 0.07f * static_cast<float>(j) - 1.5f;
    }
    GatingActivation gating(tanh, sigmoid, 1);
    Eigen::MatrixXf separate(1, 40);
    gating.apply(input, separate);
    Eigen::MatrixXf inPlace = input;
    // The output is the input's own top row. Results must equal the separate run, so no signal
    // value may be overwritten before it has been used.
    gating.apply(inPlace, inPlace.topRows(1));
    for (int j = 0; j < 40; ++j) {
        EXPECT_FLOAT_EQ(separate(0, j), std::tanh(input(0, j)) * sig(input(1, j)));
        EXPECT_EQ(inPlace(0, j), separate(0, j));
    }

    BlendingActivation blending(tanh, sigmoid, 1);
    blending.apply(input, separate);
    for (int j = 0; j < 40; ++j) {
        const float s = sig(input(1, j));
        // The weight s mixes the untouched input with its tanh: s near 0 passes the input through,
        // s near 1 gives the activated value.
        EXPECT_FLOAT_EQ(separate(0, j), (1.0f - s) * input(0, j) + std::tanh(input(0, j)) * s);
    }
    Eigen::MatrixXf half(2, 1);
    // A gate input of 0 makes the sigmoid 0.5, so the result is the plain average of 0.8 and
    // tanh(0.8), about 0.732.
    half << 0.8f, 0.0f;
    Eigen::MatrixXf out(1, 1);
    blending.apply(half, out);
    EXPECT_FLOAT_EQ(out(0, 0), 0.5f * (0.8f + std::tanh(0.8f)));

    EXPECT_EQ(ErrorOf([&] { GatingActivation(tanh, sigmoid, 0); }),
              "GatingActivation: number of input channels must be positive");
    // Blending accepts zero channels where gating throws; just a negative count is refused.
    EXPECT_NO_THROW(BlendingActivation(tanh, sigmoid, 0));
    EXPECT_ANY_THROW(BlendingActivation(tanh, sigmoid, -1));
}

}  // namespace
