#pragma once

// The pedals with their circuits as written (drive::ReferencePedal), as the engine has them.

#include "engine/effects/amps/DistortionCircuit.h"
#include "engine/effects/amps/FuzzCircuit.h"
#include "engine/effects/amps/OverdriveCircuit.h"
#include "engine/effects/amps/ReferencePedal.h"
