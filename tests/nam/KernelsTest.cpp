// The inner loops in every instruction-set copy the processor has, against
// direct sums in double and the library's functions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/nam/kernels.h"
#include "tests/nam/NamTestUtil.h"

namespace {

using nam::kernels::Copy;

using nam_test::ProductShape;

// Shapes around the vector widths (8, 16 and the 32-row tile), whole-matrix
// inputs and inputs that are the top rows of a taller matrix; two guard rows
// per output frame.
std::vector<ProductShape> ProductCases() {
    const auto shape = [](int rows, int cols, int terms, int extraLdx, bool bias, bool init) {
        return ProductShape{rows, cols, terms, cols + extraLdx, rows + 2, bias, init};
    };
    std::vector<ProductShape> cases;
    for (const int rows : {1, 3, 8, 9, 16, 17, 24, 33, 40}) {
        for (const int cols : {1, 3, 8, 16}) {
            for (const int terms : {1, 3}) {
                cases.push_back(shape(rows, cols, terms, 0, true, false));
            }
        }
    }
    cases.push_back(shape(16, 16, 2, 16, false, true));
    cases.push_back(shape(8, 8, 3, 0, true, true));
    cases.push_back(shape(8, 8, 1, 0, false, false));
    cases.push_back(shape(8, 8, 2, 8, true, false));
    cases.push_back(shape(5, 7, 2, 3, false, true));
    return cases;
}

TEST(NamKernels, MatMulTermsMatchesDirectSums) {
    for (const auto copy : nam_test::KernelCopies()) {
        const nam_test::UsingCopy usingCopy(copy);
        ASSERT_EQ(nam::kernels::ActiveCopy(), copy);
        SCOPED_TRACE(nam_test::CopyName(copy));
        for (const auto& c : ProductCases()) {
            for (const int n : {1, 2, 3, 127, 128, 129}) {
                nam_test::ExpectProductMatchesDirectSums(nam::kernels::MatMulTerms, c, n);
                if (HasFatalFailure()) return;
            }
        }
    }
}

TEST(NamKernels, ProductIsTheSameHoweverTheBlockIsCut) {
    // One stream of 129 frames computed whole and as 1 + 3 + 125 frames:
    // identical bits in every copy, since tiles of all sizes add alike.
    for (const auto copy : nam_test::KernelCopies()) {
        const nam_test::UsingCopy usingCopy(copy);
        for (const int rows : {8, 16, 20}) {
            SCOPED_TRACE(::testing::Message() << nam_test::CopyName(copy) << " rows " << rows);
            const int cols = rows == 20 ? 16 : rows;
            const auto w = nam_test::RandomWeights(static_cast<std::size_t>(rows * cols), 5, 1.0f);
            const auto x = nam_test::RandomWeights(static_cast<std::size_t>(129 * cols), 6, 1.0f);
            const auto bias = nam_test::RandomWeights(static_cast<std::size_t>(rows), 7, 1.0f);
            std::vector<float> whole(static_cast<std::size_t>(129 * rows));
            std::vector<float> pieces(whole.size());
            const float* wp = w.data();
            const float* xp = x.data();
            nam::kernels::MatMulTerms(rows, cols, 1, &wp, &xp, cols, bias.data(), nullptr, whole.data(), rows, 129);
            int t = 0;
            for (const int n : {1, 3, 125}) {
                const float* xt = x.data() + static_cast<std::ptrdiff_t>(t) * cols;
                nam::kernels::MatMulTerms(rows, cols, 1, &wp, &xt, cols, bias.data(), nullptr,
                                          pieces.data() + static_cast<std::ptrdiff_t>(t) * rows, rows, n);
                t += n;
            }
            EXPECT_EQ(std::memcmp(whole.data(), pieces.data(), sizeof(float) * whole.size()), 0);
        }
    }
}

std::int64_t UlpDistance(float a, float b) {
    std::int32_t ia;
    std::int32_t ib;
    std::memcpy(&ia, &a, sizeof a);
    std::memcpy(&ib, &b, sizeof b);
    // Map the sign-magnitude order onto the integers.
    const std::int64_t la = ia < 0 ? -static_cast<std::int64_t>(ia & 0x7fffffff) : ia;
    const std::int64_t lb = ib < 0 ? -static_cast<std::int64_t>(ib & 0x7fffffff) : ib;
    return la > lb ? la - lb : lb - la;
}

struct ElementFunction {
    const char* name;
    void (*vectorised)(float*, std::int64_t);
    double (*exact)(double);
};

TEST(NamKernels, ExactActivationsAgreeWithTheLibrary) {
    // A dense sweep: every 64th float from 1e-6 to 30 and its negative, which
    // takes in the small-argument range, every step of the range reduction
    // and saturation; then large values, zeros, infinities and NaN, and an odd
    // count so that a tail is left.
    std::vector<float> sweep;
    const auto bitsOf = [](float v) {
        std::int32_t b;
        std::memcpy(&b, &v, sizeof v);
        return b;
    };
    for (std::int32_t b = bitsOf(1e-6f); b <= bitsOf(30.0f); b += 64) {
        float x;
        std::memcpy(&x, &b, sizeof x);
        sweep.push_back(x);
        sweep.push_back(-x);
    }
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (const float v : {1e-30f, -1e-30f, 0.0f, -0.0f, 0.625f, -0.625f, 9.0f, 50.0f, -87.0f, 88.0f, 100.0f, -100.0f,
                          3e38f, -3e38f, kInf, -kInf}) {
        sweep.push_back(v);
    }
    sweep.push_back(std::numeric_limits<float>::quiet_NaN());
    if (sweep.size() % 2 == 0) {
        sweep.push_back(0.3f);
    }
    const ElementFunction functions[] = {
        {"tanh", nam::kernels::Tanh, [](double x) { return std::tanh(x); }},
        {"sigmoid", nam::kernels::Sigmoid, [](double x) { return 1.0 / (1.0 + std::exp(-x)); }},
        // x times the sigmoid, as the scalar form computes it (NaN at -inf).
        {"SiLU", nam::kernels::SiLU, [](double x) { return x * (1.0 / (1.0 + std::exp(-x))); }},
    };
    // The copy in use: the sweep, then the limits exactly.
    const auto checkActiveCopy = [&](const std::string& copyName) {
        for (const auto& f : functions) {
            SCOPED_TRACE(::testing::Message() << copyName << " " << f.name);
            std::vector<float> values = sweep;
            f.vectorised(values.data(), static_cast<std::int64_t>(values.size()));
            std::int64_t worst = 0;
            for (std::size_t i = 0; i < sweep.size(); ++i) {
                const float x = sweep[i];
                if (std::isnan(x)) {
                    EXPECT_TRUE(std::isnan(values[i]));
                    continue;
                }
                const auto expected = static_cast<float>(f.exact(static_cast<double>(x)));
                if (std::isnan(expected) || std::isinf(expected)) {
                    EXPECT_EQ(std::isnan(values[i]), std::isnan(expected)) << "x " << x;
                    EXPECT_EQ(std::isinf(values[i]), std::isinf(expected)) << "x " << x;
                    continue;
                }
                if (std::abs(expected) < 1e-30f) {
                    // The sigmoid far below zero and SiLU of large negative
                    // values: tiny or subnormal, where a few ulp mean nothing.
                    EXPECT_LT(std::abs(values[i]), 1e-30f) << "x " << x;
                    continue;
                }
                const std::int64_t ulps = UlpDistance(values[i], expected);
                worst = std::max(worst, ulps);
                ASSERT_LE(ulps, 4) << "x " << x << " got " << values[i] << " expected " << expected;
            }
            RecordProperty(copyName + "_" + f.name + "_worst_ulps", static_cast<int>(worst));
        }
        float v[] = {kInf, -kInf, 20.0f, -20.0f, -0.0f};
        nam::kernels::Tanh(v, 5);
        EXPECT_EQ(v[0], 1.0f);
        EXPECT_EQ(v[1], -1.0f);
        EXPECT_EQ(v[2], 1.0f);
        EXPECT_EQ(v[3], -1.0f);
        EXPECT_TRUE(std::signbit(v[4]));
        float s[] = {kInf, -kInf, 0.0f};
        nam::kernels::Sigmoid(s, 3);
        EXPECT_EQ(s[0], 1.0f);
        EXPECT_EQ(s[1], 0.0f);
        EXPECT_EQ(s[2], 0.5f);
    };
    for (const auto copy : nam_test::KernelCopies()) {
        const nam_test::UsingCopy usingCopy(copy);
        checkActiveCopy(nam_test::CopyName(copy));
    }
    // The AVX-512 copy's 16-float vectors, which the processor need not have.
    const nam_test::UsingCopy plain(nam::kernels::Copy::kPlain);
    nam::kernels::UsePlainCopyWithWideVectors();
    checkActiveCopy("plain_wide");
}

}  // namespace
