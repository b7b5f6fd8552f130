#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <juce_events/juce_events.h>

namespace raredazo::hosted {

// True on JUCE's message thread, and where no message manager exists (then
// there is no message thread to defer to).
inline bool OnMessageThreadOrNone() {
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    return manager == nullptr || manager->isThisTheMessageThread();
}

// Runs `task` on the message thread and waits for its result (JUCE 8.0.6 has
// no synchronous call of its own). On the message thread, or with no message
// manager, it runs at once. Nothing when the call cannot be posted, when the
// message loop drops it unrun (its queue cleared at shutdown), when the
// manager goes away while waiting, or when the task throws: a caller never
// waits forever.
template <typename Result>
std::optional<Result> CallOnMessageThreadSync(std::function<Result()> task) {
    if (OnMessageThreadOrNone()) {
        try {
            return task();
        } catch (...) {
            return std::nullopt;
        }
    }

    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::optional<Result> result;
    };
    // Marks the call finished when the last copy of the posted function goes,
    // whether it ran or was dropped.
    struct Finisher {
        std::shared_ptr<Shared> shared;
        explicit Finisher(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
        Finisher(const Finisher&) = delete;
        Finisher& operator=(const Finisher&) = delete;
        ~Finisher() {
            {
                std::lock_guard lock(shared->mutex);
                shared->finished = true;
            }
            shared->done.notify_all();
        }
    };

    auto shared = std::make_shared<Shared>();
    {
        auto finisher = std::make_shared<Finisher>(shared);
        const bool posted = juce::MessageManager::callAsync([finisher, task = std::move(task)]() mutable {
            std::optional<Result> result;
            try {
                result = task();
            } catch (...) {
            }
            std::lock_guard lock(finisher->shared->mutex);
            finisher->shared->result = std::move(result);
        });
        if (!posted) return std::nullopt;
    }

    std::unique_lock lock(shared->mutex);
    while (!shared->finished) {
        if (shared->done.wait_for(lock, std::chrono::milliseconds(50)) == std::cv_status::timeout &&
            juce::MessageManager::getInstanceWithoutCreating() == nullptr)
            return std::nullopt;
    }
    return std::move(shared->result);
}

}  // namespace raredazo::hosted
