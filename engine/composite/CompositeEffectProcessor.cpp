/*
 * Runs a composite's inner graph as one effect by forwarding audio, reset, channel and rebuild
 * calls to an inner executor. Create is the guarded way in: it answers a composite nested in
 * itself with a passthrough, a check the constructor does not make. Outer parameter keys are
 * translated through a map to a parameter of an inner node. Resource overrides are recorded first
 * and loaded only once the executor has been prepared, either by LoadResources itself or by the
 * next Prepare.
 */
#include "engine/composite/CompositeEffectProcessor.h"

#include <algorithm>

#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/foundation/SessionLog.h"

namespace raredazo {

namespace {

// The composite ids whose inner graphs are being built on this thread,
// innermost last. Effects are created on the thread that sets the graph, so a
// nested build of the same id shows up here.
thread_local std::vector<std::string> compositesUnderConstruction;

// Marks an id as under construction for the lifetime of a scope. The destructor also runs when the
// build throws, so a failed build leaves no id behind to turn later instances into passthroughs.
// Scopes nest, so pop_back removes the id this one pushed.
class ConstructionScope {
public:
    explicit ConstructionScope(const std::string& id) { compositesUnderConstruction.push_back(id); }
    ~ConstructionScope() { compositesUnderConstruction.pop_back(); }
    ConstructionScope(const ConstructionScope&) = delete;
    ConstructionScope& operator=(const ConstructionScope&) = delete;
};

}  // namespace

// If a contains b and b contains a, building a records a, building b records b, and the nested
// request for a finds its id and gets a passthrough, which ends the recursion. The match is by id
// alone.
std::unique_ptr<EffectProcessor> CompositeEffectProcessor::Create(const CompositeEffectDefinition& definition) {
    const auto& building = compositesUnderConstruction;
    if (std::find(building.begin(), building.end(), definition.id) != building.end()) {
        util::AppendSessionLog("[CompositeEffect] Composite contains itself, its inner use passes audio through: " +
                               definition.id);
        return std::make_unique<PassthroughProcessor>();
    }
    return std::make_unique<CompositeEffectProcessor>(definition);
}

CompositeEffectProcessor::CompositeEffectProcessor(const CompositeEffectDefinition& def) : definition(def) {
    BuildParamMap();
    // Must be open before SetGraph, because that call creates the inner effects, whose own Create
    // looks for this id.
    ConstructionScope scope(definition.id);
    executor.SetGraph(definition.innerGraph);
}

CompositeEffectProcessor::~CompositeEffectProcessor() = default;

// The map points into definition.exposedParams, so it has to be rebuilt if that vector ever
// changes. When two parameters share a paramId, the later one takes the key.
void CompositeEffectProcessor::BuildParamMap() {
    parameterMap.clear();
    for (const auto& parameter : definition.exposedParams) parameterMap[parameter.paramId] = &parameter;
}

void CompositeEffectProcessor::Prepare(double newSampleRate, int newMaxBlockSize) {
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    executor.Prepare(newSampleRate, newMaxBlockSize);
    // Set before applying the overrides, which returns early while unprepared. The overrides are
    // not cleared afterwards, so each further Prepare loads them again.
    prepared = true;
    ApplyPendingResourceOverrides();
}

void CompositeEffectProcessor::Reset() {
    executor.Reset();
}

// Audio path: the inner executor's block, or a plain copy while bypassed. The
// inner executor's buffers hold the prepared block size, so a longer block
// goes through in parts of that size.
void CompositeEffectProcessor::Process(float** inputs, float** outputs, int numSamples) {
    if (!enabled.load(std::memory_order_relaxed)) {
        CopyStereoInputToOutput(inputs, outputs, numSamples);
        return;
    }
    // Blocks that fit go through whole. So do a size below 1, with which the loop below would
    // never advance, and null channel arrays, which could not be indexed.
    if (numSamples <= maxBlockSize || maxBlockSize < 1 || inputs == nullptr || outputs == nullptr) {
        executor.Process(inputs, outputs, numSamples);
        return;
    }
    const auto at = [](float* channel, int offset) { return channel != nullptr ? channel + offset : nullptr; };
    // With a prepared size of 512, a block of 1200 samples runs as 512, 512 and 176, at offsets 0,
    // 512 and 1024.
    for (int offset = 0; offset < numSamples; offset += maxBlockSize) {
        float* in[2] = {at(inputs[0], offset), at(inputs[1], offset)};
        float* out[2] = {at(outputs[0], offset), at(outputs[1], offset)};
        executor.Process(in, out, std::min(maxBlockSize, numSamples - offset));
    }
}

bool CompositeEffectProcessor::CanWiden() const {
    return executor.AnyNodeCanWiden();
}

void CompositeEffectProcessor::SetDualMono(bool dualMono) {
    executor.SetDualMono(dualMono);
}

void CompositeEffectProcessor::SetInputLayout(ChannelLayout layout) {
    executor.SetInputLayout(layout);
}

// Unknown keys are ignored. With a range of 0 to 1, a value of 1.5 reaches the inner node as 1 and
// -2 as 0.
void CompositeEffectProcessor::SetParam(const std::string& key, double value) {
    const auto it = parameterMap.find(key);
    if (it == parameterMap.end()) return;
    const ExposedParameter& parameter = *it->second;
    // Max first with the bound in front, so a NaN value yields minValue.
    const double clamped = std::min(std::max(parameter.minValue, value), parameter.maxValue);
    executor.SetNodeParam(parameter.nodeId, parameter.nodeParamKey, clamped);
}

double CompositeEffectProcessor::GetParam(const std::string& key) const {
    const auto it = parameterMap.find(key);
    return it != parameterMap.end() ? it->second->defaultValue : 0.0;
}

std::unique_ptr<DeferredRebuild> CompositeEffectProcessor::TakeDeferredRebuild() {
    return executor.TakeDeferredRebuilds();
}

void CompositeEffectProcessor::CommitDeferredRebuild(DeferredRebuild& rebuild) {
    executor.CommitDeferredRebuilds(rebuild);
}

bool CompositeEffectProcessor::LoadResources(const std::vector<ResourceRef>& refs,
                                             const std::vector<std::filesystem::path>&) {
    // Each call replaces the recorded overrides, so an empty list also discards those still
    // waiting.
    pendingResourceOverrides.clear();
    if (refs.empty() || definition.exposedResources.empty()) return false;
    // References are matched to exposed resources by position, and any surplus on either side is
    // ignored. Fields the reference leaves empty are taken from the exposed resource.
    const std::size_t count = std::min(refs.size(), definition.exposedResources.size());
    for (std::size_t i = 0; i < count; ++i) {
        ResourceRef ref = refs[i];
        const ExposedResource& exposed = definition.exposedResources[i];
        if (ref.resourceType.empty()) ref.resourceType = exposed.resourceType;
        if (ref.parameterId.empty()) ref.parameterId = exposed.parameterId;
        if (!ref.parameterValue && exposed.parameterValue) ref.parameterValue = exposed.parameterValue;
        if (!ref.parameterId.empty() && ref.parameterValue) ref.parameters[ref.parameterId] = *ref.parameterValue;
        pendingResourceOverrides.push_back({exposed.nodeId, std::move(ref)});
    }
    if (prepared) ApplyPendingResourceOverrides();
    // True means overrides were recorded, not that a resource was loaded; before Prepare they are
    // still waiting.
    return !pendingResourceOverrides.empty();
}

bool CompositeEffectProcessor::RequiresMainThreadLoad() const {
    return executor.AnyNodeRequiresMainThreadLoad();
}

void CompositeEffectProcessor::SetResourceLibrary(ResourceResolver* library) {
    if (library == executor.GetResourceLibrary()) return;
    executor.SetResourceLibrary(library);
    if (library == nullptr) return;
    executor.LoadResourcesUnresolvedWithoutLibrary();
    // A nested composite has an executor of its own, so the library is passed on to it, and the
    // recursion reaches composites at any depth. Other effects fail the cast and are skipped.
    for (const auto& [id, state] : executor.GetNodeStates())
        if (auto* inner = dynamic_cast<CompositeEffectProcessor*>(state.processor.get()))
            inner->SetResourceLibrary(library);
}

void CompositeEffectProcessor::ApplyPendingResourceOverrides() {
    if (!prepared) return;
    for (const auto& pending : pendingResourceOverrides) executor.LoadNodeResource(pending.nodeId, pending.ref);
}

}  // namespace raredazo
