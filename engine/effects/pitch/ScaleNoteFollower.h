#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/pitch/PickAttackDetector.h"
#include "engine/effects/pitch/PitchTracker.h"

namespace raredazo {

namespace music {

// Semitone offsets from the key of the ten harmony scales; their names are
// music::kScaleLabels in the catalogue.
inline constexpr std::array<std::array<int, 7>, 10> kScaleSemitones = {{
    {0, 2, 4, 5, 7, 9, 11},  // Major
    {0, 2, 3, 5, 7, 8, 10},  // Minor
    {0, 2, 3, 5, 7, 8, 11},  // Harmonic Minor
    {0, 2, 3, 5, 7, 9, 11},  // Melodic Minor
    {0, 2, 3, 5, 7, 9, 10},  // Dorian
    {0, 1, 3, 5, 7, 8, 10},  // Phrygian
    {0, 2, 4, 6, 7, 9, 11},  // Lydian
    {0, 2, 4, 5, 7, 9, 10},  // Mixolydian
    {0, 1, 3, 5, 6, 8, 10},  // Locrian
    {0, 1, 4, 5, 7, 8, 10},  // Phrygian Dominant
}};

// The scale row of an index; an index outside the table counts as the major scale.
inline const std::array<int, 7>& ScaleRow(int scale) {
    return kScaleSemitones[static_cast<std::size_t>(scale >= 0 && scale < 10 ? scale : 0)];
}

inline bool InScale(int note, int key, int scale) {
    const int p = ((note - key) % 12 + 12) % 12;
    for (const int s : ScaleRow(scale)) {
        if (s == p) return true;
    }
    return false;
}

}  // namespace music

// Pitch of a freshly picked note from the first few tens of milliseconds
// after the pick: a low-passed capture at about 12 kHz analysed with a short
// YIN every 2.5 ms. Owned and driven by the ScaleNoteFollower.
struct OnsetPitchEstimator {
    static float SquaredDifference(const float* a, const float* b, int n) {
        return PitchTracker::SquaredDifference(a, b, n);
    }

    double sampleRate = 48000.0;
    double analysisRate = 12000.0;
    int decimation = 4;
    int decimationPhase = 0;
    biquad::Coeffs stage1, stage2;
    biquad::State state1, state2;
    std::vector<float> capture;
    std::vector<float> analysis;
    int minimumLag = 6;
    int maximumLag = 173;
    int skip = 36;
    int hop = 30;
    int capturedCount = 0;
    int sinceAnalysis = 0;
    bool capturing = false;
    bool confident = false;
    double estimate = 0.0;
};

// Tells the harmonizer which note is played, snapped to its key and scale,
// and when a new note is picked: a pick attack detector marks the pick, the
// onset estimate decides the picked note within about 25 to 35 ms, and the
// continuous pitch tracker follows legato changes between picks. Events are
// reported synchronously through the callback given to Push.
class ScaleNoteFollower {
public:
    struct Event {
        enum class Kind { Attack, Note, Settle };
        Kind kind = Kind::Attack;
        int note = -1;
        bool fromOnset = false;
        int samplesSinceAttack = 0;
    };

    static constexpr int kSinceAttackCap = 1 << 30;

    void Prepare(double sampleRate);
    void Reset();
    void SetKeyAndScale(int key, int scale);
    void SetLowestFrequency(double hz);

    // Audio thread: no allocation. onEvent(const Event&) may be called several times.
    template <typename Callback>
    void Push(float x, Callback&& onEvent);

    // The scale note nearest to a real note number (the lower one on a tie).
    static int Snap(double m, int key, int scale);

    int Note() const { return note_; }
    bool Pending() const { return pending_; }
    int TrackerHoldOff() const { return trackerHoldOff_; }
    int SettleLength() const { return settleLength_; }
    const OnsetPitchEstimator& Estimator() const { return estimator_; }

private:
    void SizeForLowest();
    // Returns true when a note was accepted (written to accepted).
    bool Analyse(int& accepted);
    template <typename Callback>
    void Emit(Callback& onEvent, Event::Kind kind, int note, bool fromOnset) {
        Event e;
        e.kind = kind;
        e.note = note;
        e.fromOnset = fromOnset;
        e.samplesSinceAttack = samplesSinceAttack_;
        onEvent(static_cast<const Event&>(e));
    }
    template <typename Callback>
    void TrackerPath(Callback& onEvent);

