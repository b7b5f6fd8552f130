#pragma once

// A small CLAP host for the plug-in's tests: it loads a CLAP library (from a
// file, or the entry linked into the test), creates instances, answers their
// host calls, runs a main loop of timers and file descriptors, and drives
// processing with audio and events.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/timer-support.h>
#include <clap/plugin-factory.h>

#include "plugin/ClapExtensions.h"

namespace quillmoor::clap::test {

class ClapLibrary {
public:
    // Loads the file with dlopen; Error() says what went wrong.
    explicit ClapLibrary(const std::string& path);
    // The entry linked into this program.
    explicit ClapLibrary(const clap_plugin_entry_t& entry);
    ~ClapLibrary();
    ClapLibrary(const ClapLibrary&) = delete;
    ClapLibrary& operator=(const ClapLibrary&) = delete;

    const clap_plugin_entry_t* Entry() const { return mEntry; }
    const clap_plugin_factory_t* Factory() const { return mFactory; }
    const std::string& Error() const { return mError; }

private:
    void Start(const char* path);

    void* mHandle = nullptr;
    const clap_plugin_entry_t* mEntry = nullptr;
    const clap_plugin_factory_t* mFactory = nullptr;
    bool mInitialised = false;
    std::string mError;
};

// Input events, kept sorted by time as CLAP requires.
class InputEvents {
public:
    void Midi(uint32_t time, uint8_t status, uint8_t data1, uint8_t data2);
    void SysEx(uint32_t time, std::vector<uint8_t> bytes);
    void Param(uint32_t time, clap_id id, double value);
    void Clear();
    const clap_input_events_t* List();

private:
    struct Stored {
        uint32_t time;
        std::vector<unsigned char> event;
        std::vector<uint8_t> payload;
    };
    std::vector<Stored> mEvents;
    std::vector<const clap_event_header_t*> mOrdered;
    clap_input_events_t mList{};
};

struct OutputEvent {
    uint32_t time = 0;
    uint16_t type = 0;
    std::vector<uint8_t> bytes;  // MIDI or SysEx bytes
};

class OutputEvents {
public:
    const clap_output_events_t* List();
    std::vector<OutputEvent> events;
    bool outOfOrder = false;

private:
    clap_output_events_t mList{};
};

struct HostFeatures {
    bool timers = true;
    bool fds = true;
};

class ClapTestHost {
public:
    ClapTestHost(const clap_plugin_factory_t* factory, const char* pluginId, HostFeatures features = {});
    ~ClapTestHost();
    ClapTestHost(const ClapTestHost&) = delete;
    ClapTestHost& operator=(const ClapTestHost&) = delete;

    // Null when the factory refused.
    const clap_plugin_t* Plugin() const { return mPlugin; }
    template <typename T>
    const T* Extension(const char* id) const {
        return static_cast<const T*>(mPlugin->get_extension(mPlugin, id));
    }

    bool Activate(double sampleRate, uint32_t maxFrames);
    void Deactivate();
    // Processes one block: `inputs` and `outputs` hold one vector per channel.
    clap_process_status Process(const std::vector<std::vector<float>>& inputs, std::vector<std::vector<float>>& outputs,
                                InputEvents& in, OutputEvents& out, const clap_event_transport_t* transport = nullptr);
    // State through streams that move at most `chunk` bytes per call.
    std::optional<std::string> SaveState(size_t chunk = 1000);
    bool LoadState(const std::string& state, size_t chunk = 1000);
    // Runs the main loop (descriptors, timers, main-thread callbacks).
    void Pump(std::chrono::milliseconds duration);
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    void Destroy();

    // What the plug-in asked of the host.
    std::atomic<int> callbackRequests{0};
    int restartRequests = 0;
    int latencyChanges = 0;
    int dirtyMarks = 0;
    uint32_t paramRescanFlags = 0;
    int paramRescans = 0;
    std::vector<std::pair<uint32_t, uint32_t>> resizeRequests;
    std::map<int, uint32_t> fds;
    std::map<clap_id, uint32_t> timers;

private:
    static ClapTestHost& From(const clap_host_t* host);
    const void* HostExtension(const char* id) const;

    HostFeatures mFeatures;
    clap_host_t mHost{};
    const clap_plugin_t* mPlugin = nullptr;
    bool mActive = false;
    clap_id mNextTimer = 1;
    std::atomic<bool> mCallbackPending{false};
    std::map<clap_id, std::chrono::steady_clock::time_point> mTimerDue;
    int64_t mSteadyTime = 0;
};

}  // namespace quillmoor::clap::test
