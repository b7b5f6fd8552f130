// The overdrive kernel's AVX2/FMA copy: the whole circuit inlined into one
// function compiled for those instructions. Nothing else in this unit is
// built for them, so no inline function leaves it in an AVX2 form.

#include "engine/effects/amps/OverdriveKernel.h"

namespace raredazo::overdrive {

[[gnu::target("avx2,fma"), gnu::flatten]] void Traits::Kernel::RunAvx2(drive::Double2* buffer, int n) {
    Run(buffer, n);
}

}  // namespace raredazo::overdrive
