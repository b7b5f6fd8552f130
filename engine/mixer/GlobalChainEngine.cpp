#include "engine/mixer/GlobalChainEngine.h"

#include "engine/mixer/DspReaper.h"
#include "engine/mixer/GlobalChainEditor.h"

namespace raredazo {

GlobalChainEngine::GlobalChainEngine(DspReaper* reaperThread)
    : reaper(reaperThread),
      preExecutor(std::make_unique<SignalGraphExecutor>()),
      postExecutor(std::make_unique<SignalGraphExecutor>())
{
}

GlobalChainEngine::~GlobalChainEngine()
{
    pendingPostExecutor.reset();
    pendingPreExecutor.reset();
    pending.reset();
    postExecutor.reset();
    preExecutor.reset();
}

void GlobalChainEngine::Load(SignalGraphExecutor& exec, const SignalGraph& graph, const double* inputGain,
                             ChannelLayout layout, const ExecutorSetup& setup)
{
    exec.SetResourceLibrary(setup.resourceLibrary);
    exec.SetInputLayout(layout);
    exec.SetDualMono(setup.dualMono);
    if (setup.nodeTypeConfigDefaults != nullptr)
        exec.SeedNodeTypeConfigDefaults(*setup.nodeTypeConfigDefaults);
    exec.SetGraph(graph);
    if (inputGain != nullptr)
        exec.SetInputGainDb(*inputGain);
    exec.SetTelemetryEnabled(setup.telemetryEnabled);
    exec.Prepare(setup.sampleRate, setup.maxBlockSize);
}

bool GlobalChainEngine::Adopt(GlobalSignalChainConfig config)
{
    const bool changed =
        !(config.preChainGraph == current.preChainGraph && config.postChainGraph == current.postChainGraph);
    current = std::move(config);
    if (changed)
        rebuildPending = true;
    return changed;
}

bool GlobalChainEngine::EnsureUpToDate(const ExecutorSetup& setup)
{
    if (!setup.prepared || !rebuildPending)
        return false;
    Rebuild(setup);
    return true;
}

void GlobalChainEngine::Rebuild(const ExecutorSetup& setup)
{
    SignalGraph pre = current.preChainGraph;
    if (global_chain::IsEmptyGraph(pre)) {
        pre = GlobalSignalChainConfig::BuildDefaultPreChainGraph();
        current.preChainGraph = pre;
    }
    Load(*preExecutor, GlobalChainEditor::LivePreChain(pre), &current.inputGain, setup.inputLayout, setup);

    SignalGraph post = current.postChainGraph;
    if (global_chain::IsEmptyGraph(post)) {
        post = GlobalSignalChainConfig::BuildDefaultPostChainGraph();
        current.postChainGraph = post;
    }
    Load(*postExecutor, post, nullptr, ChannelLayout::Stereo, setup);
    rebuildPending = false;
}

bool GlobalChainEngine::PrepareSwap(GlobalSignalChainConfig config, const ExecutorSetup& setup)
{
    const bool build = setup.prepared && (!(config.preChainGraph == current.preChainGraph) ||
                                          !(config.postChainGraph == current.postChainGraph) || rebuildPending);
    pendingPreExecutor.reset();
    pendingPostExecutor.reset();
    retired.reset();
    pending = std::move(config);
    if (build) {
        pendingPreExecutor = std::make_unique<SignalGraphExecutor>();
        pendingPostExecutor = std::make_unique<SignalGraphExecutor>();
        Load(*pendingPreExecutor, GlobalChainEditor::LivePreChain(pending->preChainGraph), &pending->inputGain,
             setup.inputLayout, setup);
        Load(*pendingPostExecutor, pending->postChainGraph, nullptr, ChannelLayout::Stereo, setup);
    }
    return build;
}

bool GlobalChainEngine::CommitSwap()
{
    if (!pending)
        return false;
    retired.emplace(std::move(current));
    current = std::move(*pending);
    pending.reset();
    if (pendingPreExecutor && pendingPostExecutor) {
        reaper->RetireExecutor(std::move(preExecutor));
        reaper->RetireExecutor(std::move(postExecutor));
        preExecutor = std::move(pendingPreExecutor);
        postExecutor = std::move(pendingPostExecutor);
        rebuildPending = false;
    } else {
        pendingPreExecutor.reset();
        pendingPostExecutor.reset();
    }
    return true;
}

} // namespace raredazo
