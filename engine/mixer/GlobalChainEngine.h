#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/graph/SignalGraphExecutor.h"
#include "engine/mixer/GlobalSignalChainConfig.h"

namespace raredazo {

class DspReaper;

// Receives one line for the session log.
using LogLine = std::function<void(const std::string&)>;

// Prepares an executor on behalf of its owner. An effect whose Prepare throws
// is left passing audio through by the executor (every other one is still
// prepared); the failure is caught here and reported to `log` as a line that
// names `owner`. Returns false after such a failure.
bool PrepareExecutorForOwner(SignalGraphExecutor& executor, double sampleRate, int maxBlockSize, const LogLine& log,
                             const std::string& owner);

// True when the executor has not been prepared for this rate and block size.
// Inline: a commit asks it under the engine mutex.
inline bool NeedsPreparationFor(const SignalGraphExecutor& executor, double sampleRate, int maxBlockSize) {
    return !executor.IsPrepared() || executor.GetSampleRate() != sampleRate ||
           executor.GetMaxBlockSize() != maxBlockSize;
}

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

    void Load(SignalGraphExecutor& exec, const SignalGraph& graph, const double* inputGain, ChannelLayout layout,
              const ExecutorSetup& setup, const char* chainName) const;

    bool Adopt(GlobalSignalChainConfig config);
    bool EnsureUpToDate(const ExecutorSetup& setup);
    void Rebuild(const ExecutorSetup& setup);
    bool PrepareSwap(GlobalSignalChainConfig config, const ExecutorSetup& setup);
    // Brings executors built by PrepareSwap to the setup's rate and block size
    // when the mixer was prepared again in between (with the engine mutex).
    void PreparePendingFor(const ExecutorSetup& setup);
    bool CommitSwap();

    DspReaper* reaper;
    LogLine log;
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

}  // namespace raredazo
