#pragma once

// Bounds on what a model file may ask for. Model files come from users and
// from the internet, so every count read from one is checked against these
// before anything is sized from it; the caps sit far above any model anyone
// trains but keep a corrupt or hostile file from asking for gigabytes.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/foundation/FileSampleRates.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/SessionLog.h"

namespace nam::limits {

inline constexpr int kMaxChannels = 2048;
inline constexpr int kMaxKernelSize = 1024;
inline constexpr int kMaxDilation = 1 << 16;
// Frames one convolution may look back: dilation x (kernel size - 1).
inline constexpr std::int64_t kMaxLookback = std::int64_t{1} << 18;
inline constexpr int kMaxLayersPerArray = 1024;
inline constexpr int kMaxLayerArrays = 64;
inline constexpr int kMaxHeadStages = 64;
inline constexpr int kMaxLstmLayers = 256;
// Floats one building block may allocate for its weights or history.
inline constexpr std::int64_t kMaxBlockFloats = std::int64_t{1} << 24;
// Frames of input history a whole model may depend on.
inline constexpr std::int64_t kMaxReceptiveField = std::int64_t{1} << 22;
// Models built inside models (condition models, submodels).
inline constexpr int kMaxNestingDepth = 16;
// Nesting of JSON arrays and objects in one document: that of every document
// from outside; copying and printing JSON recurse, so this bounds their stack use.
inline constexpr std::size_t kMaxJsonDepth = raredazo::json_read::kMaxDocumentNesting;

// Positive sample rates a model file may declare: a model is resampled
// between its rate and the host's in real time, and every buffer, ratio and
// delay of that path is sized from the rate. A rate of 0 or below means
// unknown, and the neural nodes run such a model at 48 kHz. The same range
// holds for every file the engine takes a rate from.
inline constexpr double kMinSampleRate = raredazo::util::kMinFileSampleRate;
inline constexpr double kMaxSampleRate = raredazo::util::kMaxFileSampleRate;

// Throws std::invalid_argument "<what> (<value>) must be between <lo> and <hi>"
// unless lo <= value <= hi.
inline void CheckRange(std::int64_t value, std::int64_t lo, std::int64_t hi, std::string_view what) {
    if (value < lo || value > hi) {
        throw std::invalid_argument(std::string(what) + " (" + std::to_string(value) + ") must be between " +
                                    std::to_string(lo) + " and " + std::to_string(hi));
    }
}

// Text from a model file quoted in an error message: control characters are
// written as escapes so that a message stays one printable line in the log.
inline std::string EscapeForMessage(std::string_view text) {
    return raredazo::util::EscapeForLog(text);
}

}  // namespace nam::limits
