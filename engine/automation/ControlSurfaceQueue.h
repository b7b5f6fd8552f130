#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/automation/MidiEvent.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// The hand-over between where control-surface input arrives and where it can
// be acted on:
// - navigation requests (setlist position, bank step, bank number, scene),
//   parked from any thread (the audio thread among them) and coalesced to at
//   most one per kind, carried out later on the message thread;
// - MIDI for automation, queued by the audio callback and drained by the next
//   processed block;
// - the MIDI monitor log, published to the UI as "midiLog" messages.
class ControlSurfaceQueue {
public:
    using SendCallback = std::function<void(const std::string&)>;

    struct Request {
        enum class Kind : std::int32_t { SetlistPreset = 0, SetlistBankDelta = 1, SetlistBankSelect = 2, Scene = 3 };
        Kind kind = Kind::SetlistPreset;
        std::int32_t value = 0;
        bool operator==(const Request&) const = default;
    };

    static constexpr std::size_t kApplyCapacity = 256;
    static constexpr std::size_t kLogCapacity = 512;

    explicit ControlSurfaceQueue(SendCallback sendToUi);
    ControlSurfaceQueue(const ControlSurfaceQueue&) = delete;
    ControlSurfaceQueue& operator=(const ControlSurfaceQueue&) = delete;

    // Records a request: one that finds a request of its kind takes its place
    // at the end of the list, its value added to the earlier one when
    // `accumulate` is set. Lock-free and allocation-free: any thread.
    void Park(Request::Kind kind, int value, bool accumulate) QM_NONBLOCKING;
    void RequestSetlistPreset(int position) QM_NONBLOCKING;
    void AddSetlistBankDelta(int delta) QM_NONBLOCKING;
    void RequestSetlistBankSelect(int bank) QM_NONBLOCKING;
    void RequestScene(int sceneIndex) QM_NONBLOCKING;
    bool HasPending() const { return hasPending.load(std::memory_order_acquire); }
    // Message thread: the pending requests in the order their kinds were last
    // requested; the queue is left with none.
    std::vector<Request> TakePending();

    // Audio thread only. Logs the event (when the log is on and its lock is
    // free at once; a busy moment's event is left out of the log) and queues
    // it for the next processed block; past 256 queued events it is dropped.
    void EnqueueMidi(const MidiEvent& event) QM_NONBLOCKING;
    bool HasMidiToApply() const { return !applyQueue.empty(); }
    // Audio thread, engine mutex held: `apply` once per queued event, oldest
    // first, then the queue is emptied (it keeps its capacity).
    template <typename Fn>
    void DrainMidiForApply(Fn&& apply) {
        for (const MidiEvent& event : applyQueue) apply(event);
        applyQueue.clear();
    }

    // Switching the log off also empties it.
    void SetMidiLogEnabled(bool enabled);
    bool IsMidiLogEnabled() const { return midiLogEnabled.load(std::memory_order_relaxed); }
    // Message thread: one "midiLog" message per logged event; the log is emptied.
    void PublishMidiLog();
    static const char* MidiTypeName(const MidiEvent& event);

private:
    // One word per kind, so parking needs no lock: bit 63 says a request is
    // there, bits 32-62 when it was made (for the order), the low 32 bits its value.
    static constexpr std::uint64_t kPresent = std::uint64_t{1} << 63;

    SendCallback sendToUi;
    std::array<std::atomic<std::uint64_t>, 4> pending{};
    std::atomic<std::uint32_t> nextOrder{0};
    std::atomic<bool> hasPending{false};
    std::vector<MidiEvent> applyQueue;
    std::atomic<bool> midiLogEnabled{false};
    std::mutex logMutex;
    std::vector<MidiEvent> midiLog;
};

}  // namespace raredazo
