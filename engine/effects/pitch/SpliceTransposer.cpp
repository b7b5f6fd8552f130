/*
 * Shifts pitch by reading a ring of recent input at a delay that changes by 1 - ratio per sample.
 * Write stores a frame in the stereo, mono and decimated rings and runs the attack detector;
 * Process then updates the ratio, splices if needed, reads and advances, so the two are meant to
 * be called in pairs. When the delay nears its limit, a correlation search finds a similar stretch
 * of signal and the output crossfades to it; an attack triggers a faster jump. WriteIdle only
 * keeps the rings filled, and Engage picks a starting delay from them.
 */
#include "engine/effects/pitch/SpliceTransposer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/OnePole.h"

namespace raredazo {

namespace {

double N(double v) {
    return static_cast<double>(std::lround(v));
}

// A ratio of exactly 1 forms its own side, so moving to or from unity cancels a search as crossing
// it does.
bool SameSideOfOne(double a, double b) {
    return (a > 1.0 && b > 1.0) || (a < 1.0 && b < 1.0) || (a == 1.0 && b == 1.0);
}

}  // namespace

void SpliceTransposer::Prepare(double fs) {
    sampleRate = fs;
    minDelay = std::max(4.0, N(0.002 * fs));
    baseSearchSpan = std::max(1.0, N(0.003 * fs));
    minFadeLength = N(0.03 * fs);
    maxFadeLength = N(0.12 * fs);
    baseLead = std::max(8.0, N(0.006 * fs));
    attackFadeLength = std::max(8.0, N(0.002 * fs));
    attackWindow = std::max(2.0, N(0.002 * fs));
    attackGuard = N(0.006 * fs);
    attackCap = N(0.016 * fs);
    attackRecency = N(0.06 * fs);
    glideCoefficient = OnePoleSmoothingCoefficient(250.0, fs);

    // A power of two lets the index wrap with a mask. At 48 kHz, 10800 + 64 rounds up to 16384,
    // and maxDelay becomes 16384 - 16 - 1200 = 15168.
    const auto wanted = static_cast<std::size_t>(N(0.225 * fs)) + 64;
    ringSize = wanted < 2 ? 1 : std::bit_ceil(wanted);
    ringMask = ringSize - 1;
    maxDelay = static_cast<double>(ringSize) - 16.0 - N(0.025 * fs);
    ringLeft.assign(ringSize, 0.0f);
    ringRight.assign(ringSize, 0.0f);
    monoRingSize = ringSize;
    monoRingMask = ringMask;
    // Each sample is stored twice, one ring length apart, so a window ending at any slot can be
    // read as one contiguous run. The decimated ring works the same way.
    monoRing.assign(2 * ringSize, 0.0f);
    decimation = std::max(1, static_cast<int>(N(fs / 24000.0)));
    coarseWindow = std::max(8, static_cast<int>(N(0.025 * fs)) / decimation);
    fineWindow = std::max(8, static_cast<int>(N(0.025 * fs)));
    decimatedRingSize = ringSize / static_cast<std::size_t>(decimation) + 1;
    decimatedRing.assign(2 * decimatedRingSize, 0.0f);

    // The cutoff stays under half the decimated rate: at 48 kHz the decimation is 2, giving 9.6
    // kHz against 12 kHz.
    decimationLowPass.coeffs = biquad::LowPass(0.4 * fs / decimation, 0.7071067811865475, fs);
    decimationLowPass.Reset();
    monoCount = decimatedCount = 0;
    decimationPhase = 0;

    attackDetector.Prepare(fs);
    segmentSeconds = std::clamp(segmentSeconds, 0.015, 0.06);
    segmentLength = N(segmentSeconds * fs);

    CancelSearch();
    UpdateGeometry();
    Reset();
}

// Also wipes the lag and correlation that were found, so callers must copy those out first.
void SpliceTransposer::CancelSearch() {
    searching = searchReady = false;
    searchBias = 0.0;
    searchAnchor = 0;
    referenceEnergy = 0.0;
    searchFirstLag = searchLastLag = searchNextLag = 0;
    bestCost = bestCorrelation = 0.0;
    bestLag = 0;
    refinedLag = 0.0;
    searchStepsPerCall = 1;
    searchRatio = 1.0;
}

// Derives the splice limits from the ratio. Below 1 the delay grows from minDelay towards
// segmentLength and is then thrown back; above 1 it shrinks towards spliceThreshold and is thrown
// out again. The speed s is the delay change per sample, and travel is the change during one lead
// plus one search. Needs minDelay and segmentLength to be set.
void SpliceTransposer::UpdateGeometry() {
    const double r = ratio;
    const double s = std::fabs(1.0 - r);
    const double S = segmentLength;
    const double m = minDelay;
    searchSpan = baseSearchSpan;
    fadeFloor = baseLead;
    fadeCap = maxFadeLength;
    const double travel = (baseLead + baseSearchSpan) * s;
    if (r <= 1.0) {
        attackTargetDelay = spliceThreshold = targetMinDelay = m;
        targetMaxDelay = std::max(S - 8.0 - travel, m + 8.0);
        return;
    }
    const double lo = std::max(0.18000000000000005 * S, m + 8.0);
    spliceThreshold = lo;
    // The outgoing head keeps closing in on the input, so the fade must end before its delay falls
    // under 4. With a 1440-sample segment at 48 kHz and ratio 2, lo is 259.2 and the cap is 255.2
    // samples. The division needs s above 0, which the early return for ratios up to 1 ensures.
    fadeCap = std::min(std::max((lo - 4.0) / s, 8.0), maxFadeLength);
    const double half = (S - lo) * 0.5 - 8.0;
    double lead = baseLead;
    // At steep ratios a full lead and search would use up more than half the range, so both shrink
    // by the same factor. In the same setup at ratio 4, half is 582.4 and travel 1296, so k is
    // about 0.45 and the search span falls from 144 to about 65.
    if (half < travel) {
        double k;
        if (S - lo > 16.0) {
            k = half / travel;
            lead = std::max(baseLead * k, 8.0);
        } else {
            k = 0.0;
            lead = 8.0;
        }
        searchSpan = std::max(baseSearchSpan * k, 1.0);
    }
    fadeFloor = std::min(fadeCap, lead);
    // Landing here leaves room for a fade and the next search before the threshold: at ratio 2
    // above, (255.2 + 144) * 1 + 259.2 + 8 = 666.4.
    targetMinDelay = std::min((fadeFloor + searchSpan) * s + lo + 8.0, S - 8.0);
    targetMaxDelay = S;
    attackTargetDelay = std::min(std::max(std::min((attackGuard + 32.0 + targetMinDelay) * s + lo + 8.0, attackCap),
                                          (searchSpan + attackFadeLength) * s + lo + 8.0),
                                 S - attackWindow);
}

void SpliceTransposer::Reset() {
    std::fill(ringLeft.begin(), ringLeft.end(), 0.0f);
    std::fill(ringRight.begin(), ringRight.end(), 0.0f);
    std::fill(monoRing.begin(), monoRing.end(), 0.0f);
    std::fill(decimatedRing.begin(), decimatedRing.end(), 0.0f);
    decimationLowPass.Reset();
    writeCount = monoCount = decimatedCount = 0;
    decimationPhase = 0;
    attackDetector.Clear();
    currentSemitones = targetSemitones;
    ratio = std::exp2(currentSemitones / 12.0);
    UpdateGeometry();
    fading = nestedFade = false;
    delay = minDelay;
    CancelSearch();
    attackPending = false;
    // Older than attackRecency, so no attack counts as recent after a reset.
    samplesSinceAttack = 1.0 + attackRecency;
    detectorResting = false;
}

// Fills the rings exactly as Write does but skips the attack detector, which is marked as resting
// so that the next Write catches it up. The write and mono counters move only after the loop,
// hence the + j in the indices.
void SpliceTransposer::WriteIdle(const float* left, const float* right, int n) {
    for (int j = 0; j < n; ++j) {
        const float l = std::isfinite(left[j]) ? left[j] : 0.0f;
        const bool rightFinite = std::isfinite(right[j]);
        const float r = rightFinite ? right[j] : 0.0f;
        const std::size_t i = static_cast<std::size_t>(writeCount + j) & ringMask;
        ringLeft[i] = l;
        ringRight[i] = r;
        const float mono = rightFinite ? (l + r) * 0.5f : l * 0.5f;
        const std::size_t mi = static_cast<std::size_t>(monoCount + j) & monoRingMask;
        monoRing[mi] = mono;
        monoRing[mi + monoRingSize] = mono;
        const double x = mono;
        const double y = decimationLowPass.Process(x);
        if (++decimationPhase >= decimation) {
            const std::size_t k = static_cast<std::size_t>(decimatedCount) % decimatedRingSize;
            decimatedRing[k] = decimatedRing[k + decimatedRingSize] = static_cast<float>(y);
            ++decimatedCount;
            decimationPhase = 0;
        }
    }
    writeCount += n;
    monoCount += n;
    samplesSinceAttack += n;
    detectorResting = true;
}

// Replays the newest mono samples through a cleared detector: afterwards it
// stands where it would had it heard every sample. Attacks found in the
// replay are history, not news: only their age is kept.
void SpliceTransposer::WakeDetector() {
    detectorResting = false;
    attackDetector.Clear();
    const std::int64_t length =
        std::min<std::int64_t>({monoCount, static_cast<std::int64_t>(attackDetector.HistoryLength()),
                                static_cast<std::int64_t>(monoRingSize)});
    for (std::int64_t k = monoCount - length; k < monoCount; ++k)
        if (attackDetector.Process(monoRing[static_cast<std::size_t>(k) & monoRingMask]))
            samplesSinceAttack = static_cast<double>(monoCount - 1 - k);
}

void SpliceTransposer::Write(float left, float right) {
    // Must happen before the new sample enters the mono ring; otherwise the replay would include
    // it and the detector would hear it twice.
    if (detectorResting) WakeDetector();
    const bool rightFinite = std::isfinite(right);
    if (!std::isfinite(left)) left = 0.0f;
    if (!rightFinite) right = 0.0f;
    const std::size_t i = static_cast<std::size_t>(writeCount) & ringMask;
    ringLeft[i] = left;
    ringRight[i] = right;
    ++writeCount;

    const float mono = rightFinite ? (left + right) * 0.5f : left * 0.5f;
    const std::size_t mi = static_cast<std::size_t>(monoCount) & monoRingMask;
    monoRing[mi] = mono;
    monoRing[mi + monoRingSize] = mono;
    ++monoCount;

    const double x = mono;
    const double y = decimationLowPass.Process(x);
    if (++decimationPhase >= decimation) {
        const std::size_t j = static_cast<std::size_t>(decimatedCount) % decimatedRingSize;
        decimatedRing[j] = decimatedRing[j + decimatedRingSize] = static_cast<float>(y);
        ++decimatedCount;
        decimationPhase = 0;
    }

    if (attackDetector.Process(mono)) {
        attackPending = true;
        samplesSinceAttack = 0.0;
    } else {
        samplesSinceAttack += 1.0;
    }
}

// Reads d samples behind the newest frame with four-point Hermite interpolation. With writeCount
// 100 and d 2.25, c is 97 and t 0.25, so it reads position 96.75 from frames 98 down to 95. It
// needs one frame newer than c, so d must be at least 1; the clamps to 2 in Process ensure that.
// Negative positions soon after a reset still wrap correctly through the mask.
void SpliceTransposer::ReadStereo(double d, float& left, float& right) const {
    const double f = std::floor(d);
    const auto t = static_cast<float>(d - f);
    const std::int64_t c = writeCount - static_cast<std::int64_t>(f) - 1;
    auto at = [this](const std::vector<float>& ring, std::int64_t k) {
        return ring[static_cast<std::size_t>(k) & ringMask];
    };
    auto hermite = [&](const std::vector<float>& ring) {
        const float ym1 = at(ring, c + 1), y0 = at(ring, c), y1 = at(ring, c - 1), y2 = at(ring, c - 2);
        const float c0 = y0;
        const float c1 = 0.5f * (y1 - ym1);
        const float c2 = ym1 - 2.5f * y0 + 2.0f * y1 - 0.5f * y2;
        const float c3 = 0.5f * (y2 - ym1) + 1.5f * (y0 - y1);
        return ((c3 * t + c2) * t + c1) * t + c0;
    };
    left = hermite(ringLeft);
    right = hermite(ringRight);
}

// Decimated sample k closes the mono samples k * decimation to k * decimation + decimation - 1, so
// dividing finds the one covering a mono position.
std::int64_t SpliceTransposer::CoarsePosition(std::int64_t monoPosition) const {
    return std::max<std::int64_t>(monoPosition, 0) / decimation;
}

double SpliceTransposer::WindowEnergy(const std::vector<float>& ring, std::size_t size, std::int64_t end,
                                      int window) const {
    // Points at the first of the window samples that end at slot end, reaching into the second
    // copy. With size 8193, end 10 and window 600, it runs from 7604 to 8203, and 8203 mirrors
    // slot 10.
    const float* w = ring.data() + (static_cast<std::size_t>(std::max<std::int64_t>(end, 0)) % size) + size -
                     static_cast<std::size_t>(window) + 1;
    float lanes[8] = {};
    int i = 0;
    for (; i + 8 <= window; i += 8)
        for (int k = 0; k < 8; ++k) lanes[k] += w[i + k] * w[i + k];
    double sum = 0.0;
    for (float v : lanes) sum += v;
    for (; i < window; ++i) sum += double(w[i]) * w[i];
    return sum;
}

double SpliceTransposer::Correlation(const std::vector<float>& ring, std::size_t size, std::int64_t referenceEnd,
                                     std::int64_t candidateEnd, int window, double refEnergy) const {
    auto start = [&](std::int64_t end) {
        return ring.data() + (static_cast<std::size_t>(std::max<std::int64_t>(end, 0)) % size) + size -
               static_cast<std::size_t>(window) + 1;
    };
    const float* a = start(referenceEnd);
    const float* b = start(candidateEnd);
    float cross[8] = {}, energy[8] = {};
    int i = 0;
    for (; i + 8 <= window; i += 8)
        for (int k = 0; k < 8; ++k) {
            cross[k] += a[i + k] * b[i + k];
            energy[k] += b[i + k] * b[i + k];
        }
    double c = 0.0, e = 0.0;
    for (int k = 0; k < 8; ++k) {
        c += cross[k];
        e += energy[k];
    }
    for (; i < window; ++i) {
        c += double(a[i]) * b[i];
        e += double(b[i]) * b[i];
    }
    const double product = e * refEnergy;
    // Near silence either energy can vanish; returning 0 avoids the division and counts as no
    // match. refEnergy must come from the same ring and window as the reference.
    return product > 1e-18 ? c / std::sqrt(product) : 0.0;
}

void SpliceTransposer::BeginSearch(std::int64_t anchor, double lagMin, double lagMax, int span, double bias) {
    referenceEnergy = WindowEnergy(decimatedRing, decimatedRingSize, CoarsePosition(anchor), coarseWindow);
    const std::int64_t d = decimation;
    // Largest lag whose candidate window ends on decimated samples that are already written. A
    // positive lag points to newer signal, so a splice lowers the delay by the lag.
    const std::int64_t complete = d * decimatedCount - d - anchor - 1;
    auto first = static_cast<std::int64_t>(std::ceil(lagMin));
    auto last = std::min(static_cast<std::int64_t>(std::floor(lagMax)), complete);
    std::int64_t count;
    if (last < first) {
        first = last = std::min(first, complete);
        count = 1;
    } else {
        count = (last - first) / d + 1;
    }
    // Spreads the candidates so that the search ends within span calls: 301 candidates over 144
    // calls need 3 per call. A span below 1 puts them all in one call.
    searchStepsPerCall = static_cast<int>(span < 1 ? count : (count + span - 1) / span);
    searchAnchor = anchor;
    searchFirstLag = searchNextLag = bestLag = first;
    searchLastLag = last;
    bestCost = 1e30;
    bestCorrelation = 0.0;
    searchBias = bias;
    searchRatio = ratio;
    refinedLag = 0.0;
    searching = true;
    searchReady = false;
}

void SpliceTransposer::StepSearch(int budget) {
    const std::int64_t referenceEnd = CoarsePosition(searchAnchor);
    for (int step = 0; step < budget && searchNextLag <= searchLastLag; ++step) {
        const std::int64_t k = searchNextLag;
        const double corr = Correlation(decimatedRing, decimatedRingSize, referenceEnd,
                                        CoarsePosition(searchAnchor + k), coarseWindow, referenceEnergy);
        double cost = -corr;
        if (searchBias > 0.0) {
            // Room is how far the delay can travel after the splice before the next one is due,
            // with searchBias as the delay expected at the splice. Dividing the mismatch by it
            // favours longer runs: correlation 0.9 with room 400 costs 0.00025 and beats 0.95 with
            // room 100 at 0.0005. With no bias, correlation alone decides.
            const double room = ratio < 1.0 ? segmentLength - searchBias + static_cast<double>(k)
                                            : searchBias - spliceThreshold - static_cast<double>(k);
            cost = (1.0 - corr) / std::max(room, 1.0);
        }
        if (cost < bestCost) {
            bestLag = k;
            bestCost = cost;
            bestCorrelation = corr;
        }
        searchNextLag += decimation;
    }
    if (searchNextLag <= searchLastLag) return;
    refinedLag = Refine(searchAnchor, searchFirstLag, searchLastLag, bestLag);
    searching = false;
    searchReady = true;
}

double SpliceTransposer::Refine(std::int64_t anchor, std::int64_t firstLag, std::int64_t lastLag,
                                std::int64_t coarseLag) const {
    const double refEnergy = WindowEnergy(monoRing, monoRingSize, anchor, fineWindow);
    const std::int64_t d = decimation;
    // Rechecks the lags within two decimation steps of the coarse winner at full rate, held inside
    // the searched range and the samples already written.
    const std::int64_t hi = std::min({lastLag, coarseLag + 2 * d, monoCount - anchor - 1});
    const std::int64_t lo = std::max(firstLag, coarseLag - 2 * d);
    if (hi < lo) return static_cast<double>(std::min(hi, coarseLag));
    auto corrAt = [&](std::int64_t k) {
        return Correlation(monoRing, monoRingSize, anchor, anchor + k, fineWindow, refEnergy);
    };
    std::int64_t best = lo;
    double bestValue = corrAt(lo);
    for (std::int64_t k = lo + 1; k <= hi; ++k) {
        const double v = corrAt(k);
        if (v > bestValue) {
            bestValue = v;
            best = k;
        }
    }
    if (lo < best && best < hi) {
        const double cm = corrAt(best - 1), cp = corrAt(best + 1);
        // Places the peak between samples with a parabola, which is only valid when it opens
        // downwards. Neighbours 0.90 and 0.94 around 0.96 give den = -0.08 and an offset of +0.25.
        const double den = cm + cp - 2.0 * bestValue;
        if (den < -1e-12) return static_cast<double>(best) + std::clamp(0.5 * (cm - cp) / den, -0.5, 0.5);
    }
    return static_cast<double>(best);
}

// Weights a raised-cosine fade so that the level holds for the given correlation. Halfway, fully
// correlated signals get 0.5 each and uncorrelated ones about 0.707 each.
void SpliceTransposer::FadeGains(float& in, float& out) const {
    const double x = std::min((fadePosition + 0.5) / fadeLength, 1.0);
    const double w = (1.0 - std::cos(std::numbers::pi * x)) / 2.0;
    const double rho = fadeCorrelation;
    const double g = 1.0 / std::sqrt(std::max((1 - w) * (1 - w) + w * w + 2 * rho * w * (1 - w), 1e-9));
    in = static_cast<float>(w * g);
    out = static_cast<float>((1.0 - w) * g);
}

// Applies the target pitch at once and chooses where reading starts. Ratios up to 1 start at
// minDelay. Above 1 the delay needs room to shrink, so the newest complete window is compared with
// older ones, and the best match between targetMinDelay and targetMaxDelay becomes the start. The
// whole search runs in this call.
void SpliceTransposer::Engage() {
    currentSemitones = targetSemitones;
    ratio = std::exp2(currentSemitones / 12.0);
    UpdateGeometry();
    fading = nestedFade = false;
    CancelSearch();
    attackPending = false;
    delay = minDelay;
    if (ratio <= 1.0) return;

    const std::int64_t d = decimation;
    const std::int64_t b = d * decimatedCount - d - 1;
    // Age of the reference position b behind the newest sample. Lags here are zero or negative,
    // towards older signal, so a - lag is the resulting delay.
    const double a = static_cast<double>(monoCount - 1 - b);
    auto last = static_cast<std::int64_t>(std::floor(a - targetMinDelay));
    auto first = static_cast<std::int64_t>(std::ceil(a - targetMaxDelay));
    std::int64_t count;
    if (last >= 1) {
        if (first > 0) {
            first = last = 0;
            count = 1;
        } else {
            last = 0;
            count = -first / d + 1;
        }
    } else if (last < first) {
        first = last = std::min<std::int64_t>(first, 0);
        count = 1;
    } else {
        count = (last - first) / d + 1;
    }
    referenceEnergy = WindowEnergy(decimatedRing, decimatedRingSize, CoarsePosition(b), coarseWindow);
    searchAnchor = b;
    searchFirstLag = searchNextLag = bestLag = first;
    searchLastLag = last;
    searchStepsPerCall = static_cast<int>(count);
    bestCost = 1e30;
    searching = true;
    searchReady = false;
    searchBias = 0.0;
    searchRatio = ratio;
    StepSearch(static_cast<int>(count));
    const double lag = refinedLag;
    CancelSearch();
    delay = std::clamp(a - lag, 2.0, maxDelay);
}

// Audio thread: no allocation.
void SpliceTransposer::Process(float& left, float& right) {
    // 1. Semitone update.
    if (currentSemitones != targetSemitones) {
        const double oldRatio = ratio;
        const double diff = targetSemitones - currentSemitones;
        // Each call covers a fixed fraction of the remaining distance; within 0.0001 semitone it
        // lands on the target, which ends the updates.
        currentSemitones =
            (glide && std::fabs(diff) >= 1e-4) ? currentSemitones + diff * glideCoefficient : targetSemitones;
        ratio = std::exp2(currentSemitones / 12.0);
        UpdateGeometry();
        // The lag range was built from the geometry at searchRatio, so the search survives only a
        // small change on the same side of 1.
        if ((searching || searchReady) && !(SameSideOfOne(ratio, oldRatio) && std::fabs(ratio - searchRatio) <= 0.1))
            CancelSearch();
    }

    const double S = segmentLength;
    bool spliced = false;

    // 2. Attack splice.
    if (attackPending) {
        attackPending = false;
        const double u = delay;
        const double T = attackTargetDelay;
        const double w = attackWindow;
        // Jumps only when the head is clearly away from the attack target, so small differences
        // cause no splice. At 48 kHz and a ratio below 1, T and w are both 96: a delay of 1000
        // exceeds 288, and lags 808 to 904 bring it to between 96 and 192.
        const bool far = u > T + 2.0 * w || (ratio > 1.0 && u < T - w);
        if (far && !(fading && nestedFade)) {
            CancelSearch();
            BeginSearch(static_cast<std::int64_t>(std::floor(static_cast<double>(monoCount) - 1.0 - u)), u - (T + w),
                        u - T, 0, 0.0);
            StepSearch(searchStepsPerCall);
            const double lag = refinedLag;
            const double c = bestCorrelation;
            CancelSearch();
            if (fading) {
                // An attack during a fade turns the current mix into the outgoing signal: both
                // heads keep their present gains as fixed weights under the new fade. The gains
                // and the old delay must be saved before fadePosition and fadeOutDelay are
                // overwritten. A third level is not supported, so an attack during a nested fade
                // is dropped.
                float gIn, gOut;
                FadeGains(gIn, gOut);
                nestedDelay = fadeOutDelay;
                nestedWeight = gOut;
                fadeOutWeight = gIn;
                nestedFade = true;
            } else {
                fadeOutWeight = 1.0f;
                nestedFade = false;
            }
            fadeOutDelay = u;
            delay = std::clamp(u - lag, 2.0, maxDelay);
            fading = true;
            fadePosition = 0;
            fadeLength = std::max(1, static_cast<int>(attackFadeLength));
            fadeCorrelation = std::clamp(c, 0.0, 1.0);
            spliced = true;
        }
    }

    if (!spliced) {
        if (fading) {
            // 3. No new splice while a crossfade runs.
            if (searching) StepSearch(searchStepsPerCall);
        } else {
            // 4. Regular search start.
            bool started = false;
            if (!searching && !searchReady && ratio != 1.0) {
                const double u = delay;
                // Delay change over one search span; starting this much early lets the result be
                // ready at the limit. With a 1440-sample segment at 48 kHz and ratio 0.5, drift is
                // 72, so the search starts at 1368 and aims for a splice at 1440.
                const double drift = std::fabs(1.0 - ratio) * searchSpan;
                const auto anchor = static_cast<std::int64_t>(std::floor(static_cast<double>(monoCount) - 1.0 - u));
                if (ratio < 1.0 && u >= S - drift) {
                    const double target = std::max(u + drift, S);
                    BeginSearch(anchor, target - targetMaxDelay, target - targetMinDelay, static_cast<int>(searchSpan),
                                target);
                    started = true;
                } else if (ratio > 1.0 && u <= spliceThreshold + drift) {
                    const double target = std::min(u - drift, spliceThreshold);
                    double upper = targetMaxDelay;
                    if (samplesSinceAttack < attackRecency) {
                        // Age of the last attack at the expected splice, less the guard: the
                        // longest delay that still lands after the attack and does not replay it.
                        // At ratio 2, with u - target = 144, an attack 1000 samples old and a
                        // guard of 288, x is 856. If that falls under targetMinDelay, the limit is
                        // not applied.
                        const double x = (u - target) / (ratio - 1.0) + (samplesSinceAttack - attackGuard);
                        if (x >= targetMinDelay) upper = std::min(upper, x);
                    }
                    BeginSearch(anchor, target - upper, target - targetMinDelay, static_cast<int>(searchSpan), target);
                    started = true;
                }
                if (started) StepSearch(searchStepsPerCall);
            }
            // 5. Continue a search.
            if (searching && !started) StepSearch(searchStepsPerCall);

            // 6. Regular splice.
            if (searchReady) {
                const double u = delay;
                const bool wait = (ratio < 1.0 && u < S) || (ratio > 1.0 && u > spliceThreshold) || ratio == 1.0;
                if (!wait) {
                    searchReady = false;
                    const double n = u - refinedLag;
                    // An unusable delay discards the result, and a later call starts a new search.
                    if (n >= 2.0 && n <= maxDelay) {
                        const double a = std::fabs(1.0 - ratio);
                        const double run = a * searchSpan;
                        // Samples until the next search is due at the new delay, which bounds the
                        // fade because no regular search starts while one runs.
                        const double next =
                            ratio < 1.0 ? (S - 8.0 - run - n) / a : (n - spliceThreshold - 8.0 - run) / a;
                        // A poorer match gets a longer fade: correlation 0.95 or more gives the
                        // minimum length and 0.6 or less the maximum. At 48 kHz, 0.8 gives about
                        // 3291 samples before the limits below.
                        const double q = std::clamp((0.95 - bestCorrelation) * 2.857142857142857, 0.0, 1.0);
                        double len = minFadeLength + q * (maxFadeLength - minFadeLength);
                        len = std::min(len, std::max(next, fadeFloor));
                        len = std::min(len, fadeCap);
                        len = std::max(len, 8.0);
                        fadeLength = std::max(1, static_cast<int>(len));
                        fadeOutDelay = u;
                        delay = n;
                        fadeOutWeight = 1.0f;
                        nestedFade = false;
                        fading = true;
                        fadePosition = 0;
                        fadeCorrelation = std::clamp(bestCorrelation, 0.0, 1.0);
                    }
                }
            }
        }
    }

    // 7. Reading.
    float mainL, mainR;
    ReadStereo(delay, mainL, mainR);
    if (fading) {
        float oldL, oldR;
        ReadStereo(fadeOutDelay, oldL, oldR);
        if (nestedFade) {
            float nl, nr;
            ReadStereo(nestedDelay, nl, nr);
            oldL = fadeOutWeight * oldL + nestedWeight * nl;
            oldR = fadeOutWeight * oldR + nestedWeight * nr;
        }
        float gIn, gOut;
        FadeGains(gIn, gOut);
        left = gIn * mainL + gOut * oldL;
        right = gIn * mainR + gOut * oldR;
        ++fadePosition;
        // The outgoing heads go on drifting at the same ratio, so their pitch stays shifted until
        // the fade ends.
        fadeOutDelay = std::clamp(fadeOutDelay + 1.0 - ratio, 2.0, maxDelay);
        nestedDelay = std::clamp(nestedDelay + 1.0 - ratio, 2.0, maxDelay);
        if (fadePosition >= fadeLength) fading = nestedFade = false;
    } else {
        left = mainL;
        right = mainR;
    }

    // 8. Advance.
    delay = std::min(std::max(delay + 1.0 - ratio, 2.0), maxDelay);
}

}  // namespace raredazo
