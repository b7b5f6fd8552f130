/*
 * Transposes two channels through short-time Fourier pipelines and blends the result with the
 * input. Control calls store the requested values and raise flags; at the start of a block Process
 * takes the flags, copies the values into the applied set and reconfigures both channels. Each
 * channel gathers input sample by sample, runs one frame per hop and moves each finished synthesis
 * block into a queue that feeds the output. Prepare must come first, since it does the allocation;
 * before it, Process returns without writing any output.
 */
#include "engine/effects/pitch/StftTransposeEffect.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/effects/framework/ChannelCopy.h"

namespace raredazo {

namespace detail {

namespace {

// Sizes in samples. In all four rows the synthesis length is a whole number of hops and overlap is
// that number, for example 256 / 32 = 8. Streaming depends on this: frames run only at multiples
// of the hop, so the last one must land exactly on the end of the synthesis block.
struct Geometry {
    int analysis, synthesis, hop, overlap;
};

// Index: mode x 2 + (|semitones| >= 3).
constexpr std::array<Geometry, 4> kGeometries = {{
    {512, 128, 32, 4},
    {1024, 256, 64, 4},
    {1024, 256, 32, 8},
    {2048, 512, 64, 8},
}};

// Must stay a power of two, because queue positions are masked with capacity - 1.
constexpr std::size_t kQueueCapacity = 4096;  // at least twice the longest synthesis block

}  // namespace

// Shifts of three semitones or more, up or down, take the longer frames of their mode. For example
// -5 semitones in mode 1 gives 2 + 1 = 3, the 2048-sample row, while 2 semitones in mode 0 gives
// row 0.
int StftTransposeChannel::GeometryIndex(int semitones, int mode) {
    const bool wide = semitones < -15 || semitones > 12 || std::abs(semitones) >= 3;
    return (mode > 0 ? 2 : 0) + (wide ? 1 : 0);
}

// Needs no prepared channel, so the control side can report a latency before the audio thread has
// switched. For 4 semitones in mode 0 it is 1024 - 256 = 768; a zero shift is passed straight
// through and has none.
int StftTransposeChannel::GetExpectedLatencySamples(int semitones, int mode) {
    if (semitones == 0) return 0;
    const Geometry& g = kGeometries[static_cast<std::size_t>(GeometryIndex(semitones, mode))];
    return g.analysis - g.synthesis;
}

// Buffers are sized for the largest geometry, 2048 + 512 = 2560 window samples, so switching later
// never resizes them. The channel is left without an active pipeline and stays idle until
// RebuildPipeline selects one.
void StftTransposeChannel::Prepare(double rate, int block) {
    sampleRate = rate;
    blockSize = std::max(1, block);
    for (std::size_t i = 0; i < kGeometries.size(); ++i)
        pipelines_[i].Configure(kGeometries[i].analysis, kGeometries[i].synthesis, kGeometries[i].hop, rate);
    const Geometry& largest = kGeometries.back();
    inputWindow_.assign(static_cast<std::size_t>(largest.analysis + largest.synthesis), 0.0);
    outputWindow_.assign(inputWindow_.size(), 0.0);
    inputBlock_.assign(static_cast<std::size_t>(largest.synthesis), 0.0f);
    queue_.assign(kQueueCapacity, 0.0);
    queueMask_ = kQueueCapacity - 1;
    active_ = nullptr;
}

// Points the channel at the pipeline for the current semitones and mode and copies its sizes.
// Nothing is allocated, so Configure can call this from the audio thread.
void StftTransposeChannel::RebuildPipeline() {
    if (pipelines_[0].Analysis() == 0) return;  // not prepared
    const auto index = static_cast<std::size_t>(GeometryIndex(semitones, mode));
    const Geometry& g = kGeometries[index];
    analysisSize = g.analysis;
    synthesisSize = g.synthesis;
    hop = g.hop;
    overlap = g.overlap;
    latency = g.analysis - g.synthesis;
    active_ = &pipelines_[index];
    Reset();
}

void StftTransposeChannel::ApplyCoreOptions() {
    if (active_ != nullptr) active_->SetOptions(pitchFactor, quefrency, timbre, normalize);
}

// Clamps the request, then picks the cheapest sufficient action: nothing if the settings already
// apply, new options if the geometry is the same, or a switch of pipeline. Going from 4 to 5
// semitones keeps row 1 of mode 0, while 2 to 3 moves from row 0 to row 1.
void StftTransposeChannel::Configure(int newSemitones, const StftTransposeOptions& options) {
    const int s = std::clamp(newSemitones, -15, 12);
    const int m = std::clamp(options.mode, 0, 1);
    const double q = std::clamp(options.quefrency, 0.0, 0.005);
    const double t = std::clamp(options.timbre, 0.5, 2.0);
    if (s == semitones && m == mode && options.normalize == normalize && std::fabs(q - quefrency) < 1e-9 &&
        std::fabs(t - timbre) < 1e-9 && active_ != nullptr)
        return;
    // Has to be taken before the fields below are overwritten, or the comparison would always find
    // the same geometry.
    const int before = GeometryIndex(semitones, mode);
    semitones = s;
    mode = m;
    quefrency = q;
    timbre = t;
    normalize = options.normalize;
    pitchFactor = std::exp2(semitones / 12.0);
    if (active_ != nullptr && GeometryIndex(semitones, mode) == before) {
        // Same frames: new options, and the channel restarts from silence.
        ApplyCoreOptions();
        Reset();
    } else {
        RebuildPipeline();
    }
}

// Equal read and write counters make the queue empty, so its old contents need no clearing.
// Options are applied again because a pipeline that was just switched in may still hold those from
// its last use.
void StftTransposeChannel::Reset() {
    std::fill(inputWindow_.begin(), inputWindow_.end(), 0.0);
    std::fill(outputWindow_.begin(), outputWindow_.end(), 0.0);
    std::fill(inputBlock_.begin(), inputBlock_.end(), 0.0f);
    queueRead_ = queueWrite_ = 0;
    fillCount = 0;
    if (active_ != nullptr) {
        active_->Reset();
        ApplyCoreOptions();
    }
}

// Queues the finished samples, then slides the window left by one synthesis block so that partly
// summed frames keep their place. The freed tail must be zeroed, because later frames add into it.
void StftTransposeChannel::SynthesisBlock() {
    // The frames have all run as their samples arrived: the output window's
    // A - S .. A - 1 are complete.
    const int a = analysisSize;
    const int s = synthesisSize;
    double* out = outputWindow_.data();
    for (int i = a - s; i < a; ++i) {
        queue_[queueWrite_ & queueMask_] = out[i];
        ++queueWrite_;
    }
    std::memmove(out, out + s, sizeof(double) * static_cast<std::size_t>(a));
    std::fill(out + a, out + a + s, 0.0);
}

// Audio thread: no allocation. Each frame runs when its last sample arrives
// (every hop), so the work is spread evenly instead of bunched once per
// synthesis block.
void StftTransposeChannel::Process(const float* in, float* out, int n) {
    if (out == nullptr || in == nullptr || n <= 0 || active_ == nullptr) return;
    const int a = analysisSize;
    const int s = synthesisSize;
    double* window = inputWindow_.data();
    for (int l = 0; l < n; ++l) {
        // An empty queue gives silence, as happens during the first synthesis block after a reset.
        float y = 0.0f;
        if (queueRead_ < queueWrite_) {
            y = static_cast<float>(queue_[queueRead_ & queueMask_]);
            ++queueRead_;
            y = std::isfinite(y) ? std::clamp(y, -8.0f, 8.0f) : 0.0f;
        }
        // The input is read before the output is written, so both may be the same buffer.
        const float x = in[l];
        out[l] = y;
        // At the start of a block the oldest S samples drop out and the newest A move to the
        // front, leaving room at A for the next S. With A = 1024 and S = 256, new samples land at
        // 1024 to 1279.
        if (fillCount == 0) std::memmove(window, window + s, sizeof(double) * static_cast<std::size_t>(a));
        window[a + fillCount] = x;
        inputBlock_[static_cast<std::size_t>(fillCount)] = x;
        ++fillCount;
        // With a hop of 64 and S = 256 this fires at 64, 128, 192 and 256. The last frame
        // therefore runs before SynthesisBlock takes the block away.
        if (fillCount % hop == 0) active_->TransformFrame(window, outputWindow_.data(), fillCount);
        if (fillCount >= s) {
            SynthesisBlock();
            fillCount = 0;
        }
    }
}

}  // namespace detail

detail::StftTransposeOptions StftTransposeEffect::Options() const {
    detail::StftTransposeOptions o;
    o.mode = appliedMode_;
    o.quefrency = std::clamp(appliedQuefrencyMs_ * 0.001, 0.0, 0.005);
    o.timbre = appliedTimbre_;
    o.normalize = appliedNormalize_;
    return o;
}

// Copies the requested values into the applied set and gives them to the channels directly, so
// flags raised earlier have nothing left to announce and are cleared. The negated comparison also
// rejects a NaN rate.
void StftTransposeEffect::Prepare(double rate, int blockSize) {
    if (!(rate > 0.0) || !std::isfinite(rate) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    const auto b = static_cast<std::size_t>(blockSize);
    for (auto* v : {&wet0_, &wet1_, &in0_, &in1_}) v->assign(b, 0.0f);
    appliedSemitones_ = semitones_;
    appliedMode_ = mode_ > 0 ? 1 : 0;
    appliedMix_ = std::clamp(mix_, 0.0, 1.0);
    appliedQuefrencyMs_ = std::clamp(quefrencyMs_, 0.0, 5.0);
    appliedTimbre_ = std::clamp(timbre_, 0.5, 2.0);
    appliedNormalize_ = normalize_ > 0.5;
    semitonesChanged_.store(false);
    optionsChanged_.store(false);
    const detail::StftTransposeOptions options = Options();
    for (auto& c : channels_) {
        c.Prepare(rate, blockSize);
        c.semitones = appliedSemitones_;
        c.mode = options.mode;
        c.quefrency = options.quefrency;
        c.timbre = options.timbre;
        c.normalize = options.normalize;
        c.pitchFactor = std::exp2(appliedSemitones_ / 12.0);
        c.RebuildPipeline();
    }
    latency_.store(detail::StftTransposeChannel::GetExpectedLatencySamples(appliedSemitones_, appliedMode_));
    // Must be set before Reset, which does nothing on an unprepared effect.
    prepared_ = true;
    Reset();
}

void StftTransposeEffect::Reset() {
    if (!prepared_) return;
    for (auto& c : channels_) c.Reset();
}

// The flag is raised after the value is stored, so a block that sees the flag also sees the value.
// Latency is published at once from the requested settings. The mix needs no flag, since Process
// reads it every block.
void StftTransposeEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(stft_transpose::kParams, key);
    if (row == stft_transpose::kParams.size()) return;
    const EffectParamSpec& spec = stft_transpose::kParams[row];
    if (!StoredValue(spec, value)) return;
    if (key == "semitones") {
        if (!StoreParam(spec, value, semitones_)) return;
        latency_.store(detail::StftTransposeChannel::GetExpectedLatencySamples(semitones_, mode_));
        semitonesChanged_.store(true);
    } else if (key == "mix") {
        StoreParam(spec, value, mix_);
    } else if (key == "mode") {
        if (!StoreParam(spec, value, mode_)) return;
        latency_.store(detail::StftTransposeChannel::GetExpectedLatencySamples(semitones_, mode_));
        optionsChanged_.store(true);
    } else {
        StoreParam(spec, value, key == "quefrencyMs" ? quefrencyMs_ : key == "timbre" ? timbre_ : normalize_);
        optionsChanged_.store(true);
    }
}

double StftTransposeEffect::GetParam(const std::string& key) const {
    if (key == "semitones") return semitones_;
    if (key == "mix") return mix_;
    if (key == "mode") return mode_;
    if (key == "quefrencyMs") return quefrencyMs_;
    if (key == "timbre") return timbre_;
    if (key == "normalize") return normalize_;
    return 0.0;
}

// Audio thread: no allocation (every pipeline was built by Prepare), no locks.
void StftTransposeEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (outputs == nullptr || inputs == nullptr || numSamples <= 0 || !prepared_) return;
    appliedMix_ = std::clamp(mix_, 0.0, 1.0);
    // Both flags are taken separately; joining the exchanges with || would leave the second one
    // raised whenever the first was set.
    const bool semitonesFlag = semitonesChanged_.exchange(false);
    const bool optionsFlag = optionsChanged_.exchange(false);
    if (semitonesFlag || optionsFlag) {
        const int wantedMode = mode_ > 0 ? 1 : 0;
        const double wantedQuefrency = std::clamp(quefrencyMs_, 0.0, 5.0);
        const double wantedTimbre = std::clamp(timbre_, 0.5, 2.0);
        const bool wantedNormalize = normalize_ > 0.5;
        // A value changed and put back between two blocks raises a flag but differs in nothing
        // here, so the channels keep running without a restart.
        if (semitones_ != appliedSemitones_ || wantedMode != appliedMode_ ||
            std::fabs(wantedQuefrency - appliedQuefrencyMs_) >= 1e-9 ||
            std::fabs(wantedTimbre - appliedTimbre_) >= 1e-9 || wantedNormalize != appliedNormalize_) {
            appliedSemitones_ = semitones_;
            appliedMode_ = wantedMode;
            appliedQuefrencyMs_ = wantedQuefrency;
            appliedTimbre_ = wantedTimbre;
            appliedNormalize_ = wantedNormalize;
            const detail::StftTransposeOptions options = Options();
            for (auto& c : channels_) c.Configure(appliedSemitones_, options);
            latency_.store(detail::StftTransposeChannel::GetExpectedLatencySamples(appliedSemitones_, appliedMode_));
        }
    }

