#include "engine/mixer/PresetVoicePool.h"

#include <algorithm>
#include <cmath>

#include <sched.h>

#include "engine/mixer/DspReaper.h"

namespace raredazo {

// What a commit runs under the engine mutex is marked hot: the compiler puts
// these functions side by side, so that a commit after a pause fetches its code
// from one or two pages instead of from pages spread over the engine (the
// switch bench, `BM_PresetSwitchDropouts`, holds the mutex about half as long
// after a pause so).

PresetVoicePool::ReadScope::ReadScope(const PresetVoicePool& pool) : pool_(pool) {
    pool_.readers_.fetch_add(1, std::memory_order_seq_cst);
    if (pool_.writer_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    while (pool_.collecting_.load(std::memory_order_seq_cst)) sched_yield();
}

PresetVoicePool::ReadScope::~ReadScope() {
    pool_.readers_.fetch_sub(1, std::memory_order_seq_cst);
}

[[gnu::hot]] PresetVoicePool::WriteScope::WriteScope(PresetVoicePool& pool) : pool_(pool) {
    if (pool_.writeDepth_++ > 0) return;
    // Same handshake as the audio thread's erase pass, but retried: a writer on
    // the message thread may wait for readers, the audio thread never does.
    for (;;) {
        if (!pool_.collecting_.exchange(true, std::memory_order_seq_cst)) {
            if (pool_.readers_.load(std::memory_order_seq_cst) == 0) {
                pool_.writer_.store(std::this_thread::get_id(), std::memory_order_relaxed);
                return;
            }
            pool_.collecting_.store(false, std::memory_order_seq_cst);
        }
        sched_yield();
    }
}

[[gnu::hot]] PresetVoicePool::WriteScope::~WriteScope() {
    if (--pool_.writeDepth_ == 0) {
        pool_.writer_.store(std::thread::id{}, std::memory_order_relaxed);
        pool_.collecting_.store(false, std::memory_order_seq_cst);
    }
}

namespace {

// Room reserved for the voice list and the hand-over list at construction: a
// commit appends without allocating (live voices, three retiring, a few
// finished ones waiting for the audio thread's hand-over).
constexpr std::size_t kReservedVoices = 32;

}  // namespace

PresetVoicePool::PresetVoicePool(DspReaper* reaper) : reaper_(reaper) {
    voices_.reserve(kReservedVoices);
    outbox_.reserve(kReservedVoices);
}

PresetVoicePool::~PresetVoicePool() = default;

void PresetVoicePool::Prepare(double sampleRate) {
    sampleRate_ = sampleRate;
    fadeOutSamples_ = static_cast<std::int32_t>(std::max(1L, std::lround(sampleRate * 0.25)));
}

[[gnu::hot]] PresetInstance* PresetVoicePool::Find(const std::string& id) {
    for (auto& voice : voices_)
        if (voice->IsLive() && voice->config.id == id) return voice.get();
    return nullptr;
}

[[gnu::hot]] const PresetInstance* PresetVoicePool::Find(const std::string& id) const {
    return const_cast<PresetVoicePool*>(this)->Find(id);
}

void PresetVoicePool::Install(std::unique_ptr<PresetInstance> voice) {
    if (!voice) return;
    WriteScope scope(*this);
    voices_.push_back(std::move(voice));
}

void PresetVoicePool::Stage(std::unique_ptr<PresetInstance> voice) {
    staged_ = std::move(voice);
}

[[gnu::hot]] bool PresetVoicePool::CommitAddition(const std::string& id) {
    if (!staged_ || staged_->config.id != id || Find(id) != nullptr) return false;
    WriteScope scope(*this);
    voices_.push_back(std::move(staged_));
    return true;
}

[[gnu::hot]] bool PresetVoicePool::CommitReplacement(const std::string& id) {
    PresetInstance* old = Find(id);
    if (old == nullptr || !staged_ || staged_->config.id != id) return false;
    WriteScope scope(*this);
    auto replacement = std::move(staged_);
    const std::string name = replacement->config.name;
    replacement->config = old->config;
    replacement->config.name = name;
    replacement->BeginFadeIn(kSwapFadeSamples);

    if (old->config.mute) {
        auto it = std::find_if(voices_.begin(), voices_.end(), [old](const auto& v) { return v.get() == old; });
        outbox_.push_back(std::move(*it));
        *it = std::move(replacement);
        return true;
    }
    RetireSuperseded(*old);
    voices_.push_back(std::move(replacement));
    LimitTailing();
    LimitRetiring();
    return true;
}

[[gnu::hot]] bool PresetVoicePool::CommitSwap() {
    if (!staged_) return false;
    WriteScope scope(*this);
    for (std::size_t i = 0; i < voices_.size();) {
        PresetInstance& voice = *voices_[i];
        if (voice.config.mute) {
            TakeOutAndRetire(i);
            continue;
        }
        if (voice.IsLive()) RetireSuperseded(voice);
        ++i;
    }
    LimitTailing();
    LimitRetiring();
    staged_->BeginFadeIn(kSwapFadeSamples);
    voices_.push_back(std::move(staged_));
    return true;
}

[[gnu::hot]] void PresetVoicePool::Remove(const std::string& id) {
    for (std::size_t i = 0; i < voices_.size(); ++i)
        if (voices_[i]->IsLive() && voices_[i]->config.id == id) {
            WriteScope scope(*this);
            TakeOutAndRetire(i);
            return;
        }
}

[[gnu::hot]] bool PresetVoicePool::Rename(const std::string& oldId, const std::string& newId,
                                          const std::string& newName) {
    if (oldId.empty() || newId.empty()) return false;
    PresetInstance* voice = Find(oldId);
    if (voice == nullptr) return false;
    if (oldId != newId && Find(newId) != nullptr) return false;
    WriteScope scope(*this);
    voice->config.id = newId;
    voice->config.name = newName;
    return true;
}

void PresetVoicePool::SetTailSeconds(double seconds) {
    const double value = std::isfinite(seconds) ? std::clamp(seconds, 0.0, kLongestTailSeconds) : 0.0;
    tailSeconds_.store(value, std::memory_order_relaxed);
}

[[gnu::hot]] std::int32_t PresetVoicePool::TailHoldSamples() const {
    const double seconds = GetTailSeconds();
    if (seconds <= 0.0) return 0;
    return static_cast<std::int32_t>(RoundHalfAwayFromZero(seconds * sampleRate_));
}

[[gnu::hot]] void PresetVoicePool::RetireSuperseded(PresetInstance& voice) {
    voice.config.solo = false;
    const std::int32_t hold = TailHoldSamples();
    if (hold > 0 && voice.hasTail)
        voice.BeginTail(kSwapFadeSamples, hold);
    else
        voice.BeginFadeOut(kSwapFadeSamples);
}

[[gnu::hot]] void PresetVoicePool::LimitTailing() {
    int holding = 0;
    for (const auto& voice : voices_)
        if (voice->State() == PresetInstance::FadeState::TailHold) ++holding;
    for (auto& voice : voices_) {
        if (holding <= kTailHoldsAtOnce) break;
        if (voice->State() == PresetInstance::FadeState::TailHold) {
            voice->BeginFadeOut(fadeOutSamples_);
            --holding;
        }
    }
}

[[gnu::hot]] void PresetVoicePool::LimitRetiring() {
    WriteScope scope(*this);
    int retiring = CountRetiring();
    for (std::size_t i = 0; i < voices_.size() && retiring > kRetiringAtOnce;) {
        if (voices_[i]->IsRetiring()) {
            TakeOutAndRetire(i);
            --retiring;
            continue;
        }
        ++i;
    }
}

// Audio path: no allocation, no lock.
void PresetVoicePool::AdvanceRamps(int n) {
    for (auto& voice : voices_) voice->AdvanceRamps(n, fadeOutSamples_);
}

// Audio path: no allocation, never waits; the reaper is only try-locked.
void PresetVoicePool::CollectFinishedFadeOuts() {
    const bool anyFinished =
        std::any_of(voices_.begin(), voices_.end(), [](const auto& voice) { return voice->IsFinished(); });
    if (!anyFinished) return;
    collecting_.exchange(true, std::memory_order_seq_cst);
    if (readers_.load(std::memory_order_seq_cst) != 0) {
        collecting_.store(false, std::memory_order_seq_cst);
        return;
    }
    for (std::size_t i = 0; i < voices_.size();) {
        if (voices_[i]->IsFinished() && !voices_[i]->HeldByWorker() && reaper_->TryRetireRealtime(voices_[i])) {
            voices_.erase(voices_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
    collecting_.store(false, std::memory_order_seq_cst);
}

int PresetVoicePool::LiveCount() const {
    ReadScope scope(*this);
    return static_cast<int>(std::count_if(voices_.begin(), voices_.end(), [](const auto& v) { return v->IsLive(); }));
}

int PresetVoicePool::RetiringCount() const {
    ReadScope scope(*this);
    return CountRetiring();
}

[[gnu::hot]] int PresetVoicePool::CountRetiring() const {
    return static_cast<int>(
        std::count_if(voices_.begin(), voices_.end(), [](const auto& v) { return v->IsRetiring(); }));
}

[[gnu::hot]] void PresetVoicePool::TakeOutAndRetire(std::size_t index) {
    auto voice = std::move(voices_[index]);
    voices_.erase(voices_.begin() + static_cast<std::ptrdiff_t>(index));
    outbox_.push_back(std::move(voice));
}

namespace {

// Asks for the cache lines of `bytes` bytes from `first` (the commit then
// writes them; a read prefetch fetches them as fast as one for writing would
// and is known to every x86-64 processor). A prefetch never faults and never
// waits; as an asm statement it is not dropped for having no effect the
// compiler can see.
void Prefetch(const void* first, std::size_t bytes) {
    const char* begin = static_cast<const char*>(first);
    const char* end = begin + bytes;
    const auto prefetch = [](const char* line) { asm volatile("prefetcht0 %0" : : "m"(*line)); };
    for (const char* line = begin; line < end; line += 64) prefetch(line);
    prefetch(end - 1);
}

}  // namespace

void PresetVoicePool::PrefetchForCommit() const {
    // The scope's count is a write to the line of the guard words.
    ReadScope scope(*this);
    Prefetch(this, sizeof(*this));
    // The commit erases, appends and moves voices out: both lists, one more
    // entry than the pool holds.
    const std::size_t entries = (voices_.size() + 1) * sizeof(VoiceList::value_type);
    Prefetch(voices_.data(), entries);
    Prefetch(outbox_.data(), entries);
    const auto prefetchVoice = [](const PresetInstance& voice) {
        Prefetch(&voice.config, sizeof(voice.config));
        const auto* fadeFields = reinterpret_cast<const char*>(&voice.lateJob);
        const auto* fadeEnd = reinterpret_cast<const char*>(&voice.holdRemaining + 1);
        Prefetch(fadeFields, static_cast<std::size_t>(fadeEnd - fadeFields));
    };
    for (const auto& voice : voices_) prefetchVoice(*voice);
    if (staged_) prefetchVoice(*staged_);
}

void PresetVoicePool::HandOverRetired() {
    for (auto& voice : outbox_) reaper_->Retire(std::move(voice));
    outbox_.clear();
}

}  // namespace raredazo
