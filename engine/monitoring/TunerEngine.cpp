#include "engine/monitoring/TunerEngine.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace raredazo {

void TunerEngine::Prepare(double sampleRate)
{
    sampleRate_ = sampleRate;
}

void TunerEngine::SetEnabled(bool on)
{
    if (on)
        samplesSeen_.store(0, std::memory_order_relaxed);
    enabled.store(on, std::memory_order_relaxed);
}

void TunerEngine::SetCallback(std::function<void(const Result&)> callback)
{
    callback_ = std::move(callback);
}

void TunerEngine::SetReferenceFrequency(double hz)
{
    if (std::isnan(hz))
        return;
    referenceHz_.store(std::clamp(hz, 400.0, 480.0), std::memory_order_relaxed);
}

// Audio path: no allocation, no lock.
void TunerEngine::Process(const float* samples, int count)
{
    if (samples == nullptr || count <= 0)
        return;
    samplesSeen_.fetch_add(count, std::memory_order_relaxed);
}

} // namespace raredazo
