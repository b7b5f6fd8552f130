#pragma once

// Helpers shared by the cabinet effect tests: rendering through an effect,
// measuring a magnitude response by direct DFT, and a session log redirected
// into a temporary home folder.

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/FileSystem.h"
#include "engine/foundation/SessionLog.h"
#include "tests/effects/cabinets/ImpulseFiles.h"

namespace raredazo::test {

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

// Runs left/right through the effect in blocks of `block` frames.
inline Stereo Render(EffectProcessor& effect, const std::vector<float>& left, const std::vector<float>& right,
                     int block) {
    Stereo result{std::vector<float>(left.size()), std::vector<float>(left.size())};
    for (std::size_t done = 0; done < left.size(); done += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), left.size() - done));
        float* in[2] = {const_cast<float*>(left.data() + done), const_cast<float*>(right.data() + done)};
        float* out[2] = {result.left.data() + done, result.right.data() + done};
        effect.Process(in, out, n);
    }
    return result;
}

inline std::vector<float> UnitImpulse(std::size_t n, std::size_t at = 0) {
    std::vector<float> x(n, 0.0f);
    x[at] = 1.0f;
    return x;
}

// Magnitude in dB of the DFT of x at frequency f.
inline double MagnitudeDb(const std::vector<float>& x, double f, double sampleRate) {
    std::complex<double> sum = 0.0;
    const double w = -2.0 * std::numbers::pi * f / sampleRate;
    for (std::size_t n = 0; n < x.size(); ++n) sum += static_cast<double>(x[n]) * std::polar(1.0, w * n);
    return 20.0 * std::log10(std::max(std::abs(sum), 1e-30));
}

// Points the user folder at a temporary folder for the life of the object, so
// the session log lands there; Log() returns what was written.
class ScopedHome {
public:
    ScopedHome() { FileSystem::SetPlatformRootOverride(folder_.path()); }
    ~ScopedHome() { FileSystem::SetPlatformRootOverride({}); }
    std::string Log() const {
        std::ifstream in(util::SessionLogPath(FileSystem().ResolveSettingsDirectory()));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    const TempFolder& folder() const { return folder_; }

private:
    TempFolder folder_;
};

}  // namespace raredazo::test
