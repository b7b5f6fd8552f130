#pragma once

// The neural model interface the neural amp effects run: `nam::DSP` and
// `nam::SlimmableModel` from the model engine.

#include <stdexcept>
#include <string>

#include "engine/nam/dsp.h"

namespace raredazo {

// The neural nodes run every model on one channel in and one out (one model
// per channel of the node). Throws std::invalid_argument, naming the model's
// channel counts, for a model with other counts: handed one channel, it would
// read and write past it.
inline void CheckNamModelChannels(const nam::DSP& model) {
    const int in = model.NumInputChannels();
    const int out = model.NumOutputChannels();
    if (in == 1 && out == 1) return;
    const auto count = [](int n, const char* what) {
        return std::to_string(n) + " " + what + (n == 1 ? " channel" : " channels");
    };
    throw std::invalid_argument("Model has " + count(in, "input") + " and " + count(out, "output") +
                                "; neural nodes play models of one input and one output channel");
}

}  // namespace raredazo
