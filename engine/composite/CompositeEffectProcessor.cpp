#include "engine/composite/CompositeEffectProcessor.h"

#include <algorithm>

namespace raredazo {

CompositeEffectProcessor::CompositeEffectProcessor(const CompositeEffectDefinition& def) : definition(def)
{
    BuildParamMap();
    executor.SetGraph(definition.innerGraph);
}

CompositeEffectProcessor::~CompositeEffectProcessor() = default;

void CompositeEffectProcessor::BuildParamMap()
{
    parameterMap.clear();
    for (const auto& parameter : definition.exposedParams)
        parameterMap[parameter.paramId] = &parameter;
}

void CompositeEffectProcessor::Prepare(double newSampleRate, int newMaxBlockSize)
{
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    executor.Prepare(newSampleRate, newMaxBlockSize);
    prepared = true;
    ApplyPendingResourceOverrides();
}

void CompositeEffectProcessor::Reset()
{
    executor.Reset();
}

// Audio path: the inner executor's block, or a plain copy while bypassed.
void CompositeEffectProcessor::Process(float** inputs, float** outputs, int numSamples)
{
    if (enabled.load(std::memory_order_relaxed))
        executor.Process(inputs, outputs, numSamples);
    else
        CopyStereoInputToOutput(inputs, outputs, numSamples);
}

bool CompositeEffectProcessor::CanWiden() const
{
    return executor.AnyNodeCanWiden();
}

void CompositeEffectProcessor::SetDualMono(bool dualMono)
{
    executor.SetDualMono(dualMono);
}

void CompositeEffectProcessor::SetInputLayout(ChannelLayout layout)
{
    executor.SetInputLayout(layout);
}

void CompositeEffectProcessor::SetParam(const std::string& key, double value)
{
    const auto it = parameterMap.find(key);
    if (it == parameterMap.end())
        return;
    const ExposedParameter& parameter = *it->second;
    // Max first with the bound in front, so a NaN value yields minValue.
    const double clamped = std::min(std::max(parameter.minValue, value), parameter.maxValue);
    executor.SetNodeParam(parameter.nodeId, parameter.nodeParamKey, clamped);
}

double CompositeEffectProcessor::GetParam(const std::string& key) const
{
    const auto it = parameterMap.find(key);
    return it != parameterMap.end() ? it->second->defaultValue : 0.0;
}

std::unique_ptr<DeferredRebuild> CompositeEffectProcessor::TakeDeferredRebuild()
{
    return executor.TakeDeferredRebuilds();
}

void CompositeEffectProcessor::CommitDeferredRebuild(DeferredRebuild& rebuild)
{
    executor.CommitDeferredRebuilds(rebuild);
}

bool CompositeEffectProcessor::LoadResources(const std::vector<ResourceRef>& refs,
                                             const std::vector<std::filesystem::path>&)
{
    pendingResourceOverrides.clear();
    if (refs.empty() || definition.exposedResources.empty())
        return false;
    const std::size_t count = std::min(refs.size(), definition.exposedResources.size());
    for (std::size_t i = 0; i < count; ++i) {
        ResourceRef ref = refs[i];
        const ExposedResource& exposed = definition.exposedResources[i];
        if (ref.resourceType.empty())
            ref.resourceType = exposed.resourceType;
        if (ref.parameterId.empty())
            ref.parameterId = exposed.parameterId;
        if (!ref.parameterValue && exposed.parameterValue)
            ref.parameterValue = exposed.parameterValue;
        if (!ref.parameterId.empty() && ref.parameterValue)
            ref.parameters[ref.parameterId] = *ref.parameterValue;
        pendingResourceOverrides.push_back({exposed.nodeId, std::move(ref)});
    }
    if (prepared)
        ApplyPendingResourceOverrides();
    return !pendingResourceOverrides.empty();
}

bool CompositeEffectProcessor::RequiresMainThreadLoad() const
{
    return executor.AnyNodeRequiresMainThreadLoad();
}

void CompositeEffectProcessor::SetResourceLibrary(ResourceLibrary* library)
{
    executor.SetResourceLibrary(library);
}

void CompositeEffectProcessor::ApplyPendingResourceOverrides()
{
    if (!prepared)
        return;
    for (const auto& pending : pendingResourceOverrides)
        executor.LoadNodeResource(pending.nodeId, pending.ref);
}

} // namespace raredazo
