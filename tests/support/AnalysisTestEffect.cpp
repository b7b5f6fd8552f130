/*
 * Supplies a running-sum effect with a known response and registers it beside the real ones. What
 * its instances observe goes into file-wide state shared by all of them, so a test needs no
 * pointer to the instance the registry created; the two Take functions return that state and clear
 * it for the next check.
 */
#include "tests/support/AnalysisTestEffect.h"

#include <atomic>
#include <mutex>
#include <utility>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo::test {

namespace {

std::mutex keysMutex;
std::vector<std::string> keys;
// Atomics rather than the mutex, because Process is declared non-blocking.
std::atomic<int> processCalls{0};
std::atomic<int> unflushedCalls{0};

bool FlushToZeroIsSet() {
#if defined(__SSE__) || defined(__x86_64__)
    // Both control bits must be set, flush-to-zero (0x8000) and denormals-are-zero (0x0040); one
    // alone gives false.
    return (_mm_getcsr() & 0x8040u) == 0x8040u;
#else
    return true;
#endif
}

class FixedStepEffect : public EffectProcessor {
public:
    void Prepare(double rate, int block) override {
        sampleRate = rate;
        maxBlockSize = block;
    }
    // Clears only the sum; gain and right keep their values.
    void Reset() override { sum = 0.0f; }
    void Process(float** inputs, float** outputs, int n) QM_NONBLOCKING override {
        processCalls.fetch_add(1);
        if (!FlushToZeroIsSet()) unflushedCalls.fetch_add(1);
        for (int i = 0; i < n; ++i) {
            // Only the left input is read. With gain 2 and right 0.5, an impulse of 1 gives 2 on
            // the left and 1 on the right from then on, across blocks.
            sum += inputs[0][i];
            outputs[0][i] = sum * gain;
            outputs[1][i] = sum * gain * right;
        }
    }
    void SetParam(const std::string& key, double value) override {
        {
            std::lock_guard lock(keysMutex);
            keys.push_back(key);
        }
        if (key == "right")
            right = static_cast<float>(value);
        else if (key == "gain")
            gain = static_cast<float>(value);
    }
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string&) const override { return 0.0; }
    bool GetFrequencyResponse(std::span<const double> frequencies, std::span<double> magnitudes) const override {
        if (frequencies.size() != magnitudes.size()) return false;
        for (double& m : magnitudes) m = 0.0;
        return true;
    }
    std::string GetType() const override { return kFixedStepType; }
    std::string GetCategory() const override { return "utility"; }

private:
    float sum = 0.0f;
    float right = 1.0f;
    float gain = 1.0f;
};

}  // namespace

void RegisterAnalysisTestEffects() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterAllEffects();
        EffectTypeInfo info;
        info.id = kFixedStepType;
        info.name = "Fixed Step";
        info.category = "utility";
        EffectRegistry::Instance().Register(kFixedStepType, info, [] { return std::make_unique<FixedStepEffect>(); });
    });
}

bool TakeFixedStepRanFlushed() {
    const int calls = processCalls.exchange(0);
    const int unflushed = unflushedCalls.exchange(0);
    // Without the first condition, an effect that never ran would pass.
    return calls > 0 && unflushed == 0;
}

std::vector<std::string> TakeFixedStepParamKeys() {
    std::lock_guard lock(keysMutex);
    return std::exchange(keys, {});
}

}  // namespace raredazo::test
