/*
 * Gathers levels, analyzer readings, performance figures, a watched spectrum and spatial positions
 * from the mixer and sends them to the page as JSON. OnIdle drives it by tick counters; requests
 * from the page set the same pending flags, and the TrySend methods hold both to a minimum
 * interval. Periodic sends are dropped when their text equals the last one, while requested ones
 * go out regardless. Levels travel without node names, so a roster with a sequence number has to
 * reach the page first and tells it which node each group of values belongs to.
 */
#include "engine/monitoring/TelemetryPublisher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/IPluginHost.h"

namespace raredazo {

using nlohmann::json;

namespace controller_detail {

// The floor joins the curve without a step, because the formula itself reaches -120 at 0.000001;
// zero never gets to log10. 0.5 gives about -6.02.
double ToDbFS(double x) {
    return x <= 0.000001 ? -120.0 : 20.0 * std::log10(x);
}

// 10^(db / 20) written through exp, the last factor being the natural logarithm of 10: -6 dB gives
// exp(-0.691), about 0.501. Minus infinity rightly gives 0, but so do NaN and plus infinity.
double LinearFromDb(double db) {
    if (!std::isfinite(db)) return 0.0;
    return std::exp(db * 0.05 * 2.302585092994046);
}

}  // namespace controller_detail

namespace {

using controller_detail::RoundTo;

double Tenth(double x) {
    return RoundTo(x, 10.0, 0.1);
}

// Single precision, half away from zero, truncated to 32 bits; a value that is
// not finite gives `fallback`.
std::int32_t RoundFloat(float x, std::int32_t fallback) {
    if (!std::isfinite(x)) return fallback;
    // The addend is the largest float below 0.5. With 0.5 itself, 0.49999997 would be rounded up
    // to 1 by the addition; this way it gives 0, while 2.5 still gives 3 and -2.5 gives -3.
    const float rounded = std::trunc(x + std::copysign(0.49999997f, x));
    // 2147483520 is the largest float below 2^31. Both limits are checked before the cast, which
    // is undefined for values outside the 32-bit range.
    if (rounded >= 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
    if (rounded <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

// Four values in a fixed order: peak and RMS in dB, clip count, clipped flag. Peak 0.5 and RMS
// 0.25 without clips give about -6, -12, 0, 0. A peak of 1.0 sets the flag even when the count is
// 0.
json LevelList(double peak, double rms, std::int32_t clipCount) {
    const bool clipped = clipCount > 0 || peak >= 1.0;
    return json::array(
        {Tenth(controller_detail::ToDbFS(peak)), Tenth(controller_detail::ToDbFS(rms)), clipCount, clipped ? 1 : 0});
}

json LevelList(const MixerTelemetry::LevelStats& stats) {
    return LevelList(stats.peak, stats.rms, stats.clipCount);
}

// Whole decibels keep the message short; a band that is not finite becomes -120.
json RoundedBands(const std::vector<float>& values) {
    json bands = json::array();
    for (const float value : values) bands.push_back(RoundFloat(value, -120));
    return bands;
}

// A missing reading becomes null instead of being left out, so the values after it keep their
// positions in the list.
json OptionalTenth(const std::optional<double>& value) {
    return value ? json(Tenth(*value)) : json(nullptr);
}

std::int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TelemetryPublisher::TelemetryPublisher(IPluginHost& hostRef, MultiPresetMixer& mixerRef, SendCallback sendCallback,
                                       Clock clock)
    : host(hostRef), mixer(mixerRef), sendToUI(std::move(sendCallback)), now(clock ? std::move(clock) : SteadyNowNs) {}

void TelemetryPublisher::Send(const std::string& text) const {
    if (sendToUI) sendToUI(text);
}

void TelemetryPublisher::OnIdle() {
    const bool visible = uiVisible.load(std::memory_order_relaxed);
    // While the chains rest on silence nothing these report moves, and a
    // signal or an edit ends the rest at the next block: the periodic checks,
    // which find their figures unchanged and cost most of an idle tick, come
    // kRestingSlowdown times less often. A counter already past the shorter
    // period fires at the first tick after the rest.
    const std::int32_t slowdown = mixer.IsResting() ? kRestingSlowdown : 1;
    if (performanceTick + 1 >= kPerformanceTicks * slowdown) {
        performanceTick = 0;
        // A request that is already waiting must not be marked periodic, or its answer would be
        // dropped when the figures have not changed. The counter restarts even while the page is
        // hidden.
        if (visible && !performancePending) {
            performancePending = true;
            performancePeriodicOnly = true;
            TrySendPendingPerformanceStats();
        }
    } else {
        ++performanceTick;
    }
    // Runs on each tick, resting or not, to deliver what the minimum interval held back earlier.
    TrySendPendingPerformanceStats();

    if (diagnosticsTick + 1 >= kDiagnosticsTicks * slowdown) {
        diagnosticsTick = 0;
        if (visible && !diagnosticsPending) {
            diagnosticsPending = true;
            diagnosticsPeriodicOnly = true;
            TrySendPendingSignalDiagnostics();
        }
    } else {
        ++diagnosticsTick;
    }
    TrySendPendingSignalDiagnostics();

    if (spatialTick + 1 >= kSpatialTicks * slowdown) {
        spatialTick = 0;
        SendSpatialPositions();
    } else {
        ++spatialTick;
    }

    // True on every second tick: the counter goes 0, 1 and then fires. Rest does not slow it.
    // Expiry is checked while the page is hidden too, so an abandoned watch still releases its
    // taps.
    if (spectrumTick + 1 > 1) {
        spectrumTick = 0;
        if (watch && now() >= watchExpiry) StopSpectrum();
        if (visible) SendSpectrum();
    } else {
        ++spectrumTick;
    }
}

// Answers a request from the page, at once or at a later tick if the last send was too recent.
// Clearing the periodic mark also upgrades a periodic send that is still waiting, so the reply
// goes out even when nothing changed.
void TelemetryPublisher::RequestSignalDiagnostics() {
    diagnosticsPending = true;
    diagnosticsPeriodicOnly = false;
    TrySendPendingSignalDiagnostics();
}

void TelemetryPublisher::TrySendPendingSignalDiagnostics() {
    if (!diagnosticsPending) return;
    const std::int64_t at = now();
    // A last send of 0 means that none has happened, so the first one never waits. Inside the
    // window the pending flag stays set, and several requests merge into one send.
    if (lastDiagnosticsSend != 0 && at - lastDiagnosticsSend < kDiagnosticsWindowNs) return;
    diagnosticsPending = false;
    lastDiagnosticsSend = at;
    SendSignalDiagnostics();
}

void TelemetryPublisher::RequestPerformanceStats() {
    performancePending = true;
    performancePeriodicOnly = false;
    TrySendPendingPerformanceStats();
}

void TelemetryPublisher::TrySendPendingPerformanceStats() {
    if (!performancePending) return;
    const std::int64_t at = now();
    if (lastPerformanceSend != 0 && at - lastPerformanceSend < kPerformanceWindowNs) return;
    performancePending = false;
    lastPerformanceSend = at;
    SendPerformanceStats();
}

// Starts or renews the watch on one node. The page has to repeat the call before kSpectrumWatchNs
// runs out, or OnIdle ends the watch. Repeating the same node only moves the expiry and leaves the
// taps alone; another node clears them first.
void TelemetryPublisher::WatchSpectrum(const std::string& scope, const std::string& presetId,
                                       const std::string& nodeId) {
    SpectrumWatch next{scope, presetId, nodeId};
    // The answer to a request goes out even when it repeats the last one.
    lastSpectrumMessage.clear();
    if (watch && *watch == next) {
        watchExpiry = now() + kSpectrumWatchNs;
        return;
    }
    mixer.ClearSpectrumTaps();
    watch = std::move(next);
    watchExpiry = now() + kSpectrumWatchNs;
}

void TelemetryPublisher::StopSpectrum() {
    if (!watch) return;
    watch.reset();
    mixer.ClearSpectrumTaps();
}

void TelemetryPublisher::SendSignalDiagnostics() {
    const MixerTelemetry::Snapshot snapshot = mixer.GetSignalDiagnosticsSnapshot();
    std::vector<RosterEntry> roster = BuildRoster(snapshot);
    // Read and reset in one step, so that an early return below cannot leave the mark behind for
    // the next request.
    const bool periodicOnly = std::exchange(diagnosticsPeriodicOnly, false);
    bool rosterSent = false;
    // The sequence number grows only when a roster is sent. rosterDirty forces one even if the
    // nodes are the same as before.
    if (rosterDirty || roster != lastRoster) {
        lastRoster = std::move(roster);
        ++rosterSequence;
        rosterDirty = false;
        Send(BuildRosterMessage(lastRoster, rosterSequence));
        rosterSent = true;
    }
    // Built after the roster step, so it carries the number of the roster that its values follow.
    std::string levels = BuildLevelsMessage(snapshot, rosterSequence);
    const bool analyzers = std::any_of(snapshot.nodeLevels.begin(), snapshot.nodeLevels.end(),
                                       [](const auto& node) { return node.analyzer.has_value(); });
    // Nothing moved since the last send (silence, a still signal path): the
    // idle divider does not say it again.
    if (periodicOnly && !rosterSent && !analyzers && levels == lastLevelsMessage) return;
    Send(levels);
    lastLevelsMessage = std::move(levels);
    for (const auto& node : snapshot.nodeLevels)
        if (node.analyzer) Send(BuildAnalyzerMessage(node.nodeId, *node.analyzer, rosterSequence));
}

void TelemetryPublisher::SendPerformanceStats() {
    const auto stats = mixer.GetPerformanceStats();
    std::string message =
        BuildPerformanceMessage(host.GetBlockSize(), host.GetSampleRate(), stats, mixer.GetTotalLatencySamples());
    // The exchange stands first so that it runs whatever the comparison says; in the other order a
    // changed message would leave the periodic mark set.
    if (std::exchange(performancePeriodicOnly, false) && message == lastPerformanceMessage) return;
    Send(message);
    lastPerformanceMessage = std::move(message);
}

void TelemetryPublisher::SendSpectrum() {
    if (!watch) return;
    std::array<float, SpectrumTap::kBands> values{};
    // Without a reading nothing is sent, but the watch stays and the next turn tries again.
    if (!mixer.ReadNodeSpectrum(watch->scope, watch->presetId, watch->nodeId, values)) return;
    // A spectrum that did not move (silence, a chain at rest) is not said again.
    std::string message = BuildSpectrumMessage(*watch, values);
    if (message == lastSpectrumMessage) return;
    Send(message);
    lastSpectrumMessage = std::move(message);
}

void TelemetryPublisher::SendSpatialPositions() {
    // The order is a contract with BuildSpatialMessage, which picks the values by index: 0 is the
    // azimuth, 6 the motion mode. Change both together.
    static const std::vector<std::string> kSpatialReadoutParams = {
        "currentAzimuth", "currentElevation", "currentDistance", "currentItdUs",
        "currentIldDb",   "effectiveRate",    "motionMode"};
    const auto readouts = mixer.ReadNodeParamsForType(kSpatialType, kSpatialReadoutParams);
    // When the last spatial node disappears, one message with an empty list still goes out so that
    // the page can clear its display; after that there is silence until a node returns.
    if (readouts.empty() && !spatialWasNonEmpty) return;
    spatialWasNonEmpty = !readouts.empty();
    Send(BuildSpatialMessage(readouts));
}

std::string TelemetryPublisher::BuildPerformanceMessage(std::int32_t blockSize, double sampleRate,
                                                        const SignalGraphExecutor::DSPPerformanceStats& stats,
                                                        std::int32_t totalLatencySamples) {
    // Keys are sorted inside a json object, so equal figures give equal text whatever order the
    // source maps have. The comparison in SendPerformanceStats relies on that.
    json latencies = json::object();
    for (const auto& [key, samples] : stats.nodeLatencySamples) latencies[key] = samples;
    json times = json::object();
    for (const auto& [key, us] : stats.nodeProcessingTimesUs) times[key] = us;
    json message = {
        {"blockSize", blockSize},
        {"sampleRate", sampleRate},
        {"stats",
         {{"dspLoadPercent", stats.dspLoadPercent},
          {"nodeLatencySamples", std::move(latencies)},
          {"nodeProcessingTimesUs", std::move(times)},
          {"realTimeUs", stats.realTimeUs},
          {"totalLatencySamples", totalLatencySamples},
          {"totalProcessingTimeUs", stats.totalProcessingTimeUs}}},
        {"type", "dspPerformance"},
    };
    return message.dump();
}

// Keeps the order of snapshot.nodeLevels, which BuildLevelsMessage follows too; sorting or
// filtering in just one of them would assign levels to the wrong nodes.
std::vector<TelemetryPublisher::RosterEntry> TelemetryPublisher::BuildRoster(const MixerTelemetry::Snapshot& snapshot) {
    std::vector<RosterEntry> roster;
    roster.reserve(snapshot.nodeLevels.size());
    for (const auto& node : snapshot.nodeLevels)
        roster.push_back({node.stage, node.instanceId, node.nodeId, node.type, node.analyzer.has_value()});
    return roster;
}

std::string TelemetryPublisher::BuildRosterMessage(const std::vector<RosterEntry>& roster, std::uint32_t sequence) {
    json nodes = json::array();
    for (const auto& entry : roster)
        nodes.push_back(
            json::array({entry.scope, entry.presetId, entry.nodeId, entry.type, entry.hasAnalyzer ? 1 : 0}));
    json message = {
        {"barkRange", json::array({-96.0, 0.0, 20.0, 15500.0})},         {"nodes", std::move(nodes)}, {"seq", sequence},
        {"spectrogramRange", json::array({-120.0, 0.0, 20.0, 20000.0})}, {"type", "sldRoster"},
    };
    return message.dump();
}

// Each node takes five places in "d": the four of LevelList and its channel count. The node at
// roster index 2 therefore starts at place 10, and a sixth value would shift all nodes after the
// first.
std::string TelemetryPublisher::BuildLevelsMessage(const MixerTelemetry::Snapshot& snapshot, std::uint32_t sequence) {
    json flat = json::array();
    for (const auto& node : snapshot.nodeLevels) {
        for (auto& value : LevelList(node.peak, node.rms, node.clipCount)) flat.push_back(std::move(value));
        flat.push_back(node.outputChannels);
    }
    json message = {
        {"d", std::move(flat)},
        {"i", LevelList(snapshot.inputLevels)},
        {"o", LevelList(snapshot.outputLevels)},
        {"r", LevelList(snapshot.rawInputLevels)},
        {"seq", sequence},
        {"type", "sld"},
    };
    return message.dump();
}

std::string TelemetryPublisher::BuildAnalyzerMessage(const std::string& nodeId,
                                                     const SignalGraphExecutor::AnalyzerReading& reading,
                                                     std::uint32_t sequence) {
    // Read by position, so the order and the number of entries are fixed. Flags go out as 1 or 0,
    // and loudness values that are not available as null.
    json levels = json::array({
        RoundTo(reading.peakPercent, 1000000.0, 0.000001),
        RoundTo(reading.rmsPercent, 1000000.0, 0.000001),
        Tenth(reading.levelDbu),
        Tenth(reading.levelDbv),
        RoundTo(reading.levelVolts, 1000.0, 0.001),
        OptionalTenth(reading.momentaryLufs),
        OptionalTenth(reading.shortTermLufs),
        OptionalTenth(reading.integratedLufs),
        reading.channelCount,
        reading.channelsDiffer ? 1 : 0,
        reading.loudnessReady ? 1 : 0,
    });
    json message = {
        {"b", RoundedBands(reading.barkBands)},
        {"id", nodeId},
        {"l", std::move(levels)},
        {"s", RoundedBands(reading.spectrogram)},
        {"seq", sequence},
        {"t", static_cast<std::uint64_t>(reading.stamp)},
        {"type", "sldA"},
    };
    return message.dump();
}

std::string TelemetryPublisher::BuildSpectrumMessage(const SpectrumWatch& watch,
                                                     const std::array<float, SpectrumTap::kBands>& values) {
    json bands = json::array();
    // A band that is not finite falls to -96, the lower level limit given in "r". That list names
    // frequencies before levels, the reverse of the ranges in the roster message.
    for (const float value : values) bands.push_back(RoundFloat(value, -96));
    json message = {
        {"id", watch.nodeId},    {"r", json::array({20.0, 20000.0, -96.0, 0.0})},
        {"s", std::move(bands)}, {"scope", watch.scope},
        {"type", "sldS"},
    };
    if (!watch.presetId.empty()) message["presetId"] = watch.presetId;
    return message.dump();
}

std::string TelemetryPublisher::BuildSpatialMessage(const std::vector<MultiPresetMixer::NodeReadout>& readouts) {
    json nodes = json::array();
    for (const auto& readout : readouts) {
        // A readout with fewer values than expected gives 0 for the rest instead of reading past
        // its end.
        const auto value = [&](std::size_t i) { return i < readout.values.size() ? readout.values[i] : 0.0; };
        json node = {
            {"azimuth", value(0)},      {"elevation", value(1)},    {"distance", value(2)},
            {"itdUs", value(3)},        {"ildDb", value(4)},        {"rateHz", value(5)},
            {"moving", value(6) > 0.5}, {"nodeId", readout.nodeId}, {"scope", readout.scope},
        };
        // Left out, not sent empty, for a node without a preset id.
        if (!readout.presetId.empty()) node["presetId"] = readout.presetId;
        nodes.push_back(std::move(node));
    }
    json message = {{"nodes", std::move(nodes)}, {"type", "spatialPosition"}};
    return message.dump();
}

}  // namespace raredazo
