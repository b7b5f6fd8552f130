/*
 * Bridges signals to the message thread through one process-wide, non-blocking pipe. The
 * constructor opens it once, registers the reader and then installs the handlers; the destructor
 * undoes the last two in reverse and leaves the pipe open for a later instance.
 */
#include "host/standalone/QuitSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <juce_events/juce_events.h>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

// Read end [0] watched by the message loop, write end [1] used by the handler.
int wakePipe[2] = {-1, -1};
std::array<struct sigaction, std::size(kSignals)> previousActions{};

void onSignal(int) {
    // The handler may interrupt code that is about to read errno, and write can change it.
    const int savedErrno = errno;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wakePipe[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void()> onQuit) : onQuitRequested(std::move(onQuit)) {
    if (wakePipe[0] < 0 && ::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wakePipe[0] = wakePipe[1] = -1;
        return;
    }
    juce::LinuxEventLoop::registerFdCallback(wakePipe[0], [this](int fd) {
        char bytes[64];
        // Read until the pipe is empty, so signals that pile up before the loop wakes make one
        // quit request.
        while (::read(fd, bytes, sizeof bytes) > 0) {
        }
        if (onQuitRequested) onQuitRequested();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previousActions[i]);
    installed = true;
}

QuitSignals::~QuitSignals() {
    if (!installed) return;
    // A signal from now on gets the program's earlier handling again.
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previousActions[i], nullptr);
    juce::LinuxEventLoop::unregisterFdCallback(wakePipe[0]);
}
