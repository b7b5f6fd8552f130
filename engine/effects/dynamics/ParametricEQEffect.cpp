#include "engine/effects/dynamics/ParametricEQEffect.h"

#include <algorithm>
#include <cmath>

#include "engine/effects/framework/Biquad.h"

namespace raredazo {

namespace {

// Output equals input with these values, since each delayed term is multiplied by zero.
void Identity(ParametricEQEffect::Band& b) {
    b.b0 = 1.0f;
    b.b1 = b.b2 = b.a1 = b.a2 = 0.0f;
}

}  // namespace

ParametricEQEffect::ParametricEQEffect() {
    sampleRate = 44100.0;
    maxBlockSize = 512;
    for (std::size_t i = 0; i < 4; ++i) {
        bands[i].gain = parametric_eq::GainRow(i).defaultValue;
        bands[i].frequency = parametric_eq::FrequencyRow(i).defaultValue;
        bands[i].q = parametric_eq::QRow(i).defaultValue;
    }
}

void ParametricEQEffect::ClampBandParams() {
    const double fs = sampleRate;
    // The bound stays below Nyquist: at 8000 Hz it is at most 3920 Hz. The threshold is 20 / 0.49,
    // the rate at which 0.49 fs falls to 20 Hz; from there down the bound stays at 20.
    auto upper = [fs](double x) { return fs > 40.816326530612244 ? std::min(0.49 * fs, x) : 20.0; };
    for (std::size_t i = 0; i < 4; ++i) {
        Band& b = bands[i];
        const EffectParamSpec& gain = parametric_eq::GainRow(i);
        const EffectParamSpec& freq = parametric_eq::FrequencyRow(i);
        const EffectParamSpec& q = parametric_eq::QRow(i);
        b.gain = StoredValue(gain, b.gain).value_or(b.gain);
        b.frequency = std::min(StoredValue(freq, b.frequency).value_or(b.frequency), upper(freq.max));
        b.q = StoredValue(q, b.q).value_or(b.q);
    }
}

void ParametricEQEffect::UpdateCoefficients() {
    ClampBandParams();
    const double fs = sampleRate;
    for (std::size_t i = 0; i < 4; ++i) {
        Band& band = bands[i];
        // Process still runs such a band and fills its memory, so a later gain change starts from
        // real history.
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
        // Checked after narrowing, so a double too large for float is caught too. One bad value
        // replaces all five, which only work as a set.
        for (float v : {band.b0, band.b1, band.b2, band.a1, band.a2}) {
            if (!std::isfinite(v)) {
                Identity(band);
                break;
            }
        }
    }
}

void ParametricEQEffect::Prepare(double rate, int blockSize) {
    // The negated comparison also rejects NaN. A refused call leaves rate, coefficients and memory
    // as they were.
    if (!(rate > 0.0) || !std::isfinite(rate) || blockSize <= 0) return;
    sampleRate = rate;
    maxBlockSize = blockSize;
    UpdateCoefficients();
    Reset();
}

void ParametricEQEffect::Reset() {
    for (Band& b : bands) b.memory.fill(0.0f);
}

// Rows run gain, frequency, q for each band in turn: row 7 belongs to band 7 / 3 = 2, and 7 % 3 =
// 1 picks its frequency.
double ParametricEQEffect::Band::*ParametricEQEffect::Field(std::size_t row) {
    return row % 3 == 0 ? &Band::gain : row % 3 == 1 ? &Band::frequency : &Band::q;
}

void ParametricEQEffect::SetParam(const std::string& key, double value) {
    const std::size_t row = RowIndex(parametric_eq::kParams, key);
    if (row < parametric_eq::kParams.size()) {
        StoreParam(parametric_eq::kParams[row], value, bands[row / 3].*Field(row));
    }
    UpdateCoefficients();
}

double ParametricEQEffect::GetParam(const std::string& key) const {
    const std::size_t row = RowIndex(parametric_eq::kParams, key);
    if (row == parametric_eq::kParams.size()) return 0.0;
    return bands[row / 3].*Field(row);
}

// Audio thread: no allocation, no locks.
void ParametricEQEffect::Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING {
    if (numSamples < 1) return;
    const float* in0 = inputs != nullptr ? inputs[0] : nullptr;
    const float* in1 = inputs != nullptr ? inputs[1] : nullptr;
    float* out0 = outputs != nullptr ? outputs[0] : nullptr;
    float* out1 = outputs != nullptr ? outputs[1] : nullptr;
    for (int j = 0; j < numSamples; ++j) {
        // Both inputs of sample j are read before either output is written, which is what lets a
        // block be processed in place.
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
                // Clears both channels of this band and passes the sample through. The shifts
                // below then store that finite sample as the newest input and output.
                if (!std::isfinite(y)) {
                    b.memory.fill(0.0f);
                    y = x[c];
                }
                // The older slot is filled first; in the other order both would hold the newest
                // sample.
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
