/*
 * Navigation requests, MIDI to apply and the monitor log travel through three separate stores.
 * Park packs a request into the atomic word of its kind with a compare-and-swap loop, and
 * TakePending swaps the words out and sorts them by their stamps. EnqueueMidi feeds the other two,
 * both plain vectors. The apply queue has no lock, so filling and draining it must not overlap;
 * the log has its own mutex, which PublishMidiLog releases before it sends.
 */
#include "engine/automation/ControlSurfaceQueue.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace raredazo {

ControlSurfaceQueue::ControlSurfaceQueue(SendCallback send) : sendToUi(std::move(send)) {
    // EnqueueMidi pushes only while the sizes are below these capacities, so its push_back never
    // has to reallocate on the audio thread.
    applyQueue.reserve(kApplyCapacity);
    midiLog.reserve(kLogCapacity);
}

void ControlSurfaceQueue::Park(Request::Kind kind, int value, bool accumulate) {
    // Any thread, the audio thread among them: lock-free and allocation-free.
    const auto index = static_cast<std::size_t>(kind);
    if (index >= pending.size()) return;
    // Stamped once, before the loop, so retries keep the same place in the order. The mask keeps
    // the stamp out of bit 63, which marks presence.
    const std::uint32_t order = nextOrder.fetch_add(1, std::memory_order_relaxed) & 0x7fffffffu;
    std::atomic<std::uint64_t>& word = pending[index];
    std::uint64_t current = word.load(std::memory_order_acquire);
    for (;;) {
        std::int32_t merged = value;
        // Steps of +1 and +2 not yet taken merge to +3; +1 and -1 leave a request that is present
        // with value 0. The sum is made unsigned so that overflow wraps instead of being
        // undefined.
        if (accumulate && (current & kPresent) != 0)
            merged = static_cast<std::int32_t>(static_cast<std::uint32_t>(current & 0xffffffffu) +
                                               static_cast<std::uint32_t>(value));
        // The cast to 32 bits stops a negative value from sign-extending over the stamp: -1 fills
        // only the low half, as 0xffffffff.
        const std::uint64_t next = kPresent | (std::uint64_t{order} << 32) | static_cast<std::uint32_t>(merged);
        // A failed exchange reloads `current`, so the next pass merges with the newest value and
        // no delta is lost.
        if (word.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire)) break;
    }
    hasPending.store(true, std::memory_order_release);
}

void ControlSurfaceQueue::RequestSetlistPreset(int position) {
    Park(Request::Kind::SetlistPreset, position, false);
}
void ControlSurfaceQueue::AddSetlistBankDelta(int delta) {
    Park(Request::Kind::SetlistBankDelta, delta, true);
}
void ControlSurfaceQueue::RequestSetlistBankSelect(int bank) {
    Park(Request::Kind::SetlistBankSelect, bank, false);
}
void ControlSurfaceQueue::RequestScene(int sceneIndex) {
    Park(Request::Kind::Scene, sceneIndex, false);
}

std::vector<ControlSurfaceQueue::Request> ControlSurfaceQueue::TakePending() {
    // Cleared first: a request parked while the words are taken sets it again.
    hasPending.store(false, std::memory_order_release);
    struct Taken {
        std::uint32_t order;
        Request request;
    };
    std::array<Taken, 4> taken{};
    std::size_t count = 0;
    for (std::size_t kind = 0; kind < pending.size(); ++kind) {
        // Reading and clearing are one step: a delta parked at the same moment is either in this
        // word or starts a new one for the next call.
        const std::uint64_t word = pending[kind].exchange(0, std::memory_order_acq_rel);
        if ((word & kPresent) == 0) continue;
        taken[count++] = {static_cast<std::uint32_t>((word >> 32) & 0x7fffffffu),
                          {static_cast<Request::Kind>(kind), static_cast<std::int32_t>(word & 0xffffffffu)}};
    }
    // Orders are 31-bit and wrap: compare them by their distance.
    auto before = [](const Taken& a, const Taken& b) { return ((a.order - b.order) & 0x7fffffffu) > 0x3fffffffu; };
    // Insertion sort in place, for at most four items. Across the wrap, stamp 0x7fffffff against 1
    // gives the distance 0x7ffffffe, above the half-way mark, so it sorts first as the older one.
    for (std::size_t i = 1; i < count; ++i)
        for (std::size_t j = i; j > 0 && before(taken[j], taken[j - 1]); --j) std::swap(taken[j], taken[j - 1]);
    std::vector<Request> requests;
    requests.reserve(count);
    for (std::size_t i = 0; i < count; ++i) requests.push_back(taken[i].request);
    return requests;
}

void ControlSurfaceQueue::EnqueueMidi(const MidiEvent& event) {
    // Audio thread: allocation-free; the log's lock is only tried, never waited for.
    if (midiLogEnabled.load(std::memory_order_relaxed)) {
        QM_RTSAN_ALLOW("MIDI log: try-locked; a busy moment's event is left out of the log");
        std::unique_lock lock(logMutex, std::try_to_lock);
        if (lock.owns_lock() && midiLog.size() < kLogCapacity) midiLog.push_back(event);
    }
    if (applyQueue.size() < kApplyCapacity) applyQueue.push_back(event);
}

void ControlSurfaceQueue::SetMidiLogEnabled(bool enabled) {
    midiLogEnabled.store(enabled, std::memory_order_relaxed);
    if (!enabled) {
        std::lock_guard lock(logMutex);
        midiLog.clear();
    }
}

const char* ControlSurfaceQueue::MidiTypeName(const MidiEvent& event) {
    // The high four bits hold the message type and the low four the channel: status 0xB3 is "CC"
    // on channel 3, counted from 0.
    switch (event.status >> 4) {
        case 0x8:
            return "NoteOff";
        case 0x9:
            // By MIDI convention a note-on with velocity 0 is a note-off.
            return event.data2 > 0 ? "NoteOn" : "NoteOff";
        case 0xA:
            return "Aftertouch";
        case 0xB:
            return "CC";
        case 0xC:
            return "ProgramChange";
        case 0xD:
            return "ChanPress";
        case 0xE:
            return "PitchBend";
        default:
            return "Unknown";
    }
}

void ControlSurfaceQueue::PublishMidiLog() {
    if (!midiLogEnabled.load(std::memory_order_relaxed)) return;
    std::vector<MidiEvent> events;
    {
        std::lock_guard lock(logMutex);
        if (midiLog.empty()) return;
        // Copied rather than swapped out: midiLog must keep its reserved capacity, or the next
        // push on the audio thread would allocate.
        events.assign(midiLog.begin(), midiLog.end());
        midiLog.clear();
    }
    if (!sendToUi) return;
    for (const MidiEvent& event : events)
        sendToUi(nlohmann::json{{"type", "midiLog"},
                                {"midiType", MidiTypeName(event)},
                                {"channel", event.status & 0x0F},
                                {"data1", event.data1},
                                {"data2", event.data2}}
                     .dump());
}

}  // namespace raredazo
