#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/monitoring/TunerEngine.h"

namespace raredazo {

class MessageHandlerRegistry;
class MultiPresetMixer;

// The tuner's UI side: the "tuner" request (start, stop, live mode,
// reference pitch) and the latest reading, sent as "tunerUpdate" on the next
// idle tick.
class TunerService {
public:
    using SendCallback = std::function<void(const std::string&)>;

    struct Reading {
        std::string noteName;
        std::int32_t octave = 0;
        double frequency = 0.0;
        double centOffset = 0.0;
        double confidence = 0.0;
        bool detected = false;
    };

    TunerService(SendCallback send, MultiPresetMixer& mixer, std::mutex& engineMutex);
    // Switches the engine off, removes its callback and joins its worker, so
    // no reading can reach a destroyed service.
    ~TunerService();
    TunerService(const TunerService&) = delete;
    TunerService& operator=(const TunerService&) = delete;

    void RegisterMessageHandlers(MessageHandlerRegistry& registry);
    // Message thread. Throws a JSON type error for keys of the wrong type.
    void HandleTunerRequest(const nlohmann::json& request);
    // Message thread. The page is hidden or its editor gone: a tuner without
    // live mode stops (and says so), since it would keep the output silent
    // with nothing on the screen to say why and no page to stop it. One that
    // lets the guitar through runs on.
    void OnUiHidden();
    // The engine's worker thread.
    void PostReading(const Reading& reading);
    void OnIdle();

    // The engine callback that forwards results to PostReading.
    std::function<void(const TunerEngine::Result&)> MakeResultCallback();

private:
    SendCallback send;
    MultiPresetMixer& mixer;
    std::mutex& engineMutex;
    std::atomic<bool> newReading{false};
    Reading latest;
    std::mutex readingLock;
};

}  // namespace raredazo
