#pragma once

// The pedals' scalar reference frame and circuits, as the engine has them.

#include "engine/effects/amps/DistortionCircuit.h"
#include "engine/effects/amps/FuzzCircuit.h"
#include "engine/effects/amps/OverdriveCircuit.h"
#include "engine/effects/amps/ReferencePedal.h"
