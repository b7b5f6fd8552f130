#pragma once

#include <memory>
#include <optional>

#include "engine/graph/SignalGraphExecutor.h"
#include "engine/mixer/GlobalSignalChainConfig.h"

namespace raredazo {

class DspReaper;

// The global chain configuration in force and the two executors that run it.
// A new configuration reaches them per control (GlobalChainEditor), by swap
// (PrepareSwap without the engine mutex, CommitSwap with it; replaced executors
// go to the retirement thread) or in place (Adopt, then EnsureUpToDate).
// Unchanged graphs are never reloaded, except by the mixer's Prepare.
class GlobalChainEngine {
public:
    explicit GlobalChainEngine(DspReaper* reaper);
    ~GlobalChainEngine();
    GlobalChainEngine(const GlobalChainEngine&) = delete;
    GlobalChainEngine& operator=(const GlobalChainEngine&) = delete;

    static void Load(SignalGraphExecutor& exec, const SignalGraph& graph, const double* inputGain,
                     ChannelLayout layout, const ExecutorSetup& setup);

    bool Adopt(GlobalSignalChainConfig config);
    bool EnsureUpToDate(const ExecutorSetup& setup);
    void Rebuild(const ExecutorSetup& setup);
    bool PrepareSwap(GlobalSignalChainConfig config, const ExecutorSetup& setup);
    bool CommitSwap();

    DspReaper* reaper;
    GlobalSignalChainConfig current;
    std::unique_ptr<SignalGraphExecutor> preExecutor;
    std::unique_ptr<SignalGraphExecutor> postExecutor;
    bool rebuildPending = true;
    std::optional<GlobalSignalChainConfig> pending;
    // The configuration a swap replaced: the commit runs under the engine
    // mutex, so it is freed by the next PrepareSwap (or the destructor) instead.
    std::optional<GlobalSignalChainConfig> retired;
    std::unique_ptr<SignalGraphExecutor> pendingPreExecutor;
    std::unique_ptr<SignalGraphExecutor> pendingPostExecutor;
};

} // namespace raredazo
