#include "engine/automation/ControlSurfaceQueue.h"

#include <algorithm>

namespace raredazo {

ControlSurfaceQueue::ControlSurfaceQueue(SendCallback sendCallback) : send(std::move(sendCallback)) {
    midiToApply.reserve(kMidiCapacity);
}

void ControlSurfaceQueue::Park(Kind kind, int value, bool add) {
    std::lock_guard lock(mutex);
    const auto k = static_cast<std::int32_t>(kind);
    const auto it = std::find_if(requests.begin(), requests.end(), [k](const Request& r) { return r.kind == k; });
    if (it != requests.end()) {
        if (add)
            value += it->value;
        requests.erase(it);
    }
    requests.push_back({k, value});
    pending.store(true, std::memory_order_release);
}

void ControlSurfaceQueue::RequestSetlistPreset(int index) { Park(Kind::SetlistPreset, index, false); }
void ControlSurfaceQueue::AddSetlistBankDelta(int delta) { Park(Kind::BankDelta, delta, true); }
void ControlSurfaceQueue::RequestSetlistBankSelect(int bank) { Park(Kind::BankSelect, bank, false); }
void ControlSurfaceQueue::RequestScene(int scene) { Park(Kind::Scene, scene, false); }

std::vector<ControlSurfaceQueue::Request> ControlSurfaceQueue::TakePending() {
    std::lock_guard lock(mutex);
    std::vector<Request> taken;
    taken.swap(requests);
    pending.store(false, std::memory_order_release);
    return taken;
}

void ControlSurfaceQueue::EnqueueMidi(const MidiEvent& event) {
    // Audio thread: allocation-free, lock-free; the capacity was reserved up front.
    if (midiToApply.size() < midiToApply.capacity())
        midiToApply.push_back(event);
}

void ControlSurfaceQueue::PublishMidiLog() {
    // The MIDI log itself comes with the automation work; nothing is gathered yet.
}

}  // namespace raredazo
