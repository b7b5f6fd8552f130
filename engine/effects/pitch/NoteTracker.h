/*
 * Turns a sample stream into note events in two layers. Each sample feeds the pitch tracker,
 * updates a fast and a slow high-band energy and two level followers, and may mark an onset as
 * pending. When the tracker's detection count moves, Reading combines the new pitch with that
 * pending onset to start, move or end a note; on the samples between, only the release counters
 * run. Prepare must come before Process, as it sets the lengths and coefficients, and the callback
 * runs synchronously inside Process.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/OnePole.h"
#include "engine/effects/pitch/PitchTracker.h"

namespace raredazo {

// Monophonic note segmenter: an energy-ratio onset detector and the pitch
// tracker run side by side on a mono guitar signal and are turned into note
// starts (with a velocity), pitch moves and note ends, each at an exact sample.
// Prepare allocates (the pitch tracker's buffers); Process never does.
class NoteTracker {
public:
    // An End carries no pitch (note stays 0), so the listener must remember which note it is
    // ending.
    struct Event {
        enum class Kind { Start, Move, End };
        Kind kind = Kind::Start;
        double note = 0.0;      // fractional note number of the tracked pitch
        float velocity = 0.0f;  // 0..1, Start only
        int sample = 0;         // index inside the run given to Process
        bool jump = false;      // Move only
    };

    // The rate has to be stored first because Samples reads it, and the tracker prepared before
    // UpdateRange asks it for its lowest frequency.
    void Prepare(double sampleRate) {
        sampleRate_ = sampleRate;
        tracker_.Prepare(sampleRate);
        highPass_.coeffs = biquad::HighPass(4000.0, 0.7071067811865476, sampleRate);
        // The fast follower reacts about 33 times quicker than the slow one, so their ratio jumps
        // when an attack arrives and settles once the note rings.
        fastCoefficient_ = static_cast<float>(OnePoleSmoothingCoefficient(666.6666666666666, sampleRate));
        slowCoefficient_ = static_cast<float>(OnePoleSmoothingCoefficient(20.0, sampleRate));
        // Time constants of 15 ms for the envelope and 200 ms for the peak; the gap between them
        // is what lets ReleaseCheck notice a damped string.
        envelopeRelease_ = static_cast<float>(std::exp(-66.66666666666667 / sampleRate));
        peakRelease_ = static_cast<float>(std::exp(-5.0 / sampleRate));
        rearmGuard_ = Samples(0.04);
        onsetWindow_ = Samples(0.12);
        unvoicedLimit_ = Samples(0.1);
        hop_ = Samples(0.005);
        energySlot_ = Samples(0.001);
        UpdateRange();
        Reset();
    }

    // Non-finite values fall back to -50 dB and others are held to -96..0 dB. The release level is
    // half the threshold, 6 dB lower, so a note hovering at the threshold does not flicker: -40 dB
    // gives 0.01 and 0.005.
    void SetThresholdDb(double db) {
        if (!std::isfinite(db)) {
            thresholdDb_ = -50.0;
            threshold_ = 0.0031622776f;
            releaseLevel_ = 0.0015811388f;
        } else if (db < -96.0) {
            thresholdDb_ = -96.0;
            threshold_ = 1.5848931e-5f;
            releaseLevel_ = 7.9244655e-6f;
        } else if (db > 0.0) {
            thresholdDb_ = 0.0;
            threshold_ = 1.0f;
            releaseLevel_ = 0.5f;
        } else {
            thresholdDb_ = db;
            threshold_ = static_cast<float>(std::pow(10.0, db / 20.0));
            releaseLevel_ = threshold_ * 0.5f;
        }
    }

    void SetLowestFrequency(double hz) {
        const double before = tracker_.GetLowestFrequency();
        tracker_.SetLowestFrequency(hz);
        // Compares what the tracker reports before and after, not the requested value, so a
        // request that changes nothing leaves the sounding note alone.
        if (tracker_.GetLowestFrequency() != before) {
            UpdateRange();
            Reset();
        }
    }

    double LowestFrequency() const { return tracker_.GetLowestFrequency(); }

    // Drops a sounding note without sending an End, so a caller that still holds one must release
    // it itself.
    void Reset() {
        tracker_.Reset();
        highPass_.Reset();
        fastEnergy_ = slowEnergy_ = 0.0f;
        envelope_ = peak_ = 0.0f;
        armed_ = true;
        // A full guard count lets the very first attack after a reset through.
        armedSamples_ = rearmGuard_;
        energyMaxima_.fill(0.0f);
        slotMaximum_ = recentMaximum_ = 0.0f;
        slotCount_ = slotIndex_ = 0;
        // Takes over the current count so that an old detection is not read as a new one.
        lastDetection_ = tracker_.GetDetectionCount();
        lastRawNote_ = 0.0;
        ClearNote();
    }

    // Audio thread: no allocation. onEvent(const Event&) is called in sample order.
    template <typename Callback>
    void Process(const float* samples, int count, Callback&& onEvent) {
        for (int j = 0; j < count; ++j) {
            // A null input runs as silence, so time still advances and a sounding note can end.
            float x = samples != nullptr ? samples[j] : 0.0f;
            if (!std::isfinite(x)) x = 0.0f;
            Step(x, j, onEvent);
        }
    }

    bool NoteOn() const { return noteOn_; }
    double CurrentNote() const { return currentNote_; }
    float Velocity() const { return velocity_; }

    // Lengths in samples, for inspection.
    int ReleaseHold() const { return releaseHold_; }
    int RetriggerWindow() const { return retriggerWindow_; }
    int QuietHold() const { return quietHold_; }
    int MinimumAge() const { return minimumAge_; }
    int UnvoicedLimit() const { return unvoicedLimit_; }
    int OnsetWindow() const { return onsetWindow_; }

    // The level-to-velocity map: the threshold gives 0, -6 dBFS gives 1.
    float VelocityOf(float level) const {
        // With a -50 dB threshold, a level of 0.1 (-20 dB) gives 30 / 44, about 0.68. Thresholds
        // from -6 dB up return 1 early because the divisor would be zero or negative.
        if (level <= 0.0f) return 0.0f;
        if (thresholdDb_ >= -6.0) return 1.0f;
        const double v = (20.0 * std::log10(static_cast<double>(level)) - thresholdDb_) / (-6.0 - thresholdDb_);
        return static_cast<float>(std::clamp(v, 0.0, 1.0));
    }

    const PitchTracker& Tracker() const { return tracker_; }

private:
    int Samples(double seconds) const { return std::max(1, static_cast<int>(std::lround(sampleRate_ * seconds))); }

    // The holds follow the longest period the tracker can meet, so the valley between two cycles
    // of a low note is not taken for its end. At 40 Hz the release hold is 31.25 ms; from 62.5 Hz
    // up it is a flat 20 ms.
    void UpdateRange() {
        const double period = 1.0 / tracker_.GetLowestFrequency();
        releaseHold_ = Samples(period > 0.016 ? 1.25 * period : 0.02);
        retriggerWindow_ = Samples(0.75 * period);
        quietHold_ = Samples(0.005);
        minimumAge_ = Samples(0.05);
    }

    void ClearNote() {
        noteOn_ = false;
        currentNote_ = 0.0;
        velocity_ = 0.0f;
        onsetPending_ = false;
        samplesSinceOnset_ = 0;
        onsetPeak_ = 0.0f;
        noteWasOnAtOnset_ = false;
        agreement_ = unvoiced_ = releaseCount_ = quietCount_ = noteAge_ = octaveJumps_ = 0;
    }

    template <typename Callback>
    void End(int j, Callback& onEvent) {
        // Remembered before ClearNote wipes it. The state is already clear when the callback runs,
        // and an onset that never became a note is dropped without an event.
        const bool wasOn = noteOn_;
        ClearNote();
        if (wasOn) {
            Event e;
            e.kind = Event::Kind::End;
            e.sample = j;
            onEvent(static_cast<const Event&>(e));
        }
    }

    // Ends a note in either of two ways: the envelope stays under the release level for the
    // release hold, or, once the note is 50 ms old, under a tenth of its peak for 5 ms. The
    // counters count calls as samples, so it must run no more than once per sample. With active
    // false the age stays 0 and only the level test can fire.
    template <typename Callback>
    void ReleaseCheck(bool active, int j, Callback& onEvent) {
        noteAge_ = active ? std::min(noteAge_ + 1, minimumAge_) : 0;
        quietCount_ = (noteAge_ >= minimumAge_ && envelope_ < 0.1f * peak_) ? quietCount_ + 1 : 0;
        releaseCount_ = envelope_ < releaseLevel_ ? releaseCount_ + 1 : 0;
        if (releaseCount_ >= releaseHold_ || quietCount_ >= quietHold_) End(j, onEvent);
    }

    // Handles a reading that cannot confirm the pending onset. After 120 ms the onset is given up,
    // while a note that was already sounding carries on under its usual end tests.
    template <typename Callback>
    void OnsetExpiry(int j, Callback& onEvent) {
        if (samplesSinceOnset_ >= onsetWindow_) onsetPending_ = false;
        if (noteOn_) {
            if (unvoiced_ >= unvoicedLimit_) {
                End(j, onEvent);
            } else {
                ReleaseCheck(true, j, onEvent);
            }
        } else if (onsetPending_) {
            ReleaseCheck(false, j, onEvent);
        }
    }

    // A retrigger comes here with the old note still on and sends no End for it, so listeners must
    // accept a Start directly after a Start.
    template <typename Callback>
    void Start(double note, float velocity, float peak, int j, Callback& onEvent) {
        noteOn_ = true;
        currentNote_ = note;
        velocity_ = velocity;
        // The quiet test measures against this note's own peak, not what is left of a louder one
        // before it.
        peak_ = peak;
        onsetPending_ = false;
        noteAge_ = 0;
        agreement_ = unvoiced_ = releaseCount_ = 0;
        Event e;
        e.kind = Event::Kind::Start;
        e.note = note;
        e.velocity = velocity;
        e.sample = j;
        onEvent(static_cast<const Event&>(e));
        ReleaseCheck(true, j, onEvent);
    }

    template <typename Callback>
    void Move(double note, int j, bool jump, Callback& onEvent) {
        currentNote_ = note;
        Event e;
        e.kind = Event::Kind::Move;
        e.note = note;
        e.sample = j;
        e.jump = jump;
        onEvent(static_cast<const Event&>(e));
    }

    template <typename Callback>
    void FollowPitch(double s, int j, Callback& onEvent) {
        const double d = std::fabs(s - currentNote_);
        if (d <= 1.0) {
            octaveJumps_ = 0;
            if (s != currentNote_) Move(s, j, false, onEvent);
            return;
        }
        // Distance in octaves. Within half a semitone of a whole octave the jump may be a tracking
        // slip, so only the third such reading moves the note: 12.2 semitones waits, while 3 or 7
        // moves at once.
        const double q = d / 12.0;
        const double r = std::round(q);
        if (r < 1.0 || std::fabs(q - r) >= 1.0 / 24.0) {
            octaveJumps_ = 0;
            Move(s, j, true, onEvent);
        } else if (++octaveJumps_ > 2) {
            octaveJumps_ = 0;
            Move(s, j, true, onEvent);
        }
    }

    template <typename Callback>
    void Step(float x, int j, Callback& onEvent) {
        tracker_.Push(x);
        const double h = highPass_.Process(x);
        // A single non-finite filter state would otherwise feed back into every later sample.
        if (!std::isfinite(highPass_.s1) || !std::isfinite(highPass_.s2)) highPass_.Reset();
        const auto p = static_cast<float>(h * h);
        fastEnergy_ += fastCoefficient_ * (p - fastEnergy_);
        slowEnergy_ += slowCoefficient_ * (p - slowEnergy_);
        if (!std::isfinite(fastEnergy_) || !std::isfinite(slowEnergy_)) fastEnergy_ = slowEnergy_ = 0.0f;
        const float ax = std::fabs(x);
        // Instant rise and exponential fall, so the envelope bridges the zero crossings of the
        // waveform.
        envelope_ = ax > envelope_ ? ax : envelope_ * envelopeRelease_;
        peak_ = ax > peak_ ? ax : peak_ * peakRelease_;
        if (envelope_ < 1e-25f) envelope_ = 0.0f;
        if (peak_ < 1e-25f) peak_ = 0.0f;
        if (armedSamples_ < rearmGuard_) ++armedSamples_;
        TrackRecentMaximum();
        if (onsetPending_) {
            onsetPeak_ = std::max(onsetPeak_, ax);
            ++samplesSinceOnset_;
        }

        // Sits 40 dB below the threshold's power, so the ratio tests do not fire on tiny energies
        // while the slow follower is near zero; at -50 dB it is 1e-9.
        const float floor = threshold_ * threshold_ * 1e-4f;
        if (!armed_) {
            // Rearms at 1.6 times the slow energy but fires at 4, and no sooner than 40 ms after
            // the last onset, so one attack counts once.
            if (fastEnergy_ < 1.6f * slowEnergy_ + floor) armed_ = true;
        } else if (armedSamples_ >= rearmGuard_ && envelope_ >= threshold_ &&
                   fastEnergy_ > 4.0f * slowEnergy_ + floor && fastEnergy_ > kAttackRise * recentMaximum_) {
            armed_ = false;
            armedSamples_ = 0;
            onsetPending_ = true;
            samplesSinceOnset_ = 0;
            // Kept from the moment of the attack: Reading asks for stronger proof when a note was
            // already ringing.
            noteWasOnAtOnset_ = noteOn_;
            agreement_ = 0;
            onsetPeak_ = envelope_;
        }

        const std::uint64_t count = tracker_.GetDetectionCount();
        // No new pitch on this sample, so only the level can end something.
        if (count == lastDetection_) {
            if (noteOn_) {
                ReleaseCheck(true, j, onEvent);
            } else if (onsetPending_) {
                ReleaseCheck(false, j, onEvent);
            }
            return;
        }
        lastDetection_ = count;
        Reading(j, onEvent);
    }

    // The energy's maximum over the last 45 ms, in 1 ms slots, leaving out the
    // newest slot and the one being filled (the rise of an attack in progress).
    // A harmonic-rich note peaks once per period; those peaks stand far above
    // the slow energy but never above the note's own recent peaks, so only a
    // new attack passes the onset test.
    void TrackRecentMaximum() {
        slotMaximum_ = std::max(slotMaximum_, fastEnergy_);
        if (++slotCount_ < energySlot_) return;
        energyMaxima_[static_cast<std::size_t>(slotIndex_)] = slotMaximum_;
        const int newest = slotIndex_;
        slotIndex_ = (slotIndex_ + 1) % kEnergySlots;
        slotCount_ = 0;
        slotMaximum_ = 0.0f;
        recentMaximum_ = 0.0f;
        // The maximum is rebuilt from the slots on each closing, so an old peak drops out once its
        // slot is overwritten.
        for (int k = 0; k < kEnergySlots; ++k) {
            if (k != newest) recentMaximum_ = std::max(recentMaximum_, energyMaxima_[static_cast<std::size_t>(k)]);
        }
    }

    template <typename Callback>
    void Reading(int j, Callback& onEvent) {
        const double tracked = tracker_.GetTrackedFrequency();
        // The negated comparison also catches NaN and keeps the logarithm below defined.
        if (!tracker_.IsVoiced() || !(tracked > 0.0)) {
            // Each reading counts as 5 ms, so the 100 ms limit is reached after 20 unvoiced
            // readings in a row.
            unvoiced_ += hop_;
            lastRawNote_ = 0.0;
            if (onsetPending_) {
                OnsetExpiry(j, onEvent);
            } else if (noteOn_) {
                if (unvoiced_ >= unvoicedLimit_) {
                    End(j, onEvent);
                } else {
                    ReleaseCheck(true, j, onEvent);
                }
            } else {
                agreement_ = 0;
            }
            return;
        }
        // Fractional note number with 440 Hz at 69 and 12 per octave: 220 Hz gives 57.
        const double s = 69.0 + 12.0 * std::log2(tracked / 440.0);
        const double raw = tracker_.GetFrequency();
        const double u = raw > 0.0 ? 69.0 + 12.0 * std::log2(raw / 440.0) : s;
        const double dev = std::fabs(u - s);
        unvoiced_ = 0;
        // Two raw readings in a row must agree within a quarter semitone. Zero in lastRawNote_
        // means there is no earlier reading, so the first one after a gap is never stable.
        const bool stable = lastRawNote_ > 0.0 && std::fabs(u - lastRawNote_) <= 0.25;
        lastRawNote_ = u;

        if (onsetPending_) {
            // The tracked pitch still lags behind the raw one, so starting now could name the
            // wrong note.
            if (dev > 0.5) {
                OnsetExpiry(j, onEvent);
            } else if (!stable) {
                if (noteWasOnAtOnset_) {
                    OnsetExpiry(j, onEvent);
                } else {
                    // With no earlier note ringing there is nothing to confuse the reading with,
                    // so one is enough and the start comes sooner.
                    Start(s, VelocityOf(onsetPeak_), std::max(envelope_, onsetPeak_), j, onEvent);
                }
            } else if (!noteWasOnAtOnset_ || std::fabs(s - currentNote_) > 0.5 ||
                       samplesSinceOnset_ >= retriggerWindow_) {
                Start(s, VelocityOf(onsetPeak_), std::max(envelope_, onsetPeak_), j, onEvent);
            } else {
                OnsetExpiry(j, onEvent);
            }
        } else if (noteOn_) {
            if (stable) FollowPitch(s, j, onEvent);
            if (noteOn_) ReleaseCheck(true, j, onEvent);
        } else {
            if (dev > 0.5 || envelope_ < threshold_) {
                agreement_ = 0;
                return;
            }
            // Path for notes that swell in without an attack: three readings above the threshold
            // whose raw and tracked pitch agree. With no onset peak, velocity comes from the
            // current envelope.
            if (++agreement_ >= 3) Start(s, VelocityOf(envelope_), envelope_, j, onEvent);
        }
    }

    // Slots last 1 ms, so this is also the look-back in milliseconds.
    static constexpr int kEnergySlots = 45;
    static constexpr float kAttackRise = 2.0f;

    PitchTracker tracker_;
    double sampleRate_ = 48000.0;
    biquad::Section highPass_;
    float fastCoefficient_ = 0.0f, slowCoefficient_ = 0.0f;
    float fastEnergy_ = 0.0f, slowEnergy_ = 0.0f;
    float envelope_ = 0.0f, envelopeRelease_ = 0.0f;
    float peak_ = 0.0f, peakRelease_ = 0.0f;
    bool armed_ = true;
    int armedSamples_ = 0;
    int rearmGuard_ = 1;
    double thresholdDb_ = -50.0;
    float threshold_ = 0.0031622776f;
    float releaseLevel_ = 0.0015811388f;
    // Lengths in samples; the values of 1 only hold until Prepare sets them.
    int onsetWindow_ = 1, unvoicedLimit_ = 1, releaseHold_ = 1, quietHold_ = 1, minimumAge_ = 1, hop_ = 1,
        retriggerWindow_ = 1;
    std::array<float, kEnergySlots> energyMaxima_{};
    float slotMaximum_ = 0.0f, recentMaximum_ = 0.0f;
    int energySlot_ = 1, slotCount_ = 0, slotIndex_ = 0;
    std::uint64_t lastDetection_ = 0;
    double lastRawNote_ = 0.0;
    bool noteOn_ = false;
    double currentNote_ = 0.0;
    float velocity_ = 0.0f;
    bool onsetPending_ = false;
    int samplesSinceOnset_ = 0;
    float onsetPeak_ = 0.0f;
    bool noteWasOnAtOnset_ = false;
    // agreement_ and octaveJumps_ count readings, the others samples.
    int agreement_ = 0, unvoiced_ = 0, releaseCount_ = 0, quietCount_ = 0, noteAge_ = 0, octaveJumps_ = 0;
};

}  // namespace raredazo
