// The LSTM model against a direct double-precision evaluation.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/nam/activations.h"
#include "engine/nam/get_dsp.h"
#include "engine/nam/lstm.h"
#include "tests/nam/NamTestUtil.h"
#include "tests/support/AllocationCounter.h"

namespace {

using nam_test::ErrorOf;

// Reads the weights in the documented order and steps one frame at a time.
class ReferenceLstm {
public:
    // Reads from the front of w and ignores whatever is left over, so a caller can pass an
    // oversized pool and then ask WeightCount how much was used. A list that is too short throws
    // std::out_of_range from at().
    ReferenceLstm(int layers, int inputSize, int hidden, int outputs, const std::vector<float>& w, bool fast)
        : hidden_(hidden), outputs_(outputs), fast_(fast) {
        std::size_t pos = 0;
        for (int l = 0; l < layers; ++l) {
            Cell cell;
            // The first layer reads the model's input; every later one reads the hidden vector of
            // the layer below.
            cell.inputs = l == 0 ? inputSize : hidden;
            const int cols = cell.inputs + hidden;
            // Gate weights are stored row by row: 4 * hidden rows, each with the inputs first and
            // then the previous hidden values.
            for (int i = 0; i < 4 * hidden * cols; ++i) {
                cell.w.push_back(w.at(pos++));
            }
            for (int i = 0; i < 4 * hidden; ++i) {
                cell.b.push_back(w.at(pos++));
            }
            // The starting hidden and cell states are weights too and follow each layer's biases.
            for (int i = 0; i < hidden; ++i) {
                cell.h.push_back(w.at(pos++));
            }
            for (int i = 0; i < hidden; ++i) {
                cell.c.push_back(w.at(pos++));
            }
            cells_.push_back(cell);
        }
        for (int i = 0; i < outputs * hidden; ++i) {
            headW_.push_back(w.at(pos++));
        }
        for (int i = 0; i < outputs; ++i) {
            headB_.push_back(w.at(pos++));
        }
        count_ = pos;
    }

    std::size_t WeightCount() const { return count_; }

    // Advances the state of every layer by one frame, so it must be called exactly once per
    // sample, in order.
    std::vector<double> Step(double sample) {
        // Narrowed to float first, as the model does with its input, so that rounding there does
        // not count as a difference.
        std::vector<double> x{static_cast<double>(static_cast<float>(sample))};
        for (auto& cell : cells_) {
            std::vector<double> v = x;
            // If the first layer has more than one input, the sample goes to the first and the
            // rest read zero.
            v.resize(static_cast<std::size_t>(cell.inputs), 0.0);
            v.insert(v.end(), cell.h.begin(), cell.h.end());
            const int cols = static_cast<int>(v.size());
            std::vector<double> z(static_cast<std::size_t>(4 * hidden_));
            for (int r = 0; r < 4 * hidden_; ++r) {
                double acc = cell.b[static_cast<std::size_t>(r)];
                for (int j = 0; j < cols; ++j) {
                    acc += cell.w[static_cast<std::size_t>(r * cols + j)] * v[static_cast<std::size_t>(j)];
                }
                z[static_cast<std::size_t>(r)] = acc;
            }
            const auto H = static_cast<std::size_t>(hidden_);
            for (std::size_t j = 0; j < H; ++j) {
                // The rows of z come in four blocks of H: input gate, forget gate, candidate,
                // output gate. With H = 2 they are z[0..1], z[2..3], z[4..5] and z[6..7]. All of z
                // was computed from the previous hidden state before anything is overwritten here.
                cell.c[j] = Sig(z[H + j]) * cell.c[j] + Sig(z[j]) * Tanh(z[2 * H + j]);
            }
            for (std::size_t j = 0; j < H; ++j) {
                // Needs the cell state just updated above, so the two loops cannot change places.
                cell.h[j] = Sig(z[3 * H + j]) * Tanh(cell.c[j]);
            }
            // The next layer sees this frame's hidden state, not the previous one.
            x = cell.h;
        }
        std::vector<double> y(static_cast<std::size_t>(outputs_));
        for (int r = 0; r < outputs_; ++r) {
            double acc = headB_[static_cast<std::size_t>(r)];
            for (int j = 0; j < hidden_; ++j) {
                acc += headW_[static_cast<std::size_t>(r * hidden_ + j)] * x[static_cast<std::size_t>(j)];
            }
            y[static_cast<std::size_t>(r)] = acc;
        }
        return y;
    }

private:
    // One layer's weights and its running state. w has 4H rows of inputs + H columns; h and c
    // start from the weight list and change with each Step.
    struct Cell {
        int inputs = 0;
        std::vector<double> w, b, h, c;
    };
    // A rational approximation of tanh. It is odd in x, and the denominator is never below e, so
    // it cannot divide by zero. It may slightly pass 1: for large x it tends to a / d, about
    // 1.008.
    double FastTanh(double x) const {
        const double a = 0.82122666, b = 0.89322984, c = 2.4555075, d = 0.8146427, e = 2.4450665;
        const double ax = std::abs(x);
        return ((a * ax + b) * x * x + c * (ax + 1.0)) * x / (std::abs(x + d * x * ax) * (x * x + e) + e);
    }
    double Tanh(double x) const { return fast_ ? FastTanh(x) : std::tanh(x); }
    // The fast form uses the identity sigmoid(x) = (tanh(x / 2) + 1) / 2, so both activations
    // share one approximation.
    double Sig(double x) const { return fast_ ? 0.5 * (FastTanh(0.5 * x) + 1.0) : 1.0 / (1.0 + std::exp(-x)); }

