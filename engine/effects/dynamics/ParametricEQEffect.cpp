#include "engine/effects/dynamics/ParametricEQEffect.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/framework/Biquad.h"

namespace raredazo {

namespace {

struct BandRule {
    const char* gainKey;
    const char* freqKey;
    const char* qKey;
    double defaultFrequency, defaultQ;
    double minFrequency, maxFrequency;
};

constexpr std::array<BandRule, 4> kRules = {{
    {"lowGain", "lowFreq", "lowQ", 100.0, 0.707, 20.0, 500.0},
    {"lowMidGain", "lowMidFreq", "lowMidQ", 400.0, 1.0, 100.0, 2000.0},
    {"highMidGain", "highMidFreq", "highMidQ", 2000.0, 1.0, 500.0, 8000.0},
    {"highGain", "highFreq", "highQ", 8000.0, 0.707, 2000.0, 16000.0},
}};

void Identity(ParametricEQEffect::Band& b) {
    b.b0 = 1.0f;
    b.b1 = b.b2 = b.a1 = b.a2 = 0.0f;
}

}  // namespace

ParametricEQEffect::ParametricEQEffect() {
    sampleRate = 44100.0;
    maxBlockSize = 512;
    for (std::size_t i = 0; i < 4; ++i) {
        bands[i].frequency = kRules[i].defaultFrequency;
        bands[i].q = kRules[i].defaultQ;
    }
}

void ParametricEQEffect::ClampBandParams() {
    const double fs = sampleRate;
    auto upper = [fs](double x) { return fs > 40.816326530612244 ? std::min(0.49 * fs, x) : 20.0; };
    for (std::size_t i = 0; i < 4; ++i) {
        Band& b = bands[i];
        const BandRule& r = kRules[i];
        if (!std::isfinite(b.gain)) b.gain = 0.0;
        if (!std::isfinite(b.frequency)) b.frequency = r.defaultFrequency;
        if (!std::isfinite(b.q)) b.q = r.defaultQ;
        b.gain = std::min(std::max(b.gain, -12.0), 12.0);
        b.frequency = std::min(std::max(b.frequency, r.minFrequency), upper(r.maxFrequency));
        b.q = std::min(std::max(b.q, 0.1), 10.0);
    }
}

void ParametricEQEffect::UpdateCoefficients() {
    ClampBandParams();
    const double fs = sampleRate;
    for (std::size_t i = 0; i < 4; ++i) {
        Band& band = bands[i];
        if (std::fabs(band.gain) < 0.001) {
            Identity(band);
            continue;
        }
        const biquad::Coeffs k = i == 0   ? biquad::LowShelf(band.frequency, band.q, band.gain, fs)
                                 : i == 3 ? biquad::HighShelf(band.frequency, band.q, band.gain, fs)
                                          : biquad::Peaking(band.frequency, band.q, band.gain, fs);
        band.b0 = static_cast<float>(k.b0);
        band.b1 = static_cast<float>(k.b1);
        band.b2 = static_cast<float>(k.b2);
        band.a1 = static_cast<float>(k.a1);
        band.a2 = static_cast<float>(k.a2);
        for (float v : {band.b0, band.b1, band.b2, band.a1, band.a2}) {
            if (!std::isfinite(v)) {
                Identity(band);
                break;
            }
        }
    }
}

void ParametricEQEffect::Prepare(double rate, int blockSize) {
    if (!(rate > 0.0) || !std::isfinite(rate) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    UpdateCoefficients();
    Reset();
}

void ParametricEQEffect::Reset() {
    for (Band& b : bands) b.memory.fill(0.0f);
}

double* ParametricEQEffect::Field(const std::string& key) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (key == kRules[i].gainKey) return &bands[i].gain;
        if (key == kRules[i].freqKey) return &bands[i].frequency;
        if (key == kRules[i].qKey) return &bands[i].q;
    }
    return nullptr;
}

void ParametricEQEffect::SetParam(const std::string& key, double value) {
    if (double* field = Field(key)) *field = value;
    UpdateCoefficients();
}

double ParametricEQEffect::GetParam(const std::string& key) const {
    for (std::size_t i = 0; i < 4; ++i) {
        if (key == kRules[i].gainKey) return bands[i].gain;
        if (key == kRules[i].freqKey) return bands[i].frequency;
        if (key == kRules[i].qKey) return bands[i].q;
    }
    return 0.0;
}

// Audio thread: no allocation, no locks.
void ParametricEQEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (numSamples < 1) return;
    const float* in0 = inputs != nullptr ? inputs[0] : nullptr;
    const float* in1 = inputs != nullptr ? inputs[1] : nullptr;
    float* out0 = outputs != nullptr ? outputs[0] : nullptr;
    float* out1 = outputs != nullptr ? outputs[1] : nullptr;
    for (int j = 0; j < numSamples; ++j) {
        float x[2] = {in0 != nullptr ? in0[j] : 0.0f, in1 != nullptr ? in1[j] : 0.0f};
        for (float& v : x)
            if (!std::isfinite(v)) v = 0.0f;
        for (Band& b : bands) {
            if (!b.enabled) continue;
            float* m = b.memory.data();
            for (int c = 0; c < 2; ++c) {
                float* xm = m + 2 * c;      // inputs n-1, n-2
                float* ym = m + 4 + 2 * c;  // outputs n-1, n-2
                float y = b.b0 * x[c] + b.b1 * xm[0] + b.b2 * xm[1] - b.a1 * ym[0] - b.a2 * ym[1];
                if (!std::isfinite(y)) {
                    b.memory.fill(0.0f);
                    y = x[c];
                }
                xm[1] = xm[0];
                xm[0] = x[c];
                ym[1] = ym[0];
                ym[0] = y;
                x[c] = y;
            }
        }
        if (out0 != nullptr) out0[j] = x[0];
        if (out1 != nullptr) out1[j] = x[1];
    }
}

}  // namespace raredazo
