/*
 * Plays the role of an audio host for the signal path test: a test is started, tone blocks are
 * written into the input, a plain gain acts as the effects chain, and the output is handed back
 * block by block. The audio calls only measure; the result message leaves from the idle call once
 * the tone has run out, so a reported test needs the order Start, blocks, OnIdle. Sent texts are
 * parsed into one list, from which the tests read RMS values, verdict and message count.
 */
#include "engine/monitoring/SignalTestService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

using nlohmann::json;

struct SignalTest : ::testing::Test {
    std::vector<json> sent;
    SignalTestService service{[this](const std::string& t) { sent.push_back(json::parse(t)); }};

    // Runs blocks through a chain that scales the input by `gain` into the output.
    int Run(int block, int blocks, float gain, float guitar = 0.25f) {
        std::vector<float> inL(static_cast<std::size_t>(block)), inR(inL.size()), outL(inL.size()), outR(inL.size());
        int injected = 0;
        for (int b = 0; b < blocks; ++b) {
            // InjectInput writes the tone into these same buffers, so they must be refilled with
            // the guitar level before each block.
            std::fill(inL.begin(), inL.end(), guitar);
            std::fill(inR.begin(), inR.end(), guitar);
            float* in[2] = {inL.data(), inR.data()};
            service.InjectInput(in, block);
            for (int j = 0; j < block; ++j) {
                // A tone sample counts only if it differs from the guitar level. At the default
                // 0.25 the tone's zero samples count too; with a guitar of 0 they would be missed.
                injected += inL[static_cast<std::size_t>(j)] != guitar ? 1 : 0;
                outL[static_cast<std::size_t>(j)] = gain * inL[static_cast<std::size_t>(j)];
                outR[static_cast<std::size_t>(j)] = gain * inR[static_cast<std::size_t>(j)];
            }
            float* out[2] = {outL.data(), outR.data()};
            service.CollectOutput(out, block);
        }
        return injected;
    }
};

TEST_F(SignalTest, DefaultsAt48kHzPassThroughAPassingChain) {
    ASSERT_TRUE(service.Start(440.0, 1.0, 48000.0));
    EXPECT_TRUE(service.running);
    // 375 blocks of 128 are exactly 48000 samples, one second, so the test must end with the last
    // block and not one block later.
    Run(128, 375, 1.0f, 0.0f);
    EXPECT_FALSE(service.running);
    service.OnIdle();
    ASSERT_EQ(sent.size(), 1u);
    const json& r = sent[0];
    EXPECT_EQ(r["type"], "signalPathTestResult");
    EXPECT_EQ(r["sampleRate"], 48000.0);
    EXPECT_EQ(r["frequency"], 440.0);
    EXPECT_EQ(r["duration"], 1.0);
    EXPECT_NEAR(r["inputRMS"].get<double>(), std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(r["outputRMS"][0].get<double>(), std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(r["outputRMS"][1].get<double>(), std::sqrt(0.5), 1e-4);
    EXPECT_EQ(r["passed"], true);
    // The result was used up by the first idle call, so a second one has nothing to send.
    service.OnIdle();
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(SignalTest, VerdictAndLengths) {
    ASSERT_TRUE(service.Start(440.0, 0.1, 48000.0));
    Run(128, 40, 0.0f);
    service.OnIdle();
    EXPECT_EQ(sent.back()["passed"], false);
    EXPECT_EQ(sent.back()["outputRMS"], json::array({0.0, 0.0}));

    // RMS of 0.002 on one side passes: a sine of amplitude 0.002 x sqrt 2.
    ASSERT_TRUE(service.Start(440.0, 0.1, 48000.0));
    // 0.1 s is 4800 samples, or 37.5 blocks, so 38 blocks are the fewest that finish it.
    Run(128, 38, 0.002f * std::sqrt(2.0f));
    service.OnIdle();
    EXPECT_EQ(sent.back()["passed"], true);

    ASSERT_TRUE(service.Start(440.0, 0.5, 44100.0));
    // 0.5 s at 44100 Hz is 22050 samples: 86 full blocks and 34 samples of the next. The remaining
    // blocks must keep the guitar.
    EXPECT_EQ(Run(256, 100, 1.0f), 22050);
    service.OnIdle();
    EXPECT_EQ(sent.back()["duration"], 0.5);

    ASSERT_TRUE(service.Start(440.0, 0.00001, 48000.0));
    // 0.48 of a sample rounds to an empty tone. It is still accepted and reported, with an RMS of
    // 0 and not a division by zero.
    EXPECT_EQ(Run(64, 1, 1.0f), 0);
    service.OnIdle();
    EXPECT_EQ(sent.back()["inputRMS"], 0.0);
    EXPECT_EQ(sent.back()["passed"], false);

    // 1000 samples in blocks of 256: the last block carries the tone in its first 232 samples.
    ASSERT_TRUE(service.Start(440.0, 1000.0 / 48000.0, 48000.0));
    EXPECT_EQ(Run(256, 4, 1.0f), 1000);
    EXPECT_FALSE(service.running);
}

TEST_F(SignalTest, RefusesWhatCannotRunAndDropsAnOverdueTest) {
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& [f, d, rate] : std::vector<std::tuple<double, double, double>>{{440.0, 1.0, 0.0},
                                                                                    {440.0, 1e12, 48000.0},
                                                                                    {std::nan(""), 1.0, 48000.0},
                                                                                    {440.0, inf, 48000.0},
                                                                                    {440.0, -1e12, 48000.0}}) {
        EXPECT_FALSE(service.Start(f, d, rate)) << f << ' ' << d << ' ' << rate;
        EXPECT_FALSE(service.running);
    }
    ASSERT_TRUE(service.Start(440.0, 1.0, 48000.0));
    // No audio block arrives here, so only the clock can end the test. A one-second test survives
    // 5 s and is given up by 7 s, without a message.
    service.OnIdle(SignalTestService::Clock::now() + std::chrono::seconds(5));
    EXPECT_TRUE(service.running);
    service.OnIdle(SignalTestService::Clock::now() + std::chrono::seconds(7));
    EXPECT_FALSE(service.running);
    EXPECT_TRUE(sent.empty());
}

TEST_F(SignalTest, ARestartReportsOnlyOnceAndTheAudioPathNeverAllocates) {
    ASSERT_TRUE(service.Start(440.0, 0.01, 48000.0));
    // 256 of the 480 samples: the first test is cut off by the next Start and must leave no
    // result.
    Run(128, 2, 1.0f);
    ASSERT_TRUE(service.Start(1000.0, 0.01, 48000.0));
    std::vector<float> left(128), right(128);
    float* channels[2] = {left.data(), right.data()};
    // The buffers are built before the guard starts counting, and the count is read before OnIdle,
    // whose message does allocate.
    test::AllocationGuard guard;
    for (int block = 0; block < 5; ++block) {
        service.InjectInput(channels, 128);
        service.CollectOutput(channels, 128);
    }
    EXPECT_EQ(guard.HeapOperations(), 0u);
    service.OnIdle();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["frequency"], 1000.0);
}

}  // namespace
}  // namespace raredazo
