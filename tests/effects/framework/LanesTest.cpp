#include "engine/effects/framework/Lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <emmintrin.h>
#include <xmmintrin.h>

// Each lane operation against the same operation done by scalar code on each
// lane, over a table of values with both zeros, subnormals, the extremes,
// infinities and NaNs (the integer lanes: both ends of their range).

namespace raredazo::simd::lanes_test {
namespace {

template <typename T>
std::vector<T> Values() {
    using L = std::numeric_limits<T>;
    if constexpr (std::is_floating_point_v<T>) {
        const T large = std::is_same_v<T, float> ? T(3e38) : T(1e300);
        const T subnormal = std::is_same_v<T, float> ? T(1e-40) : T(1e-310);
        return {T(0),           -T(0),          T(1),           T(-1),           T(0.5),           T(-2.75),
                T(3),           subnormal,      -subnormal,     L::denorm_min(), -L::denorm_min(), L::min(),
                -L::min(),      large,          -large,         L::max(),        -L::max(),        L::infinity(),
                -L::infinity(), L::quiet_NaN(), -L::quiet_NaN()};
    } else if constexpr (std::is_signed_v<T>) {
        return {T(0), T(1), T(-1), T(7), T(-123456), L::max(), L::min(), T(L::min() + 1)};
    } else {
        return {T(0), T(1), T(7), T(0x7fffffffu), T(0x80000000u), L::max(), T(123456789)};
    }
}

// The bits of a scalar, to compare values exactly (the sign of a zero, a NaN's payload).
template <typename T>
auto Bits(T x) {
    if constexpr (sizeof(T) == 8) {
        return std::bit_cast<std::uint64_t>(x);
    } else {
        return std::bit_cast<std::uint32_t>(x);
    }
}

// Equal bits, or both NaN (the arithmetic's NaN results need not carry a
// particular payload).
template <typename T>
bool SameValue(T got, T want) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(want)) return std::isnan(got);
    }
    return Bits(got) == Bits(want);
}

// Calls check(a, b) over vectors whose lanes come from the table such that
// every pair of table values meets in some lane.
template <typename V, typename Check>
void ForEveryPair(Check check) {
    using E = ElementOf<V>;
    const std::vector<E> t = Values<E>();
    for (std::size_t d = 0; d < t.size(); ++d) {
        for (std::size_t start = 0; start < t.size(); start += kLaneCount<V>) {
            V a, b;
            for (int i = 0; i < kLaneCount<V>; ++i) {
                a[i] = t[(start + i) % t.size()];
                b[i] = t[(start + i + d) % t.size()];
            }
            check(a, b);
        }
    }
}

// A mask with lane i set where bit i of `pattern` is.
template <typename V>
MaskOf<V> MaskFromPattern(int pattern) {
    MaskOf<V> m{};
    for (int i = 0; i < kLaneCount<V>; ++i) m[i] = (pattern >> i) & 1 ? -1 : 0;
    return m;
}

// The SSE scalar forms of min and max: lane by lane what the header promises.
float ScalarMin(float a, float b) {
    return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(a), _mm_set_ss(b)));
}
float ScalarMax(float a, float b) {
    return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(a), _mm_set_ss(b)));
}
double ScalarMin(double a, double b) {
    return _mm_cvtsd_f64(_mm_min_sd(_mm_set_sd(a), _mm_set_sd(b)));
}
double ScalarMax(double a, double b) {
    return _mm_cvtsd_f64(_mm_max_sd(_mm_set_sd(a), _mm_set_sd(b)));
}
template <typename T>
T ScalarMin(T a, T b) {
    return std::min(a, b);
}
template <typename T>
T ScalarMax(T a, T b) {
    return std::max(a, b);
}

template <typename V>
class LanesOf : public testing::Test {};

using AllLaneTypes = testing::Types<Float4, Float8, Double2, Double4, Int4, UInt4>;

struct LaneTypeName {
    template <typename V>
    static std::string GetName(int) {
        using E = ElementOf<V>;
        const char* element = std::is_same_v<E, float>    ? "Float"
                              : std::is_same_v<E, double> ? "Double"
                              : std::is_signed_v<E>       ? "Int"
                                                          : "UInt";
        return element + std::to_string(kLaneCount<V>);
    }
};

TYPED_TEST_SUITE(LanesOf, AllLaneTypes, LaneTypeName);

