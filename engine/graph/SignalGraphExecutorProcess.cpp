// Block processing of the executor: the audio path.
#include "engine/graph/SignalGraphExecutor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/effects/framework/MixerEffect.h"

namespace raredazo {

namespace {

using Clock = std::chrono::steady_clock;

double MicrosecondsSince(Clock::time_point start)
{
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count())
           * 0.001;
}

void FillSilence(float** outputs, int n)
{
    if (outputs == nullptr || n < 1)
        return;
    for (int c = 0; c < 2; ++c)
        if (outputs[c] != nullptr)
            std::fill_n(outputs[c], n, 0.0f);
}

// Node buffers never overlap each other; the caller's channels may only be read or written whole.
void Scale(float* __restrict out, const float* __restrict in, float gain, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] = gain * in[i];
}

void AddScaled(float* __restrict out, const float* __restrict in, float gain, int n)
{
    for (int i = 0; i < n; ++i)
        out[i] += gain * in[i];
}

void FoldToMean(float* left, float* right, int n)
{
    for (int i = 0; i < n; ++i) {
        const float mean = (left[i] + right[i]) * 0.5f;
        left[i] = mean;
        right[i] = mean;
    }
}

void CaptureLevels(SignalGraphExecutor::NodeState& state, int n)
{
    double peak = 0.0;
    double rms = 0.0;
    std::int32_t clips = 0;
    const std::vector<float>* buffers[] = {&state.bufferL, &state.bufferR};
    int present = 0;
    float sumSquares = 0.0f;
    for (const auto* buffer : buffers) {
        if (buffer->empty())
            continue;
        ++present;
        for (int i = 0; i < n; ++i) {
            const float value = std::fabs((*buffer)[static_cast<std::size_t>(i)]);
            peak = std::max(peak, static_cast<double>(value));
            clips += value > 1.0f ? 1 : 0;
            sumSquares += value * value;
        }
    }
    if (n >= 1 && present > 0)
        rms = std::sqrt(static_cast<double>(sumSquares) / (static_cast<double>(n) * present));
    else
        peak = 0.0, clips = 0;
    state.peak.store(peak, std::memory_order_relaxed);
    state.rms.store(rms, std::memory_order_relaxed);
    state.clipCount.store(clips, std::memory_order_relaxed);
}

} // namespace

float SignalGraphExecutor::DbToLinear::Get(double db)
{
    if (db == lastDb || std::isnan(db))
        return lastLinear;
    lastDb = db;
    lastLinear = static_cast<float>(std::exp(db * 0.05 * std::log(10.0)));
    return lastLinear;
}

