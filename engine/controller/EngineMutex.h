#pragma once

#include <mutex>

#include "engine/foundation/RealtimeParallel.h"

namespace raredazo {

// The engine mutex. The audio thread only try-locks it (through the std::mutex
// it is); everyone else locks it with lock(), which returns once no pool
// worker still runs a task an audio block went on without, so that nothing the
// holder changes is in a late worker's hands.
class EngineMutex : public std::mutex {
public:
    void lock() {
        std::mutex::lock();
        rtparallel::RealtimeTaskPool::WaitForLateTasks();
    }
};

}  // namespace raredazo
