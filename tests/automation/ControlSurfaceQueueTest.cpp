/*
 * Checks a queue that carries controller requests and MIDI events from one thread to another.
 * Requests wait as at most one entry per kind until TakePending removes them all. MIDI events go
 * to an apply list emptied by DrainMidiForApply and, while logging is on, to a separate log that
 * PublishMidiLog sends as JSON text. The last test runs a producer against a polling consumer.
 */
#include "engine/automation/ControlSurfaceQueue.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/AllocationCounter.h"

namespace raredazo::test {
namespace {

using Request = ControlSurfaceQueue::Request;
using Kind = Request::Kind;

TEST(ControlSurfaceQueue, RequestsCoalesceToOnePerKindInTheOrderLastRequested) {
    ControlSurfaceQueue queue(nullptr);
    // Bank deltas add up, here 1 + 1 + 1 - 1 = 2, whereas scene and preset requests keep just the
    // newest value.
    for (int i = 0; i < 3; ++i) queue.AddSetlistBankDelta(1);
    queue.AddSetlistBankDelta(-1);
    EXPECT_EQ(queue.TakePending(), (std::vector<Request>{{Kind::SetlistBankDelta, 2}}));

    queue.RequestScene(2);
    queue.RequestSetlistPreset(1);
    // This replaces scene 2 with 4 and also moves the scene behind the preset request made in
    // between.
    queue.RequestScene(4);
    EXPECT_TRUE(queue.HasPending());
    EXPECT_EQ(queue.TakePending(), (std::vector<Request>{{Kind::SetlistPreset, 1}, {Kind::Scene, 4}}));
    EXPECT_FALSE(queue.HasPending());

    queue.AddSetlistBankDelta(3);
    queue.RequestSetlistBankSelect(7);
    queue.AddSetlistBankDelta(-3);  // sums to 0, still delivered, now behind the bank number
    EXPECT_EQ(queue.TakePending(), (std::vector<Request>{{Kind::SetlistBankSelect, 7}, {Kind::SetlistBankDelta, 0}}));
    EXPECT_TRUE(queue.TakePending().empty());
}

TEST(ControlSurfaceQueue, AppliesAtMost256EventsInOrderAndLogsAtMost512) {
    std::vector<std::string> sent;
    ControlSurfaceQueue queue([&](const std::string& text) { sent.push_back(text); });
    queue.SetMidiLogEnabled(true);
    // 600 events overfill both limits. Splitting i over the two data bytes keeps each below 128,
    // and sampleOffset carries i itself so the order can be checked.
    for (int i = 0; i < 600; ++i)
        queue.EnqueueMidi({0xB0, static_cast<std::uint8_t>(i % 128), static_cast<std::uint8_t>(i / 128), i});
    std::vector<int> applied;
    queue.DrainMidiForApply([&](const MidiEvent& event) { applied.push_back(event.sampleOffset); });
    ASSERT_EQ(applied.size(), 256u);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(applied[static_cast<std::size_t>(i)], i);
    // The 344 events beyond the limit are dropped, not held back for the next drain.
    EXPECT_FALSE(queue.HasMidiToApply());
    queue.PublishMidiLog();
    // The log is bounded separately and keeps the oldest entries: the first line sent is event 0,
    // and the last 88 events never appear.
    ASSERT_EQ(sent.size(), 512u);
    EXPECT_EQ(sent[0], R"({"channel":0,"data1":0,"data2":0,"midiType":"CC","type":"midiLog"})");
    sent.clear();
    queue.PublishMidiLog();
    EXPECT_TRUE(sent.empty());

    // Switching off drops what was logged; names by status.
    queue.EnqueueMidi({0x90, 1, 1, 0});
    queue.SetMidiLogEnabled(false);
    queue.SetMidiLogEnabled(true);
    // A note-on status with velocity 0 is named NoteOff. The channel printed is the low four bits
    // of the status byte even where the name is Unknown, so 0xF8 gives 8 and 0x45 gives 5.
    queue.EnqueueMidi({0x92, 60, 0, 0});
    queue.EnqueueMidi({0xF8, 0, 0, 0});
    queue.EnqueueMidi({0x45, 0, 0, 0});
    queue.EnqueueMidi({0xE1, 0, 64, 0});
    queue.PublishMidiLog();
    EXPECT_EQ(sent, (std::vector<std::string>{
                        R"({"channel":2,"data1":60,"data2":0,"midiType":"NoteOff","type":"midiLog"})",
                        R"({"channel":8,"data1":0,"data2":0,"midiType":"Unknown","type":"midiLog"})",
                        R"({"channel":5,"data1":0,"data2":0,"midiType":"Unknown","type":"midiLog"})",
                        R"({"channel":1,"data1":0,"data2":64,"midiType":"PitchBend","type":"midiLog"})"}));
}

TEST(ControlSurfaceQueue, TheAudioSideNeverAllocatesOrWaits) {
    ControlSurfaceQueue queue([](const std::string&) {});
    queue.SetMidiLogEnabled(true);
    // Counting starts after the queue is built and logging is on, so the setup may allocate.
    AllocationGuard guard;
    for (int block = 0; block < 4; ++block) {
        // 300 events overfill the apply list in each block, and 1200 in total overfill the log, so
        // the paths for full storage are counted too.
        for (int i = 0; i < 300; ++i) queue.EnqueueMidi({0xB0, 7, 1, i});
        queue.AddSetlistBankDelta(1);
        queue.RequestScene(block);
        int applied = 0;
        queue.DrainMidiForApply([&](const MidiEvent&) { ++applied; });
        EXPECT_EQ(applied, 256);
    }
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

TEST(ControlSurfaceQueueConcurrency, ParkedRequestsAreNeverLostOrCountedTwice) {
    ControlSurfaceQueue queue(nullptr);
    constexpr int kSteps = 200000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < kSteps; ++i) {
            queue.AddSetlistBankDelta(1);
            // Scene values only rise (0, 16, 32 and so on), which lets the consumer notice one
            // that is stale or delivered twice.
            if (i % 16 == 0) queue.RequestScene(i);
        }
        done = true;
    });
    long long total = 0;
    int lastScene = -1;
    auto drain = [&] {
        for (const Request& request : queue.TakePending()) {
            if (request.kind == Kind::SetlistBankDelta)
                total += request.value;
            else if (request.kind == Kind::Scene) {
                EXPECT_GT(request.value, lastScene);
                lastScene = request.value;
            }
        }
    };
    while (!done.load()) drain();
    producer.join();
    // Requests made after the loop's last drain are still parked, so one more drain is needed once
    // the producer has ended.
    drain();
    // A lost delta would leave the total below 200000 and one counted twice would push it above.
    EXPECT_EQ(total, kSteps);
    // Integer division rounds 199999 down to a multiple of 16, giving 199984, the last scene
    // requested.
    EXPECT_EQ(lastScene, (kSteps - 1) / 16 * 16);
}

}  // namespace
}  // namespace raredazo::test