    int hidden_;
    int outputs_;
    bool fast_;
    std::vector<Cell> cells_;
    std::vector<double> headW_, headB_;
    std::size_t count_ = 0;
};

nlohmann::json LstmConfig(int layers, int input, int hidden) {
    return {{"num_layers", layers}, {"input_size", input}, {"hidden_size", hidden}};
}

// One layer of 2 units on 1 input takes 4*2*3 = 24 gate weights, 8 biases, 4 states, 2 head
// weights and 1 head bias, 39 in all. The first output is then worked out by index, independently
// of ReferenceLstm.
TEST(NamLstm, The39WeightExample) {
    const auto weights = nam_test::RandomWeights(39, 12, 0.8f);
    // Loads through the registry; one weight more or fewer is refused.
    EXPECT_NO_THROW(nam::get_dsp(nam_test::ModelDocument("LSTM", LstmConfig(1, 1, 2), weights)));
    for (const std::size_t n : {38u, 40u}) {
        const std::vector<float> wrong(n, 0.1f);
        EXPECT_EQ(ErrorOf([&] { nam::get_dsp(nam_test::ModelDocument("LSTM", LstmConfig(1, 1, 2), wrong)); }),
                  "Params vector does not match expected size based on architecture parameters");
    }

    // Built without the warm-up, the first frame starts from the file's states.
    auto model = nam::lstm::parse_config_json(LstmConfig(1, 1, 2)).create(weights, 48000.0);
    // Gate weights 0..23 (8 rows of [x, h0, h1]), gate bias 24..31, h 32..33, c 34..35, head 36..37, bias 38.
    const auto w = [&](int i) { return static_cast<double>(weights[static_cast<std::size_t>(i)]); };
    const auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    double z[8];
    for (int r = 0; r < 8; ++r) {
        // Column 0 of each row, w(3 * r), multiplies the input and drops out because the input is
        // 0. Only the stored hidden state and the bias remain.
        z[r] = w(24 + r) + w(3 * r + 1) * w(32) + w(3 * r + 2) * w(33);  // input 0
    }
    double h[2];
    for (int j = 0; j < 2; ++j) {
        const double c = sig(z[2 + j]) * w(34 + j) + sig(z[j]) * std::tanh(z[4 + j]);
        h[j] = sig(z[6 + j]) * std::tanh(c);
    }
    const double expected = w(38) + w(36) * h[0] + w(37) * h[1];
    const auto out = nam_test::RunMono(*model, {0.0});
    EXPECT_NEAR(out[0], expected, 1e-6);
}

TEST(NamLstm, AgreesWithDirectEvaluation) {
    // The gates' activations run vectorised: every copy, and hidden sizes
    // that do and do not fill whole vectors.
    for (const auto copy : nam_test::KernelCopies()) {
        const nam_test::UsingCopy using_copy(copy);
        SCOPED_TRACE(nam_test::CopyName(copy));
        for (const int hidden : {5, 16}) {
            for (const bool fast : {false, true}) {
                if (fast) {
                    // The switch is static rather than per model. It is set before the model is
                    // created, while the reference gets the same choice through its constructor.
                    nam::activations::Activation::enable_fast_tanh();
                }
                const int layers = 2, input = 1;
                const auto pool = nam_test::RandomWeights(10000, 31, 0.5f);
                ReferenceLstm reference(layers, input, hidden, 1, pool, fast);
                // The reference uses 386 weights for 5 hidden units and 3345 for 16, both within
                // the pool. The model accepts only the exact count.
                const std::vector<float> weights(pool.begin(),
                                                 pool.begin() + static_cast<std::ptrdiff_t>(reference.WeightCount()));
                // Created directly rather than through get_dsp, so that it starts from the stored
                // states as the reference does, with no warm-up in between.
                auto model = nam::lstm::parse_config_json(LstmConfig(layers, input, hidden)).create(weights, 48000.0);
                const auto signal = nam_test::RandomSignal(10000, 2);
                const auto out = nam_test::RunMono(*model, signal, {1, 64, 7});
                for (std::size_t t = 0; t < signal.size(); ++t) {
                    ASSERT_NEAR(out[t], reference.Step(signal[t])[0], 1e-5)
                        << "frame " << t << " hidden " << hidden << (fast ? " fast" : "");
                }
                if (fast) {
                    // Switched back so that the exact run for the next hidden size does not use
                    // the approximation.
                    nam::activations::Activation::disable_fast_tanh();
                }
            }
        }
    }
}

TEST(NamLstm, ConfigurationAndPrewarm) {
    auto model = nam::lstm::parse_config_json(LstmConfig(1, 1, 2)).create(std::vector<float>(39, 0.0f), 44100.0);
    // Half a second at the given rate: 44100 / 2. With an unknown rate, passed as -1, it comes
    // down to a single sample.
    EXPECT_EQ(model->PrewarmSamples(), 22050);
    EXPECT_EQ(model->NumInputChannels(), 1);
    EXPECT_EQ(model->NumOutputChannels(), 1);
    auto unknownRate = nam::lstm::parse_config_json(LstmConfig(1, 1, 2)).create(std::vector<float>(39, 0.0f), -1.0);
    EXPECT_EQ(unknownRate->PrewarmSamples(), 1);

    // Two layers: the second reads 4H x 2H gate weights (32), 4H biases and 2H states.
    EXPECT_NO_THROW(
        nam::lstm::parse_config_json(LstmConfig(2, 1, 2)).create(std::vector<float>(39 + 44, 0.0f), 48000.0));

    // No layers: the input passes to the output.
    auto empty = nam::lstm::parse_config_json(LstmConfig(0, 1, 2)).create(std::vector<float>(3, 0.0f), 48000.0);
    // The three weights are the two head weights and the bias, all zero. Had the head been applied
    // the output would be silent, so equality shows that it is bypassed.
    EXPECT_EQ(nam_test::RunMono(*empty, {0.25, -0.5}), (std::vector<double>{0.25, -0.5}));

    auto config = LstmConfig(1, 1, 2);
    config["in_channels"] = 2;
    EXPECT_ANY_THROW(nam::lstm::parse_config_json(config).create(std::vector<float>(39, 0.0f), 48000.0));
    config = LstmConfig(1, 1, 2);
    // A numeric string is not converted; parsing itself throws.
    config["hidden_size"] = "2";
    EXPECT_THROW(nam::lstm::parse_config_json(config), nlohmann::json::type_error);
    config.erase("hidden_size");
    EXPECT_ANY_THROW(nam::lstm::parse_config_json(config));
    config = LstmConfig(1, 1, 0);
    // With no hidden units only the head bias would remain, so one weight is the matching count
    // and the size of 0 is what gets refused.
    EXPECT_ANY_THROW(nam::lstm::parse_config_json(config).create(std::vector<float>(1, 0.0f), 48000.0));
}

TEST(NamLstm, ProcessMakesNoHeapOperations) {
    const int layers = 2, input = 1, hidden = 8;
    // Built only to learn the weight count for this shape; it never steps.
    ReferenceLstm shape(layers, input, hidden, 1, nam_test::RandomWeights(10000, 1), false);
    auto model = nam::lstm::parse_config_json(LstmConfig(layers, input, hidden))
                     .create(nam_test::RandomWeights(shape.WeightCount(), 2), 48000.0);
    model->Reset(48000.0, 128);
    const auto signal = nam_test::RandomSignal(128, 3);
    std::vector<double> output(128);
    double* in = const_cast<double*>(signal.data());
    double* out = output.data();
    raredazo::test::AllocationGuard guard;
    for (int block = 0; block < 20; ++block) {
        model->process(&in, &out, 128);
    }
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

// A model that took another instance's state goes on exactly as that one
// does, whatever it had played itself; a model of other weights gives none.
TEST(NamLstm, TakesAnotherInstancesStateAndGoesOnAsIt) {
    const int layers = 2, input = 1, hidden = 8;
    ReferenceLstm shape(layers, input, hidden, 1, nam_test::RandomWeights(10000, 1), false);
    const auto weights = nam_test::RandomWeights(shape.WeightCount(), 2, 0.5f);
    auto make = [&](const std::vector<float>& w) {
        auto model = nam::lstm::parse_config_json(LstmConfig(layers, input, hidden)).create(w, 48000.0);
        model->Reset(48000.0, 128);
        return model;
    };
    // Leader and twin play the same signal, so twin shows how leader would have gone on. Follower
    // plays something else first, and all of that must be gone after the copy.
    auto leader = make(weights), follower = make(weights), twin = make(weights);
    const auto played = nam_test::RandomSignal(700, 4);
    nam_test::RunMono(*leader, played);
    nam_test::RunMono(*twin, played);
    nam_test::RunMono(*follower, nam_test::RandomSignal(300, 5));
    ASSERT_TRUE(follower->CopyStateFrom(*leader));
    const auto next = nam_test::RandomSignal(500, 6);
    const auto expected = nam_test::RunMono(*twin, next);
    // Exact equality holds because weights, state and arithmetic are the same. Follower runs
    // before leader, so state shared between them instead of copied would spoil the leader's
    // comparison below.
    EXPECT_EQ(nam_test::RunMono(*follower, next), expected);
    EXPECT_EQ(nam_test::RunMono(*leader, next), expected);

    // The same shape and weight count with other values, so the refusal rests on the weights
    // themselves.
    auto other = make(nam_test::RandomWeights(shape.WeightCount(), 3, 0.5f));
    EXPECT_FALSE(other->CopyStateFrom(*leader));
}

}  // namespace
