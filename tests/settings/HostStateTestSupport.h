#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "engine/presets/Preset.h"
#include "tests/support/FakePluginHost.h"

namespace raredazo::test {

// A fake host whose message thread is the thread that made it: other threads
// post to a locked queue, and the test runs the posted callbacks (Pump) when
// it wants the message thread to be free; until then it is "blocked".
class PumpedHost : public FakePluginHost {
public:
    void RunOnMainThread(std::function<void()> task) override {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(task));
        wake.notify_all();
    }
    bool IsMessageThread() const override { return std::this_thread::get_id() == messageThreadId; }

    // Runs what is posted now and what the callbacks post meanwhile.
    int Pump() {
        int count = 0;
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard lock(mutex);
                if (posted.empty())
                    return count;
                task = std::move(posted.front());
                posted.pop_front();
            }
            task();
            ++count;
        }
    }

    // Pumps until the condition holds (checked between callbacks) or the time runs out.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::unique_lock lock(mutex);
            wake.wait_for(lock, std::chrono::milliseconds(1), [this] { return !posted.empty(); });
            lock.unlock();
            Pump();
        }
        return true;
    }

    std::size_t PostedCount() {
        std::lock_guard lock(mutex);
        return posted.size();
    }

    std::thread::id messageThreadId = std::this_thread::get_id();

private:
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> posted;
};

// A small preset of gain nodes that every build can run.
inline Preset GainPreset(const std::string& id, int nodes = 2) {
    Preset preset;
    preset.id = id;
    preset.name = "Preset " + id;
    for (int i = 0; i < nodes; ++i) {
        GraphNode node;
        node.id = "g" + std::to_string(i);
        node.type = "gain";
        node.params["gain"] = -1.0 * i;
        preset.graph.nodes.push_back(node);
    }
    return preset;
}

}  // namespace raredazo::test
