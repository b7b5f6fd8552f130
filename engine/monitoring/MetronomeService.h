#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/foundation/Realtime.h"
#include "engine/monitoring/BarPlan.h"
#include "engine/monitoring/MetronomeClickLibrary.h"

namespace raredazo {

class IPluginHost;

// The metronome: its settings and click kits, the sample-exact click render
// after the mixer, the beat reports to the UI, the engine's effective tempo,
// and the count-in and guide clicks of riff capture (guidance).
//
// Threads: settings, kits and beat reports on the message thread; Render on
// the audio thread under the engine mutex. The audio thread reads the scalar
// settings as atomics and the plan and samples through atomic shared
// pointers; objects it may still hold are retired and released on the
// message thread, so Render never frees.
class MetronomeService {
public:
    using SendCallback = std::function<void(const std::string&)>;
    using ClickSamples = MetronomeClickLibrary::ClickSamples;
    using BarPlan = controller_detail::MetronomeBarPlan;

    struct BeatPulse {
        std::int32_t beatIndex = 0;
        std::int32_t beatsPerBar = 0;
        std::int32_t level = 0;
    };

    struct GuidanceConfig {
        double tempoBpm = 0.0;  // 0 or less: the effective tempo
        std::int32_t timeSigNum = 4;
        std::int32_t timeSigDen = 4;
        std::string beatPattern;
        std::string clickType;  // empty: the metronome's own kit
    };

    MetronomeService(IPluginHost& host, nlohmann::json& appSettings, const std::filesystem::path& userFolder,
                     SendCallback send);
    ~MetronomeService();
    MetronomeService(const MetronomeService&) = delete;
    MetronomeService& operator=(const MetronomeService&) = delete;

    // Audio thread, engine mutex held: adds the clicks to the two output channels.
    void Render(float** channels, int numSamples) QM_NONBLOCKING;
    // Restarts the transport at once; only while Render cannot run.
    void ResetTransport();
    // Any thread: the next block starts at bar position 0.
    void RequestTransportRestart() { resetPending.store(true, std::memory_order_release); }
    bool TransportRestartPending() const { return resetPending.load(std::memory_order_acquire); }

    // Message thread: (re)builds the library if empty, the plan if missing, and
    // loads the kit at the sample rate (file work; never under the engine mutex).
    void RefreshClickSamples(double sampleRate);
    // Engine preparation (engine mutex held): drops samples of another rate
    // (synthetic clicks meanwhile) and posts the kit reload to the message thread.
    void ScheduleClickRefresh(double sampleRate);
    void RefreshBarPlan();

    bool ConsumeBeatPulse(BeatPulse& pulse);
    void OnIdle(bool allowed);

    // Standalone: the metronome's own tempo; plug-in: the host's tempo, 120
    // when it gives none above 0; 30..300 either way. Audio-thread safe.
    double EffectiveTempoBpm() const;
    // The length of one bar in seconds at the effective tempo.
    double BarSeconds() const;

    // Riff guidance; callers hold the engine mutex. No file work happens here:
    // a kit other than the metronome's own must have been loaded beforehand
    // with PreloadGuidanceSamples (message thread, without the mutex).
    void ActivateGuidance(const GuidanceConfig& config, bool enable, bool forPreview);
    void DeactivateGuidance(bool onlyPreviewGuidance);
    void PreloadGuidanceSamples(const std::string& kitId);
    bool GuidanceActive() const { return guidanceActive.load(std::memory_order_relaxed); }
    // The guidance tempo last activated (meaningful while GuidanceActive).
    double GuidanceTempoBpm() const { return guidanceTempoBpm; }

    // Settings (message thread). ApplyRequest returns {stateChanged, settingsChanged}.
    std::pair<bool, bool> ApplyRequest(const nlohmann::json& request);
    // Applies the whole settings document; changes it only in memory. Returns
    // true when it changed the document.
    bool ApplySettingsFromAppSettings();
    void LoadMeterFromAppSettings();
    void StoreMeterToAppSettings();
    void AppendStateTo(nlohmann::json& state) const;

