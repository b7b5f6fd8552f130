/*
 * Shifts pitch through one of two engines and crossfades between them and the dry signal.
 * Parameter setters store a value, hand the resulting shift to both engines and refresh the
 * reported latency; Process then picks target weights per block and moves the actual weights
 * sample by sample. Both engines draw on recent input, so the dry history and the transposer's
 * ring are fed even while their engine is silent, and are warmed up after a rest. Prepare sizes
 * everything and must succeed before any engine runs; until then Process only copies.
 */
#include "engine/effects/pitch/PitchEngineEffect.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace raredazo {

namespace {

long RoundToLong(double v) {
    return std::lround(v);
}

// Lands exactly on the target instead of stepping past it: from 0.001 toward 0 with a step of
// 1/480 the result is 0. ProcessBlock relies on this, because a weight of exactly 0 is what
// switches an engine off.
float Ramp(float weight, float target, float step) {
    return weight < target ? std::min(weight + step, target) : std::max(weight - step, target);
}

}  // namespace

void PitchEngineEffect::Prepare(double rate, int blockSize) {
    // The negated comparison also catches NaN. A rejected call leaves the previous setup in place.
    if (!(rate > 0.0) || !std::isfinite(rate) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    // One step per sample gives a full fade in 10 ms, 480 samples at 48 kHz; the floor of 1.0
    // limits the step to a whole fade.
    rampStep_ = static_cast<float>(1.0 / std::max(0.01 * rate, 1.0));
    const auto b = static_cast<std::size_t>(blockSize);
    stretchOutLeft_.assign(b, 0.0f);
    stretchOutRight_.assign(b, 0.0f);
    inLeft_.assign(b, 0.0f);
    inRight_.assign(b, 0.0f);
    const EffectParamSpec& shift = ShiftRow();
    // At 48 kHz the two lengths are 3840 and 960 samples. The factor's range comes from the
    // parameter row, so later shifts stay within what is configured here.
    stretcher_.Configure(rate, static_cast<int>(std::max(64L, RoundToLong(0.08 * rate))),
                         static_cast<int>(std::max(16L, RoundToLong(0.02 * rate))), blockSize, Factor(ShiftSemitones()),
                         Factor(shift.min), Factor(shift.max));
    transposer_.Prepare(rate);
    // Set before the latency update below, which reports 0 for an unprepared effect.
    prepared_ = true;
    HandShiftToTransposer();
    // Sized from the stretcher, so this has to follow Configure; the warm-up length below in turn
    // needs the history's length.
    dryHistory_.Prepare(stretcher_.BlockSamples() + stretcher_.IntervalSamples(),
                        stretcher_.InputLatency() + stretcher_.OutputLatency(), blockSize);
    // Enough for the stretcher's priming (the whole dry history) and for the
    // splice transposer's reach back at its engagement and its attack detector.
    warmupSamples_ = std::max<std::int64_t>(
        {static_cast<std::int64_t>(dryHistory_.Length()),
         static_cast<std::int64_t>(transposer_.targetMaxDelay + transposer_.fineWindow + transposer_.segmentLength),
         static_cast<std::int64_t>(transposer_.attackDetector.HistoryLength())});
    UpdateReportedLatency();
    Reset();
}

// Equal temperament: 12 semitones give 2, -12 give 0.5.
float PitchEngineEffect::Factor(double semitones) {
    return static_cast<float>(std::exp2(semitones / 12.0));
}

// The running stretcher takes the new factor at the start of the next block.
void PitchEngineEffect::RetuneStretcher() {
    if (!(sampleRate > 0.0)) return;
    // The tonality limit is passed as a fraction of the sample rate: 8000 Hz at 48 kHz becomes
    // about 0.167.
    stretcher_.SetFactor(Factor(ShiftSemitones()), static_cast<float>(TonalityLimitHz() / sampleRate));
}

std::unique_ptr<DeferredRebuild> PitchEngineEffect::TakeDeferredRebuild() {
    if (!prepared_) return nullptr;
    return stretcher_.TakeRebuild();
}

void PitchEngineEffect::CommitDeferredRebuild(DeferredRebuild& rebuild) {
    auto* built = dynamic_cast<PhaseVocoderStretcher::Rebuild*>(&rebuild);
    // A rebuild of some other type is ignored.
    if (built == nullptr) return;
    stretcher_.CommitRebuild(*built);
    UpdateReportedLatency();
    // One commit may not be enough; a further need is announced by raising the shared request
    // count.
    if (stretcher_.NeedsRebuild()) DeferredRebuild::Requests().fetch_add(1);
}

int PitchEngineEffect::SpliceLatency() const {
    // The midpoint of the shortest delay and the segment length: 100 and 501 give 300.5, rounded
    // to 301.
    return static_cast<int>(RoundToLong((transposer_.minDelay + transposer_.segmentLength) / 2.0));
}

void PitchEngineEffect::Reset() {
    if (prepared_) {
        stretcher_.Reset();
        transposer_.Reset();
    }
    dryHistory_.Clear();
    // Both engines have lost their state, so each must be engaged again before it is heard.
    stretchNeedsEngage_ = spliceNeedsEngage_ = true;
    warmedSamples_ = 0;
    // The weights jump straight to their targets. With a shift set, the chosen engine therefore
    // plays from the first sample, without the warm-up that a shift turned on later goes through.
    if (!HasShift()) {
        dryWeight_ = 1.0f;
        stretchWeight_ = spliceWeight_ = 0.0f;
    } else {
        dryWeight_ = 0.0f;
        stretchWeight_ = engine_ == 0 ? 1.0f : 0.0f;
        spliceWeight_ = engine_ == 1 ? 1.0f : 0.0f;
    }
}

void PitchEngineEffect::UpdateReportedLatency() {
    std::int32_t latency = 0;
    if (prepared_ && HasShift())
        latency = engine_ == 1 ? SpliceLatency() : stretcher_.InputLatency() + stretcher_.OutputLatency();
    // Relaxed order is enough because the number stands alone: no other data is published along
    // with it.
    reportedLatency_.store(latency, std::memory_order_relaxed);
}

std::int32_t PitchEngineEffect::GetLatencySamples() const {
    return reportedLatency_.load(std::memory_order_relaxed);
}

// Audio thread: no allocation, no locks.
void PitchEngineEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (inputs == nullptr || outputs == nullptr || numSamples <= 0) return;
    if (!prepared_) {
        CopyStereoInputToOutput(inputs, outputs, numSamples);
        return;
    }
    // A block longer than the prepared one runs in pieces of the prepared size.
    for (int offset = 0; offset < numSamples; offset += maxBlockSize) {
        // The scratch buffers hold maxBlockSize samples, so no piece may be longer. A successful
        // Prepare guarantees a positive size, which keeps the loop advancing.
        const int n = std::min(maxBlockSize, numSamples - offset);
        // A missing channel stays null instead of becoming an offset from null.
        ProcessBlock(inputs[0] ? inputs[0] + offset : nullptr, inputs[1] ? inputs[1] + offset : nullptr,
                     outputs[0] ? outputs[0] + offset : nullptr, outputs[1] ? outputs[1] + offset : nullptr, n);
    }
}