template <typename V>
class FloatingLanesOf : public testing::Test {};

using FloatingLaneTypes = testing::Types<Float4, Float8, Double2, Double4>;

TYPED_TEST_SUITE(FloatingLanesOf, FloatingLaneTypes, LaneTypeName);

TYPED_TEST(LanesOf, SplatPutsTheValueOnEveryLaneBitForBit) {
    using V = TypeParam;
    for (const auto x : Values<ElementOf<V>>()) {
        const V v = Splat<V>(x);
        for (int i = 0; i < kLaneCount<V>; ++i) EXPECT_EQ(Bits(v[i]), Bits(x)) << +x << " lane " << i;
    }
}

TYPED_TEST(LanesOf, LoadAndStoreKeepMemoryOrderAtAnyAlignment) {
    using V = TypeParam;
    using E = ElementOf<V>;
    constexpr int n = kLaneCount<V>;
    const std::vector<E> t = Values<E>();
    std::vector<E> memory(3 * n);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = t[i % t.size()];
    for (int offset = 0; offset <= n; ++offset) {
        const V v = Load<V>(memory.data() + offset);
        for (int i = 0; i < n; ++i) EXPECT_EQ(Bits(v[i]), Bits(memory[offset + i])) << offset << " lane " << i;
        const E guard = t[2];
        std::vector<E> out(3 * n, guard);
        Store(out.data() + offset, v);
        for (int i = 0; i < 3 * n; ++i) {
            const E want = i >= offset && i < offset + n ? memory[i] : guard;
            EXPECT_EQ(Bits(out[i]), Bits(want)) << offset << " element " << i;
        }
    }
}

// A comparison sets all of a lane's bits where it holds and none where it
// does not (a NaN compares unequal to everything, itself too).
TYPED_TEST(LanesOf, ComparisonsGiveWholeLaneMasks) {
    using V = TypeParam;
    ForEveryPair<V>([](V a, V b) {
        const MaskOf<V> masks[] = {a<b, a <= b, a == b, a != b, a> b, a >= b};
        for (int i = 0; i < kLaneCount<V>; ++i) {
            const bool want[] = {a[i]<b[i], a[i] <= b[i], a[i] == b[i], a[i] != b[i], a[i]> b[i], a[i] >= b[i]};
            for (int c = 0; c < 6; ++c) {
                ASSERT_EQ(masks[c][i], want[c] ? -1 : 0) << "comparison " << c << ": " << +a[i] << ", " << +b[i];
            }
        }
    });
}

TYPED_TEST(LanesOf, SelectTakesEachLaneFromTheMaskedSide) {
    using V = TypeParam;
    ForEveryPair<V>([](V a, V b) {
        for (int pattern = 0; pattern < (1 << kLaneCount<V>); ++pattern) {
            const V s = Select<V>(MaskFromPattern<V>(pattern), a, b);
            for (int i = 0; i < kLaneCount<V>; ++i) {
                ASSERT_EQ(Bits(s[i]), Bits((pattern >> i) & 1 ? a[i] : b[i])) << pattern << " lane " << i;
            }
        }
        const V byComparison = Select<V>(a < b, b, a);
        for (int i = 0; i < kLaneCount<V>; ++i) ASSERT_EQ(Bits(byComparison[i]), Bits(a[i] < b[i] ? b[i] : a[i]));
    });
}

// Floating lanes as minss/maxss (the second operand where the comparison
// fails, so for a NaN on either side and for 0 against -0); integer lanes as
// std::min and std::max.
TYPED_TEST(LanesOf, MinAndMaxAreTheScalarInstructionsLaneByLane) {
    using V = TypeParam;
    ForEveryPair<V>([](V a, V b) {
        const V low = Min(a, b), high = Max(a, b);
        for (int i = 0; i < kLaneCount<V>; ++i) {
            ASSERT_EQ(Bits(low[i]), Bits(ScalarMin(a[i], b[i]))) << +a[i] << ", " << +b[i];
            ASSERT_EQ(Bits(high[i]), Bits(ScalarMax(a[i], b[i]))) << +a[i] << ", " << +b[i];
        }
    });
}

