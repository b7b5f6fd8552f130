#pragma once

#include <cstdint>
#include <vector>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/pitch/PickAttackDetector.h"

namespace raredazo {

// Low-latency time-domain stereo transposer. The recent input is kept in
// rings and read back through one fractional head whose delay changes by
// (1 - ratio) per output sample; before the delay runs out of room the head
// jumps (a splice) to a delay chosen by normalised cross-correlation on a
// decimated mono copy, refined at full rate, and the jump is crossfaded. A pick
// attack forces a short splice to a small delay so attacks are heard on time.
//
// Per frame the owner calls Write(in) then Process(out); Engage before the
// first frame after a pause. Only Prepare allocates. Audio thread only.
class SpliceTransposer {
public:
    void Prepare(double sampleRate);
    void Reset();
    void UpdateGeometry();
    void Engage();
    void Write(float left, float right);
    // A block written while the transposer is not heard: the rings and the
    // search's decimated signal stay current, the attack detector rests and is
    // brought up to date from the mono ring when the transposer is heard again.
    void WriteIdle(const float* left, const float* right, int n);
    void Process(float& left, float& right);
    void ReadStereo(double delay, float& left, float& right) const;

    void BeginSearch(std::int64_t anchor, double lagMin, double lagMax, int span, double bias);
    void StepSearch(int budget);
    double Refine(std::int64_t anchor, std::int64_t firstLag, std::int64_t lastLag, std::int64_t coarseLag) const;
    void CancelSearch();

    double sampleRate = 48000.0;
    double minDelay = 96.0;
    double segmentSeconds = 0.03;
    double segmentLength = 1440.0;
    double baseSearchSpan = 144.0;
    double searchSpan = 144.0;
    double minFadeLength = 1440.0;
    double maxFadeLength = 5760.0;
    double baseLead = 288.0;
    double fadeFloor = 288.0;
    double fadeCap = 5760.0;
    double attackFadeLength = 96.0;
    double attackWindow = 96.0;
    double attackGuard = 288.0;
    double attackCap = 768.0;
    double attackRecency = 2880.0;
    double spliceThreshold = 96.0;
    double targetMinDelay = 96.0;
    double targetMaxDelay = 1424.0;
    double attackTargetDelay = 96.0;
    double glideCoefficient = 0.0;
    double maxDelay = 15168.0;
    std::vector<float> ringLeft;
    std::vector<float> ringRight;
    std::size_t ringSize = 16384;
    std::size_t ringMask = 16383;
    std::int64_t writeCount = 0;
    int decimation = 2;
    std::size_t monoRingSize = 16384;
    std::size_t monoRingMask = 16383;
    std::size_t decimatedRingSize = 8193;
    int coarseWindow = 600;
    int fineWindow = 1200;
    std::vector<float> monoRing;
    std::vector<float> decimatedRing;
    // The low-pass ahead of the decimation.
    biquad::Section decimationLowPass;
    std::int64_t monoCount = 0;
    std::int64_t decimatedCount = 0;
    int decimationPhase = 0;
    PickAttackDetector attackDetector;
    double targetSemitones = 0.0;
    double currentSemitones = 0.0;
    double ratio = 1.0;
    bool glide = false;
    double delay = 96.0;
    bool fading = false;
    int fadePosition = 0;
    int fadeLength = 1;
    double fadeCorrelation = 0.0;
    double fadeOutDelay = 0.0;
    float fadeOutWeight = 1.0f;
    bool nestedFade = false;
    double nestedDelay = 0.0;
    float nestedWeight = 0.0f;
    // Search state.
    bool searching = false;
    bool searchReady = false;
    double searchBias = 0.0;
    std::int64_t searchAnchor = 0;
    double referenceEnergy = 0.0;
    std::int64_t searchFirstLag = 0, searchLastLag = 0, searchNextLag = 0;
    int searchStepsPerCall = 1;
    double searchRatio = 1.0;
    double bestCost = 0.0, bestCorrelation = 0.0;
    std::int64_t bestLag = 0;
    double refinedLag = 0.0;
    bool attackPending = false;
    double samplesSinceAttack = 0.0;
    bool detectorResting = false;

private:
    void WakeDetector();
    // Energy of and correlation with a window of `window` samples ending at
    // ring position `end` of a mirrored ring.
    double WindowEnergy(const std::vector<float>& ring, std::size_t size, std::int64_t end, int window) const;
    double Correlation(const std::vector<float>& ring, std::size_t size, std::int64_t referenceEnd,
                       std::int64_t candidateEnd, int window, double referenceEnergy) const;
    std::int64_t CoarsePosition(std::int64_t monoPosition) const;
    void FadeGains(float& in, float& out) const;
};

}  // namespace raredazo
