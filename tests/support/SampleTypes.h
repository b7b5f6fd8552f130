#pragma once

// The sample types a framework block is written over (a scalar, or lanes of
// one), for tests that run one block under each (TYPED_TEST over
// SampleTypes), with a uniform way to read and write a lane: a scalar is a
// value of one lane.

#include <gtest/gtest.h>

#include <type_traits>

#include "engine/effects/framework/Lanes.h"

namespace raredazo::test {

using SampleTypes = ::testing::Types<double, float, simd::Double2, simd::Float4>;

template <typename T>
inline constexpr bool kIsScalar = std::is_arithmetic_v<T>;

template <typename T>
constexpr int LaneCount() {
    if constexpr (kIsScalar<T>) {
        return 1;
    } else {
        return simd::kLaneCount<T>;
    }
}

// float or double: the precision of one lane.
template <typename T>
using LaneElement = simd::ScalarOf<T>;

template <typename T>
LaneElement<T> GetLane(const T& v, int lane) {
    if constexpr (kIsScalar<T>) {
        return v;
    } else {
        return v[lane];
    }
}

template <typename T>
void SetLane(T& v, int lane, LaneElement<T> x) {
    if constexpr (kIsScalar<T>) {
        v = x;
    } else {
        v[lane] = x;
    }
}

}  // namespace raredazo::test
