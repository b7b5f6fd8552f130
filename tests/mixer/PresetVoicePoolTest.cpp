/*
 * Follows voices through the pool: staged, committed by a swap, replacement or addition, faded by
 * AdvanceRamps and, once finished, passed to the DspReaper by CollectFinishedFadeOuts. Retiring
 * voices stay in Voices() ahead of the voice swapped in after them, while Find and LiveCount pass
 * over them. Voices that a commit cuts or removes outright wait inside the pool until
 * HandOverRetired. The hand-over of finished voices gives way to a busy reaper or an open
 * ReadScope, so tests that need it done repeat it.
 */
#include "engine/mixer/PresetVoicePool.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "engine/mixer/DspReaper.h"

namespace raredazo {
namespace {

using FadeState = PresetInstance::FadeState;

// A voice with hasTail set goes into TailHold when replaced, provided the pool's tail seconds are
// above zero; otherwise it gets the short swap fade.
std::unique_ptr<PresetInstance> Voice(const std::string& id, bool hasTail = false) {
    auto voice = std::make_unique<PresetInstance>();
    voice->config.id = id;
    voice->config.name = id + "-name";
    voice->hasTail = hasTail;
    return voice;
}

class PresetVoicePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        reaper.Start();
        pool.Prepare(48000.0);
    }

    // The index shifts whenever an earlier voice leaves, and the pointer is good only while the
    // pool keeps the voice.
    PresetInstance* At(std::size_t i) { return pool.Voices()[i].get(); }

    // Later blocks retry a hand-over that met the retirement thread in a pass.
    void CollectUntil(std::size_t voices) {
        // The time limit turns a hand-over that never succeeds into a failed size check in the
        // caller instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pool.Voices().size() > voices && std::chrono::steady_clock::now() < deadline) {
            pool.CollectFinishedFadeOuts();
            if (pool.Voices().size() > voices) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void Swap(const std::string& id, bool hasTail = false) {
        pool.Stage(Voice(id, hasTail));
        // A failed ASSERT leaves only this helper, so the calling test would run on.
        ASSERT_TRUE(pool.CommitSwap());
    }

    // Declared before the pool, which holds a pointer to it, so that it is destroyed after the
    // pool.
    DspReaper reaper;
    PresetVoicePool pool{&reaper};
};

TEST_F(PresetVoicePoolTest, PrepareSetsTheQuarterSecondFade) {
    EXPECT_EQ(pool.FadeOutSamples(), 12000);
    pool.Prepare(44100.0);
    EXPECT_EQ(pool.FadeOutSamples(), 11025);
    // A quarter second at 2 Hz is half a sample; the length still comes out as 1, not 0.
    pool.Prepare(2.0);
    EXPECT_EQ(pool.FadeOutSamples(), 1);
}

TEST_F(PresetVoicePoolTest, SwapWithNothingStagedKeepsEverything) {
    pool.Install(Voice("a"));
    EXPECT_FALSE(pool.CommitSwap());
    EXPECT_EQ(pool.LiveCount(), 1);
    EXPECT_EQ(At(0)->State(), FadeState::None);
}

TEST_F(PresetVoicePoolTest, SwapRetiresMutedAtOnceAndFadesTheRest) {
    pool.Install(Voice("a"));
    pool.Install(Voice("b"));
    // A muted voice cannot be heard, so it needs no fade and leaves Voices() within the commit.
    // That is why c lands at index 1.
    pool.Find("b")->config.mute = true;
    Swap("c");
    ASSERT_EQ(pool.Voices().size(), 2u);
    EXPECT_EQ(At(0)->config.id, "a");
    EXPECT_EQ(At(0)->State(), FadeState::FadingOut);
    EXPECT_EQ(At(0)->fadeRemaining, 1024);
    EXPECT_EQ(At(1)->config.id, "c");
    EXPECT_EQ(At(1)->State(), FadeState::FadingIn);
    EXPECT_EQ(At(1)->fadeLength, 1024);
    // a is still at index 0 and fading, but a lookup by id no longer finds it.
    EXPECT_EQ(pool.Find("a"), nullptr);
    EXPECT_EQ(pool.Staged(), nullptr);
}

TEST_F(PresetVoicePoolTest, FiveQuickSwapsKeepAtMostThreeRetiring) {
    // No ramp advances between the swaps, so no voice finishes by itself. The fifth and sixth
    // swaps each exceed the limit and cut the oldest, a and then b, leaving c, d and e beside the
    // live f.
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
        Swap(id);
        EXPECT_LE(pool.RetiringCount(), 3);
    }
    EXPECT_EQ(pool.RetiringCount(), 3);
    EXPECT_EQ(pool.LiveCount(), 1);
    ASSERT_EQ(pool.Voices().size(), 4u);
    EXPECT_EQ(At(0)->config.id, "c");
    EXPECT_EQ(At(3)->config.id, "f");
}

