/*
 * Passes metronome and signal test requests from the page to the objects that do the work. The
 * handlers read or check the JSON, and the results decide whether state is broadcast or settings
 * are saved.
 */
#include "engine/controller/PluginController.h"

#include <mutex>
#include <string>

namespace raredazo {

// ---- Metronome ----

double PluginController::GetEffectiveTempoBpm() const {
    return metronome->EffectiveTempoBpm();
}

void PluginController::DeactivateRiffGuidance(bool onlyIfTiedToPreview) {
    metronome->DeactivateGuidance(onlyIfTiedToPreview);
}

// The two results are independent: a state change waits for the next OnIdle broadcast, while a
// settings change is saved at once.
void PluginController::HandleSetMetronomeRequest(const nlohmann::json& request) {
    const auto [stateChanged, settingsChanged] = metronome->ApplyRequest(request);
    if (stateChanged) fullStateBroadcastPending = true;
    if (settingsChanged) SaveAppSettings();
}

// ---- Signal path test ----

void PluginController::HandleSignalTestRequest(const nlohmann::json& request) {
    if (!request.is_object())
        throw nlohmann::json::type_error::create(302, "signal path test request must be an object", &request);
    // A missing key takes the fallback, 440 Hz or 1 second, but a key that is present must be a
    // number. An explicit null therefore throws, and the test doesn't start.
    auto number = [&](const char* key, double fallback) {
        const auto it = request.find(key);
        if (it == request.end()) return fallback;
        if (!it->is_number())
            throw nlohmann::json::type_error::create(302, std::string(key) + " must be a number", &*it);
        return it->get<double>();
    };
    const double frequency = number("frequency", 440.0);
    const double duration = number("duration", 1.0);
    StartSignalPathTest(frequency, duration);
}

bool PluginController::StartSignalPathTest(double frequency, double durationSeconds) {
    // Under the engine mutex, so a restart never overlaps the audio thread's injection.
    std::lock_guard lock(engineMutex);
    return signalTest->Start(frequency, durationSeconds, host.GetSampleRate());
}

}  // namespace raredazo
