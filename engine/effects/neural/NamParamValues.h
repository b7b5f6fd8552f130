#pragma once

// Parameter value helpers shared by the neural amp effects: the clamp their
// knobs use and the number parse of their text settings. Audio-path safe: no
// allocation, no throwing.

#include <cerrno>
#include <cstdlib>
#include <string>

namespace raredazo::namparams {

// Takes the value below the upper bound, else the bound, then above the lower
// bound, else that bound (so NaN gives the upper bound).
inline double Clamp(double v, double lo, double hi) {
    v = v < hi ? v : hi;
    return v > lo ? v : lo;
}

// Leading decimal number as strtod reads it; false when there is none or it
// is out of the double range.
inline bool ParseNumber(const std::string& text, double& out) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) return false;
    out = v;
    return true;
}

}  // namespace raredazo::namparams
