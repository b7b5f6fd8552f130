// The mixer's signal diagnostics and performance records, assembled on the
// message thread from the stage levels and from every running executor.
#include <algorithm>

#include "engine/mixer/MultiPresetMixer.h"

namespace raredazo {

namespace {

// Gathers signal levels and timing from the pre-chain, the live voices and the post-chain into
// single records. Both getters hold a read scope on the voice pool while they walk the executors.
// Node ids may repeat between executors, so the origin is kept with them: as a label in the
// snapshot, as a key prefix such as "pre::" in the statistics.
void Merge(SignalGraphExecutor::DSPPerformanceStats& total, const SignalGraphExecutor::DSPPerformanceStats& stats,
           const std::string& prefix) {
    total.totalProcessingTimeUs += stats.totalProcessingTimeUs;
    // The executors work within the same block, so its duration is not added up.
    total.realTimeUs = std::max(total.realTimeUs, stats.realTimeUs);
    for (const auto& [nodeId, time] : stats.nodeProcessingTimesUs) total.nodeProcessingTimesUs[prefix + nodeId] += time;
    for (const auto& [nodeId, samples] : stats.nodeLatencySamples) {
        auto& latency = total.nodeLatencySamples[prefix + nodeId];
        latency = std::max(latency, samples);
    }
}

}  // namespace

MixerTelemetry::Snapshot MultiPresetMixer::GetSignalDiagnosticsSnapshot() const {
    PresetVoicePool::ReadScope scope(pool_);
    // The stage levels come first; the node levels are then appended in signal order.
    MixerTelemetry::Snapshot snapshot = telemetry_.GetSnapshot();
    const auto pre = globalChain_.preExecutor->GetNodeSignalLevels();
    const auto post = globalChain_.postExecutor->GetNodeSignalLevels();
    snapshot.nodeLevels.reserve(pre.size() + post.size());
    const std::string none;
    for (const auto& level : pre) snapshot.nodeLevels.push_back(MixerTelemetry::ToSnapshotNode(level, "pre", none));
    for (const auto& voice : pool_.Voices()) {
        if (!voice->IsLive()) continue;
        for (const auto& level : voice->executor.GetNodeSignalLevels())
            snapshot.nodeLevels.push_back(MixerTelemetry::ToSnapshotNode(level, "preset", voice->config.id));
    }
    for (const auto& level : post) snapshot.nodeLevels.push_back(MixerTelemetry::ToSnapshotNode(level, "post", none));
    return snapshot;
}

SignalGraphExecutor::DSPPerformanceStats MultiPresetMixer::GetPerformanceStats() const {
    PresetVoicePool::ReadScope scope(pool_);
    SignalGraphExecutor::DSPPerformanceStats total;
    Merge(total, globalChain_.preExecutor->GetPerformanceStats(), "pre::");
    for (const auto& voice : pool_.Voices())
        if (voice->IsLive()) Merge(total, voice->executor.GetPerformanceStats(), voice->config.id + "::");
    Merge(total, globalChain_.postExecutor->GetPerformanceStats(), "post::");
    // Resting chains take no time; the executors still hold their last block's.
    if (rest_.IsResting()) {
        // The node keys stay, with zero times, and the load below becomes 0 percent.
        total.totalProcessingTimeUs = 0.0;
        for (auto& [key, time] : total.nodeProcessingTimesUs) time = 0.0;
    }
    // Times of 200, 500 and 300 us against a block of 10000 us give 10 percent. Without a known
    // block duration the load is 0, which avoids dividing by zero.
    total.dspLoadPercent = total.realTimeUs > 0.0 ? total.totalProcessingTimeUs / total.realTimeUs * 100.0 : 0.0;
    return total;
}

}  // namespace raredazo