// The language's operators lane by lane; integer lanes wrap, as unsigned
// scalar arithmetic does.
TYPED_TEST(LanesOf, ArithmeticIsTheScalarArithmeticOnEachLane) {
    using V = TypeParam;
    using E = ElementOf<V>;
    ForEveryPair<V>([](V a, V b) {
        const V sum = a + b, difference = a - b, product = a * b, negated = -a;
        for (int i = 0; i < kLaneCount<V>; ++i) {
            if constexpr (std::is_floating_point_v<E>) {
                const V quotient = a / b;
                ASSERT_TRUE(SameValue(sum[i], E(a[i] + b[i]))) << +a[i] << " + " << +b[i];
                ASSERT_TRUE(SameValue(difference[i], E(a[i] - b[i]))) << +a[i] << " - " << +b[i];
                ASSERT_TRUE(SameValue(product[i], E(a[i] * b[i]))) << +a[i] << " * " << +b[i];
                ASSERT_TRUE(SameValue(quotient[i], E(a[i] / b[i]))) << +a[i] << " / " << +b[i];
                ASSERT_EQ(Bits(negated[i]), Bits(E(-a[i]))) << +a[i];
            } else {
                using U = std::make_unsigned_t<E>;
                const U x = static_cast<U>(a[i]), y = static_cast<U>(b[i]);
                ASSERT_EQ(static_cast<U>(sum[i]), U(x + y)) << +a[i] << " + " << +b[i];
                ASSERT_EQ(static_cast<U>(difference[i]), U(x - y)) << +a[i] << " - " << +b[i];
                ASSERT_EQ(static_cast<U>(product[i]), U(x * y)) << +a[i] << " * " << +b[i];
                ASSERT_EQ(static_cast<U>(negated[i]), U(U(0) - x)) << +a[i];
            }
        }
    });
}

// The sign bit cleared, a NaN's too: std::fabs.
TYPED_TEST(FloatingLanesOf, AbsIsTheScalarAbsoluteValue) {
    using V = TypeParam;
    ForEveryPair<V>([](V a, V) {
        const V m = Abs(a);
        for (int i = 0; i < kLaneCount<V>; ++i) ASSERT_EQ(Bits(m[i]), Bits(std::fabs(a[i]))) << a[i];
    });
}

// Correctly rounded, as std::sqrt: -0 stays -0, a negative value or -inf
// gives a NaN.
TYPED_TEST(FloatingLanesOf, SqrtIsTheScalarSquareRoot) {
    using V = TypeParam;
    ForEveryPair<V>([](V a, V) {
        const V r = Sqrt(a);
        for (int i = 0; i < kLaneCount<V>; ++i) ASSERT_TRUE(SameValue(r[i], std::sqrt(a[i]))) << a[i];
    });
}

// Every pattern of set lanes, and the masks of comparisons.
TYPED_TEST(LanesOf, LaneBitsAnyLaneAndAllLanesReadEachLane) {
    using V = TypeParam;
    constexpr int all = (1 << kLaneCount<V>)-1;
    for (int pattern = 0; pattern <= all; ++pattern) {
        const MaskOf<V> m = MaskFromPattern<V>(pattern);
        EXPECT_EQ(LaneBits(m), pattern);
        EXPECT_EQ(AnyLane(m), pattern != 0) << pattern;
        EXPECT_EQ(AllLanes(m), pattern == all) << pattern;
    }
    ForEveryPair<V>([](V a, V b) {
        int want = 0;
        for (int i = 0; i < kLaneCount<V>; ++i) want |= (a[i] < b[i] ? 1 : 0) << i;
        ASSERT_EQ(LaneBits(a < b), want);
    });
}

TEST(Lanes, SplatGivesTwoDoublesUnlessTold) {
    static_assert(std::is_same_v<decltype(Splat(1.0)), Double2>);
    const Double2 v = Splat(-0.0);
    EXPECT_TRUE(std::signbit(v[0]) && std::signbit(v[1]));
}

// Low and High take the lower and upper half of the lanes; Join puts two
// halves side by side, first the lower.
template <typename V>
void ExpectHalvesInOrder() {
    constexpr int half = kLaneCount<V> / 2;
    ForEveryPair<V>([](V x, V) {
        const auto low = Low(x), high = High(x);
        const V joined = Join(high, low);
        for (int i = 0; i < half; ++i) {
            ASSERT_EQ(Bits(low[i]), Bits(x[i]));
            ASSERT_EQ(Bits(high[i]), Bits(x[half + i]));
            ASSERT_EQ(Bits(joined[i]), Bits(x[half + i]));
            ASSERT_EQ(Bits(joined[half + i]), Bits(x[i]));
        }
    });
}

