// Block processing of the executor: the audio path.
#include "engine/graph/SignalGraphExecutor.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/framework/MixerEffect.h"
#include "engine/foundation/Realtime.h"
#include "engine/graph/BlockLevels.h"
#include "engine/graph/TickClock.h"

namespace raredazo {

namespace {

double MicrosecondsSince(std::uint64_t start) {
    return tick_clock::MicrosecondsBetween(start, tick_clock::Now());
}

void FillSilence(float** outputs, int n) {
    if (outputs == nullptr || n < 1) return;
    for (int c = 0; c < 2; ++c)
        if (outputs[c] != nullptr) std::fill_n(outputs[c], n, 0.0f);
}

// The block loops below take restrict pointers so that g++ vectorises them:
// node buffers never overlap each other, and the caller's channels are only
// read at the start of a block and written at its end.
void Scale(float* __restrict out, const float* __restrict in, float gain, int n) {
    if (gain == 1.0f) {
        std::copy_n(in, n, out);
        return;
    }
    for (int i = 0; i < n; ++i) out[i] = gain * in[i];
}

void AddScaled(float* __restrict out, const float* __restrict in, float gain, int n) {
    for (int i = 0; i < n; ++i) out[i] += gain * in[i];
}

// out = a + gain * b, for the second input of a summing node whose first input
// was read in place.
void SumScaled(float* __restrict out, const float* __restrict a, const float* __restrict b, float gain, int n) {
    for (int i = 0; i < n; ++i) out[i] = a[i] + gain * b[i];
}

// Both outputs become the mean of the two inputs; in place or not.
void FoldToMean(float* outL, float* outR, const float* inL, const float* inR, int n) {
    for (int i = 0; i < n; ++i) {
        const float mean = (inL[i] + inR[i]) * 0.5f;
        outL[i] = mean;
        outR[i] = mean;
    }
}

void CaptureLevels(SignalGraphExecutor::NodeState& state, int n) {
    double peak = 0.0;
    double rms = 0.0;
    std::int32_t clips = 0;
    if (n >= 1 && state.outL != nullptr && state.outR != nullptr) {
        const BlockLevels left = MeasureBlockLevels(state.outL, n);
        const BlockLevels right = state.outR == state.outL ? left : MeasureBlockLevels(state.outR, n);
        peak = std::max(left.peak, right.peak);
        clips = left.clips + right.clips;
        rms = std::sqrt((left.sumSquares + right.sumSquares) / (2.0 * n));
    }
    state.peak.store(peak, std::memory_order_relaxed);
    state.rms.store(rms, std::memory_order_relaxed);
    state.clipCount.store(clips, std::memory_order_relaxed);
}

}  // namespace

float SignalGraphExecutor::DbToLinear::Get(double db) {
    if (db == lastDb || std::isnan(db)) return lastLinear;
    lastDb = db;
    lastLinear = static_cast<float>(std::exp(db * 0.05 * std::log(10.0)));
    return lastLinear;
}

void SignalGraphExecutor::RunLevelEntry(void* context, int index) {
    auto& self = *static_cast<SignalGraphExecutor*>(context);
    const ParallelLevel& batch = self.parallelLevel;
    self.ProcessPlannedNode(self.plan[static_cast<std::size_t>((*batch.positions)[static_cast<std::size_t>(index)])],
                            batch.n, batch.timeNodes, batch.captureLevels);
}

// Audio path: no allocation, no lock, no exception; buffers are exchanged, not copied.
void SignalGraphExecutor::Process(float** inputs, float** outputs, int numSamples) {
    // Effects run with denormals flushed whatever mode the caller's thread is in.
    const ScopedFlushDenormals flushDenormals;
    const bool timeNodes = telemetryEnabled.load(std::memory_order_relaxed);
    const std::uint64_t start = timeNodes ? tick_clock::Now() : 0;
    const int n = std::max(0, std::min(numSamples, maxBlockSize));

    if (!levelsValid || !prepared.load(std::memory_order_acquire) || inputs == nullptr) {
        FillSilence(outputs, n);
        return;
    }
    if (outputs == nullptr) return;
    // A node left running late on a worker holds the graph's states and
    // buffers until it finishes; until then the graph is silent.
    if (taskPool.HasLateTasks()) {
        FillSilence(outputs, n);
        return;
    }

    bool captureLevels = false;
    if (timeNodes) {
        levelCaptureCountdown -= n;
        if (levelCaptureCountdown <= 0) {
            captureLevels = true;
            levelCaptureCountdown = std::max(static_cast<std::int32_t>(sampleRate * (1.0 / 30.0)), 1);
        }
    }

    // No buffer is cleared here: a node writes its buffers before anything
    // reads them, or passes on where its input lies (outL/outR).
    for (auto& entry : plan) {
        NodeState& state = *entry.state;
        state.active = false;
        state.outL = nullptr;
        state.outR = nullptr;
        state.outputChannels.store(0, std::memory_order_relaxed);
        state.producedNotesLastBlock = state.producedNotes;
        state.producedNotes = false;
        if (timeNodes) state.processTimeUs.store(-1.0, std::memory_order_relaxed);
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
        float* left = state.bufferL.data();
        float* right = state.bufferR.data();
        // A mono input node hands the same channel on as left and right.
        state.outL = left;
        state.outR = state.outputStereo ? right : left;
        state.outExclusive = state.consumers <= 1;
        if (bypassed || (inputs[0] == nullptr && !(state.outputStereo && inputs[1] != nullptr))) {
            std::fill_n(left, n, 0.0f);
            if (state.outputStereo) std::fill_n(right, n, 0.0f);
        } else if (inputs[0] != nullptr) {
            Scale(left, inputs[0], g, n);
            if (state.outputStereo) {
                if (inputs[1] != nullptr)
                    Scale(right, inputs[1], g, n);
                else
                    std::copy_n(left, n, right);
            }
        } else {
            std::fill_n(left, n, 0.0f);
            Scale(right, inputs[1], g, n);
        }
        state.active = true;
        state.outputChannels.store(state.outputStereo ? 2 : 1, std::memory_order_relaxed);
        if (captureLevels) CaptureLevels(state, n);
    }

    const bool parallelAllowed = taskPool.enabled.load(std::memory_order_relaxed) &&
                                 levelParallelism.load(std::memory_order_relaxed) && taskPool.WorkerCount() > 0;
    for (std::size_t i = 0; i < levelPlans.size(); ++i) {
        auto& level = levelPlans[i];
        const std::int32_t cost = i < levelCosts.size() ? levelCosts[i] : 0;
        if (parallelAllowed && level.size() > 1 && n * cost >= 1800) {
            // The batch is read from members, not from this frame: a node left
            // late reads it after this call has returned.
            parallelLevel = {&level, n, timeNodes, captureLevels};
            if (taskPool.Run(&SignalGraphExecutor::RunLevelEntry, this, static_cast<int>(level.size())) > 0) {
                // The later levels need the late node's output: this block is silent.
                FillSilence(outputs, n);
                return;
            }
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
    if (output == nullptr ||
        (output->state->processor && !output->state->processor->enabled.load(std::memory_order_relaxed))) {
        FillSilence(outputs, n);
    } else if (n > 0) {
        if (outputs[0] != nullptr) Scale(outputs[0], output->state->outL, h, n);
        if (outputs[1] != nullptr) Scale(outputs[1], output->state->outR, h, n);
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
// node state and processors; its sources belong to earlier levels. A node whose
// input needs no change (one input at unity gain) reads it where it lies, and a
// node that passes its input on unchanged (bypassed, a splitter, an output)
// hands on where it lies instead of copying it.
void SignalGraphExecutor::ProcessPlannedNode(PlannedNode& entry, int n, bool timeNodes, bool captureLevels) {
    if (entry.isInput) return;
    NodeState& state = *entry.state;
    float* left = state.bufferL.data();
    float* right = state.bufferR.data();
    const bool mixerPorts = entry.mixer != nullptr && entry.isMixer;

    // Where the node's input lies: a source's output, or this node's buffers.
    // Samples in this node's own buffers are always its own to change.
    const float* inL = nullptr;
    const float* inR = nullptr;
    bool inputExclusive = true;
    if (mixerPorts) {
        std::fill_n(left, n, 0.0f);
        std::fill_n(right, n, 0.0f);
        for (const auto& input : entry.inputs) {
            const NodeState* source = input.source;
            if (source == nullptr || !source->active) continue;
            state.active = true;
            if (n >= 1) entry.mixer->AccumulatePort(input.port, source->outL, source->outR, input.gain, left, right, n);
        }
        // Connections into a delayed port pass its ring once, summed.
        if (n >= 1) entry.mixer->FlushPorts(left, right, n);
        inL = left;
        inR = right;
    } else {
        for (const auto& input : entry.inputs) {
            const NodeState* source = input.source;
            if (source == nullptr || !source->active) continue;
            if (entry.sumsInputs && state.active) {
                if (inL != left) {
                    SumScaled(left, inL, source->outL, input.gain, n);
                    SumScaled(right, inR, source->outR, input.gain, n);
                } else {
                    AddScaled(left, source->outL, input.gain, n);
                    AddScaled(right, source->outR, input.gain, n);
                }
                inL = left;
                inR = right;
                inputExclusive = true;
            } else if (input.gain == 1.0f) {
                // Without summing, a later input replaces an earlier one.
                inL = source->outL;
                inR = source->outR;
                inputExclusive = source->outExclusive;
            } else {
                Scale(left, source->outL, input.gain, n);
                Scale(right, source->outR, input.gain, n);
                inL = left;
                inR = right;
                inputExclusive = true;
            }
            state.active = true;
        }
    }
    if (!state.active) return;

    if (auto* tap = state.spectrumTap.load(std::memory_order_acquire))
        tap->Push(inL, state.inputStereo ? inR : nullptr, n);

    if (entry.foldInputByChannelMode) {
        // Folding writes this node's own buffers, from wherever the input lies.
        if (state.channelMode == 2) {
            if (inL != left) std::copy_n(inL, n, left);
            std::copy_n(left, n, right);
        } else if (state.channelMode == 3) {
            if (inR != right) std::copy_n(inR, n, right);
            std::copy_n(right, n, left);
        } else {
            FoldToMean(left, right, inL, inR, n);
        }
        inL = left;
        inR = right;
        inputExclusive = true;
    }

    // Until a processor writes an output, the node hands its input on.
    state.outL = inL;
    state.outR = inR;
    state.outExclusive = inputExclusive && state.consumers <= 1;
    EffectProcessor* processor = state.processor.get();
    const auto timed = [&](auto&& call) {
        if (!timeNodes) {
            call();
            return;
        }
        const std::uint64_t begin = tick_clock::Now();
        call();
        state.processTimeUs.store(MicrosecondsSince(begin), std::memory_order_relaxed);
    };
    // A processor writes into the node's buffers, or into its scratch buffers
    // (then exchanged with them) when its input already lies in the buffers.
    bool inputInBuffers = inL == left;
    float* outLeft = inputInBuffers ? state.scratchL.data() : left;
    float* outRight = inputInBuffers ? state.scratchR.data() : right;
    const auto keepOutput = [&] {
        if (inputInBuffers) {
            state.bufferL.swap(state.scratchL);
            state.bufferR.swap(state.scratchR);
        }
        state.outL = state.bufferL.data();
        state.outR = state.bufferR.data();
        state.outExclusive = state.consumers <= 1;
    };
    // A processor may write into what it is handed as input; it is handed
    // another node's samples only when no other node reads them.
    const auto takeInputIntoBuffers = [&] {
        if (inputInBuffers || inputExclusive) return;
        std::copy_n(inL, n, left);
        if (inR != inL)
            std::copy_n(inR, n, right);
        else
            std::copy_n(inL, n, right);
        inL = left;
        inR = right;
        inputInBuffers = true;
        outLeft = state.scratchL.data();
        outRight = state.scratchR.data();
    };

    if (processor != nullptr) {
        const bool enabled = processor->enabled.load(std::memory_order_relaxed);
        // A processor that could not prepare is passed by, like a bypassed one.
        const bool runs = enabled && !state.prepareFailed;
        if (entry.isOutput) {
            if (!enabled) {
                std::fill_n(left, n, 0.0f);
                std::fill_n(right, n, 0.0f);
                state.outL = left;
                state.outR = right;
                state.outExclusive = state.consumers <= 1;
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
                state.outL = state.bufferL.data();
                state.outR = state.bufferR.data();
                state.outExclusive = state.consumers <= 1;
            }
        } else if (runs) {
            if (entry.noteOutput != nullptr) {
                if (!state.producedNotesLastBlock) {
                    processor->Reset();
                    if (entry.laneTwin != nullptr) entry.laneTwin->Reset();
                }
                state.producedNotes = true;
            }
            if (entry.acceptsNotes) HandNotesTo(entry);
            takeInputIntoBuffers();
            // Processors take non-const channel pointers; the samples are theirs (see above).
            float* const sourceL = const_cast<float*>(inL);
            float* const sourceR = const_cast<float*>(inR);
            if (entry.laneTwin != nullptr) {
                float* inLeftLane[2] = {sourceL, sourceL};
                float* outLeftLane[2] = {state.scratchL.data(), state.scratchR.data()};
                float* inRightLane[2] = {sourceR, sourceR};
                float* outRightLane[2] = {state.twinScratchL.data(), state.twinScratchR.data()};
                timed([&] {
                    processor->Process(inLeftLane, outLeftLane, n);
                    entry.laneTwin->Process(inRightLane, outRightLane, n);
                });
                state.bufferL.swap(state.scratchL);
                state.bufferR.swap(state.twinScratchR);
                state.outL = state.bufferL.data();
                state.outR = state.bufferR.data();
                state.outExclusive = state.consumers <= 1;
            } else if (entry.processMono) {
                timed([&] { processor->ProcessMono(sourceL, outLeft, n); });
                keepOutput();
                // One channel serves as both.
                state.outR = state.outL;
            } else {
                float* in[2] = {sourceL, sourceR};
                float* out[2] = {outLeft, outRight};
                timed([&] { processor->Process(in, out, n); });
                keepOutput();
                if (entry.collapseOutputToMono)
                    FoldToMean(state.bufferL.data(), state.bufferR.data(), state.outL, state.outR, n);
                else if (!state.outputStereo)
                    state.outR = state.outL;
            }
        }
    }

    state.outputChannels.store(state.outputStereo ? 2 : 1, std::memory_order_relaxed);
    if (captureLevels) CaptureLevels(state, n);
}

}  // namespace raredazo
