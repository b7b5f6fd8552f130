/*
 * Hands the host's transport from the audio thread to whichever thread asks for a position,
 * without a lock. Update turns CLAP's fixed-point times into doubles, stores field after field and
 * raises mHasTransport last. getPosition tests that flag first and then fills in only what the
 * stored flags say the host supplied.
 */
#include "plugin/ClapPlayHead.h"

namespace quillmoor::clap {
namespace {

// CLAP times are fixed-point integers: 1.5 beats arrive as 1.5 times CLAP_BEATTIME_FACTOR.
double FromBeatTime(clap_beattime t) {
    return static_cast<double>(t) / static_cast<double>(CLAP_BEATTIME_FACTOR);
}
double FromSecTime(clap_sectime t) {
    return static_cast<double>(t) / static_cast<double>(CLAP_SECTIME_FACTOR);
}

}  // namespace

void ClapPlayHead::Update(const clap_event_transport_t* transport) {
    // Audio thread: plain stores only.
    if (transport == nullptr) {
        // Only the flag falls; the old values stay stored but getPosition no longer reaches them.
        mHasTransport.store(false, std::memory_order_relaxed);
        return;
    }
    mFlags.store(transport->flags, std::memory_order_relaxed);
    mTempo.store(transport->tempo, std::memory_order_relaxed);
    mPpqPosition.store(FromBeatTime(transport->song_pos_beats), std::memory_order_relaxed);
    mSeconds.store(FromSecTime(transport->song_pos_seconds), std::memory_order_relaxed);
    mBarStartPpq.store(FromBeatTime(transport->bar_start), std::memory_order_relaxed);
    mBarNumber.store(transport->bar_number, std::memory_order_relaxed);
    // Both halves share one atomic so that a reader never pairs the numerator of one signature
    // with the denominator of another. 6/8 is stored as 6 * 65536 + 8 = 393224.
    mTimeSignature.store((uint32_t{transport->tsig_num} << 16) | transport->tsig_denom, std::memory_order_relaxed);
    mLoopStartPpq.store(FromBeatTime(transport->loop_start_beats), std::memory_order_relaxed);
    mLoopEndPpq.store(FromBeatTime(transport->loop_end_beats), std::memory_order_relaxed);
    // Stored last, with release: a reader whose acquire load sees this true also sees the values
    // stored above.
    mHasTransport.store(true, std::memory_order_release);
}

juce::Optional<juce::AudioPlayHead::PositionInfo> ClapPlayHead::getPosition() const {
    if (!mHasTransport.load(std::memory_order_acquire)) return {};
    const uint32_t flags = mFlags.load(std::memory_order_relaxed);
    PositionInfo info;
    info.setIsPlaying((flags & CLAP_TRANSPORT_IS_PLAYING) != 0);
    info.setIsRecording((flags & CLAP_TRANSPORT_IS_RECORDING) != 0);
    info.setIsLooping((flags & CLAP_TRANSPORT_IS_LOOP_ACTIVE) != 0);
    if ((flags & CLAP_TRANSPORT_HAS_TEMPO) != 0) info.setBpm(mTempo.load(std::memory_order_relaxed));
    if ((flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE) != 0) {
        info.setPpqPosition(mPpqPosition.load(std::memory_order_relaxed));
        info.setPpqPositionOfLastBarStart(mBarStartPpq.load(std::memory_order_relaxed));
        info.setBarCount(mBarNumber.load(std::memory_order_relaxed));
        // Loop points are given in beats, so they need the beats timeline as well as an active
        // loop.
        if ((flags & CLAP_TRANSPORT_IS_LOOP_ACTIVE) != 0)
            info.setLoopPoints(juce::AudioPlayHead::LoopPoints{mLoopStartPpq.load(std::memory_order_relaxed),
                                                               mLoopEndPpq.load(std::memory_order_relaxed)});
    }
    if ((flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) != 0)
        info.setTimeInSeconds(mSeconds.load(std::memory_order_relaxed));
    if ((flags & CLAP_TRANSPORT_HAS_TIME_SIGNATURE) != 0) {
        const uint32_t signature = mTimeSignature.load(std::memory_order_relaxed);
        info.setTimeSignature(juce::AudioPlayHead::TimeSignature{static_cast<int>(signature >> 16),
                                                                 static_cast<int>(signature & 0xffff)});
    }
    return info;
}

}  // namespace quillmoor::clap
