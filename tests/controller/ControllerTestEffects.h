#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"
#include "engine/presets/Preset.h"
#include "tests/support/ChainPreset.h"

namespace raredazo::test {

// Effect types the controller tests place in voices, registered once by RegisterControllerTestEffects().
inline const std::string kHalfType = "qm-ctl-half";             // out = in x 0.5
inline const std::string kRebuildType = "qm-ctl-rebuild";       // out = in x 0.5; hands out a rebuild when asked
inline const std::string kPrepareThrowsType = "qm-ctl-throws";  // out = in x 0.5; its Prepare always throws

void RegisterControllerTestEffects();

class ControllerTestEffect : public EffectProcessor {
public:
    explicit ControllerTestEffect(std::string type) : type(std::move(type)) {}

    void Prepare(double rate, int block) override;
    void Reset() override {}
    void Process(float** inputs, float** outputs, int n) QM_NONBLOCKING override;
    void SetParam(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string&) const override { return 0.0; }
    std::unique_ptr<DeferredRebuild> TakeDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild& rebuild) override;
    std::string GetType() const override { return type; }
    std::string GetCategory() const override { return "utility"; }

    // Asks for a rebuild the way an effect does after a heavy parameter change.
    void RequestRebuild();

    const std::string type;
    std::atomic<bool> rebuildRequested{false};
    std::atomic<int> commits{0};
};

}  // namespace raredazo::test
