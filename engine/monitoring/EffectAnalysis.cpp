/*
 * Analyses one effect type offline, with a freshly configured instance for each request.
 * CreateConfigured is the common first step: MagnitudeResponseDb then asks the instance for its
 * own curve, while RenderImpulse uses the same query only as a gate before it feeds a small
 * impulse through, block by block. LogFrequencies is independent of both and supplies a frequency
 * axis. Failure is reported as an empty result.
 */
#include "engine/monitoring/EffectAnalysis.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/Realtime.h"

namespace raredazo::effect_analysis {

namespace {

// Must stay the reciprocal of kMakeUpGain, or the rendered response comes out at the wrong level.
constexpr float kImpulse = 0.001f;
constexpr float kMakeUpGain = 999.99994f;  // the single-precision 1/0.001
constexpr double kLn1000 = 6.907755278982137;
constexpr float kPi = 3.14159265358979323846f;

}  // namespace

std::unique_ptr<EffectProcessor> CreateConfigured(const std::string& type, const ParamSet& params) {
    std::unique_ptr<EffectProcessor> effect = EffectRegistry::Instance().Create(type);
    if (!effect) return nullptr;
    // Parameters are set before Prepare, so preparation already sees the requested values; Reset
    // comes last.
    for (const auto& [key, value] : params) effect->SetParam(key, value);
    effect->Prepare(kSampleRate, kBlockSize);
    effect->Reset();
    return effect;
}

std::vector<double> LogFrequencies(std::int32_t count) {
    // Two points or more keep the divisor n - 1 above zero. Four points give a ratio of 10: 20,
    // 200, 2000 and 20000 Hz.
    const std::int32_t n = std::max(count, 2);
    std::vector<double> frequencies(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i)
        frequencies[static_cast<std::size_t>(i)] =
            20.0 * std::exp(static_cast<double>(i) * kLn1000 / static_cast<double>(n - 1));
    return frequencies;
}

std::optional<std::vector<double>> MagnitudeResponseDb(const std::string& type, const ParamSet& params,
                                                       const std::vector<double>& frequencies) {
    const std::unique_ptr<EffectProcessor> effect = CreateConfigured(type, params);
    std::vector<double> magnitudes(frequencies.size(), 0.0);
    if (!effect || !effect->GetFrequencyResponse(frequencies, magnitudes)) return std::nullopt;
    return magnitudes;
}

std::optional<std::vector<std::vector<float>>> RenderImpulse(const std::string& type, const ParamSet& params,
                                                             std::int32_t length) {
    if (length < 1) return std::nullopt;
    const std::unique_ptr<EffectProcessor> effect = CreateConfigured(type, params);
    if (!effect) return std::nullopt;
    // Only a fixed, linear response is worth capturing as an impulse.
    const std::array<double, 1> probe = {1000.0};
    // The value is not used; only whether the query succeeds matters.
    std::array<double, 1> probeDb = {0.0};
    if (!effect->GetFrequencyResponse(probe, probeDb)) return std::nullopt;

    const auto frames = static_cast<std::size_t>(length);
    std::vector<std::vector<float>> out(2, std::vector<float>(frames, 0.0f));
    // Rendered on a worker thread, with the same flush-to-zero as the audio thread.
    const ScopedFlushDenormals flushDenormals;
    std::array<float, kBlockSize> inLeft{};
    std::array<float, kBlockSize> inRight{};
    // The impulse is the first frame of the first block, and the later blocks feed silence to
    // collect the tail. 1200 frames run as 512, 512 and 176, so the last block ends exactly at the
    // end of the output.
    for (std::size_t start = 0; start < frames; start += kBlockSize) {
        const int n = static_cast<int>(std::min<std::size_t>(frames - start, kBlockSize));
        inLeft.fill(0.0f);
        inRight.fill(0.0f);
        if (start == 0) inLeft[0] = inRight[0] = kImpulse;
        float* inputs[2] = {inLeft.data(), inRight.data()};
        float* outputs[2] = {out[0].data() + start, out[1].data() + start};
        effect->Process(inputs, outputs, n);
    }

    // For 1000 frames the fade covers the last 100: frame 900 still has weight 1, frame 950 has
    // 0.5 and frame 999 is almost 0. Below 20 frames k never exceeds 0, so nothing is faded.
    const std::int32_t fadeLength = length >= 20 ? length / 10 : 1;
    const std::int32_t fadeStart = length - fadeLength;
    const float inverseFade = 1.0f / static_cast<float>(fadeLength);
    for (auto& channel : out)
        for (std::int32_t i = 0; i < length; ++i) {
            const std::int32_t k = i - fadeStart;
            const float weight = k > 0 ? 0.5f * (1.0f + std::cos(static_cast<float>(k) * inverseFade * kPi)) : 1.0f;
            float& sample = channel[static_cast<std::size_t>(i)];
            sample = (sample * kMakeUpGain) * weight;
        }

    // The comparison is sample by sample, so one differing value keeps both channels.
    if (out[1] == out[0]) out.pop_back();
    return out;
}

}  // namespace raredazo::effect_analysis
