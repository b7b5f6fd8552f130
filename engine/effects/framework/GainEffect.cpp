#include "engine/effects/framework/GainEffect.h"

#include <cmath>
#include <limits>
#include <memory>

#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo {

void GainEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
}

void GainEffect::Process(float** inputs, float** outputs, int numSamples) {
    // Audio path: no allocation, no lock, no throw.
    if (inputs == nullptr || outputs == nullptr || numSamples <= 0) return;
    // A gain whose factor is not finite (NaN, +inf, far beyond float range) is
    // never applied: the last finite factor stays, so no such value reaches the output.
    if (const double g = std::pow(10.0, gainDb_ / 20.0); g <= std::numeric_limits<float>::max())
        appliedGain_ = static_cast<float>(g);
    const float g = appliedGain_;
    for (int c = 0; c < 2; ++c) {
        const float* in = inputs[c];
        float* out = outputs[c];
        if (in == nullptr || out == nullptr) continue;
        for (int i = 0; i < numSamples; ++i) out[i] = g * in[i];
    }
}

void GainEffect::SetParam(const std::string& key, double value) {
    if (key == "gain" || key == "gainDb") gainDb_ = value;
}

double GainEffect::GetParam(const std::string& key) const {
    if (key == "gain" || key == "gainDb") return gainDb_;
    return 0.0;
}

void RegisterGainEffect() {
    EffectTypeInfo info;
    info.id = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
    info.aliases = {"gain"};
    info.name = "Gain";
    info.category = "utility";
    info.description = "Simple gain stage";
    info.requiresResource = false;

    ParameterDef gain;
    gain.key = "gainDb";
    gain.name = "Gain";
    gain.defaultValue = 0.0;
    gain.min = -24.0;
    gain.max = 24.0;
    gain.unit = "dB";
    info.parameters.push_back(std::move(gain));

    const std::string id = info.id;
    EffectRegistry::Instance().Register(id, std::move(info), [] { return std::make_unique<GainEffect>(); });
}

}  // namespace raredazo
