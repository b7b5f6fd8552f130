#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/graph/SignalGraphExecutor.h"
#include "engine/graph/SpectrumTap.h"
#include "engine/mixer/MixerTelemetry.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace raredazo {

class IPluginHost;

namespace controller_detail {

// -120 at or below 0.000001, else 20 log10(x).
double ToDbFS(double x);
// 10^(db/20); 0 for a level that is not finite.
double LinearFromDb(double db);

}  // namespace controller_detail

// Streams the running engine's measurements to the page: DSP performance,
// node levels and analyser readings (a numbered roster plus flat level
// arrays), the spectrum of one watched node and the 3D panners' positions.
// It measures nothing itself: the audio thread's records are copied out by
// the mixer's snapshot operations, and everything here runs on the message
// thread (no lock, no atomics of its own beyond the visibility flag that the
// idle tick also reads).
class TelemetryPublisher {
public:
    using SendCallback = std::function<void(const std::string&)>;
    // Nanoseconds on a steady clock; tests put in their own.
    using Clock = std::function<std::int64_t()>;

    struct RosterEntry {
        std::string scope;  // "pre", "preset" or "post"
        std::string presetId;
        std::string nodeId;
        std::string type;
        bool hasAnalyzer = false;

        bool operator==(const RosterEntry&) const = default;
    };

    struct SpectrumWatch {
        std::string scope;
        std::string presetId;
        std::string nodeId;

        bool operator==(const SpectrumWatch&) const = default;
    };

    static constexpr std::int64_t kDiagnosticsWindowNs = 50'000'000;
    static constexpr std::int64_t kPerformanceWindowNs = 200'000'000;
    static constexpr std::int64_t kSpectrumWatchNs = 5'000'000'000;
    // Idle ticks between the periodic checks, and how many times longer they
    // are while the mixer's chains rest.
    static constexpr std::int32_t kPerformanceTicks = 12;
    static constexpr std::int32_t kDiagnosticsTicks = 3;
    static constexpr std::int32_t kSpatialTicks = 3;
    static constexpr std::int32_t kRestingSlowdown = 5;
    static constexpr const char* kSpatialType = "a3196960-a89b-4388-829e-cbf8d8dd91c3";

    TelemetryPublisher(IPluginHost& hostRef, MultiPresetMixer& mixerRef, SendCallback sendCallback, Clock clock = {});

    void Send(const std::string& text) const;
    void OnIdle();
    void RequestSignalDiagnostics();
    void TrySendPendingSignalDiagnostics();
    void RequestPerformanceStats();
    void TrySendPendingPerformanceStats();
    void WatchSpectrum(const std::string& scope, const std::string& presetId, const std::string& nodeId);
    void StopSpectrum();
    void SendSignalDiagnostics();
    void SendPerformanceStats();
    void SendSpectrum();
    void SendSpatialPositions();

    // The message texts, built from what the mixer handed out.
    static std::string BuildPerformanceMessage(std::int32_t blockSize, double sampleRate,
                                               const SignalGraphExecutor::DSPPerformanceStats& stats,
                                               std::int32_t totalLatencySamples);
    static std::vector<RosterEntry> BuildRoster(const MixerTelemetry::Snapshot& snapshot);
    static std::string BuildRosterMessage(const std::vector<RosterEntry>& roster, std::uint32_t sequence);
    static std::string BuildLevelsMessage(const MixerTelemetry::Snapshot& snapshot, std::uint32_t sequence);
    static std::string BuildAnalyzerMessage(const std::string& nodeId,
                                            const SignalGraphExecutor::AnalyzerReading& reading,
                                            std::uint32_t sequence);
    static std::string BuildSpectrumMessage(const SpectrumWatch& watch,
                                            const std::array<float, SpectrumTap::kBands>& values);
    static std::string BuildSpatialMessage(const std::vector<MultiPresetMixer::NodeReadout>& readouts);

    IPluginHost& host;
    MultiPresetMixer& mixer;
    SendCallback sendToUI;
    // Atomic only because it predates the publisher; read and written on the message thread.
    std::atomic<bool> uiVisible{true};
    std::int32_t performanceTick = 0;
    std::int32_t diagnosticsTick = 0;
    std::int32_t spatialTick = 0;
    std::int32_t spectrumTick = 0;
    bool diagnosticsPending = false;
    // The owed send comes only from the idle divider: it is skipped when it
    // would repeat the last levels sent, unchanged.
    bool diagnosticsPeriodicOnly = false;
    std::string lastLevelsMessage;
    std::int64_t lastDiagnosticsSend = 0;
    bool performancePending = false;
    // As for the levels: the idle divider does not repeat unchanged figures
    // (resting chains report the same zeros block after block).
    bool performancePeriodicOnly = false;
    std::string lastPerformanceMessage;
    std::int64_t lastPerformanceSend = 0;
    std::vector<RosterEntry> lastRoster;
    std::uint32_t rosterSequence = 0;
    bool rosterDirty = true;
    bool spatialWasNonEmpty = false;
    std::optional<SpectrumWatch> watch;
    std::int64_t watchExpiry = 0;
    // The last spectrum sent since the watch was last asked for.
    std::string lastSpectrumMessage;
    Clock now;
};

}  // namespace raredazo
