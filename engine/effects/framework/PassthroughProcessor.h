#pragma once

#include <string>

#include "engine/effects/framework/EffectProcessor.h"

namespace raredazo {

// Copies its input to its output. The processor of the splitter type and of
// every type the registry does not know. It can also stand in for an effect
// family whose class is not available, reporting that family's type and
// category while it lets the signal through.
class PassthroughProcessor : public EffectProcessor {
public:
    PassthroughProcessor() = default;
    PassthroughProcessor(std::string type, std::string category);

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override {}
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }

    void SetParam(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string&) const override { return 0.0; }

    std::string GetType() const override { return type_; }
    std::string GetCategory() const override { return category_; }

private:
    std::string type_ = "passthrough";
    std::string category_ = "utility";
};

}  // namespace raredazo
