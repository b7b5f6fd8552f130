/*
 * Follows each channel's peaks with its own gain, then confines the result to the ceiling, sample
 * by sample and without look-ahead. The ceiling and soft-clip curve are derived at the start of
 * every block, while the release coefficient is cached and refreshed on a new rate or release
 * time. That coefficient starts at 0, at which a reduced gain does not recover, so Prepare belongs
 * before Process.
 */
#include "engine/effects/dynamics/LimiterEffect.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/framework/Smoother.h"

namespace raredazo {

void LimiterEffect::UpdateRelease() {
    releaseCoefficient_ = rate_ > 0.0 ? static_cast<float>(Smoother<double>::Coefficient(release_, rate_)) : 0.0f;
}

void LimiterEffect::Prepare(double rate, int /*maxBlockSize*/) {
    // A rate that is not positive would leave a reduced gain reduced for good.
    if (!(rate > 0.0) || !std::isfinite(rate)) return;
    rate_ = rate;
    UpdateRelease();
}

void LimiterEffect::Reset() {
    gain_[0] = gain_[1] = 1.0f;
}

const std::array<float LimiterEffect::*, limiter::kParams.size()>& LimiterEffect::Slots() {
    using L = LimiterEffect;
    // Matched by key while compiling, so this table follows the rows' order by itself.
    static constexpr auto slots = SlotsByKey<float L::*>(
        limiter::kParams, {{"ceiling", &L::ceiling_}, {"release", &L::release_}, {"softClip", &L::softClip_}});
    return slots;
}

void LimiterEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(limiter::kParams, key);
    if (row == limiter::kParams.size()) return;
    // The release alone has a cached value to refresh.
    if (StoreParam(limiter::kParams[row], value, this->*Slots()[row]) && key == "release") UpdateRelease();
}

double LimiterEffect::GetParam(const std::string& key) const {
    const std::size_t row = RowIndex(limiter::kParams, key);
    return row == limiter::kParams.size() ? 0.0 : this->*Slots()[row];
}

// Audio thread: no allocation, no locks.
void LimiterEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    const auto h = static_cast<float>(std::pow(10.0, double(ceiling_) / 20.0));
    // Keeps the division by m below away from zero when the ceiling is extremely low.
    const float m = std::max(h, 1e-6f);
    const float c = std::clamp(softClip_, 0.0f, 1.0f);
    const float s = 0.075f * c;
    // The curve is linear up to t, and t + v is 0.999999995 for every c, so the bend ends at the
    // ceiling. Full soft clip gives t = 0.92 and v of about 0.08.
    const float t = 0.995f - s;
    const float v = s + 0.004999995f;
    if (numSamples < 1) return;
    const float* inL = inputs != nullptr ? inputs[0] : nullptr;
    const float* inR = inputs != nullptr ? inputs[1] : nullptr;
    float* outL = outputs != nullptr ? outputs[0] : nullptr;
    float* outR = outputs != nullptr ? outputs[1] : nullptr;

    for (int j = 0; j < numSamples; ++j) {
        float x[2];
        x[0] = inL != nullptr ? inL[j] : 0.0f;
        x[1] = inR != nullptr ? inR[j] : x[0];
        float y[2];
        for (int ch = 0; ch < 2; ++ch) {
            // A sample that is not finite counts as silence: inf x 0 would be NaN.
            const float in = std::isfinite(x[ch]) ? x[ch] : 0.0f;
            const float a = std::fabs(in);
            const float target = (a > 1e-12f && a > h) ? h / a : 1.0f;
            float& g = gain_[ch];
            // With h = 0.5 a peak of 2 drops the gain to 0.25 at once. Recovery heads for 1 rather
            // than the target, so one step can pass the target slightly; the clipping below
            // catches that excess.
            if (g > target)
                g = target;
            else
                g += (1.0f - g) * releaseCoefficient_;
            float out = in * g;
            if (softClip_ > 0.0f) {
                const float z = out / m;
                const float az = std::fabs(z);
                if (az > t) {
                    // At az = t the tanh is 0, so the bend joins the linear part without a jump.
                    // At full soft clip az = 1 gives about 0.92 + 0.08 x 0.76 = 0.98.
                    const float bent = std::min(1.0f, t + v * std::tanh((az - t) / v));
                    out = (z < 0.0f ? -bent : bent) * m;
                }
            } else {
                out = std::min(std::max(out, -h), h);
            }
            y[ch] = out;
        }
        if (outL != nullptr) outL[j] = y[0];
        if (outR != nullptr) outR[j] = y[1];
    }
}

}  // namespace raredazo
