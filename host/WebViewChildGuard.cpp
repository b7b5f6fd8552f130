#include "host/WebViewChildGuard.h"

#include "host/WebViewTimerSlack.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quillmoor::host {
namespace {

constexpr const char* kChildFlag = "--juce-gtkwebkitfork-child";

// WebKit names its data and cache folders after GLib's program name; set it
// before GTK starts. GLib is loaded here when it is not yet (the child loads
// GTK and WebKit at run time, which then use this same copy).
void setFixedProgramName() {
    void* glib = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (glib == nullptr) return;
    using SetProgramName = void (*)(const char*);
    if (auto* setName = reinterpret_cast<SetProgramName>(::dlsym(glib, "g_set_prgname"))) setName(kWebViewProgramName);
}

// JUCE ends a child that has not ended 1.5 s after it was asked to with
// SIGTERM, and then waits until the child reports a normal exit: killed by
// the signal, it never does, and the program waits for ever. A child that a
// loaded machine did not run in time ends here, as an exit of its own.
void exitOnTerminate(int) {
    ::_exit(128 + SIGTERM);
}

void exitNormallyOnTerminate() {
    struct sigaction action {};
    action.sa_handler = exitOnTerminate;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
}

// Ends the process once nobody can write to the pipe any more: the parent has
// gone (ended, crashed or killed) and with it the last copy of the write end.
void watchInputPipe(int fd) {
    pollfd watched{fd, 0, 0};  // no events asked for: hang-up and errors are always reported
    for (;;) {
        watched.revents = 0;
        const int ready = ::poll(&watched, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) ::_exit(0);
    }
}

}  // namespace

bool GuardWebViewChildProcess(int argc, const char* const* argv) {
    if (argv == nullptr) return false;
    int flag = -1;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) {
        if (std::strcmp(argv[i], kChildFlag) == 0) {
            flag = i;
            break;
        }
    }
    if (flag < 0 || flag + 1 >= argc || argv[flag + 1] == nullptr) return false;
    char* end = nullptr;
    const long inputFd = std::strtol(argv[flag + 1], &end, 10);
    if (end == argv[flag + 1] || *end != '\0' || inputFd < 0 || inputFd > 1 << 20) return false;

    // Forked under the wide slack the web view's reader starts with: before
    // any thread or process of this child, the slack of an ordinary program.
    UseOrdinaryTimerSlack();
    exitNormallyOnTerminate();
    // The parent may already be gone by now; the pipe watcher covers that case.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    setFixedProgramName();
    std::thread(watchInputPipe, static_cast<int>(inputFd)).detach();
    return true;
}

}  // namespace quillmoor::host
