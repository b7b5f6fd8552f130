#pragma once

// Stereo chorus ("chorus"): a 50 ms line per channel swept around a centre
// delay, with linear feedback.

#include "engine/effects/modulation/ModulatedDelayEffect.h"

namespace raredazo {

class ChorusEffect : public ModulatedDelayEffect {
public:
    static constexpr Voicing kVoicing{"chorus", 0.05,       0.5,         2.0,         15.0,       0.1, 0.3,
                                      {0.1f, 10.0f},        {0.0f, 20.0f}, {1.0f, 30.0f}, {0.0f, 0.95f},
                                      false};
    ChorusEffect() : ModulatedDelayEffect(kVoicing) {}
};

}  // namespace raredazo
