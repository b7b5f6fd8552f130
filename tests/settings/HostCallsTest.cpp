/*
 * Checks the calls a plug-in host makes into a controller, often from a thread that is not the
 * message thread. The test body plays the message thread, and queued work runs only when it pumps
 * the host; a std::thread plays the calling host. Changes and restores are handed across and
 * waited for, while notifications back to the host are held until the change is over. Whether a
 * test pumps before or after joining the host thread decides which path it takes.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/settings/HostStateTestSupport.h"

namespace raredazo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using HostCalls = PumpedControllerFixture;
using HostCallsConcurrency = PumpedControllerFixture;

TEST_F(HostCalls, EditorSizeOutsideTheLimitsIsIgnoredAndAStableSizeCommitsAfterAWholeTick) {
    auto a = MakeInstance();
    PluginController& c = *a->controller;
    // Each call misses a limit by one: a width of 199 is too small and a height of 16385 too
    // large. The 16384 by 200 used below lies on the limits and is accepted.
    c.SetEditorWindowSize(199, 800);
    c.SetEditorWindowSize(800, 16385);
    EXPECT_FALSE(c.editorSizePending);

    // Resizing between every two ticks never commits.
    for (int i = 0; i < 4; ++i) {
        // Every new size sets the changed-this-tick flag again, so each tick finds it set and only
        // clears it.
        c.SetEditorWindowSize(900 + i, 700);
        c.OnIdle();
        EXPECT_EQ(c.editorWidth, 0);
    }
    const int notified = a->host.stateChangedCount;
    c.SetEditorWindowSize(16384, 200);
    c.OnIdle();  // only clears the changed-this-tick flag
    EXPECT_EQ(c.editorWidth, 0);
    // No resize came since the last tick, so this one commits the size and notifies the host once.
    // The tick after it finds nothing pending.
    c.OnIdle();
    EXPECT_EQ(c.editorWidth, 16384);
    EXPECT_EQ(c.editorHeight, 200);
    EXPECT_EQ(a->host.stateChangedCount, notified + 1);
    c.OnIdle();
    EXPECT_EQ(a->host.stateChangedCount, notified + 1);

    const json state = json::parse(c.SerializeState());
    EXPECT_EQ(state["editorWindow"], json({{"height", 200}, {"width", 16384}}));
}

TEST_F(HostCalls, NotificationsDuringARestoreOnlyMarkTheTextStale) {
    auto a = MakeInstance();
    PluginController& c = *a->controller;
    // Starts from a remembered text, so that the stale mark checked below comes from the
    // notification.
    c.RememberHostStateFromWorkingCopy();
    const int before = a->host.stateChangedCount;
    c.restoringHostState = true;
    c.NotifyHostStateChanged();
    EXPECT_EQ(a->host.stateChangedCount, before);
    EXPECT_TRUE(c.hostStateRelay->IsStale());
    c.restoringHostState = false;
    c.NotifyHostStateChanged();
    EXPECT_EQ(a->host.stateChangedCount, before + 1);
}

TEST_F(HostCallsConcurrency, NotificationsDuringAQueuedChangeReachTheHostOnceAfterIt) {
    auto a = MakeInstance();
    PluginController& c = *a->controller;
    // -1 means the call has not returned yet; 1 is its result once the change has run.
    std::atomic<int> result{-1};
    const int before = a->host.stateChangedCount;
    int duringChange = -1;
    std::thread hostThread([&] {
        result = c.RunHostChangeOnMessageThread(
            [&] {
                for (int i = 0; i < 3; ++i) c.NotifyHostStateChanged();
                c.UpdateHostLatency();
                duringChange = a->host.stateChangedCount;
            },
            true, std::nullopt);
    });
    // The host thread waits for the change to run here, so pumping has to come before the join.
    ASSERT_TRUE(a->host.PumpUntil([&] { return result.load() != -1; }));
    hostThread.join();
    a->host.Pump();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(duringChange, before);
    EXPECT_EQ(a->host.stateChangedCount, before + 1);
    EXPECT_LE(a->host.latencyReports.size(), 1u);
    EXPECT_EQ(a->host.deferredRestoredCount, 0);  // the caller still waited
    EXPECT_FALSE(c.holdingHostCalls.load());
}

TEST_F(HostCallsConcurrency, RestoreHandedOverWhileTheMessageThreadIsBlockedRunsLaterAndIsAnnouncedOnce) {
    auto a = MakeInstance();
    PluginController& c = *a->controller;
    const std::string handedOver = json{{"version", 1}, {"uiViewState", {{"tab", "mixer"}}}}.dump();
    bool restored = true;
    std::string askedAgain;
    const auto start = std::chrono::steady_clock::now();
    std::thread hostThread([&] {
        restored = c.DeserializeState(handedOver);
        // The host asks again before the message thread got to the restore.
        askedAgain = c.SerializeState();
    });
    // Joining without pumping keeps the message thread blocked. The call waits at least two
    // seconds, gives up and returns false, but its restore stays queued.
    hostThread.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2000ms);
    EXPECT_FALSE(restored);
    // The answer is the text just handed over, not the working state, which the restore has not
    // reached yet. A host saving at this moment keeps what it asked for.
    EXPECT_EQ(askedAgain, handedOver);
    EXPECT_EQ(c.uiViewState, json::object());

    // The queued restore runs now. Its caller has long returned, so the host is told through the
    // deferred announcement, once.
    a->host.Pump();
    EXPECT_EQ(c.uiViewState, json({{"tab", "mixer"}}));
    EXPECT_EQ(a->host.deferredRestoredCount, 1);
    EXPECT_FALSE(c.restoringHostState.load());
    EXPECT_FALSE(c.holdingHostCalls.load());
    // The queue is empty: the host's next request is answered on the message thread.
    std::string fresh;
    std::atomic<bool> done{false};
    std::thread again([&] {
        fresh = c.SerializeState();
        done = true;
    });
    // This time the test pumps while the host thread waits, so the request is answered with the
    // restored state.
    ASSERT_TRUE(a->host.PumpUntil([&] { return done.load(); }));
    again.join();
    EXPECT_EQ(json::parse(fresh)["uiViewState"], json({{"tab", "mixer"}}));
    EXPECT_EQ(a->host.deferredRestoredCount, 1);
}

TEST_F(HostCallsConcurrency, AfterTheControllerShutsDownHostCallsReturnAtOnce) {
    auto a = MakeInstance();
    a->controller->hostStateRelay->Shutdown();
    const auto start = std::chrono::steady_clock::now();
    bool restored = true;
    std::thread hostThread([&] { restored = a->controller->DeserializeState("{}"); });
    hostThread.join();
    EXPECT_FALSE(restored);
    // Nothing pumps here either, so a return within 200 ms, far below the two-second wait, shows
    // that the call did not wait at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

}  // namespace
}  // namespace raredazo::test
