#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"

// One effect type analysed on its own, away from the running engine: each
// call builds, uses and destroys a private instance at 48 kHz, so nothing here
// touches the preset graphs, the mixer or the engine mutex. Any thread.
namespace raredazo::effect_analysis {

inline constexpr double kSampleRate = 48000.0;
inline constexpr int kBlockSize = 512;

// Parameter values by key, applied in ascending byte order of the keys.
using ParamSet = std::map<std::string, double>;

// A new instance of the type (identifier or alias) with the parameters set,
// prepared at 48 kHz with blocks of up to 512 and reset; null when the
// registry gives none.
std::unique_ptr<EffectProcessor> CreateConfigured(const std::string& type, const ParamSet& params);

// max(count, 2) frequencies from 20 Hz to 20 kHz at a constant ratio.
std::vector<double> LogFrequencies(std::int32_t count);

// The effect's own description of its magnitude response in dB, one value per
// frequency; nothing when the type does not describe its response.
std::optional<std::vector<double>> MagnitudeResponseDb(const std::string& type, const ParamSet& params,
                                                       const std::vector<double>& frequencies);

// The impulse response of `length` frames (a 0.001 impulse on both inputs,
// scaled back up, the last tenth faded with a raised cosine): one channel when
// both outputs are equal, else two. Nothing for a length below 1 or a type
// without a fixed response (one that cannot describe its response).
std::optional<std::vector<std::vector<float>>> RenderImpulse(const std::string& type, const ParamSet& params,
                                                             std::int32_t length);

}  // namespace raredazo::effect_analysis
