/*
 * Connects JSON tuner requests and the page's idle tick to the mixer's TunerEngine. Requests
 * change the engine under engineMutex and are answered after it is released. Results travel the
 * other way: the callback from MakeResultCallback stores the latest reading on the worker thread
 * under readingLock, and OnIdle sends it if the newReading flag is up. The two locks are not held
 * together by the code here, which lets the destructor join the worker while it holds engineMutex.
 */
#include "engine/monitoring/TunerService.h"

#include "engine/controller/MessageHandlerRegistry.h"
#include "engine/mixer/MultiPresetMixer.h"

namespace raredazo {

using nlohmann::json;

namespace {

// A number whatever its JSON kind; a type error for anything else.
double Number(const json& value) {
    // 302 is the JSON library's own id for a wrong type, so this fails in the same way as a
    // mismatched get.
    if (!value.is_number()) throw json::type_error::create(302, "referenceFrequency must be a number", &value);
    return value.get<double>();
}

}  // namespace

TunerService::TunerService(SendCallback sendCallback, MultiPresetMixer& mixerRef, std::mutex& mutex)
    : send(std::move(sendCallback)), mixer(mixerRef), engineMutex(mutex) {}

// Takes engineMutex, so the caller must not hold it, and both the mixer and the mutex have to
// outlive the service.
TunerService::~TunerService() {
    std::lock_guard lock(engineMutex);
    TunerEngine& engine = mixer.Tuner();
    engine.SetEnabled(false);
    engine.SetCallback({});
    // The worker calls back without any engine lock; joining it here (it never
    // takes the engine mutex) guarantees no call is still running.
    engine.StopWorker();
}

void TunerService::RegisterMessageHandlers(MessageHandlerRegistry& registry) {
    registry.Register("tuner", [this](const json& message) { HandleTunerRequest(message); });
}

// An action that is missing or not recognised falls through to the older-style "enabled" key in
// the last branch; one that is not a string throws. The lock guards release the mutex if a key of
// the wrong type throws inside a locked block.
void TunerService::HandleTunerRequest(const json& request) {
    if (!request.is_object()) throw json::type_error::create(302, "tuner request must be an object", &request);
    const auto actionIt = request.find("action");
    const std::string action = actionIt == request.end() ? std::string() : actionIt->get<std::string>();
    auto reply = [&](const char* type, double reference, bool live) {
        return json{{"type", type}, {"referenceFrequency", reference}, {"liveMode", live}}.dump();
    };
    std::string text;
    if (action == "start") {
        double reference = 0.0;
        bool live = true;
        {
            std::lock_guard lock(engineMutex);
            TunerEngine& engine = mixer.Tuner();
            if (const auto it = request.find("liveMode"); it != request.end())
                engine.liveMode.store(it->get<bool>(), std::memory_order_relaxed);
            // Both optional keys are applied before the tuner is switched on, so a value of the
            // wrong type throws without starting it. Absent keys leave the current settings alone.
            if (const auto it = request.find("referenceFrequency"); it != request.end())
                mixer.SetTunerReferenceFrequency(Number(*it));
            mixer.SetTunerEnabled(true);
            // Read back because the engine limits the reference, so the page is told the value in
            // use and not the one it asked for.
            reference = engine.GetReferenceFrequency();
            live = engine.liveMode.load(std::memory_order_relaxed);
        }
        text = reply("tunerStarted", reference, live);
    } else if (action == "stop") {
        {
            std::lock_guard lock(engineMutex);
            mixer.SetTunerEnabled(false);
        }
        text = json{{"type", "tunerStopped"}}.dump();
    } else if (action == "setLiveMode") {
        const auto it = request.find("liveMode");
        // Here a missing key means true, unlike "start", where it means no change.
        const bool live = it == request.end() ? true : it->get<bool>();
        {
            std::lock_guard lock(engineMutex);
            mixer.Tuner().liveMode.store(live, std::memory_order_relaxed);
        }
        text = json{{"type", "tunerLiveModeChanged"}, {"liveMode", live}}.dump();
    } else if (action == "setReference") {
        const auto it = request.find("referenceFrequency");
        // A request without a frequency goes back to 440 Hz.
        const double wanted = it == request.end() ? 440.0 : Number(*it);
        double stored = 0.0;
        {
            std::lock_guard lock(engineMutex);
            mixer.SetTunerReferenceFrequency(wanted);
            stored = mixer.Tuner().GetReferenceFrequency();
        }
        text = json{{"type", "tunerReferenceChanged"}, {"referenceFrequency", stored}}.dump();
    } else {
        const auto it = request.find("enabled");
        // Nothing to act on: the request ends without a reply.
        if (it == request.end()) return;
        const bool on = it->get<bool>();
        double reference = 0.0;
        bool live = true;
        {
            std::lock_guard lock(engineMutex);
            mixer.SetTunerEnabled(on);
            reference = mixer.Tuner().GetReferenceFrequency();
            live = mixer.Tuner().liveMode.load(std::memory_order_relaxed);
        }
        text = reply(on ? "tunerStarted" : "tunerStopped", reference, live);
    }
    if (send) send(text);
}

void TunerService::OnUiHidden() {
    {
        std::lock_guard lock(engineMutex);
        const TunerEngine& engine = mixer.Tuner();
        // The test and the switch-off share one lock, so no request can change live mode between
        // them. A tuner that is already off sends no message.
        if (!engine.enabled.load(std::memory_order_relaxed) || engine.liveMode.load(std::memory_order_relaxed)) return;
        mixer.SetTunerEnabled(false);
    }
    if (send) send(json{{"type", "tunerStopped"}}.dump());
}

void TunerService::PostReading(const Reading& reading) {
    {
        std::lock_guard lock(readingLock);
        latest = reading;
    }
    // Raised after the reading is stored, so an idle tick that sees the flag finds this reading or
    // a later one.
    newReading.store(true, std::memory_order_release);
}

void TunerService::OnIdle() {
    // The flag is cleared before the copy. A reading posted in between is sent now and once more
    // on the next tick; in the opposite order its flag could be wiped and the reading lost. Of
    // several readings between two ticks only the last is sent.
    if (!newReading.exchange(false, std::memory_order_acq_rel)) return;
    Reading copy;
    {
        std::lock_guard lock(readingLock);
        copy = latest;
    }
    // Without a send callback the reading has been consumed and is dropped.
    if (!send) return;
    send(json{{"type", "tunerUpdate"},
              {"noteName", copy.noteName},
              {"octave", copy.octave},
              {"frequency", copy.frequency},
              {"centOffset", copy.centOffset},
              {"confidence", copy.confidence},
              {"detected", copy.detected}}
             .dump());
}

std::function<void(const TunerEngine::Result&)> TunerService::MakeResultCallback() {
    // Holds a bare pointer to the service, so it must be removed from the engine before the
    // service goes. It must not take engineMutex, because the destructor holds that while joining
    // the thread this runs on.
    return [this](const TunerEngine::Result& result) {
        // Filled by position: the order has to match the fields of Reading, and swapping two
        // doubles would still compile.
        PostReading(
            {result.noteName, result.octave, result.frequency, result.centOffset, result.confidence, result.detected});
    };
}

}  // namespace raredazo
