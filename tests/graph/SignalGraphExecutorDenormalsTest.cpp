// The floating-point mode in which the executor runs its effects.
#include "engine/graph/SignalGraphExecutor.h"

#include <memory>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/foundation/Realtime.h"
#include "tests/graph/GraphTestEffects.h"

namespace raredazo {
namespace {

using namespace graph_test;

constexpr unsigned kFlushToZero = 1u << 15;
constexpr unsigned kDenormalsAreZero = 1u << 6;

// Records the thread's MXCSR as its Process sees it.
class ModeProbe : public PassthroughProcessor {
public:
    ModeProbe() : PassthroughProcessor("qm-test-mode-probe", "utility") {}
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override {
        seenMode = _mm_getcsr();
        PassthroughProcessor::Process(inputs, outputs, numSamples);
    }
    static inline unsigned seenMode = 0;
};

// A caller that left denormals on (a host thread, a test) still gets its
// effects run with flush-to-zero and denormals-are-zero, and gets its own
// mode back after the block.
TEST(ExecutorDenormals, EffectsRunWithFlushToZeroAndDenormalsAreZero) {
    RegisterTestEffects();
    EffectTypeInfo info;
    info.id = "qm-test-mode-probe";
    EffectRegistry::Instance().Register(info.id, info, [] { return std::make_unique<ModeProbe>(); });

    SignalGraphExecutor executor;
    executor.SetGraph(Chain({{"probe", info.id}}));
    executor.Prepare(48000.0, 64);

    const unsigned callerMode = _mm_getcsr();
    _mm_setcsr(callerMode & ~(kFlushToZero | kDenormalsAreZero));
    StereoBlock in(64, 0.5f, 0.5f);
    StereoBlock out(64);
    ModeProbe::seenMode = 0;
    executor.Process(in.data(), out.data(), 64);
    const unsigned after = _mm_getcsr();
    _mm_setcsr(callerMode);

    EXPECT_EQ(ModeProbe::seenMode & kFlushToZero, kFlushToZero);
    EXPECT_EQ(ModeProbe::seenMode & kDenormalsAreZero, kDenormalsAreZero);
    EXPECT_EQ(after & (kFlushToZero | kDenormalsAreZero), 0u);
    EXPECT_FLOAT_EQ(out.left[10], 0.5f);
    EffectRegistry::Instance().Unregister(info.id);
}

}  // namespace
}  // namespace raredazo
