#pragma once

// The neural model interface the neural amp effects run: `nam::DSP` and
// `nam::SlimmableModel` from the model engine.

#include "engine/nam/dsp.h"
