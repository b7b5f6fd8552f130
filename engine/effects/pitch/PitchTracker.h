#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/effects/framework/Biquad.h"

namespace raredazo {

namespace pitch_tracker {

// Lowest-note choices offered by the pitch-following effects.
inline constexpr std::array<double, 4> kLowestNoteHz = {78.0, 70.0, 58.0, 45.0};
inline constexpr std::array<const char*, 4> kLowestNoteLabels = {"E2 (standard)", "D2 (drop D)", "B1 (7-string)",
                                                                 "F#1 (8-string)"};

}  // namespace pitch_tracker

struct PitchHistoryEntry {
    double frequency = 0.0;
    float steadiness = 0.0f;
};

// Monophonic pitch detector fed one sample at a time: YIN on a low-passed
// signal decimated to about 12 kHz, a decay test, a full-rate correlation
// refinement of the period and a small track that moves by more than a
// semitone only when two detections agree. A new reading every 5 ms.
// Prepare allocates; Push and Detect never do.
class PitchTracker {
public:
    void Prepare(double sampleRate);
    void Reset();
    void Push(float sample);
    void Detect();

    void SetLowestFrequency(double hz) {
        const double value = std::isfinite(hz) ? (hz < 45.0 ? 45.0 : (hz > 500.0 ? 500.0 : hz)) : 45.0;
        if (value == lowestFrequency_) return;
        lowestFrequency_ = value;
        if (!yin_.empty()) {
            SizeWindow();
            Reset();
        }
    }

    double GetLowestFrequency() const { return lowestFrequency_; }
    bool IsVoiced() const { return voiced_; }
    double GetFrequency() const { return frequency_; }
    double GetTrackedFrequency() const { return trackedFrequency_; }
    float GetClarity() const { return clarity_; }
    std::uint64_t GetDetectionCount() const { return detectionCount_; }

    static float SquaredDifference(const float* a, const float* b, int n);
    double RefinePeriod(double period) const;

    // Sizes, for inspection.
    int DecimationFactor() const { return decimation_; }
    double DecimatedRate() const { return decimatedRate_; }
    int MinimumLag() const { return minLag_; }
    int MaximumLag() const { return maxLag_; }
    int Window() const { return window_; }
    int Hop() const { return hop_; }
    int RefineHalfWidth() const { return refineHalfWidth_; }
    int DecimatedRingLength() const { return n1_; }
    int FullRateRingLength() const { return n2_; }
    int YinLength() const { return static_cast<int>(yin_.size()); }

private:
    void SizeWindow();
    void Unvoiced(bool keepClarity);
    const float* NewestDecimated() const { return decimated_.data() + decimatedIndex_ + n1_; }
    const float* NewestFullRate() const { return fullRate_.data() + fullRateIndex_ + n2_; }

    double sampleRate_ = 48000.0;
    int decimation_ = 4;
    double decimatedRate_ = 12000.0;
    double lowestFrequency_ = 45.0;
    int maxLag_ = 0;
    int minLag_ = 2;
    int window_ = 0;
    int span_ = 0;
    int hop_ = 60;
    int refineHalfWidth_ = 3;
    std::vector<float> decimated_;
    int n1_ = 0;
    int decimatedIndex_ = 0;
    std::vector<float> fullRate_;
    int n2_ = 0;
    int fullRateIndex_ = 0;
    std::vector<float> yin_;
    biquad::Section stage1_, stage2_;
    int decimationPhase_ = 0;
    int hopPhase_ = 0;
    double trackedFrequency_ = 0.0;
    double frequency_ = 0.0;
    float clarity_ = 0.0f;
    bool voiced_ = false;
    double candidateFrequency_ = 0.0;
    int candidateCount_ = 0;
    std::uint64_t detectionCount_ = 0;
    std::array<PitchHistoryEntry, 4> history_{};
    int historyCount_ = 0;
    int fill_ = 0;
};

}  // namespace raredazo
