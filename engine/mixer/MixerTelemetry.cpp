/*
 * Measures a block's peak, rms and clip count and carries them from the audio thread to a reader
 * through relaxed atomics. Record picks the atomic group of the stage and overwrites it with what
 * ComputeLevels returns, so a reading describes the latest recorded block and nothing accumulates.
 * GetSnapshot copies the three groups back into plain values, and ToSnapshotNode converts an
 * executor's node level into the snapshot's form, adding the stage and instance it belongs to.
 */
#include "engine/mixer/MixerTelemetry.h"

#include <algorithm>
#include <cmath>

#include "engine/graph/BlockLevels.h"

namespace raredazo {

// Audio path: one vectorised pass over each channel, no allocation, no lock.
MixerTelemetry::LevelStats MixerTelemetry::ComputeLevels(const float* left, const float* right, int n) {
    LevelStats stats;
    // An empty block yields zeros, which Record then stores over the previous reading.
    if (n <= 0) return stats;
    double sum = 0.0;
    double peak = 0.0;
    // Counts samples of present channels, so a missing side does not lower the mean: 512 frames
    // divide by 512 for one channel and by 1024 for two.
    std::int64_t counted = 0;
    for (const float* channel : {left, right}) {
        if (channel == nullptr) continue;
        const BlockLevels levels = MeasureBlockLevels(channel, n);
        stats.clipCount += levels.clips;
        sum += levels.sumSquares;
        peak = std::max(peak, static_cast<double>(levels.peak));
        counted += n;
    }
    stats.peak = peak;
    if (counted > 0) stats.rms = std::sqrt(sum / static_cast<double>(counted));
    return stats;
}

// Audio path: no allocation, no lock.
void MixerTelemetry::Record(Stage stage, const float* left, const float* right, int n) {
    AtomicLevelStats* target = nullptr;
    switch (stage) {
        case Stage::RawInput:
            target = &rawInputLevels;
            break;
        case Stage::Input:
            target = &inputLevels;
            break;
        case Stage::Output:
            target = &outputLevels;
            break;
    }
    // A value outside the three stages leaves target null and records nothing.
    if (target != nullptr) WriteLevels(*target, ComputeLevels(left, right, n));
}

void MixerTelemetry::WriteLevels(AtomicLevelStats& target, const LevelStats& value) {
    target.peak.store(value.peak, std::memory_order_relaxed);
    target.rms.store(value.rms, std::memory_order_relaxed);
    target.clipCount.store(value.clipCount, std::memory_order_relaxed);
}

MixerTelemetry::LevelStats MixerTelemetry::ReadLevels(const AtomicLevelStats& source) {
    return {source.peak.load(std::memory_order_relaxed), source.rms.load(std::memory_order_relaxed),
            source.clipCount.load(std::memory_order_relaxed)};
}

MixerTelemetry::Snapshot MixerTelemetry::GetSnapshot() const {
    // nodeLevels stays empty here; just the stage levels are read.
    Snapshot snapshot;
    snapshot.rawInputLevels = ReadLevels(rawInputLevels);
    snapshot.inputLevels = ReadLevels(inputLevels);
    snapshot.outputLevels = ReadLevels(outputLevels);
    return snapshot;
}

MixerTelemetry::NodeSignalLevel MixerTelemetry::ToSnapshotNode(const SignalGraphExecutor::NodeSignalLevel& level,
                                                               std::string_view stage, const std::string& instanceId) {
    NodeSignalLevel node;
    node.stage = std::string(stage);
    node.instanceId = instanceId;
    node.nodeId = level.nodeId;
    node.type = level.type;
    node.outputChannels = level.outputChannels;
    node.peak = level.peak;
    node.rms = level.rms;
    node.clipCount = level.clipCount;
    node.analyzer = level.analyzer;
    return node;
}

}  // namespace raredazo