// Audio path: no allocation, no lock, no exception; buffers are exchanged, not copied.
void SignalGraphExecutor::Process(float** inputs, float** outputs, int numSamples)
{
    const bool timeNodes = telemetryEnabled.load(std::memory_order_relaxed);
    const auto start = timeNodes ? Clock::now() : Clock::time_point{};
    const int n = std::max(0, std::min(numSamples, maxBlockSize));

    if (!levelsValid || !prepared.load(std::memory_order_acquire) || inputs == nullptr) {
        FillSilence(outputs, n);
        return;
    }
    if (outputs == nullptr)
        return;

    bool captureLevels = false;
    if (timeNodes) {
        levelCaptureCountdown -= n;
        if (levelCaptureCountdown <= 0) {
            captureLevels = true;
            levelCaptureCountdown = std::max(static_cast<std::int32_t>(sampleRate * (1.0 / 30.0)), 1);
        }
    }

    for (auto& entry : plan) {
        NodeState& state = *entry.state;
        std::fill_n(state.bufferL.begin(), n, 0.0f);
        std::fill_n(state.bufferR.begin(), n, 0.0f);
        state.active = false;
        state.outputChannels.store(0, std::memory_order_relaxed);
        state.producedNotesLastBlock = state.producedNotes;
        state.producedNotes = false;
        if (timeNodes)
            state.processTimeUs.store(-1.0, std::memory_order_relaxed);
        if (captureLevels) {
            state.peak.store(0.0, std::memory_order_relaxed);
            state.rms.store(0.0, std::memory_order_relaxed);
            state.clipCount.store(0, std::memory_order_relaxed);
        }
    }

    const double inputDb = inputGainDb.load(std::memory_order_relaxed) + (inputGainDbParam ? *inputGainDbParam : 0.0);
    const float g = inputGain.Get(inputDb);
    if (inputPlan != nullptr) {
        NodeState& state = *inputPlan->state;
        const bool bypassed = state.processor && !state.processor->enabled.load(std::memory_order_relaxed);
        if (!bypassed) {
            float* left = state.bufferL.data();
            float* right = state.bufferR.data();
            if (inputs[0] != nullptr) {
                Scale(left, inputs[0], g, n);
                if (state.outputStereo && inputs[1] != nullptr)
                    Scale(right, inputs[1], g, n);
                else
                    std::copy_n(left, n, right);
            } else if (state.outputStereo && inputs[1] != nullptr) {
                Scale(right, inputs[1], g, n);
            }
        }
        state.active = true;
        state.outputChannels.store(state.outputStereo ? 2 : 1, std::memory_order_relaxed);
        if (captureLevels)
            CaptureLevels(state, n);
    }

    const bool parallelAllowed = taskPool.enabled.load(std::memory_order_relaxed)
                                 && levelParallelism.load(std::memory_order_relaxed) && taskPool.WorkerCount() > 0;
    for (std::size_t i = 0; i < levelPlans.size(); ++i) {
        auto& level = levelPlans[i];
        const std::int32_t cost = i < levelCosts.size() ? levelCosts[i] : 0;
        if (parallelAllowed && level.size() > 1 && n * cost >= 1800) {
            auto runEntry = [&](int k) {
                ProcessPlannedNode(plan[static_cast<std::size_t>(level[static_cast<std::size_t>(k)])], n, timeNodes,
                                   captureLevels);
            };
            taskPool.Run(static_cast<int>(level.size()), runEntry);
        } else {
            for (const auto position : level)
                ProcessPlannedNode(plan[static_cast<std::size_t>(position)], n, timeNodes, captureLevels);
        }
    }

    const double outputDb =
        outputGainDb.load(std::memory_order_relaxed) + (outputGainDbParam ? *outputGainDbParam : 0.0);
    const float h = outputGain.Get(outputDb);
    const PlannedNode* output = nullptr;
    for (const auto* candidate : outputPlans)
        if (candidate->state->active) {
            output = candidate;
            break;
        }
    // No live output (unconnected, or its branch silent): write silence rather
    // than leave the caller's reused buffers replaying their last block.
    if (output == nullptr || (output->state->processor && !output->state->processor->enabled.load(std::memory_order_relaxed))) {
        FillSilence(outputs, n);
    } else if (n > 0) {
        if (outputs[0] != nullptr)
            Scale(outputs[0], output->state->bufferL.data(), h, n);
        if (outputs[1] != nullptr)
            Scale(outputs[1], output->state->bufferR.data(), h, n);
    }

    if (timeNodes) {
        const double blockUs = MicrosecondsSince(start);
        const double durationUs = n / sampleRate * 1'000'000.0;
        lastBlockTimeUs.store(blockUs, std::memory_order_relaxed);
        lastBlockDurationUs.store(durationUs, std::memory_order_relaxed);
        lastLoadPercent.store(durationUs > 0.0 ? blockUs / durationUs * 100.0 : 0.0, std::memory_order_relaxed);
    }
}

