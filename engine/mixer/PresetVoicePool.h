#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/mixer/PresetInstance.h"

namespace raredazo {

class DspReaper;

// The mixer's preset voices: live ones the user hears and retiring ones still
// fading or ringing out. Stages one new voice at a time and commits it as an
// addition, a replacement of one slot or a swap of everything; caps how many
// voices retire at once; advances the fades after every block and hands finished
// voices to the retirement thread without blocking or allocating.
//
// Threads: the message thread with the engine mutex (commits and limits), or
// without it inside a ReadScope (readers); the audio thread inside the mixer's
// block (AdvanceRamps, CollectFinishedFadeOuts), also under the engine mutex.
class PresetVoicePool {
public:
    using VoiceList = std::vector<std::unique_ptr<PresetInstance>>;

    static constexpr int kSwapFadeSamples = 1024;
    static constexpr double kLongestTailSeconds = 20.0;
    static constexpr int kTailHoldsAtOnce = 1;
    static constexpr int kRetiringAtOnce = 3;

    // Lets a thread without the engine mutex walk the voices while the audio
    // thread may erase finished ones: the audio thread skips its erase pass
    // while a scope is open, a scope opened during a pass waits for its end.
    class ReadScope {
    public:
        explicit ReadScope(const PresetVoicePool& pool);
        ~ReadScope();
        ReadScope(const ReadScope&) = delete;
        ReadScope& operator=(const ReadScope&) = delete;

    private:
        const PresetVoicePool& pool_;
    };

    // Taken by the message thread, with the engine mutex, around changes of the
    // voice list (and by the mixer around replacing or reloading the global
    // executors), so that readers on other threads never see a change half
    // made. Waits until no read scope is open; nests on the same thread.
    class WriteScope {
    public:
        explicit WriteScope(PresetVoicePool& pool);
        ~WriteScope();
        WriteScope(const WriteScope&) = delete;
        WriteScope& operator=(const WriteScope&) = delete;

    private:
        PresetVoicePool& pool_;
    };

    explicit PresetVoicePool(DspReaper* reaper);
    ~PresetVoicePool();
    PresetVoicePool(const PresetVoicePool&) = delete;
    PresetVoicePool& operator=(const PresetVoicePool&) = delete;

    void Prepare(double sampleRate);

    PresetInstance* Find(const std::string& id);
    const PresetInstance* Find(const std::string& id) const;
    void Install(std::unique_ptr<PresetInstance> voice);
    void Stage(std::unique_ptr<PresetInstance> voice);
    bool CommitAddition(const std::string& id);
    bool CommitReplacement(const std::string& id);
    bool CommitSwap();
    void Remove(const std::string& id);
    bool Rename(const std::string& oldId, const std::string& newId, const std::string& newName);

    void SetTailSeconds(double seconds);
    double GetTailSeconds() const { return tailSeconds_.load(std::memory_order_relaxed); }
    std::int32_t TailHoldSamples() const;
    std::int32_t FadeOutSamples() const { return fadeOutSamples_; }

    void RetireSuperseded(PresetInstance& voice);
    void LimitTailing();
    void LimitRetiring();

    // Audio thread.
    void AdvanceRamps(int n);
    void CollectFinishedFadeOuts();

    // Any thread; take a read scope.
    int LiveCount() const;
    int RetiringCount() const;

    // Every voice, live and retiring, in the order added. Walk it under the
    // engine mutex or inside a ReadScope.
    const VoiceList& Voices() const { return voices_; }
    bool Empty() const { return voices_.empty(); }
    const PresetInstance* Staged() const { return staged_.get(); }
    // The staged voice, for bringing it up to date before a commit: on the
    // message thread, with or without the engine mutex (the audio thread never
    // reads it).
    PresetInstance* StagedVoice() { return staged_.get(); }

    // Voices taken out under the engine mutex (removals, mutes, the retiring
    // limit) wait here, so that a commit never waits for the retirement
    // thread's lock; the message thread hands them on after releasing the
    // mutex. Message thread only; the audio thread never sees them.
    void HandOverRetired();
    std::size_t RetiredWaiting() const { return outbox_.size(); }

    // Brings into this thread's cache what the next commit reads and writes:
    // the voice list and its guard words, the list of voices taken out, and
    // each voice's slot settings and fade state, which the audio thread has
    // touched since. The mixer's commit scope runs it right before the engine
    // mutex is taken: the commit under the mutex then finds them at hand
    // instead of fetching them from the audio thread's core. Message thread;
    // takes a read scope, and only prefetches.
    void PrefetchForCommit() const;

private:
    int CountRetiring() const;
    void TakeOutAndRetire(std::size_t index);

    DspReaper* reaper_;
    VoiceList voices_;
    mutable std::atomic<std::int32_t> readers_{0};
    mutable std::atomic<bool> collecting_{false};
    std::unique_ptr<PresetInstance> staged_;
    VoiceList outbox_;
    double sampleRate_ = 44100.0;
    std::atomic<double> tailSeconds_{0.0};
    std::int32_t fadeOutSamples_ = kSwapFadeSamples;
    int writeDepth_ = 0;  // message thread with the engine mutex only
    // The thread holding the write scope; its own read scopes do not wait.
    std::atomic<std::thread::id> writer_{};
};

}  // namespace raredazo
