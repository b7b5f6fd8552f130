#pragma once

#include <nlohmann/json.hpp>

#include "engine/mixer/GlobalSignalChainConfig.h"

namespace raredazo::controller_detail {

// The stored form of the standalone program's global effects chain (the
// setting "globalFx.settings"): "inputGain", "outputGain", "preChainGraph" and
// "postChainGraph". Mono mode, input channel, dual mono and the limiter have
// settings of their own.
nlohmann::json SerializeGlobalFxSettings(const GlobalSignalChainConfig& config);

}  // namespace raredazo::controller_detail
