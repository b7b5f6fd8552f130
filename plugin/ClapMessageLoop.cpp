#include "plugin/ClapMessageLoop.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "plugin/X11ErrorTrap.h"

namespace juce::detail {
// JUCE's own loop step: polls its descriptors once and runs the callbacks of
// those that are ready; false when nothing was ready.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
}  // namespace juce::detail

namespace quillmoor::clap {
namespace {

// Enough rounds to drain a burst of posted calls, few enough that a flood of
// them cannot hold the host's main thread.
constexpr int kMaxRoundsPerDispatch = 64;

template <typename T>
const T* HostExtension(const clap_host_t* host, const char* id) {
    if (host == nullptr || host->get_extension == nullptr) return nullptr;
    return static_cast<const T*>(host->get_extension(host, id));
}

}  // namespace

ClapMessageLoop::ClapMessageLoop() = default;

ClapMessageLoop::~ClapMessageLoop() {
    Detach();
}

void ClapMessageLoop::Attach(const clap_host_t* host) {
    mHost = host;
    if (auto* timers = HostExtension<clap_host_timer_support_t>(host, CLAP_EXT_TIMER_SUPPORT);
        timers != nullptr && timers->register_timer != nullptr && timers->unregister_timer != nullptr) {
        clap_id id = CLAP_INVALID_ID;
        if (timers->register_timer(host, kTimerPeriodMs, &id)) {
            mTimerSupport = timers;
            mTimerId = id;
        }
    }
    if (auto* fds = HostExtension<clap_host_posix_fd_support_t>(host, CLAP_EXT_POSIX_FD_SUPPORT);
        fds != nullptr && fds->register_fd != nullptr && fds->unregister_fd != nullptr) {
        mFdSupport = fds;
        juce::LinuxEventLoopInternal::registerLinuxEventLoopListener(*this);
        mListening = true;
        SyncFds();
    }
    if (mTimerSupport == nullptr && mFdSupport == nullptr && host != nullptr && host->request_callback != nullptr)
        mWatcher = std::thread([this] { Watch(); });
}

void ClapMessageLoop::Detach() {
    if (mWatcher.joinable()) {
        mStopWatching = true;
        mWatcher.join();
    }
    if (mListening) {
        juce::LinuxEventLoopInternal::deregisterLinuxEventLoopListener(*this);
        mListening = false;
    }
    if (mFdSupport != nullptr)
        for (int fd : mRegisteredFds) mFdSupport->unregister_fd(mHost, fd);
    mRegisteredFds.clear();
    mFdSupport = nullptr;
    if (mTimerSupport != nullptr && mTimerId != CLAP_INVALID_ID) mTimerSupport->unregister_timer(mHost, mTimerId);
    mTimerSupport = nullptr;
    mTimerId = CLAP_INVALID_ID;
}

void ClapMessageLoop::OnTimer(clap_id timerId) {
    if (timerId == mTimerId) DispatchPending();
}

void ClapMessageLoop::OnFd(int fd) {
    if (mRegisteredFds.count(fd) == 0) return;
    // JUCE reads its X connection here: its errors stay ours.
    const X11ErrorTrap trap;
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(fd);
}

void ClapMessageLoop::SyncFds() {
    if (mFdSupport == nullptr) return;
    const std::vector<int> wanted = juce::LinuxEventLoopInternal::getRegisteredFds();
    for (auto it = mRegisteredFds.begin(); it != mRegisteredFds.end();) {
        if (std::find(wanted.begin(), wanted.end(), *it) == wanted.end()) {
            mFdSupport->unregister_fd(mHost, *it);
            it = mRegisteredFds.erase(it);
        } else {
            ++it;
        }
    }
    for (int fd : wanted) {
        if (mRegisteredFds.count(fd) != 0) continue;
        if (mFdSupport->register_fd(mHost, fd, CLAP_POSIX_FD_READ | CLAP_POSIX_FD_ERROR)) mRegisteredFds.insert(fd);
    }
}

void ClapMessageLoop::DispatchPending() {
    // JUCE's windows do their X work here (painting, events): its errors stay ours.
    const X11ErrorTrap trap;
    for (int round = 0; round < kMaxRoundsPerDispatch; ++round)
        if (!juce::detail::dispatchNextMessageOnSystemQueue(true)) break;
}

void ClapMessageLoop::OnMainThread() {
    if (mFdSyncRequested.exchange(false)) SyncFds();
    if (mDispatchRequested.load()) {
        DispatchPending();
        mDispatchRequested = false;
    }
}

void ClapMessageLoop::Watch() {
    // Polls only: reading stays with the main thread. While a callback is
    // pending the descriptors stay readable, so the watcher waits it out.
    std::vector<pollfd> polled;
    while (!mStopWatching) {
        if (mDispatchRequested) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kTimerPeriodMs / 4));
            continue;
        }
        polled.clear();
        for (int fd : juce::LinuxEventLoopInternal::getRegisteredFds()) polled.push_back({fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), static_cast<int>(kTimerPeriodMs)) > 0 && !mStopWatching) {
            mDispatchRequested = true;
            mHost->request_callback(mHost);
        }
    }
}

void ClapMessageLoop::fdCallbacksChanged() {
    // JUCE tells us on whichever thread changed its set; the host may only be
    // called on the main thread, which is JUCE's message thread.
    if (juce::MessageManager::existsAndIsCurrentThread()) {
        SyncFds();
        return;
    }
    mFdSyncRequested = true;
    if (mHost != nullptr && mHost->request_callback != nullptr) mHost->request_callback(mHost);
}

}  // namespace quillmoor::clap