    // The channels do not run at zero shift. Leaving zero changes their semitones, and Configure
    // then restarts them, so no stale audio comes out.
    if (appliedSemitones_ == 0) {
        for (int c = 0; c < 2; ++c) channel::CopyOrSilence(inputs[c], outputs[c], numSamples);
        return;
    }

    const auto k = static_cast<float>(appliedMix_);
    // A host block longer than the prepared size is cut to fit the scratch buffers: 1000 samples
    // with a maximum of 512 run as 512 and 488.
    for (int offset = 0; offset < numSamples; offset += maxBlockSize) {
        const int n = std::min(maxBlockSize, numSamples - offset);
        // Non-finite samples are silence: a phase vocoder would keep a NaN.
        float* dry[2] = {in0_.data(), in1_.data()};
        // Both inputs are copied before any output of this piece is written, which keeps the dry
        // signal intact when the host processes in place.
        for (int c = 0; c < 2; ++c) channel::CopyFinite(inputs[c] != nullptr ? inputs[c] + offset : nullptr, dry[c], n);
        channels_[0].Process(in0_.data(), wet0_.data(), n);
        channels_[1].Process(in1_.data(), wet1_.data(), n);
        const float* wet[2] = {wet0_.data(), wet1_.data()};
        for (int c = 0; c < 2; ++c) {
            if (outputs[c] == nullptr) continue;
            for (int j = 0; j < n; ++j) outputs[c][offset + j] = k * wet[c][j] + (1.0f - k) * dry[c][j];
        }
    }
}

}  // namespace raredazo
