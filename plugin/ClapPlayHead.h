#pragma once

#include <atomic>
#include <cstdint>

#include <juce_audio_basics/juce_audio_basics.h>

#include <clap/events.h>

namespace quillmoor::clap {

// The host's transport, as JUCE's play head. The audio thread stores each
// block's transport; the processor may ask from any thread (the engine reads
// the tempo on the message thread too), so every field is its own atomic.
class ClapPlayHead final : public juce::AudioPlayHead {
public:
    // Audio thread. A null transport means a free-running host: no position.
    void Update(const clap_event_transport_t* transport);

    juce::Optional<PositionInfo> getPosition() const override;

private:
    std::atomic<bool> mHasTransport{false};
    std::atomic<uint32_t> mFlags{0};
    std::atomic<double> mTempo{120.0};
    std::atomic<double> mPpqPosition{0.0};
    std::atomic<double> mSeconds{0.0};
    std::atomic<double> mBarStartPpq{0.0};
    std::atomic<int32_t> mBarNumber{0};
    std::atomic<uint32_t> mTimeSignature{0};  // numerator << 16 | denominator
    std::atomic<double> mLoopStartPpq{0.0};
    std::atomic<double> mLoopEndPpq{0.0};
};

}  // namespace quillmoor::clap
