#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/SignalGraphExecutor.h"

namespace raredazo {

// The mixer's level meter at three points of each block. The audio thread
// writes each reading into atomic fields; the message thread reads them
// without a lock (fields of two consecutive blocks may be combined).
class MixerTelemetry {
public:
    enum class Stage : std::int32_t { RawInput = 0, Input = 1, Output = 2 };

    struct LevelStats {
        double peak = 0.0;
        double rms = 0.0;
        std::int32_t clipCount = 0;

        bool operator==(const LevelStats&) const = default;
    };

    struct AtomicLevelStats {
        std::atomic<double> peak{0.0};
        std::atomic<double> rms{0.0};
        std::atomic<std::int32_t> clipCount{0};
    };

    // The level of one node of one executor, tagged with where the executor sits.
    struct NodeSignalLevel {
        std::string stage;       // "pre", "preset" or "post"
        std::string instanceId;  // the voice's slot identifier for "preset"
        std::string nodeId;
        std::string type;
        std::int32_t outputChannels = 0;
        double peak = 0.0;
        double rms = 0.0;
        std::int32_t clipCount = 0;
        std::optional<SignalGraphExecutor::AnalyzerReading> analyzer;
    };

    struct Snapshot {
        LevelStats rawInputLevels;
        LevelStats inputLevels;
        LevelStats outputLevels;
        std::vector<NodeSignalLevel> nodeLevels;
    };

    static LevelStats ComputeLevels(const float* left, const float* right, int n);
    // Audio thread, only while diagnostics are on.
    void Record(Stage stage, const float* left, const float* right, int n);
    static void WriteLevels(AtomicLevelStats& target, const LevelStats& value);
    static LevelStats ReadLevels(const AtomicLevelStats& source);
    Snapshot GetSnapshot() const;
    static NodeSignalLevel ToSnapshotNode(const SignalGraphExecutor::NodeSignalLevel& level, std::string_view stage,
                                          const std::string& instanceId);

    // Signal diagnostics on: the mixer records the stages and its executors
    // capture timing and node levels. Written without the engine mutex.
    std::atomic<bool> diagnosticsEnabled{true};
    AtomicLevelStats rawInputLevels;
    AtomicLevelStats inputLevels;
    AtomicLevelStats outputLevels;
};

}  // namespace raredazo
