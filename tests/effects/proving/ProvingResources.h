#pragma once

// Resources made here for the types that need one: small neural models (the
// second at another rate, so that a blend resamples one of them), two short
// impulses and a guest module that plays at -14 dB (the node's own input and
// output gains reach +48 dB together, beyond the proving ground's bound for
// full-scale noise). Shared by the proving ground and the row render check.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/foundation/Wav.h"
#include "tests/support/NamModelFiles.h"
#include "tests/support/WasmModules.h"

namespace raredazo::test {

struct ProvingResources {
    std::filesystem::path folder;
    std::filesystem::path models[2];
    std::filesystem::path impulses[2];
    std::filesystem::path module;

    // A folder per process: ctest runs the cases side by side.
    ProvingResources()
        : folder(std::filesystem::temp_directory_path() / ("qm-proving-resources-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder);
        NamLayerArraySpec layer;
        layer.channels = 4;
        layer.headSize = 1;
        layer.headBias = true;
        layer.dilations = {1, 2, 4, 8};
        const double modelRates[2] = {48000.0, 44100.0};
        for (int i = 0; i < 2; ++i) {
            models[i] = folder / ("model-" + std::to_string(i) + ".nam");
            std::ofstream(models[i])
                << MakeWaveNetModel({layer}, 7u + static_cast<unsigned>(i), 0.3f, modelRates[i]).dump();
        }
        std::mt19937 random(5);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (int i = 0; i < 2; ++i) {
            std::vector<float> left(400 + 300 * static_cast<std::size_t>(i)), right;
            for (std::size_t k = 0; k < left.size(); ++k)
                left[k] = noise(random) * static_cast<float>(std::exp(-static_cast<double>(k) / 60.0));
            left[0] = 0.9f;
            right = left;
            impulses[i] = folder / ("impulse-" + std::to_string(i) + ".wav");
            EXPECT_TRUE(util::WriteStereo16BitWav(impulses[i], left, right, i == 0 ? 48000 : 44100));
        }
        GuestSpec quieter;
        quieter.process = "(f32.mul (local.get 0) (f32.const 0.2)) (f32.mul (local.get 1) (f32.const 0.2))";
        module = WriteGuest(folder / "quieter.wasm", quieter);
    }
    ~ProvingResources() { std::filesystem::remove_all(folder); }

    // The files of a type that needs a resource of this kind ("nam", "ir" or
    // "wasm"); none for any other kind.
    std::vector<std::filesystem::path> FilesFor(const std::string& resourceType) const {
        if (resourceType == "nam") return {models[0], models[1]};
        if (resourceType == "ir") return {impulses[0], impulses[1]};
        if (resourceType == "wasm") return {module};
        return {};
    }
};

// One set per process, made on first use.
inline const ProvingResources& Resources() {
    static const ProvingResources resources;
    return resources;
}

}  // namespace raredazo::test
