// The Linear model and the input history it is built on.

#include <gtest/gtest.h>

#include "engine/nam/get_dsp.h"
#include "tests/nam/NamTestUtil.h"

namespace {

using nam_test::ErrorOf;
using nam_test::ModelDocument;

// Models are built from a small JSON document through nam::get_dsp, the way a file would load, and
// their output is compared with sums worked out by hand or directly. This helper writes the two
// required config keys, merges any extra ones over them and hands over the weights, taps first and
// then the bias. The default extra is a null value, which update would reject, hence the object
// check. The tests then run the model through RunMono or call process themselves, and errors
// surface as exceptions from the load.
std::unique_ptr<nam::DSP> LinearModel(int r, bool bias, std::vector<float> weights, nlohmann::json extra = {}) {
    nlohmann::json config = {{"receptive_field", r}, {"bias", bias}};
    if (extra.is_object()) {
        config.update(extra);
    }
    return nam::get_dsp(ModelDocument("Linear", config, std::move(weights)));
}

// The taps are powers of two, so exact comparison holds. The first weight applies to the current
// sample: 0.5 comes out at frame 0, 0.25 at frame 1.
TEST(NamLinear, ImpulseResponseIsTheTaps) {
    auto model = LinearModel(3, false, {0.5f, 0.25f, 0.125f});
    std::vector<double> impulse(8, 0.0);
    impulse[0] = 1.0;
    const auto out = nam_test::RunMono(*model, impulse, {3, 1, 4});
    EXPECT_EQ(out, (std::vector<double>{0.5, 0.25, 0.125, 0, 0, 0, 0, 0}));
}

// The last weight is the bias. Frame 0 sees silence before it, 1 + 0 + 0.5 = 1.5; later frames
// give 1 + 1 + 0.5 = 2.5.
TEST(NamLinear, BiasAndSilentHistory) {
    auto model = LinearModel(2, true, {1.0f, 1.0f, 0.5f});
    const auto out = nam_test::RunMono(*model, std::vector<double>(5, 1.0), {2});
    EXPECT_EQ(out, (std::vector<double>{1.5, 2.5, 2.5, 2.5, 2.5}));
}

TEST(NamLinear, MatchesDirectConvolutionAcrossRewinds) {
    const auto taps = nam_test::RandomWeights(37, 5);
    auto model = LinearModel(37, false, taps);
    const auto input = nam_test::RandomSignal(20000, 6);
    const auto out = nam_test::RunMono(*model, input, {1, 17, 128, 300, 2048});
    for (std::size_t t = 0; t < input.size(); t += 7) {
        double expected = 0.0;
        // The k <= t bound keeps t - k from wrapping and treats samples before the start as zero.
        // The input is narrowed to float because the model computes on single-precision input.
        for (std::size_t k = 0; k < taps.size() && k <= t; ++k) {
            expected += static_cast<double>(taps[k]) * static_cast<float>(input[t - k]);
        }
        ASSERT_NEAR(out[t], expected, 1e-5) << t;
    }
}

TEST(NamLinear, WeightCountAndConfigErrors) {
    const std::string sizeMessage = "Params vector does not match expected size based on architecture parameters";
    EXPECT_NO_THROW(LinearModel(4, true, std::vector<float>(5, 0.1f)));
    EXPECT_EQ(ErrorOf([] { LinearModel(4, true, std::vector<float>(4, 0.1f)); }), sizeMessage);
    EXPECT_EQ(ErrorOf([] { LinearModel(4, true, std::vector<float>(6, 0.1f)); }), sizeMessage);
    EXPECT_THROW(LinearModel(-1, false, {}), std::invalid_argument);
    // Two weights would fit one tap and a bias, so what is refused here is the type: the number 1
    // is not taken as a boolean.
    EXPECT_THROW(nam::get_dsp(ModelDocument("Linear", {{"receptive_field", 1}, {"bias", 1}}, {1.0f, 0.0f})),
                 nlohmann::json::type_error);
    EXPECT_ANY_THROW(nam::get_dsp(ModelDocument("Linear", {{"bias", false}}, {})));
    EXPECT_ANY_THROW(nam::get_dsp(ModelDocument("Linear", {{"receptive_field", 1e12}, {"bias", false}}, {})));
    EXPECT_EQ(ErrorOf([] { LinearModel(1, false, {1.0f}, {{"in_channels", 0}}); }), "Channel counts must be positive");
}

TEST(NamLinear, ChannelsAndSinglePrecisionInput) {
    auto mono = LinearModel(1, false, {1.0f});
    EXPECT_EQ(mono->NumInputChannels(), 1);
    EXPECT_EQ(mono->NumOutputChannels(), 1);
    const auto out = nam_test::RunMono(*mono, {0.1});
    EXPECT_EQ(out[0], 0.10000000149011612);

    auto wide = LinearModel(1, false, {2.0f}, {{"in_channels", 1}, {"out_channels", 2}});
    double in[2] = {1.0, 0.5};
    double o0[2] = {};
    // Filled with 7 so that silence written by the model can be told from a channel it left alone.
    double o1[2] = {7, 7};
    double* ins[1] = {in};
    double* outs[2] = {o0, o1};
    wide->process(ins, outs, 2);
    EXPECT_EQ(o0[0], 2.0);
    EXPECT_EQ(o0[1], 1.0);
    EXPECT_EQ(o1[0], 0.0);
    EXPECT_EQ(o1[1], 0.0);
}

}  // namespace

#include "tests/support/AllocationCounter.h"

namespace {

// 65 weights are 64 taps and a bias. The guard comes after every vector is allocated, and no block
// exceeds the 128 frames given to Reset.
TEST(NamLinear, ProcessAfterResetMakesNoHeapOperations) {
    auto model = LinearModel(64, true, nam_test::RandomWeights(65, 3));
    model->Reset(48000.0, 128);
    const auto input = nam_test::RandomSignal(128, 4);
    std::vector<double> output(128);
    double* in = const_cast<double*>(input.data());
    double* out = output.data();
    raredazo::test::AllocationGuard guard;
    for (int block = 0; block < 200; ++block) {
        model->process(&in, &out, block % 2 == 0 ? 128 : 17);
    }
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

}  // namespace