    double sampleRate_ = 48000.0;
    double lowestFrequency_ = 70.0;
    double settleTime_ = 0.035;
    int settleLength_ = 1680;
    int trackerHoldOff_ = 1600;
    int key_ = 0;
    int scale_ = 0;
    PickAttackDetector attack_;
    PitchTracker tracker_;
    OnsetPitchEstimator estimator_;
    std::uint64_t lastDetection_ = 0;
    int note_ = -1;
    bool pending_ = false;
    int samplesSinceAttack_ = kSinceAttackCap;
    int onsetCandidate_ = -1;
    int onsetAgreements_ = 0;
    int trackerCandidate_ = -1;
    int trackerAgreements_ = 0;
};

template <typename Callback>
void ScaleNoteFollower::Push(float x, Callback&& onEvent) {
    if (!std::isfinite(x)) x = 0.0f;
    if (samplesSinceAttack_ < kSinceAttackCap) ++samplesSinceAttack_;

    if (attack_.Process(x)) {
        pending_ = true;
        OnsetPitchEstimator& e = estimator_;
        e.capturing = true;
        e.confident = false;
        e.capturedCount = 0;
        e.sinceAnalysis = 0;
        e.decimationPhase = 0;
        e.estimate = 0.0;
        samplesSinceAttack_ = 0;
        onsetCandidate_ = -1;
        onsetAgreements_ = 0;
        trackerCandidate_ = -1;
        trackerAgreements_ = 0;
        Emit(onEvent, Event::Kind::Attack, -1, false);
    }

    // Estimator: low-pass every sample, capture decimated samples after a pick.
    {
        OnsetPitchEstimator& e = estimator_;
        const double in = x;
        const double y1 = e.state1.Process(e.stage1, in);
        const double y2 = e.state2.Process(e.stage2, y1);
        if (!std::isfinite(e.state1.s1) || !std::isfinite(e.state2.s1)) {
            e.state1.Reset();
            e.state2.Reset();
        }
        if (e.capturing && ++e.decimationPhase >= e.decimation) {
            e.decimationPhase = 0;
            if (e.capturedCount < static_cast<int>(e.capture.size())) {
                e.capture[static_cast<std::size_t>(e.capturedCount++)] = static_cast<float>(y2);
                if (++e.sinceAnalysis >= e.hop) {
                    e.sinceAnalysis = 0;
                    int j = -1;
                    if (Analyse(j)) {
                        const bool wasPending = pending_;
                        const int previous = note_;
                        e.capturing = false;
                        e.confident = false;
                        e.estimate = 0.0;
                        note_ = j;
                        pending_ = false;
                        if (wasPending) {
                            Emit(onEvent, Event::Kind::Note, j, true);
                        } else if (previous != j) {
                            Emit(onEvent, Event::Kind::Note, j, false);
                        }
                    }
                }
            } else {
                e.capturing = false;
                e.confident = false;
                e.estimate = 0.0;
            }
        }
    }

    tracker_.Push(x);
    const std::uint64_t count = tracker_.GetDetectionCount();
    if (count != lastDetection_) {
        lastDetection_ = count;
        if (!pending_) {
            TrackerPath(onEvent);
            return;
        }
    } else if (!pending_) {
        return;
    }
    if ((note_ >= 0 && samplesSinceAttack_ >= settleLength_) || !estimator_.capturing) {
        pending_ = false;
        Emit(onEvent, Event::Kind::Settle, -1, false);
    }
}

template <typename Callback>
void ScaleNoteFollower::TrackerPath(Callback& onEvent) {
    if (samplesSinceAttack_ < trackerHoldOff_ || !tracker_.IsVoiced() || !(tracker_.GetFrequency() > 0.0)) return;
    const double m = 12.0 * std::log2(tracker_.GetFrequency() / 440.0) + 69.0;
    const int j = Snap(m, key_, scale_);
    if (note_ >= 0 && j == note_) {
        trackerCandidate_ = -1;
        trackerAgreements_ = 0;
        return;
    }
    if (note_ >= 0 && !(std::fabs(m - note_) - std::fabs(m - j) > 0.3)) {
        trackerCandidate_ = -1;
        trackerAgreements_ = 0;
        return;
    }
    if (j != trackerCandidate_) {
        trackerCandidate_ = j;
        trackerAgreements_ = 1;
        return;
    }
    if (++trackerAgreements_ < 2) return;
    note_ = j;
    estimator_.estimate = 0.0;
    trackerCandidate_ = -1;
    trackerAgreements_ = 0;
    estimator_.capturing = false;
    estimator_.confident = false;
    Emit(onEvent, Event::Kind::Note, j, false);
}

}  // namespace raredazo
