/*
 * Checks a queue that gathers parameter changes from several producers into one slot per target,
 * each holding the newest value, until the message thread drains it. Push finds or claims a slot
 * and reports whether there was room; TakePending and TakeOverflow read and reset the pending
 * signal and the count of refused changes. The tests cover folding, a full queue and producers
 * running alongside the drain.
 */
#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/automation/NodeChangeQueue.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

// Every call makes a new object, so two bindings with equal text have different addresses and the
// tests can tell comparison by content from comparison by pointer.
std::shared_ptr<const NodeAddressBinding> Binding(const std::string& target, const std::string& key) {
    return std::make_shared<const NodeAddressBinding>(NodeAddressBinding{target, key});
}

std::shared_ptr<const std::string> Node(const std::string& id) {
    return std::make_shared<const std::string>(id);
}

TEST(NodeChangeQueue, OneSlotPerTargetInFirstArrivalOrderWithTheLatestValue) {
    NodeChangeQueue queue;
    const auto gain = Binding("", "gain");
    const auto bypass = Binding("amp-type", "");
    EXPECT_FALSE(queue.HasPending());
    queue.Push(gain, Node("a"), 0.1);
    queue.Push(bypass, nullptr, 1.0);
    queue.Push(gain, Node("b"), 0.2);
    queue.Push(gain, Node("a"), 0.3);                 // same node and key: folded
    queue.Push(Binding("", "gain"), Node("a"), 0.4);  // another binding object, same target
    // The key differs from the earlier empty one, yet without a node this change folds into the
    // same slot, taking its value from 1.0 to 0.0.
    queue.Push(Binding("amp-type", "x"), nullptr, 0.0);
    ASSERT_TRUE(queue.HasPending());
    EXPECT_TRUE(queue.TakePending());
    // TakePending clears only the signal; the changes themselves stay queued until Drain.
    EXPECT_FALSE(queue.HasPending());

    std::vector<NodeChangeQueue::Change> out;
    queue.Drain(out);
    // Six pushes leave three targets, in the order they first arrived: gain on "a", the amp type,
    // then gain on "b". Later values do not move a slot.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(*out[0].nodeId, "a");
    EXPECT_EQ(out[0].value, 0.4);
    EXPECT_EQ(out[1].nodeId, nullptr);
    EXPECT_EQ(out[1].value, 0.0);
    EXPECT_EQ(*out[2].nodeId, "b");
    out.clear();
    queue.Drain(out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(queue.TakeOverflow(), 0u);
}

TEST(NodeChangeQueue, AFullQueueCountsWhatFindsNoRoomAndProducersNeverTouchTheHeap) {
    NodeChangeQueue queue;
    const auto key = Binding("", "gain");
    std::vector<std::shared_ptr<const std::string>> nodes;
    // 131 nodes are three more than the 128 slots. They are created before the guard because
    // make_shared allocates.
    for (int i = 0; i < 131; ++i) nodes.push_back(Node("n" + std::to_string(i)));
    test::AllocationGuard guard;
    for (int i = 0; i < 131; ++i) EXPECT_EQ(queue.Push(key, nodes[i], i), i < 128);
    // A full queue refuses new targets only; a change for a target already queued still overwrites
    // its value.
    EXPECT_TRUE(queue.Push(key, nodes[5], -1.0));  // its target still has a slot
    EXPECT_EQ(guard.HeapOperations(), 0u);
    EXPECT_EQ(queue.TakeOverflow(), 3u);
    EXPECT_EQ(queue.TakeOverflow(), 0u);
    std::vector<NodeChangeQueue::Change> out;
    out.reserve(128);
    queue.Drain(out);
    ASSERT_EQ(out.size(), 128u);
    // Slot 5 kept its place and holds -1.0 instead of the 5 pushed first.
    EXPECT_EQ(out[5].value, -1.0);
    // Freed slots take new changes.
    EXPECT_TRUE(queue.Push(key, nodes[130], 2.0));
}

// Producers on several threads move a few controls each while the message
// thread drains: every control's last value arrives, nothing is lost that had
// room, and drained changes hold live references.
TEST(NodeChangeQueueConcurrency, ProducersAndTheDrainRunTogether) {
    NodeChangeQueue queue;
    constexpr int kThreads = 4;
    constexpr int kControls = 8;
    constexpr int kSteps = 20000;
    std::vector<std::shared_ptr<const NodeAddressBinding>> bindings;
    std::vector<std::shared_ptr<const std::string>> nodes;
    for (int t = 0; t < kThreads; ++t)
        for (int c = 0; c < kControls; ++c) {
            // The same eight keys are used by every thread and only the node id tells the threads
            // apart, which gives 4 * 8 = 32 distinct targets.
            bindings.push_back(Binding("", "p" + std::to_string(c)));
            nodes.push_back(Node("t" + std::to_string(t)));
        }
    std::atomic<int> running{kThreads};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&, t] {
            // Each control is written by one thread with rising values, so the last one drained
            // for it must be 20000.
            for (int step = 1; step <= kSteps; ++step)
                for (int c = 0; c < kControls; ++c) {
                    const int index = t * kControls + c;
                    queue.Push(bindings[index], nodes[index], step);
                }
            running.fetch_sub(1);
        });
    // Later drains overwrite earlier entries, so the map ends up with the final value seen for
    // each node and key.
    std::map<std::pair<std::string, std::string>, double> last;
    auto drain = [&] {
        std::vector<NodeChangeQueue::Change> out;
        // The result is ignored because this loop polls and drains whether or not a change was
        // signalled.
        queue.TakePending();
        queue.Drain(out);
        for (const NodeChangeQueue::Change& change : out)
            last[{*change.nodeId, change.binding->paramId}] = change.value;
    };
    while (running.load() > 0) drain();
    for (std::thread& producer : producers) producer.join();
    // Collects what was pushed between the loop's last drain and the end of the producers.
    drain();
    EXPECT_EQ(queue.TakeOverflow(), 0u);  // 32 targets always fit
    ASSERT_EQ(last.size(), static_cast<std::size_t>(kThreads * kControls));
    for (const auto& [target, value] : last) EXPECT_EQ(value, kSteps) << target.first << "/" << target.second;
}

}  // namespace
}  // namespace raredazo