void PitchEngineEffect::ProcessBlock(const float* inL, const float* inR, float* outL, float* outR, int n) {
    const bool shift = HasShift();
    if (!shift && stretchWeight_ <= 0.0f && spliceWeight_ <= 0.0f) {
        // Nothing shifted and no engine heard: a copy; the engines and their
        // histories rest until a shift turns on.
        warmedSamples_ = 0;
        stretchNeedsEngage_ = spliceNeedsEngage_ = true;
        // The regions may overlap, hence memmove; processing in place needs no copy.
        if (outL != nullptr && inL != nullptr && outL != inL) std::memmove(outL, inL, sizeof(float) * std::size_t(n));
        if (outR != nullptr && inR != nullptr && outR != inR) std::memmove(outR, inR, sizeof(float) * std::size_t(n));
        return;
    }
    // Non-finite samples are silence for every path: a phase vocoder would
    // keep a NaN in its state for good.
    for (int j = 0; j < n; ++j) {
        const float l = inL != nullptr ? inL[j] : 0.0f;
        const float r = inR != nullptr ? inR[j] : 0.0f;
        // Working from these copies also lets an output share memory with either input, since the
        // mixing loop writes outputs while later input samples are still to be read.
        inLeft_[static_cast<std::size_t>(j)] = std::isfinite(l) ? l : 0.0f;
        inRight_[static_cast<std::size_t>(j)] = std::isfinite(r) ? r : 0.0f;
    }
    const float* xl = inLeft_.data();
    const float* xr = inRight_.data();

    // An engine that is no longer wanted stays on until its weight has ramped to 0, so it fades
    // out with live audio.
    float dryTarget, stretchTarget, spliceTarget;
    bool stretchOn, spliceOn;
    if (shift && engine_ == 1) {
        dryTarget = 0.0f, stretchTarget = 0.0f, spliceTarget = 1.0f;
        spliceOn = true;
        stretchOn = stretchWeight_ > 0.0f;
    } else if (shift) {
        dryTarget = 0.0f, stretchTarget = 1.0f, spliceTarget = 0.0f;
        stretchOn = true;
        spliceOn = spliceWeight_ > 0.0f;
    } else {
        dryTarget = 1.0f, stretchTarget = 0.0f, spliceTarget = 0.0f;
        stretchOn = stretchWeight_ > 0.0f;
        spliceOn = spliceWeight_ > 0.0f;
    }
    // Switching from one engine to the other skips this branch: one weight is still above 0, and
    // the mixing loop has kept both histories fed.
    if (stretchWeight_ <= 0.0f && spliceWeight_ <= 0.0f && warmedSamples_ < warmupSamples_) {
        // A shift has just turned on: the histories fill from the dry signal,
        // which plays on until an engine can take over.
        if (warmedSamples_ == 0)
            transposer_.samplesSinceAttack = std::max(transposer_.samplesSinceAttack, 1.0 + transposer_.attackRecency);
        // Only whole blocks count: a warm-up of 1000 samples takes four blocks of 256, and the
        // engine starts with the fifth.
        dryHistory_.RecordBlock(xl, xr, n);
        transposer_.WriteIdle(xl, xr, n);
        warmedSamples_ += n;
        if (outL != nullptr && inL != nullptr && outL != inL) std::memmove(outL, inL, sizeof(float) * std::size_t(n));
        if (outR != nullptr && inR != nullptr && outR != inR) std::memmove(outR, inR, sizeof(float) * std::size_t(n));
        stretchNeedsEngage_ = spliceNeedsEngage_ = true;
        return;
    }
    if (!stretchOn) stretchNeedsEngage_ = true;

    if (stretchOn) {
        if (stretchNeedsEngage_) {
            // The history still ends just before this block, because Record runs in the loop
            // below. Priming after that loop would give the stretcher this block's samples twice.
            EngageSignalsmith(stretcher_, dryHistory_);
            stretchNeedsEngage_ = false;
        }
        const float* in[2] = {xl, xr};
        float* out[2] = {stretchOutLeft_.data(), stretchOutRight_.data()};
        // The stretcher renders the whole block ahead; the transposer runs one sample at a time
        // inside the loop.
        stretcher_.Process(in, n, out);
    }
    if (spliceOn) {
        if (spliceNeedsEngage_) {
            transposer_.Engage();
            spliceNeedsEngage_ = false;
        }
    } else {
        spliceNeedsEngage_ = true;
    }

    const int stretchLatency = stretcher_.InputLatency() + stretcher_.OutputLatency();
    // The dry part of the mix is delayed by the engine's own latency, so that wet and dry line up
    // and do not comb-filter. The clamp keeps the delay inside the stored history.
    const int stretchDelay =
        stretchLatency >= 1 ? std::min(stretchLatency, static_cast<int>(dryHistory_.Length()) - 1) : 0;
    const auto spliceDelay = static_cast<std::int64_t>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(SpliceLatency(), 0)), transposer_.ringMask));
    const auto k = static_cast<float>(mix_);

    for (int j = 0; j < n; ++j) {
        const auto i = static_cast<std::size_t>(j);
        float alignedL, alignedR;
        // History and ring are written for each sample, whichever engine is on, so a switch finds
        // recent input in both.
        dryHistory_.Record(xl[j], xr[j], stretchDelay, alignedL, alignedR);
        transposer_.Write(xl[j], xr[j]);
        float weight = dryWeight_;
        float sumL = weight * xl[j];
        float sumR = weight * xr[j];
        if (stretchOn) {
            weight += stretchWeight_;
            sumL += (k * stretchOutLeft_[i] + (1.0f - k) * alignedL) * stretchWeight_;
            sumR += (k * stretchOutRight_[i] + (1.0f - k) * alignedR) * stretchWeight_;
        }
        if (spliceOn) {
            float pl, pr;
            transposer_.Process(pl, pr);
            // Masking wraps the index, also while the count is still small: count 10, delay 300
            // and mask 4095 give -291, which wraps to slot 3805.
            const std::size_t slot =
                static_cast<std::size_t>(transposer_.writeCount - spliceDelay - 1) & transposer_.ringMask;
            weight += spliceWeight_;
            sumL += (k * pl + (1.0f - k) * transposer_.ringLeft[slot]) * spliceWeight_;
            sumR += (k * pr + (1.0f - k) * transposer_.ringRight[slot]) * spliceWeight_;
        }
        // Weights need not add up to 1 when a target changes during a fade: dry 0.4, stretch 0.4
        // and splice 0.1 sum to 0.9. Dividing by the sum holds the level steady, and a sum near 0
        // gives silence.
        const float g = weight > 1e-6f ? 1.0f / weight : 0.0f;
        if (outL != nullptr) outL[j] = sumL * g;
        if (outR != nullptr) outR[j] = sumR * g;
        dryWeight_ = Ramp(dryWeight_, dryTarget, rampStep_);
        stretchWeight_ = Ramp(stretchWeight_, stretchTarget, rampStep_);
        spliceWeight_ = Ramp(spliceWeight_, spliceTarget, rampStep_);
    }
}

