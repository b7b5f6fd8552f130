// The fuzz kernel's plain x86-64 copy, and the choice of copy.

#include "engine/effects/amps/FuzzKernel.h"

namespace raredazo::fuzz {

void Traits::Kernel::Circuit(drive::Double2* buffer, int n) {
    if (drive::HasAvx2Fma()) {
        RunAvx2(buffer, n);
    } else {
        Run<false>(buffer, n);
    }
}

}  // namespace raredazo::fuzz
