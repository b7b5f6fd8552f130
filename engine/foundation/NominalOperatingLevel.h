#pragma once

#include <atomic>

namespace raredazo {

// The process-wide nominal operating level in dBFS (initially -18): the level
// that counts as +4 dBu. Read once per block by the signal analyser.
std::atomic<double>& NominalOperatingLevelStorage();

}  // namespace raredazo
