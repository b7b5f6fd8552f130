// The AVX-512 copy's kernels written in intrinsics (the matrix product and
// its eight-row pair form, the fast tanh, the planar transposes), run with the
// intrinsics emulated lane by lane, against direct sums in double, the fast
// tanh's formula in double and plain transposes: their tiles, masks, permutes
// and tails are held to those on any processor, with or without AVX-512.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/nam/Avx512Emulation.h"
#include "tests/nam/NamTestUtil.h"

namespace nam_test::avx512 {

// What kernels_avx512.inc takes from the file that includes it.
#define NAM_AVX512
constexpr int kPaddedTailFloats = 2048;  // the eight-row form's limit on terms, as in kernel_bodies.h

namespace fast_tanh = nam::kernels::fast_tanh;

// The formula in double: the reference, and the stand-in for the AVX2 form
// that takes the last values when the count is not a multiple of sixteen.
double FastTanhFormula(double x) {
    using namespace fast_tanh;
    const double ax = std::fabs(x);
    const double x2 = x * x;
    const double num = ((a * ax + b) * x2 + c * (ax + 1.0)) * x;
    const double den = std::fabs(x + d * x * ax) * (x2 + e) + e;
    return num / den;
}

void FastTanhAvx2(float* data, std::int64_t size) {
    for (std::int64_t i = 0; i < size; ++i) {
        data[i] = static_cast<float>(FastTanhFormula(data[i]));
    }
}

void ToPlanarBody(const float* src, std::int64_t ld, int rows, int n, int padded, float* dst, std::int64_t stride) {
    for (int r = 0; r < rows; ++r) {
        for (int t = 0; t < padded; ++t) {
            dst[r * stride + t] = t < n ? src[t * ld + r] : 0.0f;
        }
    }
}

void FromPlanarBody(const float* src, std::int64_t stride, int rows, int n, float* dst, std::int64_t ld) {
    for (int t = 0; t < n; ++t) {
        for (int r = 0; r < rows; ++r) {
            dst[t * ld + r] = src[r * stride + t];
        }
    }
}

#include "engine/nam/kernels_avx512.inc"
#undef NAM_AVX512

namespace {

constexpr float kGuard = 12345.0f;

// Frame counts around the tiles of 16, 12, 8, 4, 2 and 1 frames.
constexpr int kFrameCounts[] = {1, 2, 3, 7, 12, 13, 16, 17, 28, 129};

TEST(NamAvx512Kernels, MatMulTermsMatchesDirectSums) {
    // Rows around one and two 16-row vectors (full, partial and masked last
    // vectors); inputs of 1, 8 and 16 columns that are whole matrices (their
    // column count compiled in) and inputs that are the top rows of a taller one.
    for (const int rows : {1, 3, 9, 16, 17, 31, 32, 33, 48}) {
        for (const int cols : {1, 3, 8, 16}) {
            for (const int extra : {0, 3}) {
                for (const int terms : {1, 3}) {
                    const ProductShape shape{rows, cols, terms, cols + extra, rows + 2, terms == 1, terms == 3};
                    for (const int n : kFrameCounts) {
                        ExpectProductMatchesDirectSums(MatMulTerms512, shape, n);
                        if (HasFatalFailure()) return;
                    }
                }
            }
        }
    }
}

TEST(NamAvx512Kernels, EightRowPairFormMatchesDirectSums) {
    // Eight rows from eight columns, every matrix of leading dimension 8: two
    // frames to a vector, with an odd last frame through the masked tile.
    for (const int terms : {1, 2, 3}) {
        for (const bool bias : {false, true}) {
            for (const bool init : {false, true}) {
                for (const int n : {1, 2, 3, 4, 5, 15, 16, 17, 33, 128, 129}) {
                    ExpectProductMatchesDirectSums(MatMulTerms512, {8, 8, terms, 8, 8, bias, init}, n);
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

TEST(NamAvx512Kernels, FastTanhMatchesItsFormula) {
    // Sixteen values to a vector, the rest through the AVX2 form's stand-in;
    // values over the whole curve, both signs, zero and the saturated ends.
    for (const int size : {1, 15, 16, 17, 33, 48, 100}) {
        SCOPED_TRACE(::testing::Message() << "size " << size);
        std::vector<float> x(static_cast<std::size_t>(size));
        for (int i = 0; i < size; ++i) {
            x[static_cast<std::size_t>(i)] = static_cast<float>(-12.0 + 24.0 * i / std::max(size - 1, 1));
        }
        if (size >= 16) {
            x[3] = 0.0f;
            x[4] = -0.0f;
            x[5] = 1e-30f;
            x[6] = 40.0f;
            x[7] = -40.0f;
        }
        std::vector<float> y = x;
        FastTanh512(y.data(), size);
        for (int i = 0; i < size; ++i) {
            const double expected = FastTanhFormula(x[static_cast<std::size_t>(i)]);
            ASSERT_NEAR(y[static_cast<std::size_t>(i)], expected, 4e-7 * (1.0 + std::fabs(expected)))
                << "x = " << x[static_cast<std::size_t>(i)];
        }
    }
}

TEST(NamAvx512Kernels, TransposesMatchPlainCopies) {
    for (const int rows : {1, 5, 8, 16, 17, 24}) {
        for (const int n : {1, 15, 16, 17, 33}) {
            SCOPED_TRACE(::testing::Message() << "rows " << rows << " n " << n);
            const std::int64_t ld = rows + 3;
            const int padded = n + 3;
            const std::int64_t stride = padded + 2;
            const auto columns = RandomWeights(static_cast<std::size_t>(n * ld), 5, 1.0f);

            // Column-major frames to planar rows, zero up to `padded`; the
            // frames beyond keep their guard values.
            std::vector<float> planar(static_cast<std::size_t>(rows * stride), kGuard);
            ToPlanar512(columns.data(), ld, rows, n, padded, planar.data(), stride);
            for (int r = 0; r < rows; ++r) {
                for (int t = 0; t < stride; ++t) {
                    const float expected = t < n        ? columns[static_cast<std::size_t>(t * ld + r)]
                                           : t < padded ? 0.0f
                                                        : kGuard;
                    ASSERT_EQ(planar[static_cast<std::size_t>(r * stride + t)], expected)
                        << "to planar: row " << r << " frame " << t;
                }
            }

            // And back: each frame's rows, the rows beyond keeping theirs.
            std::vector<float> back(static_cast<std::size_t>(n * ld), kGuard);
            FromPlanar512(planar.data(), stride, rows, n, back.data(), ld);
            for (int t = 0; t < n; ++t) {
                for (int r = 0; r < ld; ++r) {
                    const float expected = r < rows ? columns[static_cast<std::size_t>(t * ld + r)] : kGuard;
                    ASSERT_EQ(back[static_cast<std::size_t>(t * ld + r)], expected)
                        << "from planar: row " << r << " frame " << t;
                }
            }
        }
    }
}

}  // namespace
}  // namespace nam_test::avx512