// A commit runs under the engine mutex, which the audio thread waits out: it
// must never wait for the retirement thread's lock (held, say, by that thread
// while it is preempted). Voices the commits cut and remove wait in the pool
// and reach the retirement thread when the message thread hands them over.
TEST_F(PresetVoicePoolTest, CommitsNeverWaitForTheRetirementThreadsLock) {
    std::atomic<bool> done{false};
    {
        auto held = reaper.LockForTesting();
        // The commits need their own thread: this one holds the lock and must stay free to notice
        // that they are stuck.
        std::thread commits([&] {
            for (const char* id : {"a", "b", "c", "d", "e", "f"}) Swap(id);
            pool.Remove("f");
            // A muted slot's voice leaves at once when the slot gets a new one.
            pool.Install(Voice("m"));
            pool.Find("m")->config.mute = true;
            pool.Stage(Voice("m"));
            EXPECT_TRUE(pool.CommitReplacement("m"));
            done = true;
        });
        // Waits about two seconds at least before giving up. The lock is released before the join,
        // so a blocked commit can still finish and the test fails instead of hanging.
        for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(done.load()) << "a commit waited for the retirement thread's lock";
        held.unlock();
        commits.join();
    }
    EXPECT_EQ(pool.LiveCount(), 1);
    EXPECT_EQ(pool.RetiredWaiting(), 4u);  // a and b cut by the limit, f removed, the muted m replaced
    const std::size_t pendingBefore = reaper.PendingVoiceCount();
    pool.HandOverRetired();
    EXPECT_EQ(pool.RetiredWaiting(), 0u);
    // Only an upper bound holds, because the running retirement thread may already have destroyed
    // some of the voices.
    EXPECT_LE(reaper.PendingVoiceCount(), pendingBefore + 4);
}

TEST_F(PresetVoicePoolTest, OnlyTheLatestReplacedVoiceKeepsItsTail) {
    pool.SetTailSeconds(2.0);
    Swap("a", true);
    Swap("b", true);
    EXPECT_EQ(At(0)->State(), FadeState::TailHold);
    // 2 s x 48000 Hz = 96000 frames of hold.
    EXPECT_EQ(At(0)->holdRemaining, 96000);
    Swap("c", true);
    EXPECT_EQ(At(0)->State(), FadeState::FadingOut);
    // A tail cut short by a newer one fades over the quarter second, 12000 frames, not over the
    // 1024 of a plain swap.
    EXPECT_EQ(At(0)->fadeLength, 12000);
    EXPECT_EQ(At(1)->State(), FadeState::TailHold);
}

TEST_F(PresetVoicePoolTest, TailSecondsAreClamped) {
    // Pairs of input and stored value. Infinity gives 0 and not the upper limit of 20: values that
    // are not finite count as no tail.
    const std::pair<double, double> cases[] = {{25.0, 20.0},
                                               {-1.0, 0.0},
                                               {std::numeric_limits<double>::quiet_NaN(), 0.0},
                                               {std::numeric_limits<double>::infinity(), 0.0},
                                               {1.5, 1.5}};
    for (const auto& [in, stored] : cases) {
        pool.SetTailSeconds(in);
        EXPECT_EQ(pool.GetTailSeconds(), stored) << in;
    }
    // With zero seconds even a voice that has a tail gets the plain 1024-frame fade.
    pool.SetTailSeconds(0.0);
    Swap("a", true);
    Swap("b", true);
    EXPECT_EQ(At(0)->State(), FadeState::FadingOut);
    EXPECT_EQ(At(0)->fadeLength, 1024);
}

TEST_F(PresetVoicePoolTest, ReplacementInheritsTheSlot) {
    pool.Install(Voice("slot"));
    auto* old = pool.Find("slot");
    old->config.solo = true;
    old->config.pan = -1.0;
    old->config.mix = 0.4;
    auto replacement = Voice("slot");
    replacement->config.name = "new name";
    pool.Stage(std::move(replacement));
    ASSERT_TRUE(pool.CommitReplacement("slot"));
    auto* now = pool.Find("slot");
    ASSERT_NE(now, old);
    EXPECT_TRUE(now->config.solo);
    EXPECT_EQ(now->config.pan, -1.0);
    EXPECT_EQ(now->config.mix, 0.4);
    EXPECT_EQ(now->config.name, "new name");
    EXPECT_EQ(now->State(), FadeState::FadingIn);
    // Solo moves to the new voice and is cleared on the old one. Reading old is still valid here
    // because an unmuted voice stays in the pool while it fades.
    EXPECT_FALSE(old->config.solo);
    EXPECT_TRUE(old->IsRetiring());
}

TEST_F(PresetVoicePoolTest, ReplacementOfAMutedVoiceTakesItsPlace) {
    pool.Install(Voice("a"));
    pool.Install(Voice("b"));
    pool.Find("a")->config.mute = true;
    // The staged voice itself is not muted, so the mute seen below is taken over from the slot.
    // The old voice leaves at once and the new one gets its index, ahead of b.
    pool.Stage(Voice("a"));
    ASSERT_TRUE(pool.CommitReplacement("a"));
    ASSERT_EQ(pool.Voices().size(), 2u);
    EXPECT_EQ(At(0)->config.id, "a");
    EXPECT_TRUE(At(0)->config.mute);
    EXPECT_EQ(At(0)->State(), FadeState::FadingIn);
}

