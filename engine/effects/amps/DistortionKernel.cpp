// The distortion kernel's plain x86-64 copy, and the choice of copy.

#include "engine/effects/amps/DistortionKernel.h"

namespace raredazo::distortion {

void Traits::Kernel::Circuit(drive::Double2* buffer, int n) {
    if (drive::HasAvx2Fma()) {
        RunAvx2(buffer, n);
    } else {
        Run<false>(buffer, n);
    }
}

}  // namespace raredazo::distortion
