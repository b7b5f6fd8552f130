#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace raredazo {

class IPluginHost;

// The metronome and its riff guidance.
// (Least form for the controller core: the effective tempo, the flags the audio
// entry uses and the state members; clicks and kits come with the metronome.)
class MetronomeService {
public:
    using SendCallback = std::function<void(const std::string&)>;

    MetronomeService(IPluginHost& host, nlohmann::json& appSettings, const std::filesystem::path& userFolder,
                     SendCallback send);

    // Audio thread: adds the clicks; consumes the transport-restart request.
    void Render(float** out, int n);
    void ResetTransport();
    void RequestTransportRestart() { transportRestart.store(true, std::memory_order_release); }
    bool TransportRestartPending() const { return transportRestart.load(std::memory_order_acquire); }
    void RefreshClickSamples(double sampleRate);
    void OnIdle(bool pageVisible);

    // Standalone: the metronome's own tempo; plug-in: the host's tempo, 120
    // when it gives none above 0; 30..300 either way. Called on the audio thread.
    double EffectiveTempoBpm() const;
    // The standalone tempo, from the "metronome.bpm" setting.
    std::atomic<double> ownTempoBpm{120.0};

    // Guidance tied to a demo preview, and whether that preview was seen playing.
    std::atomic<bool> guidanceTiedToPreview{false};
    std::atomic<bool> previewSeen{false};
    void DeactivateGuidance(bool onlyIfTiedToPreview);

    void AppendStateTo(nlohmann::json& state) const;

    // Message thread. Standalone only: reads the "metronome." settings (the
    // older flat keys as fall-backs), normalises tempo, volume, pan and click
    // type, writes them back and removes "metronome.enabled"; the document is
    // only changed in memory. (Least form: meter, kits and click configuration
    // come with the metronome.) Returns true when it changed the document.
    bool ApplySettingsFromAppSettings();
    // The length of one bar in seconds at the effective tempo. (Least form:
    // without a bar plan a bar is four quarter notes.)
    double BarSeconds() const;

    // Test probes of the stand-in: calls seen since construction.
    int resetTransportCalls = 0;
    double lastClickSampleRate = 0.0;
    int idleCalls = 0;
    bool lastIdlePageVisible = false;

private:
    [[maybe_unused]] IPluginHost& host;
    nlohmann::json& appSettings;
    [[maybe_unused]] const std::filesystem::path& userFolder;
    [[maybe_unused]] SendCallback send;
    std::atomic<bool> transportRestart{false};
};

}  // namespace raredazo
