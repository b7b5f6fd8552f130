// A CLAP host as a program of its own, for tests that need a real process
// around the plug-in: it loads the library with dlopen, embeds the editor in a
// window of its own plain Xlib connection and keeps Xlib's default error
// handler, which ends the program on the first X error of any connection, as
// many hosts do.
//   clap-process-host <plugin.clap> cycles <n>   open and close the editor n times
//   clap-process-host <plugin.clap> hold         open the editor, then keep running
//   clap-process-host <plugin.clap> unload       open the editor, then close it,
//                                                destroy the instance and unload
//   clap-process-host <plugin.clap> stalled-close  open the editor, then close it
//                                                while the web view's process is
//                                                held stopped for a while
// Progress goes to standard output, one line at a time.
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugin/ClapTestHost.h"
#include "tests/plugin/ProcessTable.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillmoor::clap::test::ClapTestHost;

Display* gDisplay = nullptr;
Window gParent = 0;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The host's own connection: events read, requests flushed, errors (if any) met.
void ServiceX() {
    XSync(gDisplay, False);
    while (XPending(gDisplay) > 0) {
        XEvent event;
        XNextEvent(gDisplay, &event);
    }
}

void Pump(ClapTestHost& host, std::chrono::milliseconds duration) {
    const auto end = Clock::now() + duration;
    while (Clock::now() < end) {
        host.Pump(20ms);
        ServiceX();
    }
}

bool HasChildWindow() {
    Window root = 0, parentOfParent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(gDisplay, gParent, &root, &parentOfParent, &children, &count) == 0) return false;
    if (children != nullptr) XFree(children);
    return count > 0;
}

bool OpenEditor(ClapTestHost& host, const clap_plugin_gui_t& gui) {
    if (!gui.create(host.Plugin(), CLAP_WINDOW_API_X11, false)) return false;
    clap_window_t window{CLAP_WINDOW_API_X11, {}};
    window.x11 = gParent;
    if (!gui.set_parent(host.Plugin(), &window) || !gui.show(host.Plugin())) return false;
    const auto deadline = Clock::now() + 20s;
    while (!HasChildWindow()) {
        if (Clock::now() > deadline) return false;
        Pump(host, 20ms);
    }
    return true;
}

// This program's own children: the web view's process (WebKit's processes are
// its children, not ours).
std::vector<pid_t> ChildProcesses() {
    std::vector<pid_t> found;
    for (const auto& process : quillmoor::test::ReadProcessTable())
        if (process.parent == getpid() && process.state != 'Z') found.push_back(process.pid);
    return found;
}

void CloseEditor(ClapTestHost& host, const clap_plugin_gui_t& gui) {
    gui.hide(host.Plugin());
    gui.destroy(host.Plugin());
    ServiceX();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <plugin.clap> cycles <n> | hold | unload\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[2];
    gDisplay = XOpenDisplay(nullptr);
    if (gDisplay == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 3;
    }
    gParent = XCreateSimpleWindow(gDisplay, DefaultRootWindow(gDisplay), 0, 0, 1000, 700, 0, 0, 0);
    XMapWindow(gDisplay, gParent);
    XSync(gDisplay, False);

    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    auto* entry = library != nullptr ? static_cast<const clap_plugin_entry_t*>(dlsym(library, "clap_entry")) : nullptr;
    if (entry == nullptr || !entry->init(argv[1])) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], library == nullptr ? dlerror() : "no entry");
        return 4;
    }
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    auto* host = new ClapTestHost(factory, "com.quillmoor.guitar");
    const auto* gui = host->Plugin() != nullptr ? host->Extension<clap_plugin_gui_t>(CLAP_EXT_GUI) : nullptr;
    if (gui == nullptr) {
        std::fprintf(stderr, "no plug-in or no editor\n");
        return 5;
    }

    int status = 0;
    if (mode == "cycles") {
        const int cycles = argc > 3 ? std::atoi(argv[3]) : 1;
        for (int cycle = 1; cycle <= cycles && status == 0; ++cycle) {
            if (!OpenEditor(*host, *gui)) {
                std::fprintf(stderr, "cycle %d: the editor did not open\n", cycle);
                status = 6;
                break;
            }
            Pump(*host, 300ms);
            CloseEditor(*host, *gui);
            Pump(*host, 100ms);
            Say("cycle " + std::to_string(cycle));
        }
    } else if (mode == "hold") {
        if (!OpenEditor(*host, *gui)) return 6;
        Say("open");
        for (;;) Pump(*host, 1000ms);
    } else if (mode == "unload") {
        if (!OpenEditor(*host, *gui)) return 6;
        Pump(*host, 500ms);
        Say("open");
        const auto start = Clock::now();
        CloseEditor(*host, *gui);
        delete host;
        host = nullptr;
        entry->deinit();
        dlclose(library);
        library = nullptr;
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        Say("unloaded " + std::to_string(elapsed.count()) + " ms");
    } else if (mode == "stalled-close") {
        if (!OpenEditor(*host, *gui)) return 6;
        Pump(*host, 500ms);
        Say("open");
        // Stopped for longer than closing waits for the process to end; the
        // editor closes meanwhile, and the process runs again only later.
        const auto stalled = ChildProcesses();
        for (const pid_t child : stalled) kill(child, SIGSTOP);
        std::thread resume([stalled] {
            std::this_thread::sleep_for(2500ms);
            for (const pid_t child : ChildProcesses())
                for (const pid_t stopped : stalled)
                    if (child == stopped) kill(child, SIGCONT);
        });
        CloseEditor(*host, *gui);
        resume.join();
        Say(stalled.empty() ? "no web view process" : "closed");
        Pump(*host, 100ms);
    }
    if (host != nullptr) {
        delete host;
        entry->deinit();
    }
    XDestroyWindow(gDisplay, gParent);
    XCloseDisplay(gDisplay);
    Say("done");
    return status;
}
