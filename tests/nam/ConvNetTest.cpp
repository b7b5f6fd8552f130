// The ConvNet: agreement with a direct double-precision computation, batch
// normalisation folding, configuration reading and its errors.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/nam/convnet.h"
#include "engine/nam/get_dsp.h"
#include "tests/nam/NamTestUtil.h"
#include "tests/support/AllocationCounter.h"

namespace {

using nam_test::ErrorOf;
using nlohmann::json;

// The kernel length is not a field: the helpers below count two taps for each block. Three
// channels against one input and one output make mixed-up dimensions show.
struct NetShape {
    int in = 1;
    int out = 1;
    int channels = 3;
    std::vector<int> dilations{1, 2, 4};
    bool batchnorm = false;
};

// Must follow the layout that NetWeights and ReferenceConvNet walk through. Batch normalisation
// takes the place of the bias: four values per channel and one epsilon per block. The default
// shape needs 6 + 3, 18 + 3 and 18 + 3 for its blocks and 3 + 1 for the head, 55 in all; with
// batch normalisation it is 19 + 31 + 31 + 4 = 85.
std::size_t WeightCount(const NetShape& s) {
    std::size_t count = 0;
    for (std::size_t b = 0; b < s.dilations.size(); ++b) {
        const int in = b == 0 ? s.in : s.channels;
        count += static_cast<std::size_t>(s.channels * in * 2) + (s.batchnorm ? 4 * s.channels + 1 : s.channels);
    }
    return count + static_cast<std::size_t>(s.out * s.channels + s.out);
}

// ReLU here goes with the std::max in ReferenceConvNet::Step; change one and the other has to
// follow. `groups` is left out and so takes its default of 1.
json Config(const NetShape& s) {
    return {{"channels", s.channels}, {"dilations", s.dilations}, {"batchnorm", s.batchnorm},
            {"activation", "ReLU"},   {"in_channels", s.in},      {"out_channels", s.out}};
}

// Reads the weights by itself and computes every frame as a direct sum.
class ReferenceConvNet {
public:
    // Takes the weights in file order: for each block the taps, then its normalisation values or
    // its bias, and last the head matrix and head bias. at() makes a list that is too short throw
    // instead of being read past its end.
    ReferenceConvNet(const NetShape& s, const std::vector<float>& w) : s_(s) {
        std::size_t pos = 0;
        for (std::size_t b = 0; b < s.dilations.size(); ++b) {
            Block block;
            block.in = b == 0 ? s.in : s.channels;
            block.dilation = s.dilations[b];
            for (int i = 0; i < s.channels * block.in * 2; ++i) {
                block.w.push_back(w.at(pos++));  // [out][in][tap]
            }
            // A block fills either `norm` or `bias`, and Step tells the two kinds apart by which
            // one is empty.
            if (s.batchnorm) {
                std::vector<double> p;
                for (int i = 0; i < 4 * s.channels + 1; ++i) {
                    p.push_back(w.at(pos++));
                }
                block.norm = p;
            } else {
                for (int i = 0; i < s.channels; ++i) {
                    block.bias.push_back(w.at(pos++));
                }
            }
            blocks_.push_back(block);
        }
        for (int i = 0; i < s.out * s.channels; ++i) {
            head_.push_back(w.at(pos++));
        }
        for (int i = 0; i < s.out; ++i) {
            headBias_.push_back(w.at(pos++));
        }
    }

