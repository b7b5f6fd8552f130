// Pointwise and dilated convolutions, the ring buffer and FiLM, checked
// against direct sums.

#include <gtest/gtest.h>

#include "engine/nam/conv1d.h"
#include "engine/nam/dsp.h"
#include "tests/nam/NamTestUtil.h"

namespace {

using nam_test::ErrorOf;

// Fills the matrix column by column, Eigen's default order. The Map only views `values`, but
// returning a MatrixXf copies the data before the vector is destroyed.
Eigen::MatrixXf RandomMatrix(int rows, int cols, std::uint32_t seed) {
    const auto values = nam_test::RandomWeights(static_cast<std::size_t>(rows) * cols, seed, 1.0f);
    return Eigen::Map<const Eigen::MatrixXf>(values.data(), rows, cols);
}

TEST(NamConv1x1, GroupedWeightOrderAndBias) {
    // I = 4, O = 2, G = 2 with bias reads W(0,0), W(0,1), W(1,2), W(1,3), b0, b1.
    nam::Conv1x1 conv(4, 2, true, 2);
    // Each of the two groups makes one output from two inputs: 2 * (1 * 2) weights and 2 biases.
    EXPECT_EQ(conv.get_num_weights(), 6);
    const std::vector<float> weights = {1, 2, 3, 4, 10, 20};
    nam::WeightCursor cursor(weights);
    conv.set_weights_(cursor);
    EXPECT_EQ(cursor.remaining(), 0);
    conv.SetMaxBufferSize(8);
    Eigen::MatrixXf x(4, 2);
    // The list fills row by row, so frame 0 is (1, 1, 1, 1) and frame 1 is (0, 1, 2, 3). For frame
    // 1, output 1 sees inputs 2 and 3 alone: 3 * 2 + 4 * 3 + 20 = 38.
    x << 1, 0, 1, 1, 1, 2, 1, 3;
    conv.process_(x, 2);
    EXPECT_EQ(conv.GetOutput()(0, 0), 1 + 2 + 10);
    EXPECT_EQ(conv.GetOutput()(1, 0), 3 + 4 + 20);
    EXPECT_EQ(conv.GetOutput()(0, 1), 0 + 2 + 10);
    EXPECT_EQ(conv.GetOutput()(1, 1), 6 + 12 + 20);
    // Both forms must agree exactly. The output is cut to two columns because the buffer was
    // prepared for eight frames.
    const Eigen::MatrixXf viaCopy = conv.process(x, 2);
    EXPECT_EQ(viaCopy, conv.GetOutput().leftCols(2));
}

TEST(NamConv1x1, FormsAndShapeErrors) {
    // With as many groups as channels there is one weight per channel: 8, and 8 biases.
    nam::Conv1x1 depthwise(8, 8, true, 8);
    EXPECT_EQ(depthwise.get_num_weights(), 16);
    EXPECT_EQ(depthwise.get_in_channels(), 8);
    EXPECT_EQ(depthwise.get_out_channels(), 8);
    // Four groups, each with two outputs from one input: 4 * 2 = 8 weights and no bias.
    nam::Conv1x1 blockDiagonal(4, 8, false, 4);
    EXPECT_EQ(blockDiagonal.get_num_weights(), 8);
    EXPECT_EQ(ErrorOf([] { nam::Conv1x1(6, 8, false, 4); }), "in_channels (6) must be divisible by numGroups (4)");
    EXPECT_EQ(ErrorOf([] { nam::Conv1x1(8, 6, false, 4); }), "out_channels (6) must be divisible by numGroups (4)");
    EXPECT_EQ(ErrorOf([] { nam::Conv1x1(8, 8, false, 0); }), "numGroups (0) must be >= 1");

    // Large shapes through the kernel's tiled paths agree with Eigen's product.
    for (const auto& [in, out] : std::vector<std::pair<int, int>>{{5, 37}, {16, 16}, {3, 8}, {33, 1}, {8, 24}}) {
        nam::Conv1x1 conv(in, out, true, 1);
        const auto weights = nam_test::RandomWeights(static_cast<std::size_t>(conv.get_num_weights()), in * 100 + out);
        nam::WeightCursor cursor(weights);
        conv.set_weights_(cursor);
        conv.SetMaxBufferSize(70);
        const Eigen::MatrixXf x = RandomMatrix(in, 70, 3);
        // 67 of the 70 prepared frames: the odd count leaves a remainder after tiles of an even
        // width, and a count below the maximum shows that the argument is followed.
        conv.process_(x, 67);
        Eigen::MatrixXf w(out, in);
        for (int r = 0; r < out; ++r) {
            for (int j = 0; j < in; ++j) {
                // The weights are stored row by row while Eigen's default is column by column, so
                // they cannot simply be mapped as the bias below is.
                w(r, j) = weights[static_cast<std::size_t>(r * in + j)];
            }
        }
        const Eigen::VectorXf b = Eigen::Map<const Eigen::VectorXf>(weights.data() + out * in, out);
        const Eigen::MatrixXf expected = (w * x.leftCols(67)).colwise() + b;
        // isApprox compares the norm of the difference with the norm of the whole block, so the
        // tolerance is relative and not per element.
        EXPECT_TRUE(conv.GetOutput().leftCols(67).isApprox(expected, 1e-5f)) << in << "x" << out;
    }
}

// Direct sum: y(t) = b + sum_k W_k x(t - (K - 1 - k) d), zero before the stream.
Eigen::MatrixXf DirectConv(const std::vector<Eigen::MatrixXf>& taps, const Eigen::VectorXf& bias,
                           const Eigen::MatrixXf& x, int dilation) {
    const int k = static_cast<int>(taps.size());
    Eigen::MatrixXf y(taps[0].rows(), x.cols());
    for (Eigen::Index t = 0; t < x.cols(); ++t) {
        // An empty bias vector means no bias and starts the sum at zero.
        Eigen::VectorXf acc = bias.size() > 0 ? bias : Eigen::VectorXf::Zero(taps[0].rows());
        for (int i = 0; i < k; ++i) {
            // The last tap reads the present frame and tap 0 the oldest. With three taps and
            // dilation 4, frame 5 reads -3, 1 and 5, and the negative one is left out.
            const Eigen::Index src = t - static_cast<Eigen::Index>(k - 1 - i) * dilation;
            if (src >= 0) {
                acc += taps[static_cast<std::size_t>(i)] * x.col(src);
            }
        }
        y.col(t) = acc;
    }
    return y;
}

// `in` and `out` must both be multiples of `groups`, or set_size_ throws.
struct ConvCase {
    int in, out, kernel, dilation, groups;
    bool bias;
};

TEST(NamConv1D, MatchesDirectSumAcrossBlocksAndRewinds) {
    // Among these are a depthwise case (8 channels in 8 groups), a single tap that needs no past
    // frames, one channel throughout, and a grouped case with unequal sides (12 to 40).
    const std::vector<ConvCase> cases = {{16, 16, 3, 4, 1, true}, {8, 16, 3, 1, 1, false}, {4, 2, 3, 2, 2, true},
                                         {8, 8, 3, 7, 8, true},   {1, 1, 5, 3, 1, true},   {3, 5, 1, 1, 1, true},
                                         {12, 40, 2, 9, 4, false}};
    for (const auto& c : cases) {
        nam::Conv1D conv;
        conv.set_size_(c.in, c.out, c.kernel, c.bias, c.dilation, c.groups);
        const auto weights = nam_test::RandomWeights(static_cast<std::size_t>(conv.get_num_weights()), 11);
        nam::WeightCursor cursor(weights);
        conv.set_weights_(cursor);
        ASSERT_EQ(cursor.remaining(), 0);

        // Rebuild the tap matrices from the documented order: group, output
        // row in the group, input column in the group, tap.
        std::vector<Eigen::MatrixXf> taps(static_cast<std::size_t>(c.kernel), Eigen::MatrixXf::Zero(c.out, c.in));
        std::size_t pos = 0;
        // Outputs and inputs per group. Entries outside the group blocks stay zero in the tap
        // matrices, so the plain direct sum also serves for grouped cases: 4 to 2 in two groups
        // has one row of two weights per group.
        const int rpg = c.out / c.groups;
        const int cpg = c.in / c.groups;
        for (int g = 0; g < c.groups; ++g) {
            for (int r = 0; r < rpg; ++r) {
                for (int j = 0; j < cpg; ++j) {
                    for (int k = 0; k < c.kernel; ++k) {
                        // The tap index runs fastest in the weight list, so neighbouring weights
                        // go to different tap matrices.
                        taps[static_cast<std::size_t>(k)](g * rpg + r, g * cpg + j) = weights[pos++];
                    }
                }
            }
        }
        // Size 0 when there is no bias, which skips the loop below and tells DirectConv to start
        // from zero.
        Eigen::VectorXf bias(c.bias ? c.out : 0);
        for (Eigen::Index i = 0; i < bias.size(); ++i) {
            bias(i) = weights[pos++];
        }

        const Eigen::MatrixXf x = RandomMatrix(c.in, 3000, 7);
        // The reference takes all 3000 frames in one pass, while the convolution gets them in
        // blocks. History lost at a block boundary or in a rewind would show as a difference.
        const Eigen::MatrixXf expected = DirectConv(taps, bias, x, c.dilation);
        conv.SetMaxBufferSize(128);
        const std::vector<int> blocks = {128, 1, 17, 128, 64, 3};
        Eigen::Index t = 0;
        for (std::size_t b = 0; t < x.cols(); ++b) {
            // The sizes repeat, 341 frames a round, and the last block is cut to fit: after eight
            // rounds and 128 + 1 + 17 more, 126 frames are left for a block of 128.
            const int n = static_cast<int>(std::min<Eigen::Index>(blocks[b % blocks.size()], x.cols() - t));
            const Eigen::MatrixXf block = x.middleCols(t, n);
            conv.Process(block, n);
            ASSERT_TRUE(conv.GetOutput().leftCols(n).isApprox(expected.middleCols(t, n), 1e-4f))
                << c.in << "->" << c.out << " k" << c.kernel << " d" << c.dilation << " g" << c.groups << " at " << t;
            t += n;
        }
    }
}

TEST(NamConv1D, DilationScaleStretchesTheTaps) {
    nam::Conv1D conv;
    conv.set_size_(1, 1, 3, false, 4, 1);
    const std::vector<float> weights = {1.0f, 0.0f, 0.0f};  // tap 0 reads furthest back
    nam::WeightCursor cursor(weights);
    conv.set_weights_(cursor);
    conv.SetMaxBufferSize(64);
    // Set after the buffers were prepared: the lookback grows from 2 * 4 to 2 * 8 frames, and the
    // history must still reach that far.
    conv.SetDilationScale(2);
    EXPECT_EQ(conv.get_dilation(), 8);
    Eigen::MatrixXf impulse = Eigen::MatrixXf::Zero(1, 64);
    impulse(0, 0) = 1.0f;
    conv.Process(impulse, 64);
    for (int t = 0; t < 64; ++t) {
        // Only tap 0 has a weight, so the impulse comes out once, (3 - 1) * 8 = 16 frames later.
        // With the unscaled dilation it would come out at 8.
        EXPECT_EQ(conv.GetOutput()(0, t), t == 16 ? 1.0f : 0.0f) << t;
    }
    // 0 counts as 1, and the scale applies to the configured dilation of 4, not to the stretched
    // 8.
    conv.SetDilationScale(0);
    EXPECT_EQ(conv.get_dilation(), 4);
}

TEST(NamConv1D, ShapeErrorsAndLimits) {
    nam::Conv1D conv;
    EXPECT_EQ(ErrorOf([&] { conv.set_size_(6, 8, 3, true, 1, 4); }),
              "in_channels (6) must be divisible by numGroups (4)");
    EXPECT_EQ(ErrorOf([&] { conv.set_size_(8, 6, 3, true, 1, 4); }),
              "out_channels (6) must be divisible by numGroups (4)");
    EXPECT_ANY_THROW(conv.set_size_(8, 8, 3, true, 1, 0));
    // Three taps at this dilation would need 2 * 2^20 frames of lookback, about two million.
    EXPECT_ANY_THROW(conv.set_size_(8, 8, 3, true, 1 << 20, 1));
    // 2048 * 2048 * 1024 is 2^32 weights, more than a 32-bit int can count.
    EXPECT_ANY_THROW(conv.set_size_(2048, 2048, 1024, true, 1, 1));
    // A dilation below 1 counts as 1.
    conv.set_size_(2, 2, 2, false, 0, 1);
    EXPECT_EQ(conv.get_dilation(), 1);
    // 2 outputs * 2 inputs * 2 taps. The same object took this shape after the refused ones above,
    // so a failed call does not spoil it.
    EXPECT_EQ(conv.get_num_weights(), 8);
    // A short weight list is an error, not a read past its end.
    const std::vector<float> shortList(7, 0.0f);
    nam::WeightCursor cursor(shortList);
    EXPECT_EQ(ErrorOf([&] { conv.set_weights_(cursor); }),
              "Weight mismatch: provided 7 weights, but the model expects more.");
}

TEST(NamRingBuffer, RewindKeepsTheLookback) {
    nam::RingBuffer ring;
    ring.SetMaxLookback(3);
    ring.Reset(1, 4);
    // Block and twice the lookback, plus the spare blocks and lookbacks.
    EXPECT_EQ(ring.GetStorage().cols(), 4 + 2 * 3 + nam::RingBuffer::kSlackFactor * (4 + 3));
    // Writing starts behind the lookback, so the first block finds three columns in front of it to
    // read as silence.
    EXPECT_EQ(ring.GetWritePosition(), 3);
    float next = 1.0f;
    int rewinds = 0;
    for (int block = 0; block < 40; ++block) {
        // Asked before Write, while the position still tells whether the next four frames fit.
        rewinds += ring.NeedsRewind(4) ? 1 : 0;
        Eigen::MatrixXf x(1, 4);
        for (int i = 0; i < 4; ++i) {
            x(0, i) = next++;
        }
        ring.Write(x, 4);
        // Reads four frames beginning three before the block just written. The samples count up
        // from 1, so the delay is a subtraction: the second block holds 5 to 8 and the view 2 to
        // 5. In the first block, 1 to 4 becomes -2 to 1, and what is not above zero stands for
        // silence.
        const auto view = ring.Read(4, 3);
        for (int i = 0; i < 4; ++i) {
            const float expected = x(0, i) - 3.0f;
            EXPECT_EQ(view(0, i), expected > 0 ? expected : 0.0f);
        }
        // Comes after Read, which counts back from the start of the current block; advancing
        // earlier would shift the view by four frames.
        ring.Advance(4);
    }
    // Makes sure that the run really crossed several rewinds, without which the checks above would
    // say nothing about them.
    EXPECT_GT(rewinds, 3);
}

TEST(NamFiLM, ScaleAndShiftFromTheCondition) {
    for (const bool shift : {false, true}) {
        nam::FiLM film(2, 3, shift, 1);
        // With shift the condition is mapped to twice the channels: rows 0 to 2 scale the input
        // and rows 3 to 5 are added to it. That takes 6 * 2 + 6 = 18 weights, against 9 without
        // shift.
        const int rows = shift ? 6 : 3;
        const auto weights = nam_test::RandomWeights(static_cast<std::size_t>(rows * 2 + rows), 21);
        nam::WeightCursor cursor(weights);
        film.set_weights_(cursor);
        EXPECT_EQ(cursor.remaining(), 0);
        film.SetMaxBufferSize(16);
        Eigen::MatrixXf w(rows, 2);
        for (int r = 0; r < rows; ++r) {
            w(r, 0) = weights[static_cast<std::size_t>(2 * r)];
            w(r, 1) = weights[static_cast<std::size_t>(2 * r + 1)];
        }
        const Eigen::VectorXf b = Eigen::Map<const Eigen::VectorXf>(weights.data() + rows * 2, rows);
        const Eigen::MatrixXf x = RandomMatrix(3, 16, 1);
        const Eigen::MatrixXf c = RandomMatrix(2, 16, 2);
        // 10 of the 16 prepared frames, so that the in-place check below has frames left that must
        // stay untouched.
        film.Process(x, c, 10);
        const Eigen::MatrixXf ss = (w * c).colwise() + b;
        Eigen::MatrixXf expected = x.array() * ss.topRows(3).array();
        if (shift) {
            expected += ss.bottomRows(3);
        }
        EXPECT_TRUE(film.GetOutput().leftCols(10).isApprox(expected.leftCols(10), 1e-5f));
        Eigen::MatrixXf inPlace = x;
        // The in-place form must give exactly the same first ten frames and leave the other six as
        // they were.
        film.Process_(inPlace, c, 10);
        EXPECT_EQ(inPlace.leftCols(10), film.GetOutput().leftCols(10));
        EXPECT_EQ(inPlace.rightCols(6), x.rightCols(6));
    }
    // The first argument is the number of condition channels, and the groups split those: 3 does
    // not divide by 2.
    EXPECT_EQ(ErrorOf([] { nam::FiLM(3, 4, true, 2); }), "in_channels (3) must be divisible by numGroups (2)");
}

TEST(NamConv1D, IndexFormMatchesTheBlockForm) {
    nam::Conv1D conv;
    conv.set_size_(3, 4, 3, true, 2, 1);
    const auto weights = nam_test::RandomWeights(static_cast<std::size_t>(conv.get_num_weights()), 5);
    nam::WeightCursor cursor(weights);
    conv.set_weights_(cursor);
    conv.SetMaxBufferSize(32);
    // The index form reads its past frames from the caller's matrix: give it
    // four frames of silence in front of the block.
    Eigen::MatrixXf padded = Eigen::MatrixXf::Zero(3, 36);
    padded.rightCols(32) = RandomMatrix(3, 32, 6);
    Eigen::MatrixXf out(4, 32);
    // Input starts at column 4, 32 frames, output at column 0. Four columns are the lookback of
    // this shape, (3 - 1) * 2; with fewer in front the first frames would read before the matrix.
    conv.process_(padded, out, 4, 32, 0);
    const Eigen::MatrixXf block = padded.rightCols(32);
    // The block form has seen no frames yet, so its own history is silent and matches the four
    // zero columns given to the index form.
    conv.Process(block, 32);
    EXPECT_TRUE(out.isApprox(conv.GetOutput().leftCols(32), 1e-6f));
}

}  // namespace
