#pragma once

// A real JACK server for the standalone's device tests (jackd with its dummy
// driver, private to each test through JACK_DEFAULT_SERVER), and a count of
// the audio device's callbacks, which tells that sound runs whatever the
// processor is.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <juce_audio_devices/juce_audio_devices.h>

extern char** environ;

namespace standalone_test {

inline bool jackdInstalled() {
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (::access((std::string(folder) + "/jackd").c_str(), X_OK) == 0) return true;
    return false;
}

// One jackd with the dummy driver under the given server name (2 capture and
// 2 playback ports); its output goes to /dev/null.
class DummyJackServer {
public:
    explicit DummyJackServer(std::string serverName) : name(std::move(serverName)) {}
    ~DummyJackServer() { stop(); }

    bool start(int rate = 48000, int period = 128) {
        stop();
        const std::string rateText = std::to_string(rate), periodText = std::to_string(period);
        std::vector<const char*> argv{
            "jackd", "-n", name.c_str(), "-d", "dummy", "-r", rateText.c_str(), "-p", periodText.c_str(),
            "-C",    "2",  "-P",         "2",  nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const int failed = posix_spawnp(&pid, "jackd", &actions, nullptr, const_cast<char**>(argv.data()), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) pid = -1;
        return pid > 0;
    }

    // Waits, without running the message loop, until the server lists its
    // ports (to a client of this process's JACK_DEFAULT_SERVER).
    bool waitUntilServing(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        std::unique_ptr<juce::AudioIODeviceType> probe(juce::AudioIODeviceType::createAudioIODeviceType_JACK());
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            probe->scanForDevices();
            if (probe->getDeviceNames(false).contains("system")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // SIGTERM lets the server tell its clients; SIGKILL leaves them to find
    // out. A paused server is woken to take the signal.
    void stop(int signal = SIGTERM) {
        if (pid <= 0) return;
        ::kill(pid, signal);
        ::kill(pid, SIGCONT);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }

    // A server that hangs: it runs no more cycles and answers nobody until resumed.
    void pause() const {
        if (pid > 0) ::kill(pid, SIGSTOP);
    }
    void resume() const {
        if (pid > 0) ::kill(pid, SIGCONT);
    }

    bool running() const { return pid > 0; }

private:
    std::string name;
    pid_t pid = -1;
};

// Added to a device manager, counts the blocks its device delivers; adds
// silence to the output.
class DeviceBlockCounter final : public juce::AudioIODeviceCallback {
public:
    void audioDeviceIOCallbackWithContext(const float* const*, int, float* const* outputs, int outputCount, int samples,
                                          const juce::AudioIODeviceCallbackContext&) override {
        for (int c = 0; c < outputCount; ++c)
            if (outputs[c] != nullptr) juce::FloatVectorOperations::clear(outputs[c], samples);
        blocks.fetch_add(1, std::memory_order_relaxed);
    }
    void audioDeviceAboutToStart(juce::AudioIODevice*) override {}
    void audioDeviceStopped() override {}

    long count() const { return blocks.load(std::memory_order_relaxed); }

private:
    std::atomic<long> blocks{0};
};

}  // namespace standalone_test