void TransposeEffect::HandShiftToTransposer() {
    transposer_.glide = false;
    transposer_.targetSemitones = semitones_;
}

void TransposeEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(transpose::kParams, key);
    if (row == transpose::kParams.size()) {
        // Any other key only refreshes the reported latency.
        if (std::isfinite(value)) UpdateReportedLatency();
        return;
    }
    const EffectParamSpec& spec = transpose::kParams[row];
    // A value the row does not accept changes nothing, not even the latency.
    if (!StoredValue(spec, value)) return;
    if (key == "semitones") {
        // The new shift has to be stored before the hand-over and the retune, as both read
        // semitones_.
        if (!StoreParam(spec, value, semitones_)) return;
        HandShiftToTransposer();
        // Before Prepare there is nothing to retune; Prepare configures the stretcher with the
        // shift stored by then.
        if (prepared_) RetuneStretcher();
    } else if (key == "mix") {
        StoreParam(spec, value, mix_);
    } else if (key == "engine") {
        StoreParam(spec, value, engine_);
    }
    UpdateReportedLatency();
}

double TransposeEffect::GetParam(const std::string& key) const {
    if (key == "semitones") return semitones_;
    if (key == "mix") return mix_;
    if (key == "engine") return engine_ == 1 ? 1.0 : 0.0;
    return 0.0;
}

