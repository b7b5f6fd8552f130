/*
 * Keeps the configuration in force and the executors that run it in step. In place, Adopt stores a
 * configuration and EnsureUpToDate reloads the existing executors if the graphs changed. By swap,
 * PrepareSwap loads new executors beside the running ones, PreparePendingFor adapts them if the
 * setup has changed since, and CommitSwap exchanges the pointers. The flag rebuildPending links
 * both ways: it stays raised until a rebuild or a swap with new executors has brought the graphs
 * into use.
 */
#include "engine/mixer/GlobalChainEngine.h"

#include <exception>
#include <utility>

#include "engine/mixer/DspReaper.h"
#include "engine/mixer/GlobalChainEditor.h"

namespace raredazo {

GlobalChainEngine::GlobalChainEngine(DspReaper* reaperThread)
    : reaper(reaperThread),
      preExecutor(std::make_unique<SignalGraphExecutor>()),
      postExecutor(std::make_unique<SignalGraphExecutor>()) {}

// Executors are destroyed here on the calling thread, the pending ones first, and do not pass
// through the reaper.
GlobalChainEngine::~GlobalChainEngine() {
    pendingPostExecutor.reset();
    pendingPreExecutor.reset();
    pending.reset();
    postExecutor.reset();
    preExecutor.reset();
}

bool PrepareExecutorForOwner(SignalGraphExecutor& executor, double sampleRate, int maxBlockSize, const LogLine& log,
                             const std::string& owner) {
    std::string failure;
    try {
        executor.Prepare(sampleRate, maxBlockSize);
        return true;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // An empty std::function throws when called, hence the test.
    if (log) log("Effect preparation failed (" + owner + "), the effect passes audio through: " + failure);
    return false;
}

// Prepare comes last, after the graph and the settings are in place. Its result is dropped on
// purpose of the flow: a chain with a failed effect is still put to use, and the failure is only
// logged.
void GlobalChainEngine::Load(SignalGraphExecutor& exec, const SignalGraph& graph, const double* inputGain,
                             ChannelLayout layout, const ExecutorSetup& setup, const char* chainName) const {
    exec.SetResourceLibrary(setup.resourceLibrary);
    exec.SetInputLayout(layout);
    exec.SetDualMono(setup.dualMono);
    if (setup.nodeTypeConfigDefaults != nullptr) exec.SeedNodeTypeConfigDefaults(*setup.nodeTypeConfigDefaults);
    exec.SetGraph(graph);
    if (inputGain != nullptr) exec.SetInputGainDb(*inputGain);
    exec.SetTelemetryEnabled(setup.telemetryEnabled);
    PrepareExecutorForOwner(exec, setup.sampleRate, setup.maxBlockSize, log, chainName);
}

bool GlobalChainEngine::Adopt(GlobalSignalChainConfig config) {
    // The comparison must precede the move. Only graphs count: a configuration that differs in
    // scalars alone is stored, but returns false and requests no rebuild.
    const bool changed =
        !(config.preChainGraph == current.preChainGraph && config.postChainGraph == current.postChainGraph);
    current = std::move(config);
    // Raised but not lowered here, since an earlier change may still be waiting for its rebuild.
    if (changed) rebuildPending = true;
    return changed;
}

bool GlobalChainEngine::EnsureUpToDate(const ExecutorSetup& setup) {
    // With an unprepared setup the flag stays raised, so the rebuild takes place at the first call
    // with a prepared one.
    if (!setup.prepared || !rebuildPending) return false;
    Rebuild(setup);
    return true;
}

void GlobalChainEngine::Rebuild(const ExecutorSetup& setup) {
    SignalGraph pre = current.preChainGraph;
    if (global_chain::IsEmptyGraph(pre)) {
        pre = GlobalSignalChainConfig::BuildDefaultPreChainGraph();
        // The default is written back so that later comparisons and control edits work on the
        // graph that is running.
        current.preChainGraph = pre;
    }
    Load(*preExecutor, GlobalChainEditor::LivePreChain(pre), &current.inputGain, setup.inputLayout, setup,
         "global pre-chain");

    SignalGraph post = current.postChainGraph;
    if (global_chain::IsEmptyGraph(post)) {
        post = GlobalSignalChainConfig::BuildDefaultPostChainGraph();
        current.postChainGraph = post;
    }
    // The post-chain is loaded as stereo whatever the input layout, and null leaves its input gain
    // alone.
    Load(*postExecutor, post, nullptr, ChannelLayout::Stereo, setup, "global post-chain");
    rebuildPending = false;
}

bool GlobalChainEngine::PrepareSwap(GlobalSignalChainConfig config, const ExecutorSetup& setup) {
    // Decided before config is moved away. If only the output gain differs and no rebuild is due,
    // no executors are built and the commit keeps the running ones.
    const bool build = setup.prepared && (!(config.preChainGraph == current.preChainGraph) ||
                                          !(config.postChainGraph == current.postChainGraph) || rebuildPending);
    // Drops a prepared swap that was not committed, and frees the configuration replaced by the
    // last commit.
    pendingPreExecutor.reset();
    pendingPostExecutor.reset();
    retired.reset();
    pending = std::move(config);
    if (build) {
        pendingPreExecutor = std::make_unique<SignalGraphExecutor>();
        pendingPostExecutor = std::make_unique<SignalGraphExecutor>();
        Load(*pendingPreExecutor, GlobalChainEditor::LivePreChain(pending->preChainGraph), &pending->inputGain,
             setup.inputLayout, setup, "global pre-chain");
        Load(*pendingPostExecutor, pending->postChainGraph, nullptr, ChannelLayout::Stereo, setup, "global post-chain");
    }
    return build;
}

void GlobalChainEngine::PreparePendingFor(const ExecutorSetup& setup) {
    if (!setup.prepared) return;
    const std::pair<SignalGraphExecutor*, const char*> chains[] = {{pendingPreExecutor.get(), "global pre-chain"},
                                                                   {pendingPostExecutor.get(), "global post-chain"}};
    for (const auto& [executor, name] : chains)
        if (executor != nullptr && NeedsPreparationFor(*executor, setup.sampleRate, setup.maxBlockSize))
            PrepareExecutorForOwner(*executor, setup.sampleRate, setup.maxBlockSize, log, name);
}

bool GlobalChainEngine::CommitSwap() {
    if (!pending) return false;
    // Graphs that changed without executors built for them (the swap was
    // prepared before the mixer was) are loaded by the next EnsureUpToDate.
    if (!(pendingPreExecutor && pendingPostExecutor) &&
        !(pending->preChainGraph == current.preChainGraph && pending->postChainGraph == current.postChainGraph))
        rebuildPending = true;
    // PrepareSwap left retired empty, so this frees no older configuration. The graph comparison
    // above needs current intact and therefore has to come first.
    retired.emplace(std::move(current));
    current = std::move(*pending);
    pending.reset();
    if (pendingPreExecutor && pendingPostExecutor) {
        // Handing the old executors over leaves these pointers null, so the assignments below
        // destroy nothing under the engine mutex.
        reaper->RetireExecutor(std::move(preExecutor));
        reaper->RetireExecutor(std::move(postExecutor));
        preExecutor = std::move(pendingPreExecutor);
        postExecutor = std::move(pendingPostExecutor);
        // The new executors were loaded from the graphs that have just become current, so an
        // earlier rebuild request is met too.
        rebuildPending = false;
    } else {
        pendingPreExecutor.reset();
        pendingPostExecutor.reset();
    }
    return true;
}

}  // namespace raredazo
