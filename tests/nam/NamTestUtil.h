#pragma once

// Helpers shared by the neural model engine's tests.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/nam/dsp.h"
#include "engine/nam/kernels.h"

namespace nam_test {

// The kernel copies this processor runs: plain, then AVX2 and AVX-512 where
// it has them.
inline std::vector<nam::kernels::Copy> KernelCopies() {
    std::vector<nam::kernels::Copy> copies;
    for (const auto copy : {nam::kernels::Copy::kPlain, nam::kernels::Copy::kAvx2, nam::kernels::Copy::kAvx512}) {
        if (static_cast<int>(copy) <= static_cast<int>(nam::kernels::BestCopy())) {
            copies.push_back(copy);
        }
    }
    return copies;
}

inline const char* CopyName(nam::kernels::Copy copy) {
    switch (copy) {
        case nam::kernels::Copy::kPlain: return "plain";
        case nam::kernels::Copy::kAvx2: return "AVX2";
        case nam::kernels::Copy::kAvx512: return "AVX-512";
    }
    return "?";
}

// Holds the kernels to one copy for a scope, then returns to the best one.
class UsingCopy {
public:
    explicit UsingCopy(nam::kernels::Copy copy) { nam::kernels::UseCopy(copy); }
    ~UsingCopy() { nam::kernels::UseCopy(nam::kernels::BestCopy()); }
    UsingCopy(const UsingCopy&) = delete;
    UsingCopy& operator=(const UsingCopy&) = delete;
};

// The message of the exception fn throws, or "<no exception>".
inline std::string ErrorOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Runs a model on one mono stream in blocks of the given sizes (cycled).
inline std::vector<double> RunMono(nam::DSP& model, const std::vector<double>& input, std::vector<int> blocks = {64}) {
    std::vector<double> output(input.size(), 0.0);
    std::size_t pos = 0;
    std::size_t b = 0;
    while (pos < input.size()) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(blocks[b++ % blocks.size()]),
                                                             input.size() - pos));
        double* in = const_cast<double*>(input.data() + pos);
        double* out = output.data() + pos;
        model.process(&in, &out, n);
        pos += static_cast<std::size_t>(n);
    }
    return output;
}

inline std::vector<double> RandomSignal(std::size_t n, std::uint32_t seed, double amplitude = 0.8) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> dist(-amplitude, amplitude);
    std::vector<double> out(n);
    for (auto& v : out) {
        v = dist(rng);
    }
    return out;
}

inline std::vector<float> RandomWeights(std::size_t n, std::uint32_t seed, float scale = 0.3f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> out(n);
    for (auto& v : out) {
        v = dist(rng);
    }
    return out;
}

inline nlohmann::json ModelDocument(const std::string& architecture, nlohmann::json config, std::vector<float> weights,
                                    const std::string& version = "0.5.4") {
    return {{"version", version},
            {"architecture", architecture},
            {"config", std::move(config)},
            {"weights", std::move(weights)},
            {"sample_rate", 48000}};
}

}  // namespace nam_test
