/*
 * Holds the real-time convolver to a direct convolution in double precision, delayed by the
 * latency the convolver reports. RandomImpulse and MakeInput supply repeatable data, RunSplit
 * feeds it through Process in chosen call sizes, and ExpectMatchesReference compares the outcome.
 * Further tests fix the choice of mode, the clamping, reset, moving and freedom from heap use. The
 * final one runs two convolvers through ConvolverPairLanes while the worker thread is stalled, and
 * depends on the exact order of its steps.
 */
#include "engine/effects/cabinets/RealtimeConvolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "engine/foundation/RealtimeParallel.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/DualLaneStall.h"

namespace raredazo {
namespace {

// The decay is scaled to the length, so an impulse of any size ends near exp(-3), about 5 % of its
// starting level, and its last taps still matter in the comparison.
std::vector<float> RandomImpulse(std::size_t taps, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> h(taps);
    // A decaying noise tail, like a room or a cabinet.
    for (std::size_t i = 0; i < taps; ++i)
        h[i] = noise(rng) * std::exp(-3.0f * static_cast<float>(i) / static_cast<float>(taps));
    return h;
}

// Sparse input (a noise burst and two clicks) so that the reference
// convolution stays cheap even for 96000 taps.
struct SparseInput {
    std::vector<float> signal;
    // Positions of the non-zero samples in signal. DirectConvolution visits these alone, so a
    // sample changed in signal without updating this list would be missing from the reference.
    std::vector<std::size_t> nonZero;
};

SparseInput MakeInput(std::size_t length, unsigned seed) {
    SparseInput in;
    in.signal.assign(length, 0.0f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (std::size_t i = 0; i < std::min<std::size_t>(48, length); ++i) in.signal[i] = u(rng);
    if (length > 1000) in.signal[777] = 0.9f;
    // This click moves with the length: 5000 samples put it at 1666, far from the burst and off
    // the block boundaries.
    if (length > 3) in.signal[length / 3] = -0.7f;
    for (std::size_t i = 0; i < length; ++i)
        if (in.signal[i] != 0.0f) in.nonZero.push_back(i);
    return in;
}

std::vector<double> DirectConvolution(const SparseInput& in, const std::vector<float>& h, std::size_t length) {
    std::vector<double> y(length, 0.0);
    // With at most 50 non-zero samples, 96000 taps cost under five million products instead of
    // billions. Response that would run past length is dropped, as it is in the convolver's
    // output.
    for (std::size_t i : in.nonZero)
        for (std::size_t k = 0; k < h.size() && i + k < length; ++k)
            y[i + k] += static_cast<double>(in.signal[i]) * h[k];
    return y;
}

// Runs the input through the convolver in calls of the given sizes, cycling.
std::vector<float> RunSplit(RealtimeConvolver& c, const std::vector<float>& input, const std::vector<int>& splits) {
    // Starts at -1 rather than 0, so samples that Process fails to write stand out where silence
    // is expected.
    std::vector<float> out(input.size(), -1.0f);
    std::size_t done = 0, s = 0;
    while (done < input.size()) {
        // The last call is shortened to what is left: 601 samples with splits {517, 3} run as 517,
        // 3 and 81.
        const int n = static_cast<int>(std::min<std::size_t>(splits[s++ % splits.size()], input.size() - done));
        c.Process(input.data() + done, out.data() + done, n);
        done += static_cast<std::size_t>(n);
    }
    return out;
}

void ExpectMatchesReference(const std::vector<float>& out, const std::vector<double>& reference, int latency) {
    double peak = 0.0;
    for (double v : reference) peak = std::max(peak, std::abs(v));
    double worst = 0.0;
    std::size_t worstAt = 0;
    for (std::size_t t = 0; t < out.size(); ++t) {
        // Before the latency has passed the output must be silent; after it, sample t is compared
        // with reference sample t - latency.
        const double expected = t >= static_cast<std::size_t>(latency) ? reference[t - latency] : 0.0;
        const double err = std::abs(out[t] - expected);
        if (err > worst) {
            worst = err;
            worstAt = t;
        }
    }
    // The tolerance scales with the reference peak, since the error of float arithmetic grows with
    // the signal level. Reporting only the worst sample gives one message per case instead of
    // thousands.
    EXPECT_LE(worst, 1e-5 * peak) << "at sample " << worstAt << ", peak " << peak;
}

// hostBlock is the size announced to SetImpulse, while splits are the sizes really passed to
// Process. They differ in some rows on purpose: the output must not depend on how the host cuts up
// its calls.
struct ConvolutionCase {
    std::size_t taps;
    int hostBlock;
    bool lowLatency;
    std::vector<int> splits;
};

TEST(RealtimeConvolver, EqualsDirectConvolutionDelayedByItsLatency) {
    const std::vector<ConvolutionCase> cases = {
        {1, 1, false, {1}},
        {1, 128, true, {128}},
        {1, 517, false, {517, 3}},
        {65, 1, false, {1}},
        {65, 128, true, {128}},
        {65, 517, false, {517}},
        {65, 128, false, {7, 300, 1}},
        {16448, 1, true, {1}},
        {16448, 128, false, {128}},
        {16448, 517, true, {517}},
        {16448, 128, true, {100, 1, 999, 128}},
        {96000, 128, true, {128}},
        {96000, 517, false, {517}},
        {96000, 1, true, {1}},
        {96000, 128, false, {33, 2048, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.taps << " taps, block " << c.hostBlock
                                        << (c.lowLatency ? " low latency" : ""));
        const auto h = RandomImpulse(c.taps, static_cast<unsigned>(c.taps));
        RealtimeConvolver conv;
        // Set before SetImpulse, because that call settles the mode, the partitions and the
        // latency.
        conv.allowNonUniform = c.lowLatency;
        ASSERT_TRUE(conv.SetImpulse(h, c.hostBlock));
        const int latency = conv.LatencySamples();
        // The response to the first input sample ends at latency + taps - 1, so this length lets
        // the whole impulse come through, including its last partition, with 600 samples to spare.
        const std::size_t length = c.taps + static_cast<std::size_t>(latency) + 600;
        const SparseInput in = MakeInput(length, 7);
        const auto out = RunSplit(conv, in.signal, c.splits);
        ExpectMatchesReference(out, DirectConvolution(in, h, length), latency);
    }
}

struct ModeCase {
    std::size_t taps;
    int hostBlock;
    bool lowLatency;
    bool direct;
    bool nonUniform;
    int latency;
    // A zero in a non-uniform row means that the number of segments is not checked, as in the row
    // with 16448 taps.
    std::uint64_t partitions;  // uniform mode: partitions; non-uniform: segments
    std::uint64_t fftSize;     // uniform mode only
};

// In uniform mode the latency is the partition size, the FFT is twice that, and the partition
// count rounds up: 1000 taps for block 100 use partitions of 256, so 1000 / 256 gives 4 and the
// FFT is 512. The rows with 64 and 65 taps, and with 16447 and 16448, sit on either side of a
// change of mode.
TEST(RealtimeConvolver, ChoosesModePartitionAndLatency) {
    const std::vector<ModeCase> cases = {
        {64, 512, false, true, false, 0, 0, 0},           {64, 128, true, true, false, 0, 0, 0},
        {65, 512, false, false, false, 512, 1, 1024},     {1000, 100, false, false, false, 256, 4, 512},
        {1000, 4096, false, false, false, 2048, 1, 4096}, {10000, 512, true, false, false, 512, 20, 1024},
        {16447, 512, true, false, false, 512, 33, 1024},  {16448, 512, true, false, true, 256, 0, 0},
        {200, 128, true, false, true, 128, 2, 0},         {480000, 512, true, false, true, 256, 6, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.taps << " taps, block " << c.hostBlock);
        RealtimeConvolver conv;
        conv.allowNonUniform = c.lowLatency;
        ASSERT_TRUE(conv.SetImpulse(std::vector<float>(c.taps, 0.01f), c.hostBlock));
        EXPECT_TRUE(conv.ready);
        EXPECT_EQ(conv.direct, c.direct);
        EXPECT_EQ(conv.nonUniform, c.nonUniform);
        EXPECT_EQ(conv.LatencySamples(), c.latency);
        if (!c.direct && !c.nonUniform) {
            EXPECT_EQ(conv.numPartitions, c.partitions);
            EXPECT_EQ(conv.fftSize, c.fftSize);
        }
        if (c.nonUniform && c.partitions > 0) {
            EXPECT_EQ(conv.segments.size(), c.partitions);
        }
    }
}

TEST(RealtimeConvolver, LongImpulseGetsDoublingSegmentsAndA4096Tail) {
    RealtimeConvolver conv;
    conv.allowNonUniform = true;
    ASSERT_TRUE(conv.SetImpulse(std::vector<float>(480000, 0.001f), 512));
    ASSERT_EQ(conv.segments.size(), 6u);
    const std::vector<std::uint64_t> sizes = {256, 256, 512, 1024, 2048, 4096};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(conv.segments[i]->blockSize, sizes[i]) << i;
        // Segments keep this off, so a segment is not split into segments of its own.
        EXPECT_FALSE(conv.segments[i]->allowNonUniform);
    }
    // 117 partitions of 4096 have room for 479232 taps, so the tail carries nearly all of the
    // 480000.
    EXPECT_EQ(conv.segments.back()->numPartitions, 117u);
    EXPECT_EQ(conv.chunkSize, 4096u);
    // The latency follows the first segment's block of 256, not the 4096 of the tail.
    EXPECT_EQ(conv.LatencySamples(), 256);
}

TEST(RealtimeConvolver, FirstUniformBlockIsSilentThenTheImpulse) {
    RealtimeConvolver conv;
    // 65 taps is the shortest impulse that leaves direct mode, which ends at 64. Its last tap must
    // appear at 512 + 64 = 576.
    std::vector<float> h(65, 0.0f);
    h[0] = 1.0f;
    h[64] = 0.5f;
    ASSERT_TRUE(conv.SetImpulse(h, 512));
    std::vector<float> in(1200, 0.0f), out(1200);
    in[0] = 1.0f;
    conv.Process(in.data(), out.data(), 1200);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_NEAR(out[512], 1.0f, 1e-6);
    EXPECT_NEAR(out[576], 0.5f, 1e-6);
}

TEST(RealtimeConvolver, ClampsHugeOutputsAndDropsNonFiniteBlocks) {
    RealtimeConvolver conv;
    ASSERT_TRUE(conv.SetImpulse(std::vector<float>(100, 1e6f), 256));
    std::vector<float> in(1024, 1.0f), out(1024);
    conv.Process(in.data(), out.data(), 1024);
    // Even the first input sample contributes 1e6, so from the end of the 256-sample latency on,
    // each output is far above the limit and must be exactly 100.
    for (int i = 256; i < 1024; ++i) ASSERT_EQ(out[i], 100.0f) << i;

    RealtimeConvolver nan;
    ASSERT_TRUE(nan.SetImpulse(std::vector<float>(100, 0.1f), 256));
    std::vector<float> poisoned(512, 0.5f);
    poisoned[10] = std::nanf("");
    nan.Process(poisoned.data(), out.data(), 512);
    // The bad sample is in the first input block, which is heard in outputs 256 to 511. The whole
    // block must be zero, including the part before the position of the NaN, because a transform
    // spreads it over all of its outputs.
    for (int i = 256; i < 512; ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST(RealtimeConvolver, ResetSilencesOneBlockThenMatchesAFreshConvolver) {
    const auto h = RandomImpulse(3000, 3);
    RealtimeConvolver used, fresh;
    ASSERT_TRUE(used.SetImpulse(h, 512));
    ASSERT_TRUE(fresh.SetImpulse(h, 512));
    const SparseInput in = MakeInput(5000, 11);
    std::vector<float> scratch(5000);
    // 1234 is two blocks of 512 and 210 samples, so Reset meets a partly filled block and must
    // clear the position within it as well as the history.
    used.Process(in.signal.data(), scratch.data(), 1234);
    used.Reset();
    const auto a = RunSplit(used, in.signal, {256});
    const auto b = RunSplit(fresh, in.signal, {256});
    for (int i = 0; i < 512; ++i) ASSERT_EQ(a[i], 0.0f);
    // Equality is exact: any leftover of the earlier input, however small, would show.
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

TEST(RealtimeConvolver, WithoutImpulseOrInputItWritesSilence) {
    RealtimeConvolver conv;
    // A refused SetImpulse must leave Process usable. The output is filled with 5 beforehand, so
    // the zeros prove that silence was written and not merely left there.
    EXPECT_FALSE(conv.SetImpulse({}, 128));
    EXPECT_FALSE(conv.SetImpulse(std::vector<float>(10, 1.0f), 0));
    std::vector<float> in(64, 1.0f), out(64, 5.0f);
    conv.Process(in.data(), out.data(), 64);
    for (float v : out) ASSERT_EQ(v, 0.0f);

    ASSERT_TRUE(conv.SetImpulse(std::vector<float>(10, 1.0f), 128));
    std::fill(out.begin(), out.end(), 5.0f);
    // A null input is also answered with silence when an impulse is loaded.
    conv.Process(nullptr, out.data(), 64);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

TEST(RealtimeConvolver, MovedFromConvolverIsSilentAndTheTargetPlaysOn) {
    RealtimeConvolver a;
    ASSERT_TRUE(a.SetImpulse(std::vector<float>(300, 0.1f), 128));
    RealtimeConvolver b = std::move(a);
    EXPECT_FALSE(a.ready);
    EXPECT_TRUE(b.ready);
    std::vector<float> in(512, 1.0f), out(512, 3.0f);
    a.Process(in.data(), out.data(), 512);
    EXPECT_EQ(out[100], 0.0f);
    b.Process(in.data(), out.data(), 512);
    // With a latency of 256, output 511 has heard inputs 0 to 255. That is fewer than the 300
    // taps, so 256 of them add up at 0.1 each.
    EXPECT_NEAR(out[511], 0.1f * 256.0f, 1e-3f);
}

TEST(RealtimeConvolver, FourAndEightWidePathsGiveIdenticalOutput) {
    const auto h = RandomImpulse(30000, 12);
    const SparseInput in = MakeInput(40000, 5);
    std::vector<std::vector<float>> outputs;
    for (bool disableAvx : {false, true}) {
        DisableAvxForTesting(disableAvx);
        for (bool lowLatency : {false, true}) {
            RealtimeConvolver conv;
            conv.allowNonUniform = lowLatency;
            ASSERT_TRUE(conv.SetImpulse(h, 128));
            outputs.push_back(RunSplit(conv, in.signal, {128}));
        }
    }
    DisableAvxForTesting(false);
    // The outputs are stored in loop order: 0 and 1 are uniform and low latency with AVX allowed,
    // 2 and 3 the same without it. Each pair must agree exactly, so both widths have to round
    // alike.
    EXPECT_EQ(outputs[0], outputs[2]);
    EXPECT_EQ(outputs[1], outputs[3]);
    // Equal outputs could still be equally wrong, so one of them is also checked against the
    // reference.
    ExpectMatchesReference(outputs[3], DirectConvolution(in, h, in.signal.size()), 128);
}

TEST(RealtimeConvolver, ProcessMakesNoHeapOperations) {
    for (bool lowLatency : {false, true}) {
        RealtimeConvolver conv;
        conv.allowNonUniform = lowLatency;
        ASSERT_TRUE(conv.SetImpulse(RandomImpulse(24000, 1), 128));
        std::vector<float> in(4096, 0.25f), out(4096);
        // The buffers are allocated before counting starts. The counted part covers calls of the
        // announced block size, a call 32 times as long, and Reset.
        EXPECT_EQ(test::CountHeapOperations([&] {
                      for (int i = 0; i < 32; ++i) conv.Process(in.data(), out.data(), 128);
                      conv.Process(in.data(), out.data(), 4096);
                      conv.Reset();
                  }),
                  0u);
    }
}

// A pair whose second lane the worker stalls in: the block goes on with the
// first convolver's output in both, the second convolver is left alone while
// the worker holds it (it hears the stalled block, misses the next), and the
// pair runs as before once the worker is done.
TEST(ConvolverPairLanesConcurrency, AStalledSecondLaneKeepsItsConvolverUntilTheWorkerIsDone) {
    using rtparallel::DualLaneExecutor;
    DualLaneExecutor::EnsureStarted();
    auto& lanes = DualLaneExecutor::Instance();
    if (!lanes.HasWorker()) GTEST_SKIP() << "one core: no worker";
    constexpr int kBlock = 128;
    const auto h = RandomImpulse(24000, 3);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> inA(3 * kBlock), inB(3 * kBlock);
    for (auto* v : {&inA, &inB})
        for (float& x : *v) x = u(rng);
    // Its address, not its value, is the key by which Run, Holds and Release refer to the same
    // user of the lanes.
    const int owner = 0;
    // Whether the worker gets the second lane is a matter of timing, so the scenario is tried up
    // to 200 times. Convolvers and pair are built anew each time, because an abandoned attempt has
    // already fed them a block.
    for (int attempt = 0; attempt < 200; ++attempt) {
        RealtimeConvolver a, b, refA, refB;
        for (auto* c : {&a, &b, &refA, &refB}) ASSERT_TRUE(c->SetImpulse(h, kBlock));
        ConvolverPairLanes pair;
        pair.Prepare(kBlock);
        std::vector<float> outA(3 * kBlock), outB(3 * kBlock), expectA(3 * kBlock), expectB(kBlock);
        auto run = [&](int block) {
            const std::size_t at = static_cast<std::size_t>(block) * kBlock;
            pair.Run(&owner, a, inA.data() + at, outA.data() + at, b, inB.data() + at, outB.data() + at, kBlock);
        };
        // A long pair of lanes first: the worker, woken for them, then spins
        // a while after its lane, ready to take the next one at once.
        const int warmUp = 0;
        // Spins instead of sleeping, which keeps both threads running for the 300 microseconds.
        const auto busyFor = [] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
        lanes.Run(&warmUp, busyFor, busyFor);
        {
            test::DualLaneStall stall;
            run(0);
            if (!pair.Holds(&owner, b)) continue;  // the caller took the lane back first
            // The worker still holds b here, so b must not be touched and never hears this block.
            run(1);
            // The stall has to end before the lane is given back; only then can the worker finish
            // with b, and Holds is expected to be false right after.
            stall.Release();
            lanes.Release(&owner);
        }
        EXPECT_FALSE(pair.Holds(&owner, b));
        run(2);
        for (int block = 0; block < 3; ++block) {
            const std::size_t at = static_cast<std::size_t>(block) * kBlock;
            refA.Process(inA.data() + at, expectA.data() + at, kBlock);
        }
        // The reference for b is fed blocks 0 and 2 but not 1, just as b was. The second call
        // overwrites the first result, since only block 2 is compared.
        refB.Process(inB.data(), expectB.data(), kBlock);
        refB.Process(inB.data() + 2 * kBlock, expectB.data(), kBlock);
        EXPECT_EQ(outA, expectA);
        // In blocks 0 and 1 the second output must be a copy of the first convolver's output.
        EXPECT_TRUE(std::equal(outA.begin(), outA.begin() + 2 * kBlock, outB.begin()));
        // Block 2 shows that b kept its history from block 0 and plays on with its own input.
        EXPECT_TRUE(std::equal(expectB.begin(), expectB.end(), outB.begin() + 2 * kBlock));
        return;
    }
    // Reached only if the caller took the lane back in each attempt, so the stalled case was never
    // tested.
    FAIL() << "the worker never took the lane";
}

}  // namespace
}  // namespace raredazo
