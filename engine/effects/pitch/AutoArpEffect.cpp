/*
 * Plays a tempo-synced sequence of semitone offsets by reading stereo input from a delay line
 * whose read point drifts and is spliced back. Each input sample goes into the shifter's rings;
 * ProcessChunk then reads at a moving delay, crossfades between splice points chosen by
 * correlation, and shapes the wet signal with a per-step envelope. Pattern and tempo settings are
 * turned into a step list and a phase increment that the audio loop reads from shared members. An
 * optional gate starts and stops the sequence from the tracked input pitch. Prepare must succeed
 * before Process does anything.
 */
#include "engine/effects/pitch/AutoArpEffect.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "engine/effects/framework/EffectMath.h"
#include "engine/effects/time/TempoSync.h"

namespace raredazo {

namespace {

using effect_math::Nearest;

}  // namespace

// ---------------------------------------------------------------------------
// TimeDomainPitchShifter

void TimeDomainPitchShifter::Prepare(double fs) {
    // Lengths are times scaled by the rate. At 48000 Hz the decimation is 4, the crossfade 288
    // samples, the minimum jump 192, the search range 768 and the guard 24.
    sampleRate = fs;
    decimation = std::max(1, Nearest(fs / 12000.0));
    crossfadeLength = std::max(8, Nearest(0.006 * fs));
    minimumJump = std::max(8, Nearest(0.004 * fs));
    searchRange = std::max(8, Nearest(0.016 * fs));
    guard = std::max(2, Nearest(0.0005 * fs));
    coarseWindow = std::max(8, Nearest(0.01 * fs) / decimation);
    fineWindow = std::max(8, Nearest(0.005 * fs));
    latency = Nearest(0.01 * fs);
    // A power of two lets positions wrap with a mask. At 48000 Hz the ring needs 4800 + 64 = 4864
    // samples and becomes 8192.
    std::size_t n = 1;
    while (n < static_cast<std::size_t>(Nearest(0.1 * fs) + 64)) n <<= 1;
    length = n;
    mask = n - 1;
    // Stays short of the ring size because ReadStereo also reads two samples older than the whole
    // delay, which would otherwise wrap round to the newest audio.
    maximumDelay = static_cast<double>(n) - 8.0;
    left.assign(n, 0.0f);
    right.assign(n, 0.0f);
    // Twice the ring length because Write stores each value in two places, so Correlate can read a
    // window as one straight run from wherever it starts.
    mono.assign(2 * n, 0.0f);
    decimatedLength = n / static_cast<std::size_t>(decimation) + 1;
    decimated.assign(2 * decimatedLength, 0.0f);
    Clear();
}

void TimeDomainPitchShifter::Clear() {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    std::fill(mono.begin(), mono.end(), 0.0f);
    std::fill(decimated.begin(), decimated.end(), 0.0f);
    // The counters go back together with the buffers, because FindSplice derives the valid history
    // and the decimation offset from them.
    writePosition = 0;
    monoIndex = 0;
    decimatedIndex = 0;
    decimatedCount = 0;
    accumulator = 0.0f;
    phase = 0;
}

void TimeDomainPitchShifter::Write(float l, float r) {
    // A NaN or infinity would stay in the rings and spoil the interpolations and correlations that
    // cover it, so it is stored as silence.
    if (!std::isfinite(l)) l = 0.0f;
    if (!std::isfinite(r)) r = 0.0f;
    const std::size_t at = static_cast<std::size_t>(writePosition) & mask;
    left[at] = l;
    right[at] = r;
    ++writePosition;
    const float m = (l + r) * 0.5f;
    mono[monoIndex] = m;
    mono[monoIndex + length] = m;
    monoIndex = (monoIndex + 1) % length;
    accumulator += m;
    if (++phase == decimation) {
        const float v = accumulator / static_cast<float>(decimation);
        decimated[decimatedIndex] = v;
        decimated[decimatedIndex + decimatedLength] = v;
        decimatedIndex = (decimatedIndex + 1) % decimatedLength;
        ++decimatedCount;
        accumulator = 0.0f;
        phase = 0;
    }
}

// Reads at an age of d samples, 0 being the newest, with a Catmull-Rom cubic. For d = 10.25 it
// uses ages 9 to 12 and t = 0.25. d must be at least 1, or the newer neighbour falls on the slot
// of the next write.
void TimeDomainPitchShifter::ReadStereo(double d, float& l, float& r) const {
    const auto i = static_cast<std::int64_t>(std::floor(d));
    const auto t = static_cast<float>(d - static_cast<double>(i));
    const auto newest = static_cast<std::int64_t>(writePosition) - 1;
    auto at = [&](std::int64_t k) { return static_cast<std::size_t>(newest - k) & mask; };
    const std::size_t p0 = at(i - 1), p1 = at(i), p2 = at(i + 1), p3 = at(i + 2);
    auto cr = [t](float s0, float s1, float s2, float s3) {
        return s1 + 0.5f * t * (s2 - s0) + t * t * (s0 - 2.5f * s1 + 2.0f * s2 - 0.5f * s3) +
               t * t * t * (1.5f * (s1 - s2) + 0.5f * (s3 - s0));
    };
    l = cr(left[p0], left[p1], left[p2], left[p3]);
    r = cr(right[p0], right[p1], right[p2], right[p3]);
}

// Normalised correlation from -1 to 1, so loudness does not affect the match. Near-silent runs
// give 0, which also avoids dividing by zero.
double TimeDomainPitchShifter::Correlate(const std::vector<float>& ring, std::size_t ringLength, std::size_t next,
                                         std::int64_t ageA, std::int64_t ageB, int window) const {
    // The run ending at age a holds ages a + window - 1 (oldest) .. a; in the
    // mirrored ring it starts at next - a - window and is contiguous.
    const auto len = static_cast<std::int64_t>(ringLength);
    auto start = [&](std::int64_t age) {
        // The remainder can be negative, so one ring length is added back. With len 8, next 1, age
        // 2 and window 3 the start is -4, which becomes slot 4.
        std::int64_t p = (static_cast<std::int64_t>(next) - age - window) % len;
        return static_cast<std::size_t>(p < 0 ? p + len : p);
    };
    const float* x = ring.data() + start(ageA);
    const float* y = ring.data() + start(ageB);
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (int k = 0; k < window; ++k) {
        xy += static_cast<double>(x[k]) * y[k];
        xx += static_cast<double>(x[k]) * x[k];
        yy += static_cast<double>(y[k]) * y[k];
    }
    const double energy = xx * yy;
    return energy <= 1e-18 ? 0.0 : xy / std::sqrt(energy);
}

// Finds the delay between b and c whose audio best matches the audio at delay a. It works in
// whole-sample offsets from floor(a) and restores the fraction at the end. score receives the
// coarse correlation, which later sets the crossfade law; with too little history it is 0 and the
// coarse offset stays at L.
double TimeDomainPitchShifter::FindSplice(double a, double b, double c, double& score) const {
    const auto I = static_cast<std::int64_t>(std::floor(a));
    const double frac = a - static_cast<double>(I);
    const auto L = static_cast<std::int64_t>(std::ceil(b - a));
    const std::int64_t M = std::max(L, static_cast<std::int64_t>(std::floor(c - a)));
    const std::int64_t D = decimation;

    // Coarse search on the decimated copy, with a slight bias toward short jumps.
    const auto pending = static_cast<std::int64_t>(writePosition) - D * static_cast<std::int64_t>(decimatedCount);
    // pending counts the samples written since the last decimated value, so decimated age 0 lies
    // that far back. With D = 4, pending = 3 and I = 103, A is 25.
    const std::int64_t A = std::max<std::int64_t>(0, (I - pending) / D);
    const std::int64_t available =
        std::min<std::int64_t>(static_cast<std::int64_t>(decimatedCount), static_cast<std::int64_t>(decimatedLength)) -
        coarseWindow;
    std::int64_t best = L;
    score = 0.0;
    if (available >= A) {
        // Scaled so that the far end of the range loses at most 0.1 of correlation. The penalty
        // grows from L, so near-equal matches resolve toward b.
        const double slope =
            0.1 / (static_cast<double>(std::max<std::int64_t>(1, (M - L) / D)) * static_cast<double>(D));
        double bestCost = -2.0;
        double bestR = 0.0;
        for (std::int64_t o = L; o <= M; o += D) {
            std::int64_t age = (I - pending + o) / D;
            // Offsets are negative when the delay is to shrink; an age ahead of the newest value
            // becomes 0.
            if (age < 1) age = 0;
            if (age > available) break;
            const double r = Correlate(decimated, decimatedLength, decimatedIndex, A, age, coarseWindow);
            const double cost = r - static_cast<double>(o - L) * slope;
            if (cost > bestCost) {
                bestCost = cost;
                bestR = r;
                best = o;
            }
        }
        score = std::clamp(bestR, 0.0, 1.0);
    }

    // Fine search at full rate around the coarse winner.
    const std::int64_t history =
        std::min<std::int64_t>(static_cast<std::int64_t>(writePosition), static_cast<std::int64_t>(length));
    // The coarse pass tested only every D-th offset, so the neighbours up to D on either side are
    // compared at full rate without leaving L..M.
    const std::int64_t first = std::max(L, best - D);
    if (history - fineWindow >= I + first) {
        double bestR = -std::numeric_limits<double>::infinity();
        std::int64_t chosen = best;
        for (std::int64_t o = first; o <= std::min(M, best + D); ++o) {
            if (I + o + fineWindow > history) break;
            if (I + o < 0) continue;
            const double r = Correlate(mono, length, monoIndex, I, I + o, fineWindow);
            if (r > bestR) {
                bestR = r;
                chosen = o;
            }
        }
        best = chosen;
    }
    return std::clamp(static_cast<double>(I + best) + frac, 2.0, maximumDelay);
}

// ---------------------------------------------------------------------------
// AutoArpEffect

AutoArpEffect::AutoArpEffect() : generator_(5489u) {
    steps_[0] = 0;
    stepCount_ = 1;
    RebuildStepList();
    UpdatePhaseIncrement();
}

int AutoArpEffect::CustomStepIndex(std::string_view key) {
    if (key.size() == 5 && key.substr(0, 4) == "step" && key[4] >= '0' && key[4] <= '7') return key[4] - '0';
    return -1;
}

std::int32_t AutoArpEffect::GetLatencySamples() const {
    return prepared_ ? Nearest(0.01 * rate_) : 0;
}

// Phase runs from 0 to 1 over a step. At 120 bpm, a beat fraction of 0.25 and 48000 Hz a step
// lasts 0.5 * 0.25 * 48000 = 6000 samples. An increment of at most 1 lets ProcessChunk wrap with
// one subtraction.
void AutoArpEffect::UpdatePhaseIncrement() {
    const double samplesPerStep =
        60.0 / std::max(1.0, bpm_) * kBeatFractions[static_cast<std::size_t>(stepRate_)] * std::max(1.0, rate_);
    phaseIncrement_ = 1.0 / std::max(1.0, samplesPerStep);
}

// Gathers up to eight values, then lays them out in playing order. In pattern 5 each call draws
// again, so even a change of direction gives new values.
void AutoArpEffect::RebuildStepList() {
    randomValues_ = randomOrder_ = (pattern_ == 5);
    std::array<int, 8> values{};
    int count = 0;
    if (pattern_ == 5) {
        for (; count < numSteps_; ++count)
            values[static_cast<std::size_t>(count)] = static_cast<int>(generator_() % 25u) - 12;
    } else if (pattern_ == 4) {
        for (; count < numSteps_; ++count)
            values[static_cast<std::size_t>(count)] = custom_[static_cast<std::size_t>(count)];
    } else {
        const auto& row = kPatternTable[static_cast<std::size_t>(pattern_)];
        // A table row ends at -1 or after eight entries, so -1 cannot serve as an offset there.
        while (count < 8 && row[static_cast<std::size_t>(count)] != -1) {
            values[static_cast<std::size_t>(count)] = row[static_cast<std::size_t>(count)];
            ++count;
        }
    }
    // An empty pattern becomes one zero step, since stepCount_ is used as a divisor.
    if (count == 0) {
        steps_[0] = 0;
        stepCount_ = 1;
        stepIndex_ = 0;
        currentValue_ = 0;
        return;
    }
    stepCount_ = 0;
    if (pattern_ == 5 || direction_ == 0) {
        for (int i = 0; i < count; ++i)
            steps_[static_cast<std::size_t>(stepCount_++)] = values[static_cast<std::size_t>(i)];
    } else if (direction_ == 1) {
        for (int i = count - 1; i >= 0; --i)
            steps_[static_cast<std::size_t>(stepCount_++)] = values[static_cast<std::size_t>(i)];
    } else {
        // Up, then down without repeating either end: 0 4 7 12 plays as 0 4 7 12 7 4. Eight values
        // give 14 entries, which steps_ has to hold.
        for (int i = 0; i < count; ++i)
            steps_[static_cast<std::size_t>(stepCount_++)] = values[static_cast<std::size_t>(i)];
        for (int i = count - 2; i >= 1; --i)
            steps_[static_cast<std::size_t>(stepCount_++)] = values[static_cast<std::size_t>(i)];
    }
    stepIndex_ %= stepCount_;
    currentValue_ = steps_[static_cast<std::size_t>(stepIndex_)];
    // A zero step keeps the last pitch as target, so the wet voice fades out without changing
    // pitch.
    if (currentValue_ != 0) targetSemitones_ = currentValue_;
}

void AutoArpEffect::SetParam(const std::string& key, double value) {
    if (key == "bpm") {
        if (!std::isfinite(value)) return;
        bpm_ = tempo_sync::ClampBpm(value);
        UpdatePhaseIncrement();
        return;
    }
    const std::size_t row = RowIndex(auto_arp::kParams, key);
    if (row == auto_arp::kParams.size()) return;
    const std::optional<double> stored = StoredValue(auto_arp::kParams[row], value);
    if (!stored) return;
    const double v = *stored;
    // Custom steps are caught before the switch, which has no case for them. The value is kept
    // while another pattern plays and is used once pattern 4 is chosen.
    if (const int i = CustomStepIndex(key); i >= 0) {
        custom_[static_cast<std::size_t>(i)] = static_cast<int>(v);
        if (pattern_ == 4) RebuildStepList();
        return;
    }
    switch (row) {
        case Row("stepRate"):
            stepRate_ = static_cast<int>(v);
            UpdatePhaseIncrement();
            break;
        case Row("numSteps"):
            numSteps_ = static_cast<int>(v);
            RebuildStepList();
            break;
        case Row("pattern"):
            pattern_ = static_cast<int>(v);
            RebuildStepList();
            break;
        case Row("direction"):
            direction_ = static_cast<int>(v);
            RebuildStepList();
            break;
        case Row("gate"):
            gate_ = static_cast<float>(v);
            break;
        case Row("attack"):
            attack_ = static_cast<float>(v);
            break;
        case Row("release"):
            release_ = static_cast<float>(v);
            break;
        case Row("mix"):
            mix_ = v;
            break;
        case Row("pitchMode"):
            pitchMode_ = static_cast<int>(v);
            // PitchTrigger returns early in mode 0 without touching running_, so a sequence
            // stopped by the gate has to be released here.
            if (pitchMode_ == 0) running_ = true;
            break;
        case Row("pitchThreshold"):
            pitchThreshold_ = v;
            break;
        default:
            break;
    }
}

double AutoArpEffect::GetParam(const std::string& key) const {
    if (key == "bpm") return bpm_;
    if (key == "stepRate") return stepRate_;
    if (key == "numSteps") return numSteps_;
    if (key == "pattern") return pattern_;
    if (key == "direction") return direction_;
    if (key == "gate") return gate_;
    if (key == "attack") return attack_;
    if (key == "release") return release_;
    if (key == "mix") return mix_;
    if (key == "pitchMode") return pitchMode_;
    if (key == "pitchThreshold") return pitchThreshold_;
    if (const int i = CustomStepIndex(key); i >= 0) return custom_[static_cast<std::size_t>(i)];
    return 0.0;
}

// Replaces the buffers, so it must not overlap Process. A NaN rate also fails the first test and
// leaves the state as it was. Seeding precedes RebuildStepList so random patterns use the new
// seed, and Reset comes last because it loads the first step of the new list.
void AutoArpEffect::Prepare(double fs, int maxBlock) {
    if (maxBlock < 1 || !(fs > 0.0)) return;
    rate_ = fs;
    largestBlock_ = maxBlock;
    sampleRate = fs;
    maxBlockSize = maxBlock;
    shifter_.Prepare(fs);
    currentSemitones_ = targetSemitones_;
    ratio_ = std::exp2(targetSemitones_ / 12.0);
    delay_ = 2.0;
    crossfading_ = false;
    wetFadeStep_ = static_cast<float>(1.0 / std::max(1.0, 0.005 * fs));
    prepared_ = true;
    // Random patterns differ between runs; a machine whose random device
    // fails still gets a seed, from the clock.
    std::uint32_t seed;
    try {
        std::random_device device("default");
        seed = device();
    } catch (...) {
        seed = static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    generator_.seed(seed);
    tracker_.Prepare(fs);
    running_ = true;
    lastEvaluated_ = 0.0;
    evaluationInterval_ = std::max(1, Nearest(0.042666666666666665 * fs));
    RebuildStepList();
    UpdatePhaseIncrement();
    Reset();
}

// targetSemitones_ may differ from the first step afterwards; with wetActive_ false, the next
// non-zero step goes through StartShift, which sets it. With gating on, the sequence waits for
// PitchTrigger.
void AutoArpEffect::Reset() {
    stepPhase_ = 0.0;
    stepIndex_ = 0;
    currentValue_ = steps_[0];
    if (prepared_) {
        shifter_.Clear();
        delay_ = 2.0;
        crossfading_ = false;
        currentSemitones_ = targetSemitones_;
        ratio_ = std::exp2(currentSemitones_ / 12.0);
        wetActive_ = false;
        wetFade_ = 0.0f;
        lastEvaluated_ = smoothedFrequency_ = 0.0;
        triggerCount_ = 0;
        running_ = (pitchMode_ == 0);
        tracker_.Reset();
        lastDetection_ = 0;
        sampleCounter_ = 0;
        energySum_ = 0.0;
        lastTracked_ = 0.0;
    }
}

void AutoArpEffect::Restart() {
    stepPhase_ = 0.0;
    stepIndex_ = 0;
    currentValue_ = steps_[0];
    if (currentValue_ != 0) targetSemitones_ = currentValue_;
}

// Runs over the whole chunk before it is rendered, so a decision reached on the last sample
// already applies to the first.
void AutoArpEffect::PitchTrigger(const float* inL, int n) {
    if (pitchMode_ == 0 || inL == nullptr) {
        triggerInitialised_ = false;
        return;
    }
    if (!triggerInitialised_) {
        tracker_.Reset();
        lastDetection_ = 0;
        sampleCounter_ = 0;
        energySum_ = 0.0;
        lastTracked_ = 0.0;
        triggerInitialised_ = true;
    }
    for (int j = 0; j < n; ++j) {
        float x = inL[j];
        if (!std::isfinite(x)) x = 0.0f;
        tracker_.Push(x);
        energySum_ += static_cast<double>(x) * x;
        if (tracker_.GetDetectionCount() != lastDetection_) {
            lastDetection_ = tracker_.GetDetectionCount();
            if (tracker_.IsVoiced() && tracker_.GetTrackedFrequency() > 0.0)
                lastTracked_ = tracker_.GetTrackedFrequency();
        }
        if (++sampleCounter_ < evaluationInterval_) continue;
        // A mean square of 9e-6 is an RMS level of 0.003; below it the interval counts as silent
        // whatever the tracker found.
        if (energySum_ >= sampleCounter_ * 9e-6) {
            lastEvaluated_ = lastTracked_;
            // From 0, a steady 200 Hz gives 120, 168, then 187.2, so one stray detection moves the
            // value only part of the way.
            smoothedFrequency_ =
                lastTracked_ > 0.0 ? 0.6 * lastTracked_ + 0.4 * smoothedFrequency_ : 0.8 * smoothedFrequency_;
        } else {
            lastEvaluated_ = 0.0;
            smoothedFrequency_ *= 0.8;
        }
        // The 20 Hz floor keeps a value decaying toward zero from passing as a low note.
        const bool pass = pitchMode_ == 1 ? smoothedFrequency_ > pitchThreshold_
                                          : (smoothedFrequency_ > 20.0 && smoothedFrequency_ < pitchThreshold_);
        // triggerCount_ is the length of the current run, positive for passes and negative for
        // failures. The second pass in a row starts the sequence; the fifth failure in a row, at
        // -5, stops it, so short gaps do not interrupt playing.
        if (pass) {
            if (triggerCount_ > 0) {
                ++triggerCount_;
                if (!running_) Restart();
                running_ = true;
            } else {
                triggerCount_ = 1;
            }
        } else if (triggerCount_ < 0) {
            if (--triggerCount_ < -4) running_ = false;
        } else {
            triggerCount_ = -1;
        }
        sampleCounter_ = 0;
        energySum_ = 0.0;
        lastTracked_ = 0.0;
    }
}

// Downward the delay grows by itself, so the voice starts at the minimum. Upward it shrinks by
// ratio_ - 1 per sample and needs a reserve: for 12 semitones at 48000 Hz span is 288 + 24 = 312
// and the search covers 626 to 1394.
void AutoArpEffect::StartShift(int semitones) {
    targetSemitones_ = currentSemitones_ = semitones;
    ratio_ = std::exp2(semitones / 12.0);
    crossfading_ = false;
    wetActive_ = true;
    if (ratio_ <= 1.0) {
        delay_ = 2.0;
        return;
    }
    const double span = shifter_.crossfadeLength * (ratio_ - 1.0) + shifter_.guard;
    const double lo = std::max(span, shifter_.minimumJump) + span + 2.0;
    delay_ = shifter_.FindSplice(0.0, lo, lo + shifter_.searchRange, score_);
}

// Audio thread: no allocation, no lock.
void AutoArpEffect::Process(float** in, float** out, int n) {
    if (in == nullptr || out == nullptr || !prepared_ || n <= 0) return;
    // A block longer than prepared runs in prepared-size pieces.
    for (int start = 0; start < n; start += largestBlock_) {
        const int count = std::min(largestBlock_, n - start);
        auto at = [start](float* p) { return p != nullptr ? p + start : nullptr; };
        ProcessChunk(at(in[0]), at(in[1]), at(out[0]), at(out[1]), count);
    }
}

void AutoArpEffect::ProcessChunk(const float* inL, const float* inR, float* outL, float* outR, int n) {
    PitchTrigger(inL, n);

    if (!running_) {
        // While stopped the input passes unchanged but still enters the rings, so a restart has
        // history to search. The zeroed fade makes the next voice fade in.
        wetActive_ = false;
        wetFade_ = 0.0f;
        for (int j = 0; j < n; ++j) {
            const float l = inL != nullptr ? inL[j] : 0.0f;
            const float r = inR != nullptr ? inR[j] : 0.0f;
            shifter_.Write(l, r);
            if (outL != nullptr) outL[j] = l;
            if (outR != nullptr) outR[j] = r;
        }
        return;
    }

    const double gate = gate_;
    const double attack = attack_;
    // Times are fractions of a step. The release is cut to what the gate leaves: gate 0.5 with
    // release 0.7 gives length 0.5 and end 1.0.
    double releaseLength = release_;
    double releaseEnd = gate_ + release_;
    if (release_ > 1.0 - gate) {
        releaseLength = 1.0 - gate;
        releaseEnd = gate >= 1.0 ? gate : 1.0;
    }
    const double mix = mix_;
    const auto dryGain = static_cast<float>(1.0 - mix);
    const double xfade = shifter_.crossfadeLength;
    const double maxDelay = shifter_.maximumDelay;
    // Per sample the write point moves by 1 and the read point by ratio_, so at a ratio of 1.5 a
    // delay of 100 becomes 99.5. The floor of 2 leaves ReadStereo its newer neighbour.
    auto advance = [this, maxDelay](double d) { return d - ratio_ < 1.0 ? 2.0 : std::min(d - ratio_ + 1.0, maxDelay); };

    for (int j = 0; j < n; ++j) {
        const double h = stepPhase_;
        double env;
        // h is never negative, so an attack of 0 skips this branch and its division. In the
        // release, gate 0.5, length 0.2 and h 0.6 give half the mix.
        if (attack > h) {
            env = h / attack * mix;
        } else if (gate > h) {
            env = mix;
        } else if (releaseLength > 0.0 && releaseEnd > h) {
            env = ((gate - h) / releaseLength + 1.0) * mix;
        } else {
            env = 0.0;
        }
        const float dryL = inL != nullptr ? inL[j] : 0.0f;
        const float dryR = inR != nullptr ? inR[j] : 0.0f;
        shifter_.Write(dryL, dryR);

        const int f = currentValue_;
        // Runs after Write so the search includes the newest sample. A pitch change within a voice
        // alters only the ratio, and the read point continues from where it is.
        if (f != 0 && !wetActive_) {
            StartShift(f);
        } else if (wetActive_ && currentSemitones_ != targetSemitones_) {
            currentSemitones_ = targetSemitones_;
            ratio_ = std::exp2(targetSemitones_ / 12.0);
        }
        if (wetActive_ && !crossfading_) {
            double next = -1.0;
            if (ratio_ > 1.0) {
                const double span = xfade * (ratio_ - 1.0) + shifter_.guard;
                // Jumps back while enough delay remains for the old point to move through the
                // whole crossfade. For 12 semitones at 48000 Hz this is below 314 samples, to a
                // point about 312 to 1080 samples older.
                if (delay_ < span + 2.0) {
                    const double lo = std::max(span, shifter_.minimumJump) + delay_;
                    next = shifter_.FindSplice(delay_, lo, lo + shifter_.searchRange, score_);
                }
            } else if (ratio_ < 1.0) {
                const double span = std::max(xfade * (1.0 - ratio_) + shifter_.guard, shifter_.minimumJump);
                // Waits until the whole search range fits on the newer side. For -12 semitones at
                // 48000 Hz the limit is 24 + 768 + 192 + 2 = 986, and the delay shrinks by about
                // 192 to 960.
                if (delay_ > shifter_.guard + shifter_.searchRange + span + 2.0) {
                    next = shifter_.FindSplice(delay_, std::max(2.0, delay_ - span - shifter_.searchRange),
                                               delay_ - span, score_);
                }
            }
            if (next >= 0.0) {
                oldDelay_ = delay_;
                delay_ = next;
                crossfading_ = true;
                crossfadePosition_ = 0;
            }
        }

        float wetL = dryL, wetR = dryR;
        if (f != 0 || wetActive_) {
            float sL, sR;
            shifter_.ReadStereo(delay_, sL, sR);
            if (crossfading_) {
                float oL, oR;
                shifter_.ReadStereo(oldDelay_, oL, oR);
                const double x = (1.0 - std::cos(std::numbers::pi * (crossfadePosition_ + 0.5) / xfade)) / 2.0;
                // Matching audio adds in amplitude, unrelated audio in power. b blends the two
                // laws, from 0 at a score of 0.2 to 1 at 0.8; halfway through, both gains are 0.5
                // for b = 1 and about 0.71 for b = 0.
                const double b = std::clamp((score_ - 0.2) * 1.6666666666666667, 0.0, 1.0);
                const auto gNew = static_cast<float>(b * x + (1.0 - b) * std::sqrt(x));
                const auto gOld = static_cast<float>(b * (1.0 - x) + (1.0 - b) * std::sqrt(1.0 - x));
                sL = gNew * sL + gOld * oL;
                sR = gNew * sR + gOld * oR;
                // Both points advance at the same ratio, so they play the same pitch while they
                // overlap.
                oldDelay_ = advance(oldDelay_);
                if (++crossfadePosition_ >= static_cast<int>(xfade)) crossfading_ = false;
            }
            delay_ = advance(delay_);
            const float fade = wetFade_;
            wetL = dryL + (sL - dryL) * fade;
            wetR = dryR + (sR - dryR) * fade;
            // On a zero step the voice glides back to dry before it is released. A non-zero step
            // arriving sooner resumes it without a new StartShift.
            if (f != 0) {
                wetFade_ = std::min(1.0f, wetFade_ + wetFadeStep_);
            } else {
                wetFade_ -= wetFadeStep_;
                if (wetFade_ <= 0.0f) {
                    wetFade_ = 0.0f;
                    wetActive_ = false;
                }
            }
        }
        const auto e = static_cast<float>(env);
        // The envelope already contains the mix, so the dry share stays constant and only the wet
        // share is gated.
        if (outL != nullptr) outL[j] = dryL * dryGain + wetL * e;
        if (outR != nullptr) outR[j] = inR != nullptr ? dryR * dryGain + wetR * e : wetR * e;

        stepPhase_ += phaseIncrement_;
        if (stepPhase_ >= 1.0) {
            stepPhase_ -= 1.0;
            stepIndex_ = randomOrder_ ? static_cast<int>(generator_() % static_cast<std::uint32_t>(stepCount_))
                                      : (stepIndex_ + 1) % stepCount_;
            // Redraws the chosen slot, so pattern 5 keeps changing instead of cycling through the
            // values RebuildStepList drew.
            if (randomValues_) steps_[static_cast<std::size_t>(stepIndex_)] = static_cast<int>(generator_() % 25u) - 12;
            currentValue_ = steps_[static_cast<std::size_t>(stepIndex_)];
            if (currentValue_ != 0) targetSemitones_ = currentValue_;
        }
    }
}

}  // namespace raredazo
