#pragma once

// Stereo flanger ("flanger"): a 10 ms line per channel swept upward from a
// minimum delay, fed back through a 6 kHz low-pass and a tanh.

#include "engine/effects/modulation/ModulatedDelayEffect.h"

namespace raredazo {

class FlangerEffect : public ModulatedDelayEffect {
public:
    static constexpr Voicing kVoicing{"flanger", 0.01,        0.25,         2.0,          1.0,       0.2, 0.5,
                                      {0.05f, 5.0f},         {0.0f, 5.0f}, {0.1f, 5.0f}, {0.0f, 0.85f},
                                      true};
    FlangerEffect() : ModulatedDelayEffect(kVoicing) {}
};

}  // namespace raredazo
