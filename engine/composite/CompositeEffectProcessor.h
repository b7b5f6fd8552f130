#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/composite/CompositeEffectDefinition.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/graph/InnerGraphProcessor.h"
#include "engine/graph/SignalGraphExecutor.h"

namespace raredazo {

// The processor of every composite effect type: runs the definition's inner
// graph on an executor of its own. Exposed parameters map outer parameter
// changes onto clamped inner node parameters; exposed resources map the outer
// node's references onto inner node loads.
class CompositeEffectProcessor : public InnerGraphProcessor {
public:
    struct PendingResourceOverride {
        std::string nodeId;
        ResourceRef ref;
    };

    explicit CompositeEffectProcessor(const CompositeEffectDefinition& definition);
    ~CompositeEffectProcessor() override;

    // What the registered factory of a composite type makes: a new processor,
    // or a pass-through when the same composite is already being built on
    // this thread (a definition that holds itself, directly or through other
    // composites, would otherwise build itself without end).
    static std::unique_ptr<EffectProcessor> Create(const CompositeEffectDefinition& definition);

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override;
    bool KeepsChannelsSeparate() const override { return true; }
    void SetDualMono(bool dualMono) override;
    void SetInputLayout(ChannelLayout layout) override;

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::unique_ptr<DeferredRebuild> TakeDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild& rebuild) override;

    bool LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& files) override;
    bool RequiresMainThreadLoad() const override;

    std::string GetType() const override { return "composite:" + definition.id; }
    std::string GetCategory() const override { return definition.category; }

    // Also loads the inner references that found no file while the inner graph
    // was built without a library, and hands the library to inner composites.
    void SetResourceLibrary(ResourceResolver* library) override;
    SignalGraphExecutor& GetInnerExecutor() override { return executor; }
    const SignalGraphExecutor& GetInnerExecutor() const override { return executor; }

private:
    void BuildParamMap();
    void ApplyPendingResourceOverrides();

    CompositeEffectDefinition definition;
    SignalGraphExecutor executor;
    std::unordered_map<std::string, const ExposedParameter*> parameterMap;
    std::vector<PendingResourceOverride> pendingResourceOverrides;
    bool prepared = false;
};

}  // namespace raredazo
