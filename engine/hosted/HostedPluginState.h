#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The state envelope of a hosted plug-in: its own state bytes, its current
// program and the values of its automatable parameters, as one Base64 text
// (the node configuration value "pluginStateBase64"). Layout, little-endian:
// "DEZAVOD1", version 1, program, parameter count N, state size S (each a
// signed 32-bit integer), the S state bytes, then N records of {index (int32),
// id (UTF-8, 0-terminated), value (float)}.
namespace raredazo::hosted {

inline constexpr std::string_view kHostedPluginStateEnvelopeMagic = "DEZAVOD1";
inline constexpr std::int32_t kHostedPluginStateMaxParameters = 32768;

struct HostedParameterState {
    std::int32_t index = 0;
    std::string id;
    float value = 0.0f;

    bool operator==(const HostedParameterState&) const = default;
};

struct HostedPluginStateSnapshot {
    std::vector<std::uint8_t> state;
    std::int32_t program = -1;
    std::vector<HostedParameterState> parameters;

    bool Empty() const { return state.empty() && program < 0 && parameters.empty(); }
    bool operator==(const HostedPluginStateSnapshot&) const = default;
};

// Standard Base64 of the envelope; "" for an empty snapshot.
std::string EncodeHostedPluginStateBase64(const HostedPluginStateSnapshot& snapshot);

// Strict standard Base64: groups of four alphabet characters, "=" only in the
// third and fourth place of the last group; anything else (whitespace, a short
// group) gives nothing.
std::optional<std::vector<std::uint8_t>> DecodeStrictBase64(std::string_view text);

// Reads decoded bytes: an envelope is read with every count bounded by the
// data (nothing on any fault: wrong version, too many parameters, a short
// state, a cut-off or non-finite value; values are clamped to [0, 1]); bytes
// that are not an envelope are the plug-in's raw state, program -1.
std::optional<HostedPluginStateSnapshot> ReadHostedPluginState(const std::vector<std::uint8_t>& bytes);

}  // namespace raredazo::hosted
