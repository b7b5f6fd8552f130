#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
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
                if (posted.empty()) return count;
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
            if (std::chrono::steady_clock::now() > deadline) return false;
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

// A small preset of gain nodes that every build can run, as a stored preset reads back.
inline Preset GainPreset(const std::string& id, int nodes = 2) {
    Preset preset;
    preset.id = id;
    preset.name = "Preset " + id;
    for (int i = 0; i < nodes; ++i) {
        GraphNode node;
        node.id = "g" + std::to_string(i);
        node.type = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";  // the gain effect
        node.params["gain"] = -1.0 * i;
        preset.graph.nodes.push_back(node);
    }
    return preset;
}

}  // namespace raredazo::test

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "engine/controller/PluginController.h"
#include "tests/foundation/FoundationTestFolder.h"

namespace raredazo::test {

// HOME in a fresh temporary folder and controllers on it, each with its own
// pumped host (the test thread is their message thread).
class PumpedControllerFixture : public ::testing::Test {
protected:
    struct Instance {
        PumpedHost host;
        std::unique_ptr<PluginController> controller;
    };

    std::unique_ptr<Instance> MakeInstance(bool standalone = false) {
        auto instance = std::make_unique<Instance>();
        instance->host.userDataPath = home.Path() / ".config" / "Quillmoor Guitar";
        instance->host.standalone = standalone;
        instance->controller = std::make_unique<PluginController>(instance->host);
        instance->controller->Initialize();
        return instance;
    }

    std::filesystem::path SettingsFolder() const {
        return home.Path() / ".config" / "Quillmoor Guitar" / "data" / "v1";
    }

    std::string SessionLog() const {
        std::ifstream in(SettingsFolder() / "logs" / "session-log.txt");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    raredazo::testing::TempFolder home;
    raredazo::testing::ScopedEnv homeEnv{"HOME", home.Path().string()};
    raredazo::testing::ScopedEnv rootEnv{"QUILLMOOR_RESOURCE_ROOT", std::nullopt};
};

}  // namespace raredazo::test
