#pragma once

#include <mutex>

#include "engine/controller/PluginController.h"

namespace raredazo {

// The engine mutex held for one commit of preset management. The audio thread
// try-locks the mutex, spins on the try-lock for up to 10 us, then waits for
// it once with a deadline (15% of its block's period, at least 50 us and at
// most 1 ms), tries once more and skips the block when it is still held, so
// what runs inside is kept to moves of finished values and pointer hand-overs;
// nothing is built, serialised or freed in it. The mixer's commit scope is
// opened before the mutex is taken and closed after it is released (bringing
// the staged voice up to date and what the commit touches into cache before,
// the voices it took out to the retirement thread after). The controller's
// commit probe, when set, sees the start and end of every such hold.
class EngineCommitLock {
public:
    explicit EngineCommitLock(PluginController& controller)
        : controller_(controller), commitScope_(controller.mixer), lock_(controller.engineMutex) {
        if (controller_.engineCommitProbe) controller_.engineCommitProbe(true);
    }
    ~EngineCommitLock() {
        if (controller_.engineCommitProbe) controller_.engineCommitProbe(false);
    }
    EngineCommitLock(const EngineCommitLock&) = delete;
    EngineCommitLock& operator=(const EngineCommitLock&) = delete;

private:
    PluginController& controller_;
    MultiPresetMixer::CommitScope commitScope_;
    std::lock_guard<EngineMutex> lock_;
};

}  // namespace raredazo
