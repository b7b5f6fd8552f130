#pragma once

// Stereo flanger ("flanger"): a 10 ms line per channel swept upward from a
// minimum delay, fed back through a 6 kHz low-pass and a tanh.

#include "engine/effects/modulation/ModulatedDelayEffect.h"

namespace raredazo {

class FlangerEffect : public ModulatedDelayEffect {
public:
    static constexpr Voicing kVoicing{"flanger", 0.01, flanger::kParams, true};
    FlangerEffect() : ModulatedDelayEffect(kVoicing) {}
};

}  // namespace raredazo