TEST_F(PresetVoicePoolTest, CommitsThatDoNotMatchChangeNothing) {
    pool.Install(Voice("a"));
    pool.Stage(Voice("b"));
    // The staged id must match the one asked for, and a live voice must have it: the first call
    // fails on the former, the second on the latter. A refused commit leaves the voice staged.
    EXPECT_FALSE(pool.CommitReplacement("a"));
    EXPECT_FALSE(pool.CommitReplacement("b"));
    ASSERT_NE(pool.Staged(), nullptr);

    pool.Stage(Voice("a"));
    // An addition needs an id that is not yet in use. Unlike a swap, it starts its voice in None
    // at full gain, with no fade-in.
    EXPECT_FALSE(pool.CommitAddition("a"));
    ASSERT_NE(pool.Staged(), nullptr);
    pool.Stage(Voice("c"));
    EXPECT_TRUE(pool.CommitAddition("c"));
    EXPECT_EQ(pool.Find("c")->State(), FadeState::None);
    EXPECT_EQ(pool.LiveCount(), 2);
}

TEST_F(PresetVoicePoolTest, RenameAndRemove) {
    pool.Install(Voice("a"));
    pool.Install(Voice("b"));
    // Refused because b is taken; an unknown or empty source id is refused too. A refusal also
    // leaves the display name alone.
    EXPECT_FALSE(pool.Rename("a", "b", "x"));
    EXPECT_FALSE(pool.Rename("", "z", "x"));
    EXPECT_FALSE(pool.Rename("missing", "z", "x"));
    EXPECT_EQ(pool.Find("a")->config.name, "a-name");
    // Keeping the same id is not a clash with itself, so this changes only the name.
    EXPECT_TRUE(pool.Rename("a", "a", "shown"));
    EXPECT_EQ(pool.Find("a")->config.name, "shown");
    EXPECT_TRUE(pool.Rename("a", "z", "zed"));
    EXPECT_EQ(pool.Find("a"), nullptr);
    EXPECT_EQ(pool.Find("z")->config.name, "zed");

    pool.Remove("z");
    pool.Remove("missing");
    ASSERT_EQ(pool.Voices().size(), 1u);
    EXPECT_EQ(At(0)->config.id, "b");
}

TEST_F(PresetVoicePoolTest, FinishedVoiceWaitsWhileTheReaperIsBusy) {
    Swap("a");
    Swap("b");
    pool.AdvanceRamps(1024);
    ASSERT_TRUE(At(0)->IsFinished());
    {
        // With the lock held the collection must return without waiting; the finished voice then
        // stays in the pool and still counts as retiring.
        auto lock = reaper.LockForTesting();
        pool.CollectFinishedFadeOuts();
    }
    EXPECT_EQ(pool.Voices().size(), 2u);
    EXPECT_EQ(pool.RetiringCount(), 1);
    CollectUntil(1);
    ASSERT_EQ(pool.Voices().size(), 1u);
    EXPECT_EQ(At(0)->config.id, "b");
}

TEST_F(PresetVoicePoolTest, ReadScopeDelaysTheHandOver) {
    Swap("a");
    Swap("b");
    pool.AdvanceRamps(2048);
    {
        // Scope and collection share this thread, so a collection that waited for the reader would
        // never return.
        PresetVoicePool::ReadScope scope(pool);
        pool.CollectFinishedFadeOuts();
        EXPECT_EQ(pool.Voices().size(), 2u);
    }
    CollectUntil(1);
    EXPECT_EQ(pool.Voices().size(), 1u);
}

// One thread reads the voices over and over while the other swaps, advances and collects. At most
// one live voice may be seen at a time; an erase under the reader's loop would break its
// iteration.
TEST(PresetVoicePoolConcurrency, ReadersNeverSeeAnEraseInProgress) {
    DspReaper reaper;
    reaper.Start();
    PresetVoicePool pool(&reaper);
    pool.Prepare(48000.0);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            PresetVoicePool::ReadScope scope(pool);
            int live = 0;
            for (const auto& voice : pool.Voices()) live += voice->IsLive() && !voice->config.id.empty() ? 1 : 0;
            EXPECT_LE(live, 1);
            reads.fetch_add(1);
        }
    });
    while (reads.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 300; ++i) {
        std::this_thread::yield();
        // Message side (the test thread stands for both; they never overlap in the product).
        std::string id = "v";  // built up, not "v" + ...: g++ 12 warns falsely on that at -O3
        id += std::to_string(i);
        pool.Stage(Voice(id));
        pool.CommitSwap();
        // Audio side.
        pool.AdvanceRamps(512);
        pool.CollectFinishedFadeOuts();
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    // One live voice plus at most three retiring ones. The exact number depends on how often the
    // reader put off a hand-over.
    EXPECT_LE(pool.Voices().size(), 4u);
}

}  // namespace
}  // namespace raredazo
