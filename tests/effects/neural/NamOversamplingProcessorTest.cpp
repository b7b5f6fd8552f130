/*
 * Checks how the oversampling processor derives its render rate, time scale and block size from
 * host rate, model rate and factor, and how it then runs a model. Fake models stand in for real
 * ones and record the rate, block and time scale they were given, so the tests can compare both
 * sides. `Prepare` does the sizing and allocation, after which `Process` must not touch the heap;
 * without a successful `Prepare`, input is copied to output. The dry delay and the functions that
 * turn setting values into factors, phases and model sizes are tested at the end.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/effects/neural/NamOversamplingProcessor.h"
#include "tests/effects/neural/FakeNamModel.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

using Phase = dsp::EAntiAliasFilterPhase;

// One row of a table: host rate, model rate, block and factor go in, and the remaining fields are
// what `Prepare` must arrive at. `scale` is the render rate divided by the model rate, and
// `container` tells whether a resampling stage surrounds the model.
struct RateCase {
    double host, model;
    int block, factor;
    double render;
    int scale, renderBlock;
    bool container;
};

TEST(NamOversamplingProcessor, RenderRatesAndBlocks) {
    // Factor 1 renders at the model rate, higher factors at a multiple of the higher of the two
    // rates: host 96000, model 48000 and factor 2 give 192000, a scale of 4. The block is scaled
    // by render over host rate, rounded up, plus one: 512 * 48000 / 44100 = 557.3, so 558 + 1 =
    // 559. Factors are held to 1 to 32, and a block of 0 counts as 1.
    const RateCase cases[] = {
        {48000, 48000, 512, 1, 48000, 1, 513, false}, {44100, 48000, 512, 1, 48000, 1, 559, true},
        {44100, 48000, 512, 2, 96000, 2, 1116, true}, {96000, 48000, 512, 2, 192000, 4, 1025, true},
        {96000, 48000, 512, 1, 48000, 1, 257, true},  {48000, 48000, 64, 0, 48000, 1, 65, false},
        {48000, 48000, 64, -3, 48000, 1, 65, false},  {48000, 48000, 64, 40, 48000 * 32, 32, 64 * 32 + 1, true},
        {48000, 48000, 0, 1, 48000, 1, 2, false},
    };
    for (const auto& c : cases) {
        test::FakeNamModel model(c.model);
        NamOversamplingProcessor p;
        p.Prepare(model, c.host, c.model, c.block, c.factor, Phase::LinearPhase129);
        EXPECT_EQ(p.GetRenderRate(), c.render) << c.host << "/" << c.model << " ×" << c.factor;
        EXPECT_EQ(p.GetTimeScale(), c.scale);
        EXPECT_EQ(p.GetRenderBlockSize(), c.renderBlock);
        EXPECT_EQ(p.UsesContainer(), c.container);
        EXPECT_EQ(p.GetContainer() != nullptr, c.container);
        EXPECT_EQ(model.timeScale, c.scale);
        EXPECT_EQ(model.resetRate, c.render);
        EXPECT_EQ(model.resetBlock, c.renderBlock);
        EXPECT_GE(p.GetMaxBlockSize(), 1);
    }
}

TEST(NamOversamplingProcessor, ModelRatesAreHeldToAudioRates) {
    // The model loader refuses files whose positive rate lies outside 8 kHz to 1 MHz;
    // a model made otherwise is run at the nearest rate of that range, so no
    // render rate, time scale or block is sized from an absurd rate.
    const RateCase cases[] = {
        {48000, 1e300, 64, 1, 1e6, 1, 1335, true},
        {48000, 4294967297.0, 64, 1, 1e6, 1, 1335, true},
        {48000, std::numeric_limits<double>::infinity(), 64, 1, 1e6, 1, 1335, true},
        {48000, 1e-300, 64, 1, 8000, 1, 12, true},
        {48000, 1e-300, 64, 32, 32 * 48000, 192, 2049, true},
    };
    for (const auto& c : cases) {
        test::FakeNamModel model(c.model);
        NamOversamplingProcessor p;
        p.Prepare(model, c.host, c.model, c.block, c.factor, Phase::LinearPhase129);
        EXPECT_EQ(p.GetRenderRate(), c.render) << c.model << " ×" << c.factor;
        EXPECT_EQ(p.GetTimeScale(), c.scale) << c.model << " ×" << c.factor;
        EXPECT_EQ(p.GetRenderBlockSize(), c.renderBlock) << c.model << " ×" << c.factor;
        EXPECT_EQ(p.UsesContainer(), c.container);
        EXPECT_EQ(model.resetRate, c.render);
    }
}

TEST(NamOversamplingProcessor, ProcessesWholeBlocksWithoutAllocating) {
    test::FakeNamModel model(48000.0, 0.5);
    NamOversamplingProcessor p;
    std::vector<double> in(128, 0.2), out(128, -1.0);
    p.Process(model, in.data(), out.data(), 128);  // before Prepare: passes through
    EXPECT_EQ(out[5], 0.2);
    EXPECT_EQ(model.processCalls, 0);
    for (Phase phase : {Phase::MinimumPhase, Phase::LinearPhase129}) {
        for (double host : {44100.0, 48000.0, 96000.0}) {
            p.Prepare(model, host, 48000.0, 128, 1, phase);
            // Cleared after `Prepare`, so the largest block seen comes from this configuration's
            // `Process` calls alone.
            model.largestBlock = 0;
            std::uint64_t ops = 0;
            for (int b = 0; b < 20; ++b) {
                // Filling with NaN makes a sample that `Process` failed to write show up as not
                // finite.
                std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
                // Sizes alternate between 77 and 128, so resampling has to cope with uneven
                // blocks. The last pass, b = 19, uses 128, which means `out[100]` below is freshly
                // written.
                ops += test::CountHeapOperations([&] { p.Process(model, in.data(), out.data(), b % 2 ? 128 : 77); });
                for (int i = 0; i < (b % 2 ? 128 : 77); ++i)
                    ASSERT_TRUE(std::isfinite(out[static_cast<std::size_t>(i)]));
            }
            EXPECT_EQ(ops, 0u) << host;
            EXPECT_LE(model.largestBlock, p.GetRenderBlockSize());
            // A constant 0.2 times the model gain of 0.5 settles at 0.1; the tolerance leaves room
            // for filter ripple.
            EXPECT_NEAR(out[100], 0.1, 1e-3) << host;  // settled DC through the 0.5 gain
        }
    }
}

TEST(NamOversamplingProcessor, MinimumPhaseCascadeIsPrimedOnlyThen) {
    test::FakeNamModel model;
    NamOversamplingProcessor p;
    p.Prepare(model, 48000.0, 48000.0, 64, 2, Phase::MinimumPhase);
    ASSERT_NE(p.GetContainer(), nullptr);
    EXPECT_TRUE(p.GetContainer()->IsMinimumPhaseCascade());
    EXPECT_EQ(model.processCalls, 0);  // priming never calls the model
    std::vector<double> in(64, 0.0), out(64, 1.0);
    const auto ops = test::CountHeapOperations([&] { p.Process(model, in.data(), out.data(), 64); });
    EXPECT_EQ(ops, 0u);  // the lazy set-up already ran in Prepare
    // Exact zeros also show that priming left no signal behind in the filters.
    for (double v : out) EXPECT_EQ(v, 0.0);
}

TEST(NamOversamplingProcessor, FailedPrepareLeavesAPassThrough) {
    test::FakeNamModel model;
    NamOversamplingProcessor p;
    p.Prepare(model, 44100.0, 48000.0, 64, 1, Phase::MinimumPhase);
    EXPECT_TRUE(p.IsPrepared());
    // A host rate of 0 cannot be prepared. The failure also discards the earlier good set-up, so a
    // caller that catches the exception gets a plain copy with no latency and not a
    // half-configured model.
    EXPECT_THROW(p.Prepare(model, 0.0, 48000.0, 64, 1, Phase::MinimumPhase), std::runtime_error);
    EXPECT_FALSE(p.IsPrepared());
    EXPECT_EQ(p.GetLatency(), 0);
    std::vector<double> in(64, 0.3), out(64, 0.0);
    p.Process(model, in.data(), out.data(), 64);
    EXPECT_EQ(out[10], 0.3);
}

TEST(NamDryDelay, DelaysByWholeSamples) {
    NamDryDelay d;
    // A delay of 3: the first call gives three zeros, then 1 and 2. The samples 3, 4 and 5 are
    // held over and come out in the second call, so the history must survive between blocks of
    // different length.
    d.Configure(3, 5);
    std::vector<float> a = {1, 2, 3, 4, 5};
    d.Process(a.data(), 5);
    EXPECT_EQ(a, (std::vector<float>{0, 0, 0, 1, 2}));
    std::vector<float> b = {6, 7, 8};
    d.Process(b.data(), 3);
    EXPECT_EQ(b, (std::vector<float>{3, 4, 5}));
    NamDryDelay none;
    none.Configure(0, 4);
    std::vector<float> c = {1, 2};
    none.Process(c.data(), 2);
    EXPECT_EQ(c, (std::vector<float>{1, 2}));
}

TEST(NamSettings, IndexMappingsAndSlimmableSize) {
    // The index is rounded, held to 0 to 5 and used as a power of two: 2.5 rounds to 3 and gives
    // 8, 1.4 rounds to 1 and gives 2, and 9 is held to 5 and gives 32. NaN falls back to no
    // oversampling.
    const std::pair<double, int> factors[] = {{0, 1}, {2.5, 8}, {5, 32}, {9, 32}, {-3, 1}, {1.4, 2}};
    for (auto [index, factor] : factors) EXPECT_EQ(NamOversamplingFactorFromIndex(index), factor) << index;
    EXPECT_EQ(NamOversamplingFactorFromIndex(std::numeric_limits<double>::quiet_NaN()), 1);
    // Halves round up, so 0.5 gives 1 and 1.5 gives 2; values outside are held to 0 to 2.
    const std::pair<double, int> phases[] = {{0.4, 0}, {0.5, 1}, {7, 2}, {-1, 0}, {1.5, 2}};
    for (auto [index, phase] : phases) EXPECT_EQ(static_cast<int>(NamAntiAliasPhaseFromIndex(index)), phase) << index;

    test::FakeSlimmableModel slim;
    // Sizes are held to 0 to 1, and NaN becomes 1.0, the full size.
    const std::pair<double, double> sizes[] = {{std::numeric_limits<double>::quiet_NaN(), 1.0},
                                               {1.7, 1.0},
                                               {-0.2, 0.0},
                                               {0.3, 0.3},
                                               {std::numeric_limits<double>::infinity(), 1.0}};
    for (auto [given, applied] : sizes) {
        ApplyNamSlimmableSize(&slim, given);
        EXPECT_EQ(slim.slimmableSize, applied) << given;
    }
    test::FakeNamModel plain;
    ApplyNamSlimmableSize(&plain, 0.5);  // not slimmable: nothing happens
    // A null model is accepted and ignored, so callers need no check of their own.
    ApplyNamSlimmableSize(nullptr, 0.5);
}

}  // namespace
}  // namespace raredazo
