/*
 * Supplies default behaviour shared by effects: mono audio goes through the stereo Process, a list
 * of resource files is reduced to a single load, and one process-wide counter serves rebuild
 * requests.
 */
#include "engine/effects/framework/EffectProcessor.h"

#include <algorithm>
#include <cstring>

namespace raredazo {

std::atomic<std::uint64_t>& DeferredRebuild::Requests() {
    static std::atomic<std::uint64_t> requests{0};
    return requests;
}

void EffectProcessor::ProcessMono(float* input, float* output, int numSamples) {
    // Audio path: no allocation, no lock, no throw.
    if (output == nullptr || numSamples <= 0) return;
    if (input == nullptr) {
        std::fill_n(output, numSamples, 0.0f);
        return;
    }
    // Both output channels are the same buffer, so where their results differ, the one written
    // last remains.
    float* inputs[2] = {input, input};
    float* outputs[2] = {output, output};
    Process(inputs, outputs, numSamples);
}

bool EffectProcessor::LoadResources(const std::vector<ResourceRef>& /*refs*/,
                                    const std::vector<std::filesystem::path>& files) {
    // The references are ignored and only the first file is loaded; an empty list counts as
    // failure.
    if (files.empty()) return false;
    return LoadResource(files.front());
}

void EffectProcessor::CopyStereoInputToOutput(float* const* inputs, float** outputs, int numSamples) {
    // Audio path: no allocation, no lock, no throw.
    if (inputs == nullptr || outputs == nullptr || numSamples <= 0) return;
    for (int c = 0; c < 2; ++c) {
        const float* in = inputs[c];
        float* out = outputs[c];
        // A skipped channel's output keeps its old contents; no silence is written.
        if (in == nullptr || out == nullptr) continue;
        if (numSamples == 1)
            out[0] = in[0];
        else
            std::memmove(out, in, static_cast<std::size_t>(numSamples) * sizeof(float));
    }
}

}  // namespace raredazo
