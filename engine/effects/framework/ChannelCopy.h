#pragma once

// Small channel helpers of the effects' bypass and guard paths. No allocation.

#include <cmath>
#include <cstddef>
#include <cstring>

namespace raredazo::channel {

// out <- in (the two may be the same or overlap); silence when in is null;
// nothing when out is null.
inline void CopyOrSilence(const float* in, float* out, int n) {
    if (out == nullptr || n <= 0) return;
    const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n);
    if (in == nullptr)
        std::memset(out, 0, bytes);
    else if (in != out)
        std::memmove(out, in, bytes);
}

// out <- in with every non-finite sample made 0; silence when in is null.
inline void CopyFinite(const float* in, float* out, int n) {
    for (int i = 0; i < n; ++i) {
        const float x = in != nullptr ? in[i] : 0.0f;
        out[i] = std::isfinite(x) ? x : 0.0f;
    }
}

}  // namespace raredazo::channel