    // Computes one frame, so frames must be passed in stream order, silent ones included. The
    // histories keep every frame seen and grow with each call: slow, but with no ring or block
    // boundary that could share a mistake with the model.
    std::vector<double> Step(const std::vector<double>& x) {
        std::vector<double> v(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The input is rounded to float once, on entry; from here on the sums run in double.
            v[i] = static_cast<float>(x[i]);
        }
        for (auto& b : blocks_) {
            b.history.push_back(v);
            // The index of the frame just pushed, which is the present frame for this block.
            const auto t = static_cast<std::int64_t>(b.history.size()) - 1;
            std::vector<double> y(static_cast<std::size_t>(s_.channels), 0.0);
            for (int r = 0; r < s_.channels; ++r) {
                double acc = b.bias.empty() ? 0.0 : b.bias[static_cast<std::size_t>(r)];
                for (int j = 0; j < b.in; ++j) {
                    for (int k = 0; k < 2; ++k) {
                        // Tap 1 reads the present frame and tap 0 the one a dilation back. With
                        // dilation 4, frame 10 reads frames 6 and 10; frame 2 would read -2, which
                        // lies before the stream and counts as zero, so it is skipped.
                        const std::int64_t src = t - (1 - k) * b.dilation;
                        if (src >= 0) {
                            acc += b.w[static_cast<std::size_t>((r * b.in + j) * 2 + k)] *
                                   b.history[static_cast<std::size_t>(src)][static_cast<std::size_t>(j)];
                        }
                    }
                }
                if (!b.norm.empty()) {
                    // The values lie in runs of n channels: means at c, variances at n + c,
                    // weights at 2n + c, biases at 3n + c, with the shared epsilon last. The
                    // textbook form is kept here on purpose as a check on the model's folded scale
                    // and offset.
                    const auto c = static_cast<std::size_t>(r);
                    const auto n = static_cast<std::size_t>(s_.channels);
                    const double eps = b.norm.back();
                    acc = (acc - b.norm[c]) / std::sqrt(b.norm[n + c] + eps) * b.norm[2 * n + c] + b.norm[3 * n + c];
                }
                // The activation comes after the normalisation; the other way round gives
                // different values, as the normalisation can make a result negative.
                y[static_cast<std::size_t>(r)] = std::max(acc, 0.0);
            }
            // The activated output is the next block's input, which is why blocks after the first
            // have `channels` inputs.
            v = y;
        }
        std::vector<double> out(static_cast<std::size_t>(s_.out));
        for (int r = 0; r < s_.out; ++r) {
            // The head is a plain matrix product with the last block's output, without taps or
            // activation. Its weights are stored row by row, one row for each output.
            double acc = headBias_[static_cast<std::size_t>(r)];
            for (int c = 0; c < s_.channels; ++c) {
                acc += head_[static_cast<std::size_t>(r * s_.channels + c)] * v[static_cast<std::size_t>(c)];
            }
            out[static_cast<std::size_t>(r)] = acc;
        }
        return out;
    }

private:
    struct Block {
        int in = 0;
        int dilation = 1;
        std::vector<double> w;
        std::vector<double> bias;
        std::vector<double> norm;  // mean, variance, weight, bias, epsilon
        std::vector<std::vector<double>> history;
    };
    NetShape s_;
    std::vector<Block> blocks_;
    std::vector<double> head_;
    std::vector<double> headBias_;
};

// Random weights in file order. With batch normalisation a second walk over the same layout
// replaces the values that may not be arbitrary: the variances, which go under a square root, and
// the epsilon.
std::vector<float> NetWeights(const NetShape& s, std::uint32_t seed) {
    auto w = nam_test::RandomWeights(WeightCount(s), seed, 0.6f);
    if (s.batchnorm) {
        // Variances must be positive: put them in [0.2, 1.4).
        std::size_t pos = 0;
        for (std::size_t b = 0; b < s.dilations.size(); ++b) {
            const int in = b == 0 ? s.in : s.channels;
            pos += static_cast<std::size_t>(s.channels * in * 2);
            for (int c = 0; c < s.channels; ++c) {
                // Adding s.channels steps over the means, which come before the variances.
                w[pos + static_cast<std::size_t>(s.channels + c)] =
                    0.2f + std::fabs(w[pos + static_cast<std::size_t>(s.channels + c)]);
            }
            pos += static_cast<std::size_t>(4 * s.channels);
            // After the four runs per channel, pos stands on the epsilon; the increment takes it
            // to the first tap of the next block.
            w[pos++] = 1e-5f;
        }
    }
    return w;
}

TEST(ConvNet, MatchesADirectComputation) {
    for (const bool batchnorm : {false, true}) {
        for (const auto& [in, out] : {std::pair{1, 1}, std::pair{2, 2}}) {
            NetShape s;
            s.in = in;
            s.out = out;
            s.batchnorm = batchnorm;
            // The last dilation is smaller than the one before it, so the order of the blocks is
            // not simply ascending.
            s.dilations = {1, 2, 4, 3};
            const auto weights = NetWeights(s, 9);
            auto model = nam::convnet::parse_config_json(Config(s)).create(weights, 48000.0);
            model->Reset(48000.0, 64);
            ReferenceConvNet reference(s, weights);
            // Reset prewarmed the model with whole 64-frame blocks of silence.
            const int prewarmed = (model->PrewarmSamples() + 63) / 64 * 64;
            // Silence does not leave the network at zero: biases make the first block's output
            // nonzero, and that settles in the later histories. The reference therefore needs the
            // same number of silent frames. The count is rounded up to whole blocks: 11 samples
            // become (11 + 63) / 64 * 64 = 64.
            for (int i = 0; i < prewarmed; ++i) {
                reference.Step(std::vector<double>(static_cast<std::size_t>(in), 0.0));
            }
            const int frames = 700;
            std::vector<std::vector<double>> input(static_cast<std::size_t>(in));
            for (int c = 0; c < in; ++c) {
                // Another seed for each channel, so that swapped input channels would change the
                // result.
                input[static_cast<std::size_t>(c)] = nam_test::RandomSignal(frames, 20 + static_cast<std::uint32_t>(c));
            }
            std::vector<std::vector<double>> output(static_cast<std::size_t>(out), std::vector<double>(frames));
            int pos = 0;
            int block = 0;
            // 150 is longer than the 64 frames prepared by Reset, so the model must cope with
            // oversized blocks as well as single frames.
            const int sizes[] = {1, 17, 64, 150, 5};
            while (pos < frames) {
                // The last block is cut to what is left. One round of sizes is 237 frames; after
                // two rounds and 1 + 17 + 64 more, 144 of the 700 remain and the 150 becomes 144.
                const int n = std::min(sizes[block++ % 5], frames - pos);
                std::vector<double*> ip;
                std::vector<double*> op;
                for (auto& ch : input) {
                    ip.push_back(ch.data() + pos);
                }
                for (auto& ch : output) {
                    op.push_back(ch.data() + pos);
                }
                model->process(ip.data(), op.data(), n);
                pos += n;
            }
            for (int t = 0; t < frames; ++t) {
                std::vector<double> x;
                for (auto& ch : input) {
                    x.push_back(ch[static_cast<std::size_t>(t)]);
                }
                // The reference sees the stream frame by frame, so its result cannot depend on how
                // the model's input was cut into blocks.
                const auto y = reference.Step(x);
                for (int c = 0; c < out; ++c) {
                    ASSERT_NEAR(output[static_cast<std::size_t>(c)][static_cast<std::size_t>(t)],
                                y[static_cast<std::size_t>(c)], 1e-5)
                        << "batchnorm " << batchnorm << ", channels " << in << ", frame " << t;
                }
            }
        }
    }
}

TEST(ConvNet, BatchNormIsFoldedOnceWithTheFilesEpsilon) {
    // mean, variance, weight, bias, epsilon for one channel.
    const std::vector<float> values{0.5f, 3.0f, 2.0f, 0.25f, 1e-3f};
    // The cursor is moved on by the constructor below, which must take all five values, epsilon
    // included.
    nam::WeightCursor cursor(values);
    const nam::convnet::BatchNorm norm(1, cursor);
    // The comparisons below are exact, so the rounding must happen in the same places: the sum in
    // float, the root and division in double, then one rounding to float. The scale is about 2 /
    // 1.7323 = 1.1545.
    const float denominator = 1e-3f + 3.0f;
    const float scale = static_cast<float>(2.0 / std::sqrt(static_cast<double>(denominator)));
    EXPECT_EQ(norm.scale()(0), scale);
    // Folding turns (x - mean) * scale + bias into x * scale + (bias - mean * scale). The offset
    // is thus 0.25 - 0.5 * 1.1545, about -0.327.
    const float shifted = 0.5f * scale;
    EXPECT_EQ(norm.offset()(0), 0.25f - shifted);
    EXPECT_EQ(cursor.remaining(), 0);

    std::vector<float> otherEpsilon = values;
    otherEpsilon[4] = 0.5f;
    nam::WeightCursor second(otherEpsilon);
    // Another epsilon must give another scale, 2 / sqrt(3.0 + 0.5), which shows that the value is
    // read from the weights and not built in.
    EXPECT_NEAR(nam::convnet::BatchNorm(1, second).scale()(0), 2.0 / std::sqrt(3.5), 1e-7);

    Eigen::MatrixXf x(1, 3);
    x << 1.0f, -2.0f, 4.0f;
    // The range is half open: 1 to 2 covers column 1 alone, and the columns on both sides must
    // keep their exact values.
    norm.process_(x, 1, 2);
    EXPECT_EQ(x(0, 0), 1.0f);
    EXPECT_EQ(x(0, 1), -2.0f * scale + norm.offset()(0));
    EXPECT_EQ(x(0, 2), 4.0f);
}

TEST(ConvNet, ConfigurationAndWeightErrors) {
    NetShape s;
    json config = {{"channels", 3}, {"dilations", {1, 2, 4}}, {"batchnorm", false}, {"activation", "Tanh"}};
    // groups and both channel counts are missing from this config and fall back to 1.
    const auto parsed = nam::convnet::parse_config_json(config);
    EXPECT_EQ(parsed.groups, 1);
    EXPECT_EQ(parsed.in_channels, 1);
    EXPECT_EQ(parsed.out_channels, 1);

    json numeric = config;
    // A number is not taken as a truth value, even 1.
    numeric["batchnorm"] = 1;
    EXPECT_EQ(ErrorOf([&] { nam::convnet::parse_config_json(numeric); }),
              "[json.exception.type_error.302] type must be boolean, but is number");
    for (const char* key : {"channels", "dilations", "batchnorm", "activation"}) {
        json missing = config;
        missing.erase(key);
        EXPECT_THROW(nam::convnet::parse_config_json(missing), nlohmann::json::exception) << key;
    }
    EXPECT_THROW(nam::convnet::parse_config_json(json::array()), nlohmann::json::exception);

    auto weights = NetWeights(s, 1);
    // Weights left over are an error too: a list of the wrong length points to a config that does
    // not belong to it.
    auto longer = weights;
    longer.push_back(0.0f);
    EXPECT_EQ(ErrorOf([&] { nam::convnet::parse_config_json(Config(s)).create(longer, 48000.0); }),
              "Didn't touch all the weights when initializing ConvNet");
    auto shorter = weights;
    shorter.pop_back();
    EXPECT_THROW(nam::convnet::parse_config_json(Config(s)).create(shorter, 48000.0), std::runtime_error);

    json empty = Config(s);
    empty["dilations"] = json::array();
    EXPECT_THROW(nam::convnet::parse_config_json(empty).create({}, 48000.0), std::invalid_argument);

    json grouped = config;
    // The single input channel cannot be split into two groups. The weights were counted for the
    // ungrouped default shape, yet the error is about the shape, so that check comes before a
    // complaint about their number.
    grouped["groups"] = 2;
    EXPECT_EQ(ErrorOf([&] { nam::convnet::parse_config_json(grouped).create(weights, 48000.0); }),
              "in_channels (1) must be divisible by numGroups (2)");
}

TEST(ConvNet, PrewarmFollowsTheTimeScale) {
    NetShape s;
    auto model = nam::convnet::parse_config_json(Config(s)).create(NetWeights(s, 2), 48000.0);
    // One frame more than the summed lookback of the two-tap blocks: 1 + (1 + 2 + 4) = 8. A time
    // scale of 2 stretches the dilations but not the one frame: 1 + 2 * 7 = 15.
    EXPECT_EQ(model->PrewarmSamples(), 8);
    model->SetTimeScale(2);
    EXPECT_EQ(model->PrewarmSamples(), 15);
    // A scale of 0 counts as 1, and the result goes back to 8, not to something derived from the
    // previous scale.
    model->SetTimeScale(0);
    EXPECT_EQ(model->PrewarmSamples(), 8);
}

TEST(ConvNet, StridedProcessingIsForMonoModelsAndMatchesProcess) {
    NetShape stereo;
    // Two inputs but still one output: mono means one channel on both sides.
    stereo.in = 2;
    auto two = nam::convnet::parse_config_json(Config(stereo)).create(NetWeights(stereo, 3), 48000.0);
    EXPECT_FALSE(two->SupportsStridedProcess());
    double in[4] = {};
    double out[4] = {};
    EXPECT_EQ(ErrorOf([&] { two->process_strided(in, 1, out, 1, 2); }),
              "ConvNet::process_strided supports mono models only.");

    NetShape s;
    const auto weights = NetWeights(s, 4);
    const auto input = nam_test::RandomSignal(500, 8);
    // Two models from the same weights, because each run moves the history on; one model used
    // twice would start its second run from another state.
    auto a = nam::convnet::parse_config_json(Config(s)).create(weights, 48000.0);
    auto b = nam::convnet::parse_config_json(Config(s)).create(weights, 48000.0);
    ASSERT_TRUE(a->SupportsStridedProcess());
    a->Reset(48000.0, 128);
    b->Reset(48000.0, 128);
    const auto expected = nam_test::RunMono(*a, input, {100});
    std::vector<double> got(input.size());
    b->process_strided(input.data(), 1, got.data(), 1, 300);  // longer than prepared
    // Goes on where the first call stopped, at frame 300, so the history must carry over between
    // strided calls as it does between blocks.
    b->process_strided(input.data() + 300, 1, got.data() + 300, 1, 200);
    for (std::size_t i = 0; i < input.size(); ++i) {
        ASSERT_NEAR(got[i], expected[i], 1e-6) << i;
    }
}

TEST(ConvNet, LoadsThroughTheRegistryAndProcessesWithoutTheHeap) {
    NetShape s;
    s.batchnorm = true;
    auto model = nam::get_dsp(nam_test::ModelDocument("ConvNet", Config(s), NetWeights(s, 5)));
    ASSERT_NE(dynamic_cast<nam::convnet::ConvNet*>(model.get()), nullptr);
    // Reset comes before the count, since preparing the buffers may use the heap.
    model->Reset(48000.0, 128);
    std::vector<double> in(400, 0.3);
    std::vector<double> out(400);
    double* ip = in.data();
    double* op = out.data();
    EXPECT_EQ(raredazo::test::CountHeapOperations([&] {
                  model->process(&ip, &op, 128);
                  // 400 frames are more than the 128 prepared. They must be handled with the
                  // buffers already there, as growing them would show up in the count.
                  model->process(&ip, &op, 400);
                  model->process_strided(ip, 1, op, 1, 300);
              }),
              0u);
    // After the last call the first 300 values come from the strided form and the other 100 from
    // the process call before it.
    for (const double v : out) {
        EXPECT_TRUE(std::isfinite(v));
    }
}

}  // namespace
