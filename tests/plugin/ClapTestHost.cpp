/*
 * Loads a CLAP entry, creates a plug-in instance from its factory and plays the host's side of
 * every later exchange. Control goes from the library's start-up to the factory, then to an
 * instance that is initialised, activated, processed and destroyed in that order. CLAP's C
 * callbacks carry no C++ object, so each one finds its owner through a context pointer and records
 * what the plug-in asked for. Timers, descriptors and callback requests recorded this way are
 * served later by the pump loop, on the thread that calls it. The library object has to outlive
 * the instances made from it.
 */
#include "tests/plugin/ClapTestHost.h"

#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

namespace quillmoor::clap::test {

// ---------------------------------------------------------------------------
// Library

ClapLibrary::ClapLibrary(const std::string& path) {
    // RTLD_NOW resolves undefined functions here, so a library with a missing symbol fails with a
    // dlerror() text instead of in the middle of a later call. RTLD_LOCAL keeps its symbols from
    // satisfying those of libraries loaded afterwards.
    mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (mHandle == nullptr) {
        const char* error = dlerror();
        mError = error != nullptr ? error : "dlopen failed";
        return;
    }
    // clap_entry is a data symbol, so dlsym() yields the address of the struct itself and a cast
    // is enough.
    mEntry = static_cast<const clap_plugin_entry_t*>(dlsym(mHandle, "clap_entry"));
    if (mEntry == nullptr) {
        mError = "no clap_entry";
        return;
    }
    Start(path.c_str());
}

ClapLibrary::ClapLibrary(const clap_plugin_entry_t& entry) : mEntry(&entry) {
    Start("");
}

void ClapLibrary::Start(const char* path) {
    // The order matters: an entry with an incompatible version is not initialised at all. On
    // either refusal mInitialised stays false, so the destructor makes no unmatched deinit() call,
    // and Factory() stays null.
    if (!clap_version_is_compatible(mEntry->clap_version) || !mEntry->init(path)) {
        mError = "entry refused to start";
        return;
    }
    mInitialised = true;
    // CLAP allows get_factory() after a successful init(). A null factory still leaves the library
    // initialised, so deinit() runs at the end in that case too.
    mFactory = static_cast<const clap_plugin_factory_t*>(mEntry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (mFactory == nullptr) mError = "no plug-in factory";
}

// The library is never closed, as most hosts leave a plug-in library mapped:
// what its statics hold at exit then stays reachable for the leak checker
// instead of being torn off with the unmapped library.
ClapLibrary::~ClapLibrary() {
    // Instances must already be destroyed at this point, because their code depends on what init()
    // set up.
    if (mInitialised) mEntry->deinit();
}

// ---------------------------------------------------------------------------
// Events

namespace {

// Events of different sizes share one container as raw bytes, which requires T to be trivially
// copyable.
template <typename T>
std::vector<unsigned char> Bytes(const T& event) {
    std::vector<unsigned char> bytes(sizeof(T));
    std::memcpy(bytes.data(), &event, sizeof(T));
    return bytes;
}

// The size is that of the whole event struct, header included, so a reader can step over or copy
// an event without knowing its type.
clap_event_header_t Header(uint32_t size, uint32_t time, uint16_t type) {
    return {size, time, CLAP_CORE_EVENT_SPACE_ID, type, 0};
}

}  // namespace

void InputEvents::Midi(uint32_t time, uint8_t status, uint8_t data1, uint8_t data2) {
    clap_event_midi_t event{Header(sizeof(clap_event_midi_t), time, CLAP_EVENT_MIDI), 0, {status, data1, data2}};
    mEvents.push_back({time, Bytes(event), {}});
}

void InputEvents::SysEx(uint32_t time, std::vector<uint8_t> bytes) {
    // The buffer pointer stays null until List() points it at the stored payload. The size is
    // taken here because the bytes are moved away when the entry is stored.
    clap_event_midi_sysex_t event{Header(sizeof(clap_event_midi_sysex_t), time, CLAP_EVENT_MIDI_SYSEX), 0, nullptr,
                                  static_cast<uint32_t>(bytes.size())};
    mEvents.push_back({time, Bytes(event), std::move(bytes)});
}

void InputEvents::Param(uint32_t time, clap_id id, double value) {
    // The cookie is null, so the plug-in has to find the parameter by its id. The four -1 values
    // are CLAP's wildcards for note, port, channel and key, which makes this a change for the
    // whole plug-in and not for one voice.
    clap_event_param_value_t event{
        Header(sizeof(clap_event_param_value_t), time, CLAP_EVENT_PARAM_VALUE), id, nullptr, -1, -1, -1, -1, value};
    mEvents.push_back({time, Bytes(event), {}});
}

// Both containers go together, since mOrdered points into the bytes that mEvents owns.
void InputEvents::Clear() {
    mEvents.clear();
    mOrdered.clear();
}

const clap_input_events_t* InputEvents::List() {
    // Tests may add events in any order: times 100, 300 and 17 come out as 17, 100, 300. The sort
    // is stable, so events at the same time keep the order in which they were added.
    std::stable_sort(mEvents.begin(), mEvents.end(), [](const Stored& a, const Stored& b) { return a.time < b.time; });
    mOrdered.clear();
    for (auto& stored : mEvents) {
        auto* header = reinterpret_cast<clap_event_header_t*>(stored.event.data());
        if (header->type == CLAP_EVENT_MIDI_SYSEX)
            reinterpret_cast<clap_event_midi_sysex_t*>(stored.event.data())->buffer = stored.payload.data();
        // The pointers refer to the stored bytes and hold until Clear() or the end of this object.
        // Events added later are missing from the list until List() is called again.
        mOrdered.push_back(header);
    }
    // The callbacks are lambdas without captures, as they must convert to C function pointers, so
    // ctx is their one way back to this object. It must therefore stay where it is while the list
    // is in use.
    mList.ctx = this;
    mList.size = [](const clap_input_events_t* list) {
        return static_cast<uint32_t>(static_cast<InputEvents*>(list->ctx)->mOrdered.size());
    };
    mList.get = [](const clap_input_events_t* list, uint32_t index) -> const clap_event_header_t* {
        auto& ordered = static_cast<InputEvents*>(list->ctx)->mOrdered;
        return index < ordered.size() ? ordered[index] : nullptr;
    };
    return &mList;
}

const clap_output_events_t* OutputEvents::List() {
    mList.ctx = this;
    // The event is copied, because the plug-in's memory need not outlast the push. Events other
    // than MIDI and SysEx keep their time and type with empty bytes, and no push is refused.
    mList.try_push = [](const clap_output_events_t* list, const clap_event_header_t* header) {
        auto& self = *static_cast<OutputEvents*>(list->ctx);
        OutputEvent event;
        event.time = header->time;
        event.type = header->type;
        if (header->type == CLAP_EVENT_MIDI) {
            const auto* midi = reinterpret_cast<const clap_event_midi_t*>(header);
            event.bytes.assign(midi->data, midi->data + 3);
        } else if (header->type == CLAP_EVENT_MIDI_SYSEX) {
            const auto* sysex = reinterpret_cast<const clap_event_midi_sysex_t*>(header);
            event.bytes.assign(sysex->buffer, sysex->buffer + sysex->size);
        }
        // Equal times are in order; 310 followed by 300 is not. The flag stays set once raised, so
        // a test can check it after the whole block.
        if (!self.events.empty() && event.time < self.events.back().time) self.outOfOrder = true;
        self.events.push_back(std::move(event));
        return true;
    };
    return &mList;
}

// ---------------------------------------------------------------------------
// Host

ClapTestHost& ClapTestHost::From(const clap_host_t* host) {
    return *static_cast<ClapTestHost*>(host->host_data);
}

// The host struct is filled before the factory sees it, as the plug-in may call back during
// creation or init(). It holds the address of this object, which is why copying is deleted.
ClapTestHost::ClapTestHost(const clap_plugin_factory_t* factory, const char* pluginId, HostFeatures features)
    : mFeatures(features) {
    mHost.clap_version = CLAP_VERSION;
    mHost.host_data = this;
    mHost.name = "Quillmoor test host";
    mHost.vendor = "Quillmoor";
    mHost.url = "";
    mHost.version = "1.0";
    mHost.get_extension = [](const clap_host_t* host, const char* id) { return From(host).HostExtension(id); };
    mHost.request_restart = [](const clap_host_t* host) { ++From(host).restartRequests; };
    mHost.request_process = [](const clap_host_t*) {};
    // CLAP lets a plug-in call this from any thread, hence the atomic counter and flag. Nothing
    // runs here; the pump makes the on_main_thread() call.
    mHost.request_callback = [](const clap_host_t* host) {
        ++From(host).callbackRequests;
        From(host).mCallbackPending = true;
    };
    mPlugin = factory->create_plugin(factory, &mHost, pluginId);
    // An instance that fails init() is destroyed at once, so Plugin() is null after this failure
    // as well as after a refusal by the factory.
    if (mPlugin != nullptr && !mPlugin->init(mPlugin)) Destroy();
}

ClapTestHost::~ClapTestHost() {
    Destroy();
}

// Can be called repeatedly: the null pointer makes the destructor's call do nothing after an
// explicit one. The timers and fds maps are left alone, so a test can see whether the plug-in
// unregistered its own entries.
void ClapTestHost::Destroy() {
    if (mPlugin == nullptr) return;
    Deactivate();
    mPlugin->destroy(mPlugin);
    mPlugin = nullptr;
}

const void* ClapTestHost::HostExtension(const char* id) const {
    // The tables are static, so the pointers handed out stay valid as long as the plug-in keeps
    // them. All hosts share them, and each callback finds its own host through From().
    static const clap_host_params_t params = {
        [](const clap_host_t* host, clap_param_rescan_flags flags) {
            From(host).paramRescanFlags |= flags;
            ++From(host).paramRescans;
        },
        [](const clap_host_t*, clap_id, clap_param_clear_flags) {},
        [](const clap_host_t*) {},
    };
    static const clap_host_state_t state = {[](const clap_host_t* host) { ++From(host).dirtyMarks; }};
    static const clap_host_latency_t latency = {[](const clap_host_t* host) { ++From(host).latencyChanges; }};
    static const clap_host_timer_support_t timerSupport = {
        [](const clap_host_t* host, uint32_t period, clap_id* id) {
            // Ids count up from 1 and are not reused after unregistering, so a stale id cannot hit
            // a newer timer. The first tick is due one full period after registration.
            auto& self = From(host);
            *id = self.mNextTimer++;
            self.timers[*id] = period;
            self.mTimerDue[*id] = std::chrono::steady_clock::now() + std::chrono::milliseconds(period);
            return true;
        },
        [](const clap_host_t* host, clap_id id) {
            auto& self = From(host);
            self.mTimerDue.erase(id);
            return self.timers.erase(id) == 1;
        },
    };
    static const clap_host_posix_fd_support_t fdSupport = {
        [](const clap_host_t* host, int fd, clap_posix_fd_flags_t flags) {
            // emplace() does not overwrite, so registering a descriptor twice returns false and
            // keeps the first flags. Changing flags goes through the next callback, which refuses
            // unknown descriptors.
            return From(host).fds.emplace(fd, flags).second;
        },
        [](const clap_host_t* host, int fd, clap_posix_fd_flags_t flags) {
            auto& fds = From(host).fds;
            if (fds.count(fd) == 0) return false;
            fds[fd] = flags;
            return true;
        },
        [](const clap_host_t* host, int fd) { return From(host).fds.erase(fd) == 1; },
    };
    static const clap_host_gui_t gui = {
        [](const clap_host_t*) {},
        [](const clap_host_t* host, uint32_t width, uint32_t height) {
            // The request is recorded and accepted, although there is no window to resize. Showing
            // and hiding are refused.
            From(host).resizeRequests.emplace_back(width, height);
            return true;
        },
        [](const clap_host_t*) { return false; },
        [](const clap_host_t*) { return false; },
        [](const clap_host_t*, bool) {},
    };
    // The view makes the comparisons below go by content; comparing the char pointers would test
    // addresses.
    const std::string_view name(id);
    if (name == CLAP_EXT_GUI) return &gui;
    if (name == CLAP_EXT_PARAMS) return &params;
    if (name == CLAP_EXT_STATE) return &state;
    if (name == CLAP_EXT_LATENCY) return &latency;
    // A feature switched off looks to the plug-in like a host without that extension, which forces
    // it onto another way of running its message loop.
    if (name == CLAP_EXT_TIMER_SUPPORT && mFeatures.timers) return &timerSupport;
    if (name == CLAP_EXT_POSIX_FD_SUPPORT && mFeatures.fds) return &fdSupport;
    return nullptr;
}

bool ClapTestHost::Activate(double sampleRate, uint32_t maxFrames) {
    if (mActive) return false;
    mActive = mPlugin->activate(mPlugin, sampleRate, 1, maxFrames);
    // Processing starts as part of activation, so a true result means that Process() may be
    // called. The plug-in has been told to expect blocks of 1 to maxFrames frames.
    if (mActive) mActive = mPlugin->start_processing(mPlugin);
    return mActive;
}

void ClapTestHost::Deactivate() {
    if (!mActive) return;
    // This undoes Activate() in reverse, as CLAP requires processing to stop before deactivation.
    mPlugin->stop_processing(mPlugin);
    mPlugin->deactivate(mPlugin);
    mActive = false;
}

clap_process_status ClapTestHost::Process(const std::vector<std::vector<float>>& inputs,
                                          std::vector<std::vector<float>>& outputs, InputEvents& in, OutputEvents& out,
                                          const clap_event_transport_t* transport) {
    // The first output channel sets the block length, so the other channels, inputs included, need
    // at least as many samples. Without outputs the block has zero frames.
    const uint32_t frames = outputs.empty() ? 0 : static_cast<uint32_t>(outputs[0].size());
    std::vector<float*> inputPointers;
    // CLAP's buffer struct has no const sample pointers, so the cast is needed even for inputs.
    for (const auto& channel : inputs) inputPointers.push_back(const_cast<float*>(channel.data()));
    std::vector<float*> outputPointers;
    for (auto& channel : outputs) outputPointers.push_back(channel.data());
    clap_audio_buffer_t input{inputPointers.data(), nullptr, static_cast<uint32_t>(inputs.size()), 0, 0};
    clap_audio_buffer_t output{outputPointers.data(), nullptr, static_cast<uint32_t>(outputs.size()), 0, 0};

    clap_process_t process{};
    process.steady_time = mSteadyTime;
    process.frames_count = frames;
    process.transport = transport;
    process.audio_inputs = &input;
    process.audio_outputs = &output;
    // An empty channel list is presented as no port at all, not as a port with zero channels.
    process.audio_inputs_count = inputs.empty() ? 0 : 1;
    process.audio_outputs_count = outputs.empty() ? 0 : 1;
    process.in_events = in.List();
    process.out_events = out.List();
    // The block carries the time before this addition: with 512 frames each, the first block
    // starts at 0 and the second at 512.
    mSteadyTime += frames;
    return mPlugin->process(mPlugin, &process);
}

std::optional<std::string> ClapTestHost::SaveState(size_t chunk) {
    auto* state = Extension<clap_plugin_state_t>(CLAP_EXT_STATE);
    struct Sink {
        std::string bytes;
        size_t chunk;
    } sink{{}, chunk};
    clap_ostream_t stream{&sink, [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
                              auto& self = *static_cast<Sink*>(s->ctx);
                              // Accepting less than offered makes the plug-in continue from where
                              // the write stopped. With a chunk of 1000, 2500 bytes take three
                              // calls: 1000, 1000 and 500.
                              const size_t count = std::min<size_t>(size, self.chunk);
                              self.bytes.append(static_cast<const char*>(buffer), count);
                              return static_cast<int64_t>(count);
                          }};
    if (state == nullptr || !state->save(mPlugin, &stream)) return std::nullopt;
    return sink.bytes;
}

bool ClapTestHost::LoadState(const std::string& bytes, size_t chunk) {
    auto* state = Extension<clap_plugin_state_t>(CLAP_EXT_STATE);
    struct Source {
        const std::string& bytes;
        size_t position;
        size_t chunk;
    } source{bytes, 0, chunk};
    clap_istream_t stream{
        &source, [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
            auto& self = *static_cast<Source*>(s->ctx);
            // The last term is what remains unread. Once it reaches zero the callback returns 0,
            // which is how a CLAP stream signals its end.
            const size_t count = std::min({static_cast<size_t>(size), self.chunk, self.bytes.size() - self.position});
            std::memcpy(buffer, self.bytes.data() + self.position, count);
            self.position += count;
            return static_cast<int64_t>(count);
        }};
    return state != nullptr && state->load(mPlugin, &stream);
}

void ClapTestHost::Pump(std::chrono::milliseconds duration) {
    // A condition that is never true makes the loop run for the whole duration.
    PumpUntil([] { return false; }, duration);
}

bool ClapTestHost::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    auto* timerSupport = Extension<clap_plugin_timer_support_t>(CLAP_EXT_TIMER_SUPPORT);
    auto* fdSupport = Extension<clap_plugin_posix_fd_support_t>(CLAP_EXT_POSIX_FD_SUPPORT);
    for (;;) {
        // The condition is tested before the deadline, so one that already holds succeeds even
        // with a zero timeout.
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        // The list is rebuilt on each pass because callbacks may add or remove descriptors. The
        // poll waits at most 2 ms, and does so with an empty list too, which keeps the loop from
        // spinning and timers from running very late.
        std::vector<pollfd> polled;
        for (const auto& [fd, flags] : fds)
            polled.push_back({fd, static_cast<short>((flags & CLAP_POSIX_FD_READ) != 0 ? POLLIN : 0), 0});
        ::poll(polled.data(), polled.size(), 2);
        for (const auto& entry : polled)
            if (entry.revents != 0 && fdSupport != nullptr) fdSupport->on_fd(mPlugin, entry.fd, CLAP_POSIX_FD_READ);
        const auto now = Clock::now();
        for (auto& [id, due] : mTimerDue) {
            if (now < due) continue;
            // The next tick counts from now and not from the missed time, so a late timer does not
            // catch up in a burst: a 10 ms timer noticed 35 ms late fires once and is next due in
            // 10 ms.
            due = now + std::chrono::milliseconds(timers[id]);
            if (timerSupport != nullptr) timerSupport->on_timer(mPlugin, id);
        }
        // The flag is cleared before the call, so a request made during on_main_thread() is kept
        // for the next pass.
        if (mCallbackPending.exchange(false)) mPlugin->on_main_thread(mPlugin);
    }
}

}  // namespace quillmoor::clap::test
