#pragma once

// Helpers shared by the neural model engine's tests.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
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
        case nam::kernels::Copy::kPlain:
            return "plain";
        case nam::kernels::Copy::kAvx2:
            return "AVX2";
        case nam::kernels::Copy::kAvx512:
            return "AVX-512";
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

// Runs a model on one input stream in blocks of the given sizes (cycled);
// returns every output channel.
inline std::vector<std::vector<double>> RunOutputs(nam::DSP& model, const std::vector<double>& input,
                                                   std::vector<int> blocks) {
    std::vector<std::vector<double>> outputs(static_cast<std::size_t>(model.NumOutputChannels()),
                                             std::vector<double>(input.size(), 0.0));
    std::vector<double*> out(outputs.size());
    for (std::size_t pos = 0, b = 0; pos < input.size();) {
        const int n = static_cast<int>(
            std::min<std::size_t>(static_cast<std::size_t>(blocks[b++ % blocks.size()]), input.size() - pos));
        double* in = const_cast<double*>(input.data() + pos);
        for (std::size_t c = 0; c < out.size(); ++c) {
            out[c] = outputs[c].data() + pos;
        }
        model.process(&in, out.data(), n);
        pos += static_cast<std::size_t>(n);
    }
    return outputs;
}

// Runs a model of one output on one mono stream in blocks of the given sizes (cycled).
inline std::vector<double> RunMono(nam::DSP& model, const std::vector<double>& input, std::vector<int> blocks = {64}) {
    return RunOutputs(model, input, std::move(blocks)).front();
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

// A matrix product's shape, as nam::kernels::MatMulTerms takes it.
struct ProductShape {
    int rows;
    int cols;
    int terms;
    std::int64_t ldx;
    std::int64_t ldy;
    bool bias;
    bool init;
};

// One product of n frames (product has MatMulTerms' signature) against direct
// sums in double. Each term reads the same history at a different frame
// offset, like the taps; y has guard values in the rows beyond `rows` of each
// frame and in one frame after the last.
template <class Product>
void ExpectProductMatchesDirectSums(const Product& product, const ProductShape& s, int n) {
    SCOPED_TRACE(::testing::Message() << "rows " << s.rows << " cols " << s.cols << " terms " << s.terms << " ldx "
                                      << s.ldx << " ldy " << s.ldy << " bias " << s.bias << " init " << s.init << " n "
                                      << n);
    constexpr float kGuard = 12345.0f;
    const auto w = RandomWeights(static_cast<std::size_t>(s.terms * s.rows * s.cols), 1, 1.0f);
    const auto history = RandomWeights(static_cast<std::size_t>((n + 2 * s.terms) * s.ldx), 2, 1.0f);
    const auto bias = RandomWeights(static_cast<std::size_t>(s.rows), 3, 1.0f);
    const auto init = RandomWeights(static_cast<std::size_t>((n + 1) * s.ldy), 4, 1.0f);
    std::vector<const float*> wp;
    std::vector<const float*> xp;
    for (int k = 0; k < s.terms; ++k) {
        wp.push_back(w.data() + static_cast<std::ptrdiff_t>(k) * s.rows * s.cols);
        xp.push_back(history.data() + static_cast<std::ptrdiff_t>(2 * k) * s.ldx);
    }
    std::vector<float> y(static_cast<std::size_t>((n + 1) * s.ldy), kGuard);
    product(s.rows, s.cols, s.terms, wp.data(), xp.data(), s.ldx, s.bias ? bias.data() : nullptr,
            s.init ? init.data() : nullptr, y.data(), s.ldy, n);
    for (int t = 0; t <= n; ++t) {
        for (int r = 0; r < s.ldy; ++r) {
            const float got = y[static_cast<std::size_t>(t * s.ldy + r)];
            if (t == n || r >= s.rows) {
                ASSERT_EQ(got, kGuard) << "frame " << t << " row " << r;
                continue;
            }
            double expected = (s.bias ? bias[static_cast<std::size_t>(r)] : 0.0) +
                              (s.init ? init[static_cast<std::size_t>(t * s.ldy + r)] : 0.0);
            for (int k = 0; k < s.terms; ++k) {
                for (int i = 0; i < s.cols; ++i) {
                    expected += static_cast<double>(wp[static_cast<std::size_t>(k)][i * s.rows + r]) *
                                xp[static_cast<std::size_t>(k)][t * s.ldx + i];
                }
            }
            ASSERT_NEAR(got, expected, 2e-5 * (1 + s.cols * s.terms)) << "frame " << t << " row " << r;
        }
    }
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
