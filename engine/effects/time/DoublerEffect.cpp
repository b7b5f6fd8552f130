#include "engine/effects/time/DoublerEffect.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/effects/framework/EffectMath.h"

namespace raredazo {

namespace {

using effect_math::Finite;

// The dry signal: each channel's input, a missing right input taken from the
// left (a mono source), silence where there is no input at all or where a
// sample is not finite. Overlap-safe.
void CopyDry(float** in, float** out, int n) {
    const float* inL = in != nullptr ? in[0] : nullptr;
    const float* inR = in != nullptr ? in[1] : nullptr;
    if (inR == nullptr) inR = inL;
    const float* sources[2] = {inL, inR};
    for (int c = 0; c < 2; ++c) {
        float* o = out[c];
        if (o == nullptr) continue;
        if (sources[c] == nullptr) {
            std::fill_n(o, n, 0.0f);
        } else {
            const float* src = sources[c];
            for (int j = 0; j < n; ++j) o[j] = Finite(src[j]);
        }
    }
}

}  // namespace

void DoublerEffect::Prepare(double rate, int blockSize) {
    sampleRate = rate;
    maxBlockSize = blockSize;
    const auto length = rate > 0.0 ? static_cast<std::size_t>(std::floor(0.1 * rate)) + 1 : 0;
    lineL_.assign(length, 0.0f);
    lineR_.assign(length, 0.0f);
    delay_ = static_cast<int>(sampleRate * timeMs_ * 0.001);
    Reset();
}

void DoublerEffect::Reset() {
    std::fill(lineL_.begin(), lineL_.end(), 0.0f);
    std::fill(lineR_.begin(), lineR_.end(), 0.0f);
    writePos_ = 0;
}

void DoublerEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = delay_params::FindParam(doubler::kParams, key);
    if (row == doubler::kParams.size()) return;
    const std::optional<double> v = StoredValue(doubler::kParams[row], value);
    if (!v) return;
    if (key == "mix") {
        mix_ = *v;
    } else {
        timeMs_ = *v;
        delay_ = static_cast<int>(0.001 * sampleRate * timeMs_);
    }
}

double DoublerEffect::GetParam(const std::string& key) const {
    const std::size_t row = delay_params::FindParam(doubler::kParams, key);
    if (row == doubler::kParams.size()) return 0.0;
    return key == "mix" ? mix_ : timeMs_;
}

void DoublerEffect::Process(float** in, float** out, int n) {
    // Audio path: no allocation, no lock, no throw.
    if (out == nullptr || n <= 0) return;
    const std::size_t length = lineL_.size();
    // Time 0, or no lines yet (never prepared): the dry signal, never stale output.
    if (delay_ < 1 || length == 0 || static_cast<std::size_t>(delay_) >= length) {
        CopyDry(in, out, n);
        return;
    }
    const float m = static_cast<float>(mix_);
    const float* inL = in != nullptr ? in[0] : nullptr;
    const float* inR = in != nullptr ? in[1] : nullptr;
    float* outL = out[0];
    float* outR = out[1];
    const auto delay = static_cast<std::size_t>(delay_);
    std::size_t w = writePos_;
    for (int j = 0; j < n; ++j) {
        // A sample that is not finite is read as silence so it never enters the lines.
        const float xL = inL != nullptr ? Finite(inL[j]) : 0.0f;
        const float xR = inR != nullptr ? Finite(inR[j]) : xL;
        lineL_[w] = xL;
        lineR_[w] = xR;
        const std::size_t r = w >= delay ? w - delay : w + length - delay;
        if (outL != nullptr) outL[j] = xL + m * lineL_[r];
        if (outR != nullptr) outR[j] = xR - m * lineR_[r];
        w = w + 1 == length ? 0 : w + 1;
    }
    writePos_ = w;
}

}  // namespace raredazo
