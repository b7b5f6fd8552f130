// Every drive pedal and the amplifier, created through the registry, at the
// rates and block sizes a host uses, with every parameter at its limits and
// poisoned, fed the signals that break careless DSP: the output stays finite
// and bounded, a poisoned block leaves nothing behind, and Process never
// touches the heap.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "tests/support/AllocationCounter.h"

namespace raredazo {
namespace {

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();

// Kind 0 takes the default branch and stays silent. Only kinds 1 and 5 draw from the generator, so
// two calls in a row give different left and right channels for those kinds and identical ones for
// the rest.
std::vector<float> Signal(int kind, int n, std::mt19937& rng) {
    std::vector<float> x(static_cast<std::size_t>(n), 0.0f);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int i = 0; i < n; ++i) {
        switch (kind) {
            case 1:
                x[i] = noise(rng);
                break;  // full-scale noise
            case 2:
                x[i] = 1.0f;
                break;  // DC
            case 3:
                x[i] = i == 0 ? 1.0f : 0.0f;
                break;  // impulse
            case 4:
                // The product drops below the smallest normal float, about 1.2e-38, near i = 174,
                // so the 39- and 71-sample signals end before that and the 293- and 4133-sample
                // ones run through the denormals.
                x[i] = 1e-30f * std::pow(0.9f, static_cast<float>(i));
                break;  // denormal decay
            case 5:
                // The test for 7 comes first: samples 0, 7 and 77 are NaN, 11 and 22 are minus
                // infinity, and the others are noise.
                x[i] = i % 7 == 0 ? kNaNf : (i % 11 == 0 ? -kInff : noise(rng));
                break;  // poisoned
            default:
                break;  // silence
        }
    }
    return x;
}

class DriveAmpRobustness : public ::testing::TestWithParam<const char*> {};

TEST_P(DriveAmpRobustness, StaysFiniteBoundedAndAllocationFree) {
    // The lookup of the type below relies on these registrations having run.
    RegisterOverdriveEffect();
    RegisterDistortionEffect();
    RegisterFuzzEffect();
    RegisterBuiltinAmpEffect();
    const std::string type = GetParam();
    const std::vector<ParameterDef> params = EffectRegistry::Instance().GetTypeInfo(type)->parameters;
    std::mt19937 rng(11);
    const double poison[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};

    for (double rate : {44100.0, 48000.0, 96000.0}) {
        for (int block : {1, 17, 128, 2048}) {
            for (int setting = 0; setting < 2; ++setting) {
                std::unique_ptr<EffectProcessor> effect = EffectRegistry::Instance().Create(type);
                for (const ParameterDef& p : params) {
                    effect->SetParam(p.key, setting == 0 ? p.min : p.max);
                    // The non-finite values come after the limit, so one that was stored would
                    // replace it and reach the processing.
                    for (double bad : poison) effect->SetParam(p.key, bad);
                }
                effect->Prepare(rate, block);
                const int n = 2 * block + 37;  // larger than prepared
                // One effect runs through all the kinds without a Reset, so each signal meets the
                // state left by the one before.
                for (int kind = 0; kind < 6; ++kind) {
                    std::vector<float> l = Signal(kind, n, rng), r = Signal(kind, n, rng);
                    // The fill of 99 lies above the bound of 64, so a sample that is never written
                    // fails the check.
                    std::vector<float> ol(n, 99.0f), or_(n, 99.0f);
                    float* in[2] = {l.data(), r.data()};
                    float* out[2] = {ol.data(), or_.data()};
                    // The guard starts after the buffers are built, which keeps their own
                    // allocations out of the count.
                    test::AllocationGuard guard;
                    effect->Process(in, out, n);
                    effect->ProcessMono(l.data(), ol.data(), n);
                    // This call overwrites both outputs, so the sample checks see its result; the
                    // earlier stereo and mono calls matter through the state they leave and their
                    // heap use.
                    effect->Process(in, out, n);
                    ASSERT_EQ(guard.HeapOperations(), 0u) << type;
                    for (int i = 0; i < n; ++i) {
                        ASSERT_TRUE(std::isfinite(ol[i]) && std::isfinite(or_[i]))
                            << type << " rate " << rate << " block " << block << " kind " << kind << " i " << i;
                        ASSERT_LE(std::fabs(ol[i]), 64.0f) << type << " kind " << kind;
                        ASSERT_LE(std::fabs(or_[i]), 64.0f) << type << " kind " << kind;
                    }
                }
            }
        }
    }
}

// Each name must match a type registered at the start of the test.
INSTANTIATE_TEST_SUITE_P(Types, DriveAmpRobustness,
                         ::testing::Values("overdrive", "distortion", "fuzz", "amp_builtin"));

}  // namespace
}  // namespace raredazo
