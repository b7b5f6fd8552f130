#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/effects/framework/EffectTypeInfo.h"
#include "engine/foundation/SessionLog.h"

// Free helpers shared by the controller's handler families.
namespace raredazo::controller_detail {

// True when the key names a credential: it contains, ignoring ASCII case,
// "token", "sessionid", "session_id", "session-id", "api_key", "apikey",
// "secret", "password", "authorization", "cookie" or "credential".
bool IsSensitiveDebugKey(std::string_view key);

// Replaces the value of every sensitive key by "<redacted>", searching objects
// and arrays (array elements are never replaced for their own sake).
void ScrubSensitiveJson(nlohmann::json& value, std::string_view key);

// "0x" and the 64-bit FNV-1a hash of the text as 16 lower-case hex digits.
std::string HashStringForLog(std::string_view text);

// max(v, lo), then min(that, hi); NaN gives lo limited by hi.
double ClampValue(double value, double lo, double hi);

// Half away from zero in steps of 1/k, then multiplied by the constant step
// (1/k, not divided by k): the page and the golden texts rely on the exact double.
inline double RoundTo(double x, double k, double step) {
    const double scaled = x * k;
    return std::trunc(scaled + std::copysign(0.49999999999999994, scaled)) * step;
}

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string BuildUtcIsoTimestamp();

// A random version-4 UUID text (8-4-4-4-12, lower case). All 122 random bits
// come from the system's random source; throws std::system_error when it
// cannot be read.
std::string GenerateGuidV4String();

// "user-" followed by a new GenerateGuidV4String.
std::string GenerateUserPresetId();

// Page text headed for the session log, escaped so it cannot start a line of its own.
using util::EscapeForLog;

// One parameter entry of the "effectCatalog" message.
nlohmann::json SerializeEffectParameter(const ParameterDef& def);

}  // namespace raredazo::controller_detail

namespace raredazo::controller_detail {

// The "error" message of a UI message type whose handler is not part of this
// build yet: {"type":"error","message":"Not available yet","detail":...}.
std::string BuildNotAvailableErrorJson(std::string_view messageType);

}  // namespace raredazo::controller_detail
