/*
 * Turns host input into the mixed output of the preset voices, and keeps the settings that shape
 * this path. The input setters store a request and call ApplyInputLayout, which derives one input
 * mode from all of them and hands it to every executor. Prepare has to size the buffers before a
 * block can sound; until then the output is silence. Process fits the host's block to those
 * buffers, by splitting long blocks and folding stereo to one output, and ProcessStereoBlock does
 * the work. Voices either run in turn or become jobs in voiceJobs_, and are summed on the calling
 * thread.
 */
#include "engine/mixer/MultiPresetMixer.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "engine/foundation/OutputProtectionCeilingStorage.h"

namespace raredazo {

namespace {

// Compared with frames times summed voice cost when exactly two voices are audible. With costs
// adding up to 18, a block of 512 gives 9216 and runs in parallel, while 256 gives 4608 and stays
// serial.
constexpr int kMaxParallelCostThreshold = 9000;

// A negative size counts as 0. Growing may allocate, so this belongs in Prepare and not in a
// block.
void ResizeScratch(std::vector<float>& buffer, int n) {
    buffer.resize(static_cast<std::size_t>(std::max(n, 0)), 0.0f);
}

void Zero(float* channel, int n) {
    if (channel != nullptr) std::fill_n(channel, n, 0.0f);
}

void Scale(float* channel, float gain, int n) {
    if (channel != nullptr)
        for (int i = 0; i < n; ++i) channel[i] *= gain;
}

// The block loops take restrict pointers so that g++ vectorises them; the
// mixer's own buffers never overlap the host's or a voice's.
void ScaleInto(float* __restrict out, const float* __restrict in, float gain, int n) {
    for (int i = 0; i < n; ++i) out[i] = in[i] * gain;
}

void AddScaled(float* __restrict out, const float* __restrict in, float gain, int n) {
    for (int i = 0; i < n; ++i) out[i] += gain * in[i];
}

// The ramp stops one step short of its end value, which is where the next block starts. From 1 to
// 0 over 4 samples the step is -0.25 and the factors are 1, 0.75, 0.5 and 0.25.
void AddRamped(float* __restrict out, const float* __restrict in, float gain, float start, float step, int n) {
    for (int i = 0; i < n; ++i) out[i] += gain * (start + static_cast<float>(i) * step) * in[i];
}

}  // namespace

// The pool and the global chain keep working with the reaper's address; reaper_ is declared before
// both, so it is constructed first and destroyed after them.
MultiPresetMixer::MultiPresetMixer()
    : pool_(&reaper_), globalChain_(&reaper_), tuner_(std::make_unique<TunerEngine>()) {}

// Workers run the voices' executors, so the task pool is stopped while the voices still exist; the
// members themselves are destroyed after this body.
MultiPresetMixer::~MultiPresetMixer() {
    tuner_.reset();
    taskPool_.Stop();
    reaper_.Stop();
}

// The copy into log_ has to come before the move, which leaves the parameter without a usable
// value.
void MultiPresetMixer::SetLogFunction(LogLine log) {
    log_ = log;
    globalChain_.log = std::move(log);
}

// Block size, flag and rate are stored first because MakeExecutorSetup reads them for any executor
// built from here on. Workers start last, when the buffers and voices are ready.
void MultiPresetMixer::Prepare(double sampleRate, int maxBlockSize) {
    maxBlockSize_ = maxBlockSize;
    prepared_ = true;
    sampleRate_ = sampleRate;
    pool_.Prepare(sampleRate);
    reaper_.Start();
    for (auto* buffer : {&inputL_, &inputR_, &preOutL_, &preOutR_, &postOutL_, &postOutR_, &foldL_, &foldR_})
        ResizeScratch(*buffer, maxBlockSize);
    tuner_->Prepare(sampleRate);
    rest_.Prepare(sampleRate);
    globalChain_.rebuildPending = true;
    EnsureGlobalChainsUpToDate();
    AllocateBuffers(maxBlockSize);
    {
        PresetVoicePool::WriteScope scope(pool_);
        // An effect that cannot prepare is logged and passed by; later voices still prepare.
        for (const auto& voice : pool_.Voices())
            PrepareExecutorForOwner(voice->executor, sampleRate, maxBlockSize, log_, "preset " + voice->config.id);
    }
    if (multiThreaded_.load())
        StartWorkers();
    else
        taskPool_.Stop();
}

// Waking comes along with the reset so that the next block runs the chains instead of continuing a
// rest.
void MultiPresetMixer::Reset() {
    rest_.Wake();
    globalChain_.preExecutor->Reset();
    globalChain_.postExecutor->Reset();
    for (const auto& voice : pool_.Voices()) voice->executor.Reset();
}

void MultiPresetMixer::AllocateBuffers(int n) {
    for (const auto& voice : pool_.Voices()) voice->ResizeBuffers(n);
}

// Leaves one hardware thread for the caller and caps the workers at 7: 4 threads give 3 workers,
// 16 give 7. An unknown count is reported as 0 and gives none, and the voices then run in turn.
void MultiPresetMixer::StartWorkers() {
    const int hardware = static_cast<int>(std::thread::hardware_concurrency());
    taskPool_.Start(hardware <= 0 ? 0 : std::min(hardware - 1, 7));
}

void MultiPresetMixer::SetMultiThreadedProcessingEnabled(bool on) {
    // The exchange stores the new value and returns the old one, so repeating a setting does not
    // restart the workers. Before Prepare just the flag is kept, and Prepare acts on it.
    if (multiThreaded_.exchange(on) == on) return;
    if (!on)
        taskPool_.Stop();
    else if (prepared_)
        StartWorkers();
}

// The setup points at the mixer's own defaults table, so it must not outlive the mixer. Dual mono
// is passed on as a stereo layout plus a flag.
ExecutorSetup MultiPresetMixer::MakeExecutorSetup() const {
    ExecutorSetup setup;
    setup.resourceLibrary = resourceLibrary_;
    setup.nodeTypeConfigDefaults = &nodeTypeConfigDefaults_;
    setup.telemetryEnabled = telemetry_.diagnosticsEnabled.load(std::memory_order_relaxed);
    setup.prepared = prepared_;
    setup.sampleRate = sampleRate_;
    setup.maxBlockSize = maxBlockSize_;
    setup.inputLayout = inputMode_ == InputMode::Mono ? ChannelLayout::Mono : ChannelLayout::Stereo;
    setup.dualMono = inputMode_ == InputMode::DualMono;
    return setup;
}

GlobalChainEditor MultiPresetMixer::EditGlobalChain() {
    return GlobalChainEditor{&globalChain_.current, globalChain_.preExecutor.get(), globalChain_.postExecutor.get()};
}

// While the host controls the input, a mono request is stored as off. Releasing host control later
// does not bring the request back.
void MultiPresetMixer::SetMonoMode(bool on) {
    monoMode_ = hostControlledInput_ ? false : on;
    globalChain_.current.monoMode = monoMode_;
    ApplyInputLayout();
}

void MultiPresetMixer::SetDualMono(bool on) {
    dualMono_ = on;
    globalChain_.current.dualMono = on;
    ApplyInputLayout();
}

// 0 takes the left input, 1 the right and 2 the average of both; ProcessStereoBlock reads the
// choice through monoSource_ in mono mode.
void MultiPresetMixer::SetInputChannel(int channel) {
    inputChannel_ = std::clamp(channel, 0, 2);
    globalChain_.current.inputChannel = inputChannel_;
    ApplyInputLayout();
}

void MultiPresetMixer::SetAudioChannelCounts(int inputs, int outputs) {
    inputChannelCount_ = inputs <= 0 ? 1 : inputs;
    outputChannelCount_ = outputs <= 0 ? 1 : outputs;
    ApplyInputLayout();
}

void MultiPresetMixer::SetHostControlledInput(bool on) {
    hostControlledInput_ = on;
    if (on) monoMode_ = false;
    ApplyInputLayout();
}

// The first matching case wins: a single input is mono whatever else is requested, then a mono
// request, then plain stereo, then dual mono. It must run after a change to any field it reads, or
// the executors keep the old layout.
void MultiPresetMixer::ApplyInputLayout() {
    bool dual = false;
    if (inputChannelCount_ < 2) {
        inputMode_ = InputMode::Mono;
        monoSource_ = 0;
    } else if (!hostControlledInput_ && monoMode_) {
        inputMode_ = InputMode::Mono;
        monoSource_ = inputChannel_;
    } else if (!dualMono_) {
        inputMode_ = InputMode::Stereo;
    } else if (outputChannelCount_ >= 2) {
        inputMode_ = InputMode::DualMono;
        dual = true;
    } else {
        // Dual mono needs two outputs to keep its sides apart. With one output the two inputs are
        // averaged into a mono signal instead.
        inputMode_ = InputMode::Mono;
        monoSource_ = 2;
    }

    // Readers on other threads walk these executors' node states.
    PresetVoicePool::WriteScope scope(pool_);
    SignalGraphExecutor& pre = *globalChain_.preExecutor;
    pre.SetInputLayout(inputMode_ == InputMode::Mono ? ChannelLayout::Mono : ChannelLayout::Stereo);
    pre.SetDualMono(dual);
    // The voices are summed into a left and a right buffer, so the post-chain gets a stereo layout
    // even when the input is mono.
    globalChain_.postExecutor->SetInputLayout(ChannelLayout::Stereo);
    globalChain_.postExecutor->SetDualMono(dual);
    // The pre-chain can widen a mono input, so it is asked for its output layout after its new
    // input layout is set. The voices then follow what it delivers, not what the host sends.
    voiceInputLayout_ =
        (inputMode_ != InputMode::Mono || pre.IsOutputStereo()) ? ChannelLayout::Stereo : ChannelLayout::Mono;
    for (const auto& voice : pool_.Voices()) {
        voice->executor.SetInputLayout(voiceInputLayout_);
        voice->executor.SetDualMono(dual);
    }
    dualMonoActive_ = dual;
}

void MultiPresetMixer::StageDualMono() {
    globalChain_.preExecutor->StageDualMonoTwins();
    globalChain_.postExecutor->StageDualMonoTwins();
    PresetVoicePool::ReadScope scope(pool_);
    for (const auto& voice : pool_.Voices()) voice->executor.StageDualMonoTwins();
}

int MultiPresetMixer::CountDualMonoSharedNodes() const {
    std::size_t count = globalChain_.preExecutor->DualMonoSharedNodes().size() +
                        globalChain_.postExecutor->DualMonoSharedNodes().size();
    // Voices that are not live add nothing to the count.
    for (const auto& voice : pool_.Voices())
        if (voice->IsLive()) count += voice->executor.DualMonoSharedNodes().size();
    return static_cast<int>(count);
}

// A value that is not finite means 0 dB, and the rest is limited to 24 dB either way: 30 dB
// becomes 24 dB, a factor of about 15.85. The factor is stored beside the decibels so that the
// audio thread needs no pow.
void MultiPresetMixer::SetUserInputCalibrationGainDb(double db) {
    if (!std::isfinite(db)) db = 0.0;
    db = std::clamp(db, -24.0, 24.0);
    userInputCalibrationDb_.store(db, std::memory_order_relaxed);
    userInputCalibrationGain_.store(static_cast<float>(std::pow(10.0, db / 20.0)), std::memory_order_relaxed);
}

void MultiPresetMixer::SetOutputLimiterEnabled(bool on) {
    outputLimiterEnabled_.store(on, std::memory_order_relaxed);
    globalChain_.current.limiterEnabled = on;
}

void MultiPresetMixer::SetTunerEnabled(bool on) {
    tuner_->SetEnabled(on);
}

void MultiPresetMixer::SetTunerCallback(std::function<void(const TunerEngine::Result&)> callback) {
    tuner_->SetCallback(std::move(callback));
}

void MultiPresetMixer::SetTunerReferenceFrequency(double hz) {
    tuner_->SetReferenceFrequency(hz);
}

void MultiPresetMixer::SetMixGainDb(double db) {
    // NaN keeps the previous gain. Minus infinity passes and gives a factor of 0.
    if (std::isnan(db)) return;
    mixGainDb_ = db;
    mixGain_ = std::pow(10.0, db / 20.0);
}

void MultiPresetMixer::SetMasterGain(double gain) {
    if (!std::isfinite(gain)) return;
    // About 15.85, computed on the first call; a request for 20 is stored as this limit.
    static const double kMaxMasterGain = std::pow(10.0, 24.0 / 20.0);
    masterGain_.store(std::clamp(gain, 0.0, kMaxMasterGain));
}

// Voices run side by side, so the slowest one counts, while the global chains lie before and after
// them and add up. Pre 64, voices 100 and 256 and post 32 give 352 samples.
std::int32_t MultiPresetMixer::GetTotalLatencySamples() const {
    PresetVoicePool::ReadScope scope(pool_);
    std::int32_t voices = 0;
    for (const auto& voice : pool_.Voices())
        if (voice->IsLive()) voices = std::max(voices, voice->executor.GetTotalLatencySamples());
    return globalChain_.preExecutor->GetTotalLatencySamples() + voices +
           globalChain_.postExecutor->GetTotalLatencySamples();
}

void MultiPresetMixer::ComputePanGains(double pan, float& left, float& right) {
    // A pan that is not a number sits in the centre rather than hard right.
    if (std::isnan(pan)) pan = 0.0;
    // Maps -1..+1 to a quarter circle, so the squares of both gains add up to 1 and the power
    // stays even. -1 gives 1 and 0, the centre about 0.707 on each side, +1 gives 0 and 1.
    const double angle = (pan + 1.0) * (M_PI / 4.0);
    left = static_cast<float>(std::cos(angle));
    right = static_cast<float>(std::sin(angle));
}

// Audio path: no allocation, no lock, no exception.
void MultiPresetMixer::Process(float** in, float** out, int n) {
    if (out == nullptr || n <= 0) return;
    // The second pointer of either array is read only when the channel count says it exists.
    float* inputs[2] = {in != nullptr ? in[0] : nullptr, in != nullptr && inputChannelCount_ >= 2 ? in[1] : nullptr};
    float* outputs[2] = {out[0], outputChannelCount_ >= 2 ? out[1] : nullptr};

    if (!prepared_) {
        ProcessStereoBlock(inputs, outputs, n);
        return;
    }
    // Each piece fits the buffers, so the recursion goes one level deep: 1200 frames with a limit
    // of 512 run as 512, 512 and 176. The test for a positive limit keeps the loop from standing
    // still.
    if (maxBlockSize_ > 0 && n > maxBlockSize_) {
        for (int offset = 0; offset < n; offset += maxBlockSize_) {
            const int piece = std::min(maxBlockSize_, n - offset);
            float* pieceIn[2];
            float* pieceOut[2];
            for (int c = 0; c < 2; ++c) {
                pieceIn[c] = inputs[c] != nullptr ? inputs[c] + offset : nullptr;
                pieceOut[c] = outputs[c] != nullptr ? outputs[c] + offset : nullptr;
            }
            Process(pieceIn, pieceOut, piece);
        }
        return;
    }
    if ((outputChannelCount_ >= 2 && outputs[1] != nullptr) || outputs[0] == nullptr) {
        ProcessStereoBlock(inputs, outputs, n);
        return;
    }
    // After a Prepare with a block size of 0 the fold buffers are empty; ProcessStereoBlock then
    // answers with silence.
    if (foldL_.size() < static_cast<std::size_t>(n)) {
        ProcessStereoBlock(inputs, outputs, n);
        return;
    }
    float* fold[2] = {foldL_.data(), foldR_.data()};
    // Both sides are rendered in full and then averaged, so 0.8 and 0.4 give 0.6. The average of
    // two samples within the protection limit stays within it, so no second clamp is needed.
    ProcessStereoBlock(inputs, fold, n);
    for (int i = 0; i < n; ++i)
        outputs[0][i] = (foldL_[static_cast<std::size_t>(i)] + foldR_[static_cast<std::size_t>(i)]) * 0.5f;
    if (outputs[1] != nullptr) std::copy_n(outputs[0], n, outputs[1]);
}

// Called by the task pool with the mixer as context and a job index. Each job writes to its own
// voice's buffers, and the summing waits for the calling thread, so jobs need no lock between
// them.
void MultiPresetMixer::RunVoiceJob(void* context, int index) {
    const VoiceJob& job = static_cast<const MultiPresetMixer*>(context)->voiceJobs_[static_cast<std::size_t>(index)];
    float* voiceIn[2] = {const_cast<float*>(job.inL), const_cast<float*>(job.inR)};
    float* voiceOut[2] = {job.voice->outL.data(), job.voice->outR.data()};
    job.voice->executor.Process(voiceIn, voiceOut, job.n);
}

// Adds a voice's finished output to the sum, so its executor must have completed the block. A
// voice with mix 0.5 in the centre enters each side at about 0.354. A fading voice gets a ramp on
// top, and n must be above 0 because the step divides by it.
void MultiPresetMixer::MixVoice(PresetInstance& voice, float* outL, float* outR, int n) const {
    float pl = 0.0f;
    float pr = 0.0f;
    ComputePanGains(voice.config.pan, pl, pr);
    const float gL = static_cast<float>(voice.config.mix * pl);
    const float gR = static_cast<float>(voice.config.mix * pr);
    const float* srcL = voice.outL.data();
    const float* srcR = voice.outR.data();
    if (voice.State() == PresetInstance::FadeState::None) {
        if (outL != nullptr) AddScaled(outL, srcL, gL, n);
        if (outR != nullptr) AddScaled(outR, srcR, gR, n);
        return;
    }
    float start = 1.0f;
    float end = 1.0f;
    voice.GetFadeGains(n, start, end);
    const float step = (end - start) / static_cast<float>(n);
    if (outL != nullptr) AddRamped(outL, srcL, gL, start, step, n);
    if (outR != nullptr) AddRamped(outR, srcR, gR, start, step, n);
}

void MultiPresetMixer::ApplyOutputProtection(float* outL, float* outR, int n) const {
    // Loaded once, so one limit holds for the whole block. A ceiling of -6 dB gives about 0.501,
    // and a sample of -0.9 leaves as -0.501.
    const double ceilingDb = OutputProtectionCeilingStorage().load(std::memory_order_relaxed);
    const float limit = static_cast<float>(std::pow(10.0, ceilingDb / 20.0));
    for (float* channel : {outL, outR}) {
        if (channel == nullptr) continue;
        for (int i = 0; i < n; ++i) {
            const float x = channel[i];
            // A clamp lets NaN through; whatever is not finite leaves as silence.
            channel[i] = std::isfinite(x) ? std::clamp(x, -limit, limit) : 0.0f;
        }
    }
}

// Audio path: reads flags only. The chains may rest while no voice fades or
// hands a tail on and no graph may sound without input.
bool MultiPresetMixer::MayRest() const {
    // Both global chains are asked first; either one that may sound by itself, without input,
    // keeps everything running.
    if (globalChain_.preExecutor->MaySoundWithoutInput() || globalChain_.postExecutor->MaySoundWithoutInput())
        return false;
    for (const auto& voice : pool_.Voices())
        if (voice->State() != PresetInstance::FadeState::None || voice->tailing ||
            voice->executor.MaySoundWithoutInput())
            return false;
    return true;
}

// Audio path: no allocation, no lock (the reaper is only try-locked), no exception.
void MultiPresetMixer::ProcessStereoBlock(float** in, float** out, int n) {
    float* outL = out[0];
    float* outR = out[1];
    // Cleared before the early returns, so a block that ends in silence is reported as not
    // parallel.
    lastBlockParallel_ = false;
    // A block larger than the buffers (only after a Prepare with no block size) stays silent.
    if (!prepared_ || pool_.Empty() || n > maxBlockSize_) {
        Zero(outL, n);
        Zero(outR, n);
        return;
    }
    // A voice a worker ran late is the mixer's again once the worker is done.
    for (const auto& voice : pool_.Voices())
        if (voice->lateJob >= 0 && !taskPool_.StillRunning(voice->lateJob)) voice->lateJob = -1;

    const bool diagnostics = telemetry_.diagnosticsEnabled.load(std::memory_order_relaxed);
    const float* rawL = in != nullptr ? in[0] : nullptr;
    const float* rawR = in != nullptr ? in[1] : nullptr;
    if (diagnostics) telemetry_.Record(MixerTelemetry::Stage::RawInput, rawL, rawR, n);

    // Input conditioning.
    float* inL = const_cast<float*>(rawL);
    float* inR = const_cast<float*>(rawR);
    // Mono is built in the mixer's own buffers, which leaves the host's input untouched.
    if (inputMode_ == InputMode::Mono) {
        if (inL == nullptr && inR == nullptr) {
            // No input channel at all: the chains run on silence.
        } else {
            // A missing side is replaced by the other, so choosing the right input still gives
            // sound when just the left one is connected.
            const float* left = inL != nullptr ? inL : inR;
            const float* right = inR != nullptr ? inR : inL;
            float* mono = inputL_.data();
            if (monoSource_ == 0)
                std::copy_n(left, n, mono);
            else if (monoSource_ == 1)
                std::copy_n(right, n, mono);
            else
                for (int i = 0; i < n; ++i) mono[i] = (left[i] + right[i]) * 0.5f;
            // Both sides carry the same signal, since the stages below take a pair of channels.
            std::copy_n(mono, n, inputR_.data());
            inL = inputL_.data();
            inR = inputR_.data();
        }
    }
    // A gain within 0.0001 of 1, less than 0.001 dB, is skipped. A channel still in the host's
    // memory is scaled into the mixer's buffer; one already there is scaled in place, because
    // ScaleInto requires buffers that do not overlap.
    if (const float gain = userInputCalibrationGain_.load(std::memory_order_relaxed); std::fabs(gain - 1.0f) > 1e-4f) {
        if (inL != nullptr) {
            if (inL == inputL_.data())
                Scale(inL, gain, n);
            else
                ScaleInto(inputL_.data(), inL, gain, n);
            inL = inputL_.data();
        }
        if (inR != nullptr) {
            if (inR == inputR_.data())
                Scale(inR, gain, n);
            else
                ScaleInto(inputR_.data(), inR, gain, n);
            inR = inputR_.data();
        }
    }
    if (diagnostics) telemetry_.Record(MixerTelemetry::Stage::Input, inL, inR, n);

    if (tuner_->enabled.load(std::memory_order_relaxed)) {
        // The tuner hears the input after mono selection and calibration. Outside live mode the
        // block ends here, so the chains do not run and voice fades stand still meanwhile.
        tuner_->Process(inL != nullptr ? inL : inR, n);
        if (!tuner_->liveMode.load(std::memory_order_relaxed)) {
            Zero(outL, n);
            Zero(outR, n);
            return;
        }
    }

    // Settled silence: the chains rest and the output is silence.
    const bool inputQuiet = SilenceRest::Below(inL, inR, n, SilenceRest::kInputPeak);
    // MayRest walks the voices, so it is asked only when the input is quiet. Resting skips
    // AdvanceRamps further down, which is why a fading voice has to prevent it.
    if (rest_.Resting(inputQuiet, inputQuiet && MayRest())) {
        Zero(outL, n);
        Zero(outR, n);
        if (diagnostics) telemetry_.Record(MixerTelemetry::Stage::Output, outL, outR, n);
        return;
    }
    // Whether everything the chains make in this block stays below the floor.
    const auto below = [n](const float* left, const float* right) {
        return SilenceRest::Below(left, right, n, SilenceRest::kOutputPeak);
    };

    float* preIn[2] = {inL, inR};
    float* preOut[2] = {preOutL_.data(), preOutR_.data()};
    globalChain_.preExecutor->Process(preIn, preOut, n);
    // Gathers silence along the whole path: input, pre-chain, each voice and finally the
    // post-chain. One stage above the floor is enough to make the block count as sounding.
    bool quiet = inputQuiet && below(preOut[0], preOut[1]);

    const auto& voices = pool_.Voices();
    // Solo is looked for among live voices, so a soloed voice on its way out does not hold the
    // others back.
    bool solo = false;
    for (const auto& voice : voices)
        if (voice->IsLive() && voice->config.solo) solo = true;

    Zero(outL, n);
    Zero(outR, n);

    // These totals only decide between serial and parallel; a voice that is no longer live may
    // still run below without counting here.
    int audible = 0;
    std::int64_t costSum = 0;
    for (const auto& voice : voices)
        if (voice->IsLive() && !voice->config.mute && (!solo || voice->config.solo) && !voice->HeldByWorker()) {
            ++audible;
            costSum += static_cast<std::int64_t>(n) * voice->cost;
        }
    // While a voice runs late on a worker the others run here: the late task
    // may still read its job, so the jobs are not written again until it is done.
    const bool parallel = multiThreaded_.load(std::memory_order_relaxed) && taskPool_.WorkerCount() >= 1 &&
                          !taskPool_.HasLateTasks() && audible >= 2 &&
                          (audible >= 3 || costSum >= kMaxParallelCostThreshold);
    lastBlockParallel_ = parallel;
    // An executor's own parallelism is switched off while whole voices run side by side, and on
    // again for serial blocks.
    for (const auto& voice : voices) voice->executor.SetLevelParallelism(!parallel);

    std::size_t jobs = 0;
    for (const auto& voicePtr : voices) {
        PresetInstance& voice = *voicePtr;
        if (voice.config.mute || voice.IsFinished() || voice.HeldByWorker()) continue;
        const auto state = voice.State();
        // Voices fading out or holding a tail run on despite another voice's solo, so they end
        // gradually instead of being cut off. A mute does stop them, as it is checked first.
        const bool runs = state == PresetInstance::FadeState::FadingOut || !solo ||
                          state == PresetInstance::FadeState::TailHold || voice.config.solo;
        if (!runs) continue;
        const float* voiceL = preOutL_.data();
        const float* voiceR = preOutR_.data();
        // A tailing voice no longer follows the pre-chain; its input comes from its own tail
        // buffers.
        if (voice.tailing) {
            voice.FillTailInput(voiceL, voiceR, n);
            voiceL = voice.tailInL.data();
            voiceR = voice.tailInR.data();
        }
        // Voices beyond the 16 job slots run right here: with 18 of them, 16 become jobs and 2 are
        // processed before the jobs start.
        if (parallel && jobs < kMaxVoiceJobs) {
            // A late job can still be reading when the next block overwrites the pre-chain
            // buffers, so it gets its own copy. Tail input already lies in buffers of the voice.
            if (!voice.tailing) {
                std::copy_n(voiceL, n, voice.jobInL.data());
                std::copy_n(voiceR, n, voice.jobInR.data());
                voiceL = voice.jobInL.data();
                voiceR = voice.jobInR.data();
            }
            // The slot number is also the task index, by which a late voice is found again through
            // lateJob.
            voiceJobs_[jobs++] = VoiceJob{&voice, voiceL, voiceR, n};
            continue;
        }
        // Voices run in turn share the pre-chain buffers as input, so an executor must leave its
        // input unchanged; the cast merely fits the signature.
        float* voiceIn[2] = {const_cast<float*>(voiceL), const_cast<float*>(voiceR)};
        float* voiceOut[2] = {voice.outL.data(), voice.outR.data()};
        voice.executor.Process(voiceIn, voiceOut, n);
        quiet = quiet && below(voiceOut[0], voiceOut[1]);
        MixVoice(voice, outL, outR, n);
    }
    if (jobs > 0) {
        const bool anyLate = taskPool_.Run(&MultiPresetMixer::RunVoiceJob, this, static_cast<int>(jobs)) > 0;
        for (std::size_t j = 0; j < jobs; ++j) {
            PresetInstance& voice = *voiceJobs_[j].voice;
            if (anyLate && taskPool_.StillRunning(static_cast<int>(j))) {
                // Left to its worker: missing from this block, and held until done.
                voice.lateJob = static_cast<std::int32_t>(j);
                quiet = false;
                continue;
            }
            quiet = quiet && below(voice.outL.data(), voice.outR.data());
            MixVoice(voice, outL, outR, n);
        }
    }

    // MixVoice reads the fade position, so the ramps move on after the last voice is mixed.
    // Finished voices are collected after that, once their final stretch has been added to the
    // sum.
    pool_.AdvanceRamps(n);
    pool_.CollectFinishedFadeOuts();

    // Applied ahead of the post-chain, so this gain changes the level that chain works on; output
    // and master gain follow after it.
    const float mixGain = static_cast<float>(mixGain_);
    if (mixGain != 1.0f) {
        Scale(outL, mixGain, n);
        Scale(outR, mixGain, n);
    }

    // The post-chain runs in place: an executor reads its input at the start
    // of a block and writes its output at the end.
    float* post[2] = {outL, outR};
    globalChain_.postExecutor->Process(post, post, n);
    // Judged before mute and output gain, so that a muted output is not mistaken for settled
    // silence.
    rest_.Ran(n, quiet && below(outL, outR));

    const bool muted = outputMuted_.load(std::memory_order_relaxed);
    // The probe takes the sound ahead of output gain and mute, and is told whether the output is
    // muted.
    if (outputStage_.IsOpen()) outputStage_.Add(outL, outR, n, muted);
    // Muting this late keeps the chains, tails and fades running, so unmuting joins the sound
    // where it has got to.
    if (muted) {
        Zero(outL, n);
        Zero(outR, n);
    } else {
        const float outputGain = static_cast<float>(outputGain_ * masterGain_.load(std::memory_order_relaxed));
        if (outputGain != 1.0f) {
            Scale(outL, outputGain, n);
            Scale(outR, outputGain, n);
        }
    }

    // Measured before the protection, so the meter can show peaks above the ceiling.
    if (diagnostics) telemetry_.Record(MixerTelemetry::Stage::Output, outL, outR, n);
    // Stays the last step, since a gain applied after the clamp could lift samples over the limit
    // again.
    if (outputLimiterEnabled_.load(std::memory_order_relaxed)) ApplyOutputProtection(outL, outR, n);
}

}  // namespace raredazo