void PitchShiftEffect::HandShiftToTransposer() {
    // Stepped shifts jump from note to note, while free shifts glide so that a pedal sweep is
    // smooth.
    transposer_.glide = !stepMode_;
    transposer_.targetSemitones = effectiveSemitones_;
}

// Rounds first and clamps second, so a fractional range end wins over the step: 6.6 rounds to 7,
// and a maximum of 6.5 then makes it 6.5. The ends are sorted here because either may be the
// larger. The stored semitones_ stays unclamped, so widening the range later brings the requested
// shift back.
void PitchShiftEffect::RecomputeShift() {
    const double s = stepMode_ ? static_cast<double>(RoundToLong(semitones_)) : semitones_;
    const double lo = std::min(minSemitones_, maxSemitones_);
    const double hi = std::max(minSemitones_, maxSemitones_);
    effectiveSemitones_ = std::min(std::max(s, lo), hi);
    HandShiftToTransposer();
    if (prepared_) RetuneStretcher();
}

void PitchShiftEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(pitch_shift::kParams, key);
    if (row == pitch_shift::kParams.size()) return;
    const EffectParamSpec& spec = pitch_shift::kParams[row];
    if (!StoredValue(spec, value)) return;
    if (key == "mix") {
        // The mix affects neither shift nor latency, so nothing else is refreshed.
        StoreParam(spec, value, mix_);
        return;
    }
    if (key == "engine") {
        StoreParam(spec, value, engine_);
        UpdateReportedLatency();
        return;
    }
    if (key == "semitones")
        StoreParam(spec, value, semitones_);
    else if (key == "minSemitones")
        StoreParam(spec, value, minSemitones_);
    else if (key == "maxSemitones")
        StoreParam(spec, value, maxSemitones_);
    else if (key == "stepMode")
        StoreParam(spec, value, stepMode_);
    // Must precede the latency update, which depends on whether the effective shift is zero.
    RecomputeShift();
    UpdateReportedLatency();
}

double PitchShiftEffect::GetParam(const std::string& key) const {
    if (key == "semitones") return semitones_;
    if (key == "minSemitones") return minSemitones_;
    if (key == "maxSemitones") return maxSemitones_;
    if (key == "stepMode") return stepMode_ ? 1.0 : 0.0;
    if (key == "mix") return mix_;
    if (key == "engine") return engine_ == 1 ? 1.0 : 0.0;
    return 0.0;
}

// Only the shift has a range that depends on other parameters. For other keys the range is left
// untouched and false returned; a step of 0 stands for a continuous sweep.
bool PitchShiftEffect::GetAutomationRange(const std::string& key, ParamRange& range) const {
    if (key != "semitones") return false;
    range.min = std::min(minSemitones_, maxSemitones_);
    range.max = std::max(minSemitones_, maxSemitones_);
    range.step = stepMode_ ? 1.0 : 0.0;
    return true;
}

}  // namespace raredazo
