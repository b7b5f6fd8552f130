/*
 * Plays a sine for a counted number of samples, sums the squares of what goes in and comes out,
 * and turns the sums into RMS levels and a verdict. Start fills the plain fields and sets running
 * last; InjectInput counts samplesRemaining down and then trades running for resultPending, which
 * the next OnIdle consumes. The release stores and acquire loads of these two flags are what make
 * the plain fields visible to the other thread, so the flags have to be written after the data
 * they announce.
 */
#include "engine/monitoring/SignalTestService.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <nlohmann/json.hpp>

namespace raredazo {

bool SignalTestService::Start(double frequencyHz, double durationSeconds, double rate) {
    if (!(rate > 0.0) || !std::isfinite(rate) || !std::isfinite(frequencyHz) || !std::isfinite(durationSeconds))
        return false;
    // The length is checked while still a double, since casting an out-of-range value to 32 bits
    // is undefined. A zero or negative length is accepted: the first InjectInput then ends the
    // test without playing anything.
    const double length = std::trunc(rate * durationSeconds);
    if (length > static_cast<double>(std::numeric_limits<std::int32_t>::max()) ||
        length < static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return false;
    running.store(false, std::memory_order_relaxed);
    frequency = frequencyHz;
    sampleRate = rate;
    phase = 0.0;
    inputEnergy = 0.0;
    outputEnergyLeft.store(0.0, std::memory_order_relaxed);
    outputEnergyRight.store(0.0, std::memory_order_relaxed);
    phaseIncrement = frequencyHz / rate;
    totalSamples = static_cast<std::int32_t>(length);
    samplesRemaining = totalSamples;
    startTime = Clock::now();
    result = Result{};
    if (probe != nullptr) probe->Open();
    // An unread result of an earlier test is discarded here, before running is set; otherwise
    // OnIdle could report the new test before it has played.
    resultPending.store(false, std::memory_order_relaxed);
    running.store(true, std::memory_order_release);
    return true;
}

void SignalTestService::InjectInput(float** channels, int numSamples) QM_NONBLOCKING {
    if (!running.load(std::memory_order_acquire)) return;
    // With unusable buffers the block is skipped without using up samples, so the test resumes
    // with the next good block.
    if (channels != nullptr && channels[0] != nullptr && channels[1] != nullptr && numSamples > 0) {
        float* left = channels[0];
        float* right = channels[1];
        for (int j = 0; j < numSamples && samplesRemaining > 0; ++j) {
            const auto value = static_cast<float>(std::sin(2.0 * std::numbers::pi * phase));
            phase += phaseIncrement;
            // Phase counts cycles, not radians. Wrapping it to below 1 keeps the sine's argument
            // small and precise: at 1000 Hz and 48 kHz it grows by 1/48 and wraps every 48
            // samples.
            if (phase >= 1.0) phase -= 1.0;
            left[j] = value;
            right[j] = value;
            --samplesRemaining;
            inputEnergy += static_cast<double>(value) * value;
        }
    }
    if (samplesRemaining <= 0) {
        running.store(false, std::memory_order_relaxed);
        resultPending.store(true, std::memory_order_release);
    }
}

void SignalTestService::CollectOutput(float* const* channels, int numSamples) QM_NONBLOCKING {
    // The block holding the last test sample has already brought samplesRemaining to 0 when its
    // output arrives, so resultPending keeps the sum open. Later blocks count as well until OnIdle
    // takes the result, which lets delayed output in.
    if (samplesRemaining <= 0 && !resultPending.load(std::memory_order_acquire)) return;
    if (channels == nullptr || numSamples <= 0) return;
    if (const float* left = channels[0]) {
        double sum = 0.0;
        for (int j = 0; j < numSamples; ++j) sum += static_cast<double>(left[j]) * left[j];
        // A separate load and store suffices because the audio thread alone adds to the sum;
        // Start's reset never overlaps it.
        outputEnergyLeft.store(outputEnergyLeft.load(std::memory_order_relaxed) + sum, std::memory_order_relaxed);
    }
    if (const float* right = channels[1]) {
        double sum = 0.0;
        for (int j = 0; j < numSamples; ++j) sum += static_cast<double>(right[j]) * right[j];
        outputEnergyRight.store(outputEnergyRight.load(std::memory_order_relaxed) + sum, std::memory_order_relaxed);
    }
}

void SignalTestService::OnIdle() {
    OnIdle(Clock::now());
}

void SignalTestService::OnIdle(Clock::time_point now) {
    if (!resultPending.load(std::memory_order_acquire)) {
        // A test the audio thread never finished (audio stopped) would refuse
        // previews and renders for ever: drop it once it is long overdue.
        if (running.load(std::memory_order_acquire) && sampleRate > 0.0) {
            const auto due = startTime + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(totalSamples / sampleRate));
            // A one-second test is dropped once more than 6 seconds have passed since its start.
            // No result is sent and LastResult stays empty, as Start cleared it.
            if (now > due + kOverdueLimit) {
                running.store(false, std::memory_order_release);
                if (probe != nullptr) probe->Close();
            }
        }
        return;
    }
    resultPending.store(false, std::memory_order_relaxed);
    Result r;
    r.sampleRate = sampleRate;
    r.frequency = frequency;
    r.duration = totalSamples / sampleRate;
    r.elapsed = std::chrono::duration<double>(now - startTime).count();
    // A test of zero length skips the divisions by n and is reported with levels of 0 and not
    // passed.
    if (totalSamples >= 1) {
        const double n = totalSamples;
        const double left = outputEnergyLeft.load(std::memory_order_relaxed);
        const double right = outputEnergyRight.load(std::memory_order_relaxed);
        r.inputRms = std::sqrt(inputEnergy / n);
        r.outputRmsLeft = std::sqrt(left / n);
        r.outputRmsRight = std::sqrt(right / n);
        // Compares mean squares: 1e-6 is an RMS of 0.001, or -60 dB relative to full scale. One
        // channel above it is enough to pass.
        r.passed = right / n > 1.0000000000000002e-6 || left / n > 1.0000000000000002e-6;
        if (probe != nullptr) {
            r.chainRmsLeft = std::sqrt(probe->EnergyLeft() / n);
            r.chainRmsRight = std::sqrt(probe->EnergyRight() / n);
        }
    }
    if (probe != nullptr) {
        r.outputMuted = probe->SawMuted();
        // Closed only after the energies and the mute state have been read from the probe.
        probe->Close();
    }
    // Kept even without a callback, so LastResult works on its own.
    result = r;
    if (!send) return;
    nlohmann::json message{{"type", "signalPathTestResult"},
                           {"sampleRate", r.sampleRate},
                           {"frequency", r.frequency},
                           {"duration", r.duration},
                           {"elapsed", r.elapsed},
                           {"inputRMS", r.inputRms},
                           {"outputRMS", {r.outputRmsLeft, r.outputRmsRight}},
                           {"passed", r.passed}};
    if (probe != nullptr) {
        message["chainRMS"] = {r.chainRmsLeft, r.chainRmsRight};
        message["outputMuted"] = r.outputMuted;
    }
    send(message.dump());
}

}  // namespace raredazo
