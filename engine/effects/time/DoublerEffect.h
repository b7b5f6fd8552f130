#pragma once

// Stereo doubler ("delay_doubler", and the "global_doubler" node of every
// signal path's post-chain): one short fixed delay added to the left channel
// and subtracted from the right, so a mono source widens while its two delayed
// copies cancel in the mono sum. No interpolation, filtering or feedback.

#include <cstddef>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/time/DelayParams.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

class DoublerEffect : public EffectProcessor {
public:
    DoublerEffect() = default;
    ~DoublerEffect() override = default;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** in, float** out, int numSamples) QM_NONBLOCKING override;
    bool KeepsChannelsSeparate() const override { return true; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& /*key*/, const std::string& /*value*/) override {}
    double GetParam(const std::string& key) const override;
    std::string GetType() const override { return "delay_doubler"; }
    std::string GetCategory() const override { return "delay"; }

private:
    double timeMs_ = 6.0;
    double mix_ = 0.3;
    int delay_ = 0;
    std::vector<float> lineL_;
    std::vector<float> lineR_;
    std::size_t writePos_ = 0;
};

}  // namespace raredazo
