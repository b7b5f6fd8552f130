#pragma once

#include <cstdint>

namespace quillmoor::editor {

// The pace of the editor's idle tick, which drives the engine's message-thread
// work. It runs every kTickMs while anything happens; once the engine's chains
// rest on silence and no message has passed between the page and the engine
// for kQuietMs, nothing is left for a tick to carry, and it runs every
// kRestingTickMs, the page's own redraw pace. A message either way brings the
// fast pace back at once; sound or MIDI ends the rest, and the next resting
// tick sees it.
class IdlePace {
public:
    static constexpr int kTickMs = 16;
    static constexpr int kRestingTickMs = 100;
    static constexpr std::uint32_t kQuietMs = 1000;

    // A message to or from the page at `nowMs` (a wrapping millisecond counter).
    void traffic(std::uint32_t nowMs) {
        lastTrafficMs_ = nowMs;
        seenTraffic_ = true;
    }

    // The period the tick should run at now.
    int period(std::uint32_t nowMs, bool pageLoaded, bool engineResting) const {
        const bool quiet = !seenTraffic_ || nowMs - lastTrafficMs_ >= kQuietMs;
        return pageLoaded && engineResting && quiet ? kRestingTickMs : kTickMs;
    }

private:
    std::uint32_t lastTrafficMs_ = 0;
    bool seenTraffic_ = false;
};

}  // namespace quillmoor::editor
