#pragma once

namespace raredazo {

// The graph's fixed input and output nodes, and the types of the splitter and
// the mixer, whose ports the executor routes itself.
namespace executor_ids {
inline constexpr const char* kInput = "__input__";
inline constexpr const char* kOutput = "__output__";
inline constexpr const char* kSplitterType = "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e";
inline constexpr const char* kMixerType = "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97";
}  // namespace executor_ids

}  // namespace raredazo