    const MetronomeClickLibrary& Library() const { return clickLibrary; }
    // Message thread.
    std::shared_ptr<const BarPlan> CurrentPlan() const { return barPlanOwner; }
    std::shared_ptr<const ClickSamples> CurrentSamples() const { return clickSamplesOwner; }
    const std::string& ClickType() const { return clickType; }
    const std::string& BeatPattern() const { return beatPattern; }
    const std::string& Grouping() const { return grouping; }
    const std::string& Subdivision() const { return subdivision; }
    std::int32_t TimeSigNum() const { return timeSigNum; }
    std::int32_t TimeSigDen() const { return timeSigDen; }
    bool Enabled() const { return enabled.load(std::memory_order_relaxed); }

    // The standalone tempo (quarter notes per minute), read by the audio thread.
    std::atomic<double> ownTempoBpm{120.0};
    std::atomic<bool> enabled{false};
    std::atomic<double> volumeDb{-12.0};
    std::atomic<double> pan{0.0};

    // Guidance tied to a demo preview, and whether that preview was seen playing.
    std::atomic<bool> guidanceTiedToPreview{false};
    std::atomic<bool> previewSeen{false};

    // Test probes: calls seen since construction.
    int resetTransportCalls = 0;
    double lastClickSampleRate = 0.0;
    int idleCalls = 0;
    bool lastIdlePageVisible = false;

private:
    void PublishPlan(std::shared_ptr<const BarPlan> plan);
    void PublishSamples(std::shared_ptr<const ClickSamples> samples);
    void Retire(std::shared_ptr<const void> object);
    void ReleaseRetired();
    const nlohmann::json* ClickConfig() const;

    IPluginHost& host;
    nlohmann::json& appSettings;
    MetronomeClickLibrary clickLibrary;
    SendCallback send;

    std::string clickType = "kit1";
    std::string beatPattern;
    std::string grouping;
    std::string subdivision = "1/4";
    std::int32_t timeSigNum = 4;
    std::int32_t timeSigDen = 4;

    // The plan and samples are owned here (message thread) and published to
    // the audio thread as plain pointers. A replaced object is kept in
    // `retired` until no Render that could have read it is still running:
    // Render bumps renderEpoch on entry and on exit (odd while inside).
    std::shared_ptr<const BarPlan> barPlanOwner;
    std::shared_ptr<const ClickSamples> clickSamplesOwner;
    std::atomic<const BarPlan*> barPlan{nullptr};
    std::atomic<const ClickSamples*> clickSamples{nullptr};
    // The rate the published samples were loaded at; Render plays them only at that rate.
    std::atomic<double> samplesRate{0.0};
    struct Retired {
        std::shared_ptr<const void> object;
        std::uint64_t epoch = 0;
    };
    std::vector<Retired> retired;
    std::atomic<std::uint64_t> renderEpoch{0};

    std::atomic<bool> resetPending{false};
    std::atomic<std::uint32_t> beatWord{0};
    std::uint32_t beatSequence = 0;
    std::uint32_t lastReportedSequence = 0;

    // Click transport, audio thread only (and ResetTransport).
    double samplesUntilNextTick = 0.0;
    std::int32_t clickSamplesRemaining = 0;
    double oscillatorPhase = 0.0;
    double phaseIncrement = 0.0;
    std::int32_t beatIndex = 0;
    std::int32_t tickIndex = 0;
    std::int32_t samplePosition = 0;
    float clickGain = 1.0f;
    controller_detail::ClickVoice clickVoice = controller_detail::ClickVoice::Low;

    // Riff guidance, written under the engine mutex. Deactivation only clears
    // the flag (it may run on the audio thread); the plan and samples are
    // replaced by the next activation.
    std::atomic<bool> guidanceActive{false};
    double guidanceTempoBpm = 120.0;
    std::shared_ptr<const BarPlan> guidancePlan;
    std::shared_ptr<const ClickSamples> guidanceSamples;
    // A kit loaded ahead of an activation: its id, rate and samples.
    std::string preloadedKitId;
    double preloadedRate = 0.0;
    std::shared_ptr<const ClickSamples> preloadedSamples;

    // Lets a posted reload notice that the service is gone.
    std::shared_ptr<int> aliveToken = std::make_shared<int>(0);
};

}  // namespace raredazo
