// The overdrive kernel's plain x86-64 copy, and the choice of copy.

#include "engine/effects/amps/OverdriveKernel.h"

namespace raredazo::overdrive {

void Traits::Kernel::Circuit(drive::Double2* buffer, int n) {
    if (drive::HasAvx2Fma()) {
        RunAvx2(buffer, n);
    } else {
        Run(buffer, n);
    }
}

}  // namespace raredazo::overdrive
