/*
 * Registers three test effect types in the effect registry, all backed by one class whose type
 * string picks the behaviour. A rebuild request raises a flag, the next take turns that flag into
 * one rebuild object, and the commit is merely counted.
 */
#include "tests/controller/ControllerTestEffects.h"

#include <mutex>
#include <stdexcept>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo::test {

namespace {

class CountedRebuild : public DeferredRebuild {
public:
    void Build() override {}
};

}  // namespace

void RegisterControllerTestEffects() {
    // The registry is shared by the whole process while fixtures call this per test, so later
    // calls must do nothing.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterAllEffects();
        for (const std::string& type : {kHalfType, kRebuildType, kPrepareThrowsType}) {
            EffectTypeInfo info;
            info.id = type;
            info.name = type;
            info.category = "utility";
            EffectRegistry::Instance().Register(type, info,
                                                [type] { return std::make_unique<ControllerTestEffect>(type); });
        }
    });
}

void ControllerTestEffect::Prepare(double rate, int block) {
    if (type == kPrepareThrowsType) throw std::runtime_error("test effect refuses to prepare");
    sampleRate = rate;
    maxBlockSize = block;
}

void ControllerTestEffect::Process(float** inputs, float** outputs, int n) {
    for (int c = 0; c < 2; ++c)
        if (outputs[c] != nullptr)
            for (int i = 0; i < n; ++i) outputs[c][i] = inputs[c] != nullptr ? 0.5f * inputs[c][i] : 0.0f;
}

std::unique_ptr<DeferredRebuild> ControllerTestEffect::TakeDeferredRebuild() {
    // exchange() clears the flag as it reads it, so one request yields one rebuild however often
    // this is polled.
    if (type != kRebuildType || !rebuildRequested.exchange(false)) return nullptr;
    return std::make_unique<CountedRebuild>();
}

void ControllerTestEffect::CommitDeferredRebuild(DeferredRebuild&) {
    commits.fetch_add(1);
}

void ControllerTestEffect::RequestRebuild() {
    // The flag goes up before the shared count, so whoever sees the count move finds it set.
    rebuildRequested = true;
    DeferredRebuild::Requests().fetch_add(1);
}

}  // namespace raredazo::test
