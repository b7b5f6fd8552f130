#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/foundation/Realtime.h"
#include "engine/monitoring/OutputStageProbe.h"

namespace raredazo {

// The signal path test: a full-scale sine replaces the input for a while, the
// energy that went in and came out of the end of the chain is measured, and
// the levels and a verdict are reported as "signalPathTestResult". With the
// mixer's output stage probe it also reports the tone as it reached the output
// stage ("chainRMS") and whether the output was muted ("outputMuted"), so that
// a silent output names its cause.
//
// Start runs with the engine mutex held, so it never overlaps the audio
// thread's InjectInput and CollectOutput; OnIdle runs on the message thread.
class SignalTestService {
public:
    using SendCallback = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    struct Result {
        double sampleRate = 0.0;
        double frequency = 0.0;
        double duration = 0.0;
        double elapsed = 0.0;
        double inputRms = 0.0;
        double outputRmsLeft = 0.0;
        double outputRmsRight = 0.0;
        bool passed = false;
        // With a probe: the RMS at the end of the chains, before the output stage.
        double chainRmsLeft = 0.0;
        double chainRmsRight = 0.0;
        bool outputMuted = false;
    };

    // A test not finished this long after its due end is dropped.
    static constexpr std::chrono::seconds kOverdueLimit{5};

    // `outputStage`, when given, must outlive the service.
    explicit SignalTestService(SendCallback sendCallback, OutputStageProbe* outputStage = nullptr)
        : send(std::move(sendCallback)), probe(outputStage) {}

    // Engine mutex held. False (nothing started) without a sample rate, for a
    // non-finite frequency or duration, or a length that does not fit 32 bits.
    bool Start(double frequency, double durationSeconds, double sampleRate);

    // Audio thread: allocation-free and lock-free.
    void InjectInput(float** channels, int numSamples) QM_NONBLOCKING;
    void CollectOutput(float* const* channels, int numSamples) QM_NONBLOCKING;

    // Message thread: reports a finished test; drops one that is long overdue.
    void OnIdle();
    void OnIdle(Clock::time_point now);

    const Result& LastResult() const { return result; }

    // True from Start until the last test sample was injected; read by the
    // demo preview and render requests.
    std::atomic<bool> running{false};

private:
    SendCallback send;
    OutputStageProbe* probe = nullptr;
    std::atomic<bool> resultPending{false};
    double frequency = 0.0;
    double phase = 0.0;
    double phaseIncrement = 0.0;
    std::int32_t samplesRemaining = 0;
    std::int32_t totalSamples = 0;
    double sampleRate = 0.0;
    double inputEnergy = 0.0;
    // Written by the audio thread only; read by OnIdle while they may still grow.
    std::atomic<double> outputEnergyLeft{0.0};
    std::atomic<double> outputEnergyRight{0.0};
    Clock::time_point startTime{};
    Result result;
};

}  // namespace raredazo
