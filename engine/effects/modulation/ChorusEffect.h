#pragma once

// Stereo chorus ("chorus"): a 50 ms line per channel swept around a centre
// delay, with linear feedback.

#include "engine/effects/modulation/ModulatedDelayEffect.h"

namespace raredazo {

class ChorusEffect : public ModulatedDelayEffect {
public:
    static constexpr Voicing kVoicing{"chorus", 0.05, chorus::kParams, false};
    ChorusEffect() : ModulatedDelayEffect(kVoicing) {}
};

}  // namespace raredazo