// Audio path (the audio thread or a pool worker): writes only this entry's own
// node state and processors; its sources belong to earlier levels.
void SignalGraphExecutor::ProcessPlannedNode(PlannedNode& entry, int n, bool timeNodes, bool captureLevels)
{
    if (entry.isInput)
        return;
    NodeState& state = *entry.state;
    float* left = state.bufferL.data();
    float* right = state.bufferR.data();
    const bool mixerPorts = entry.mixer != nullptr && entry.isMixer;

    for (const auto& input : entry.inputs) {
        const NodeState* source = input.source;
        if (source == nullptr || !source->active)
            continue;
        state.active = true;
        const float* sourceL = source->bufferL.empty() ? nullptr : source->bufferL.data();
        const float* sourceR = source->bufferR.empty() ? nullptr : source->bufferR.data();
        if (mixerPorts) {
            if (n >= 1)
                entry.mixer->AccumulatePort(input.port, sourceL, sourceR, input.gain, left, right, n);
        } else if (entry.sumsInputs) {
            AddScaled(left, sourceL, input.gain, n);
            AddScaled(right, sourceR, input.gain, n);
        } else {
            Scale(left, sourceL, input.gain, n);
            Scale(right, sourceR, input.gain, n);
        }
    }
    // Connections into a delayed port pass its ring once, summed.
    if (mixerPorts && n >= 1)
        entry.mixer->FlushPorts(left, right, n);
    if (!state.active)
        return;

    if (auto* tap = state.spectrumTap.load(std::memory_order_acquire))
        tap->Push(left, state.inputStereo ? right : nullptr, n);

    if (entry.foldInputByChannelMode) {
        if (state.channelMode == 2)
            std::copy_n(left, n, right);
        else if (state.channelMode == 3)
            std::copy_n(right, n, left);
        else
            FoldToMean(left, right, n);
    }

    EffectProcessor* processor = state.processor.get();
    const auto timed = [&](auto&& call) {
        if (!timeNodes) {
            call();
            return;
        }
        const auto begin = Clock::now();
        call();
        state.processTimeUs.store(MicrosecondsSince(begin), std::memory_order_relaxed);
    };

    if (processor != nullptr) {
        const bool enabled = processor->enabled.load(std::memory_order_relaxed);
        // A processor that could not prepare is passed by, like a bypassed one.
        const bool runs = enabled && !state.prepareFailed;
        if (entry.isOutput) {
            if (!enabled) {
                std::fill_n(state.bufferL.begin(), n, 0.0f);
                std::fill_n(state.bufferR.begin(), n, 0.0f);
            }
        } else if (entry.isSplitter) {
            // The summed input feeds every outgoing port as it is.
        } else if (entry.isMixer) {
            if (runs) {
                float* in[2] = {left, right};
                float* out[2] = {state.scratchL.data(), state.scratchR.data()};
                timed([&] { processor->Process(in, out, n); });
                state.bufferL.swap(state.scratchL);
                state.bufferR.swap(state.scratchR);
            }
        } else if (runs) {
            if (entry.noteOutput != nullptr) {
                if (!state.producedNotesLastBlock) {
                    processor->Reset();
                    if (entry.laneTwin != nullptr)
                        entry.laneTwin->Reset();
                }
                state.producedNotes = true;
            }
            if (entry.acceptsNotes)
                HandNotesTo(entry);
            if (entry.laneTwin != nullptr) {
                float* inL[2] = {left, left};
                float* outL[2] = {state.scratchL.data(), state.scratchR.data()};
                float* inR[2] = {right, right};
                float* outR[2] = {state.twinScratchL.data(), state.twinScratchR.data()};
                timed([&] {
                    processor->Process(inL, outL, n);
                    entry.laneTwin->Process(inR, outR, n);
                });
                state.bufferL.swap(state.scratchL);
                state.bufferR.swap(state.twinScratchR);
            } else if (entry.processMono) {
                timed([&] { processor->ProcessMono(left, state.scratchL.data(), n); });
                state.bufferL.swap(state.scratchL);
                std::copy_n(state.bufferL.begin(), n, state.bufferR.begin());
            } else {
                float* in[2] = {left, right};
                float* out[2] = {state.scratchL.data(), state.scratchR.data()};
                timed([&] { processor->Process(in, out, n); });
                state.bufferL.swap(state.scratchL);
                state.bufferR.swap(state.scratchR);
                if (entry.collapseOutputToMono)
                    FoldToMean(state.bufferL.data(), state.bufferR.data(), n);
                else if (!state.outputStereo)
                    std::copy_n(state.bufferL.begin(), n, state.bufferR.begin());
            }
        }
    }

    state.outputChannels.store(state.outputStereo ? 2 : 1, std::memory_order_relaxed);
    if (captureLevels)
        CaptureLevels(state, n);
}

} // namespace raredazo
