#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/automation/MidiEvent.h"

namespace raredazo {

// Footswitch and MIDI requests parked for the message thread, and the MIDI
// events the audio callback queues for the automation table.
// (Least form for the controller core; the MIDI log comes with automation.)
class ControlSurfaceQueue {
public:
    using SendCallback = std::function<void(const std::string&)>;

    enum class Kind : std::int32_t { SetlistPreset = 0, BankDelta = 1, BankSelect = 2, Scene = 3 };
    struct Request {
        std::int32_t kind = 0;
        std::int32_t value = 0;
        bool operator==(const Request&) const = default;
    };

    static constexpr std::size_t kMidiCapacity = 512;

    explicit ControlSurfaceQueue(SendCallback send);

    // One pending request per kind: a newer one replaces it and moves to the
    // end; bank deltas are summed.
    void RequestSetlistPreset(int index);
    void AddSetlistBankDelta(int delta);
    void RequestSetlistBankSelect(int bank);
    void RequestScene(int scene);
    bool HasPending() const { return pending.load(std::memory_order_acquire); }
    std::vector<Request> TakePending();

    // Audio thread only: both touch a list whose capacity is reserved up front;
    // an event beyond it is dropped. Allocation-free and lock-free.
    void EnqueueMidi(const MidiEvent& event);
    bool HasMidiToApply() const { return !midiToApply.empty(); }
    template <typename Fn>
    void DrainMidiForApply(Fn&& apply) {
        for (const MidiEvent& event : midiToApply)
            apply(event);
        midiToApply.clear();
    }

    void SetMidiLogEnabled(bool enabled) { midiLogEnabled.store(enabled, std::memory_order_relaxed); }
    bool IsMidiLogEnabled() const { return midiLogEnabled.load(std::memory_order_relaxed); }
    void PublishMidiLog();

private:
    void Park(Kind kind, int value, bool add);

    SendCallback send;
    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::atomic<bool> pending{false};
    std::vector<MidiEvent> midiToApply;
    std::atomic<bool> midiLogEnabled{false};
};

}  // namespace raredazo
