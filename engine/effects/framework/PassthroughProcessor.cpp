/*
 * Copies the stereo input to the output while reporting the type and category names it was built
 * with.
 */
#include "engine/effects/framework/PassthroughProcessor.h"

#include <utility>

namespace raredazo {

PassthroughProcessor::PassthroughProcessor(std::string type, std::string category)
    : type_(std::move(type)), category_(std::move(category)) {}

void PassthroughProcessor::Prepare(double newSampleRate, int newMaxBlockSize) {
    // Unusable values, NaN included, leave the previous rate and block size in force.
    if (newSampleRate > 0.0 && newMaxBlockSize > 0) {
        sampleRate = newSampleRate;
        maxBlockSize = newMaxBlockSize;
    }
}

void PassthroughProcessor::Process(float** inputs, float** outputs, int numSamples) {
    // Audio path: no allocation, no lock, no throw.
    CopyStereoInputToOutput(inputs, outputs, numSamples);
}

}  // namespace raredazo
