// The fake host takes messages and tasks from any thread, as a real host does:
// the engine's workers send while the fuzzer forgets what one input left.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/FakePluginHost.h"

namespace raredazo::test {
namespace {

TEST(FakePluginHostConcurrency, RecordsFromAnyThreadWhileATestForgetsThem) {
    FakePluginHost host;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int i = 0; !stop.load(); ++i) {
            host.SendMessageToUI("{\"type\":\"a message long enough to live on the heap\",\"n\":" + std::to_string(i) +
                                 "}");
            host.RunOnMainThread([] {});
            host.NotifyLatencyChanged(i);
        }
    });
    int ran = 0;
    for (int round = 0; round < 2000; ++round) {
        ran += host.RunPendingTasks();
        if (round % 2 == 0)
            host.ForgetRecords();
        else
            host.ClearSent();
    }
    stop = true;
    worker.join();
    ran += host.RunPendingTasks();
    EXPECT_GE(ran, 0);
    for (const auto& message : host.SentJson()) EXPECT_TRUE(message.contains("n"));
}

}  // namespace
}  // namespace raredazo::test