TEST(Lanes, LowHighAndJoinSplitAndMendLanesInOrder) {
    ExpectHalvesInOrder<Float8>();
    ExpectHalvesInOrder<Double4>();
}

// Lanes 0 and 1 converted as a scalar cast converts them: exactly to double;
// to float rounded, to 0 below the subnormals and to infinity above the
// largest float; lanes 2 and 3 of the floats +0.
TEST(Lanes, ToDoubleAndToFloatConvertAsTheScalarCasts) {
    const std::vector<float> f = Values<float>();
    for (std::size_t i = 0; i < f.size(); ++i) {
        const Double2 d = ToDouble(Float4{f[i], f[(i + 1) % f.size()], 5.0f, 6.0f});
        EXPECT_TRUE(SameValue(d[0], static_cast<double>(f[i]))) << f[i];
        EXPECT_TRUE(SameValue(d[1], static_cast<double>(f[(i + 1) % f.size()]))) << f[(i + 1) % f.size()];
        if (!std::isnan(f[i])) {
            EXPECT_EQ(std::signbit(d[0]), std::signbit(f[i])) << f[i];
        }
    }
    std::vector<double> d = Values<double>();
    // Beside float's limits and halfway between two floats.
    for (const double x : {1e-50, 1e-40, 0x1.000001p0, 0x1.0000011p0, 0x1.fffffefp127, 0x1.ffffffp127, 4e38}) {
        d.push_back(x);
        d.push_back(-x);
    }
    for (std::size_t i = 0; i < d.size(); ++i) {
        const double a = d[i], b = d[(i + 3) % d.size()];
        const Float4 x = ToFloat(Double2{a, b});
        EXPECT_TRUE(SameValue(x[0], static_cast<float>(a))) << a;
        EXPECT_TRUE(SameValue(x[1], static_cast<float>(b))) << b;
        EXPECT_EQ(Bits(x[2]), 0u);
        EXPECT_EQ(Bits(x[3]), 0u);
    }
}

// The Wide forms take the 256-bit instructions; they may run only in code
// built for AVX, as the renders' AVX2 copies are. clang checks a builtin's
// target where it is written, so there the Wide forms are the halves and no
// target is needed.
#if defined(__clang__)
#define QM_LANES_TEST_AVX [[gnu::noinline]]
#else
#define QM_LANES_TEST_AVX [[gnu::target("avx"), gnu::noinline]]
#endif

template <typename V>
QM_LANES_TEST_AVX void WideForms(const V& x, const MaskOf<V>& m, V& root, int& bits, bool& any, bool& all) {
    root = Sqrt<true>(x);
    bits = LaneBits<true>(m);
    any = AnyLane<true>(m);
    all = AllLanes<true>(m);
}

template <typename V>
void ExpectWideFormsAsThePlainOnes() {
    constexpr int everyLane = (1 << kLaneCount<V>)-1;
    ForEveryPair<V>([](V a, V b) {
        V root;
        int bits = 0;
        bool any = false, all = false;
        WideForms<V>(a, a < b, root, bits, any, all);
        for (int i = 0; i < kLaneCount<V>; ++i) ASSERT_TRUE(SameValue(root[i], std::sqrt(a[i]))) << a[i];
        ASSERT_EQ(bits, LaneBits(a < b));
        ASSERT_EQ(any, bits != 0);
        ASSERT_EQ(all, bits == everyLane);
    });
    for (int pattern = 0; pattern <= everyLane; ++pattern) {
        V root;
        int bits = 0;
        bool any = false, all = false;
        WideForms<V>(Splat<V>(4), MaskFromPattern<V>(pattern), root, bits, any, all);
        EXPECT_EQ(bits, pattern);
        EXPECT_EQ(any, pattern != 0);
        EXPECT_EQ(all, pattern == everyLane);
    }
}

TEST(Lanes, WideFormsGiveThePlainFormsResults) {
    if (!__builtin_cpu_supports("avx")) GTEST_SKIP() << "no AVX on this processor";
    ExpectWideFormsAsThePlainOnes<Double4>();
    ExpectWideFormsAsThePlainOnes<Float8>();
}

}  // namespace
}  // namespace raredazo::simd::lanes_test
