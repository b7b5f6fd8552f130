#pragma once

#include <string_view>

namespace raredazo::controller_detail {

// The neural amp effect types, by identifier or alias, exactly as written:
// the neural amplifier (with its older identifier), the model blend and the
// neural effect. IsNamEffectType picks the nodes whose level state is reset
// and whose calibration parameters are removed before a preset reaches the
// engine; IsNamCalibratableEffectType the nodes that get the interface
// calibration. Both accept the same eight texts.
bool IsNamEffectType(std::string_view type);
bool IsNamCalibratableEffectType(std::string_view type);

}  // namespace raredazo::controller_detail
