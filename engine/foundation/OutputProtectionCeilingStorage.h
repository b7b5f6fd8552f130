#pragma once

#include <atomic>

namespace raredazo {

// The output protection ceiling in dBFS, shared by the whole process: the
// settings write it when they are applied ("audio.dsp.outputProtectionCeilingDbfs",
// -6..0, -1 when absent) and the mixer reads it once per block while output
// protection is on. Initially -1.
std::atomic<double>& OutputProtectionCeilingStorage();

}  // namespace raredazo
