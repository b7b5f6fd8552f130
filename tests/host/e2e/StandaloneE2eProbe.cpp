// The end-to-end test's eyes, hands and ears on the running program: lists and
// closes X windows, takes screenshots of the X display, and plays a tone into
// the program's JACK inputs while recording its outputs.
//
//   quillmoor_e2e_probe atoms
//   quillmoor_e2e_probe windows
//   quillmoor_e2e_probe close <window title>
//   quillmoor_e2e_probe closable <window title>
//   quillmoor_e2e_probe screenshot <file.ppm> [x y w h]
//   quillmoor_e2e_probe tone <client name> [seconds]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

// The title as the window manager would read it: _NET_WM_NAME, else WM_NAME,
// whatever text type the program used.
std::string windowTitle(Display* display, Window window) {
    for (Atom property : {XInternAtom(display, "_NET_WM_NAME", False), static_cast<Atom>(XA_WM_NAME)}) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                               &remaining, &data) == Success &&
            data != nullptr) {
            std::string title(reinterpret_cast<char*>(data), format == 8 ? count : 0);
            XFree(data);
            if (!title.empty()) return title;
        }
    }
    return {};
}

struct TopLevel {
    Window id;
    std::string title;
    bool mapped;
    bool overrideRedirect;
    int x, y, width, height;
};

std::vector<TopLevel> topLevels(Display* display) {
    std::vector<TopLevel> result;
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return result;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes)) continue;
        result.push_back({children[i], windowTitle(display, children[i]), attributes.map_state == IsViewable,
                          attributes.override_redirect != 0, attributes.x, attributes.y, attributes.width,
                          attributes.height});
    }
    if (children != nullptr) XFree(children);
    return result;
}

// A bare X server has no window manager, and JUCE only uses the window
// manager's atoms when they exist already: create them, so that the program
// handles WM_DELETE_WINDOW (the close button) as under a desktop.
int internWindowManagerAtoms(Display* display) {
    for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                             "WM_STATE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN", "_NET_WM_WINDOW_TYPE",
                             "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_PID", "_MOTIF_WM_HINTS"})
        XInternAtom(display, name, False);
    XSync(display, False);
    return 0;
}

int listWindows(Display* display) {
    // One line a window: mapped override x y w h title
    for (const auto& w : topLevels(display))
        std::printf("%d %d %d %d %d %d %s\n", w.mapped ? 1 : 0, w.overrideRedirect ? 1 : 0, w.x, w.y, w.width, w.height,
                    w.title.c_str());
    return 0;
}

// Whether a window manager would give the mapped window of this title a close
// button: its Motif hints (what JUCE sets) keep a title bar and allow closing.
int closable(Display* display, const std::string& title) {
    const Atom hints = XInternAtom(display, "_MOTIF_WM_HINTS", True);
    for (const auto& w : topLevels(display)) {
        if (!w.mapped || w.title != title) continue;
        bool withCloseButton = true;  // no hints: the window manager decorates it fully
        Atom type = None;
        int format = 0;
        unsigned long count = 0, remaining = 0;
        unsigned char* data = nullptr;
        if (hints != None &&
            XGetWindowProperty(display, w.id, hints, 0, 5, False, AnyPropertyType, &type, &format, &count, &remaining,
                               &data) == Success &&
            data != nullptr) {
            const auto* values = reinterpret_cast<const long*>(data);
            const long flags = count > 0 ? values[0] : 0, functions = count > 1 ? values[1] : 0;
            const long decorations = count > 2 ? values[2] : 0;
            constexpr long kFunctionsGiven = 1, kDecorationsGiven = 2, kFunctionAll = 1, kFunctionClose = 32;
            constexpr long kDecorationAll = 1, kDecorationTitle = 8;
            if ((flags & kFunctionsGiven) != 0 && (functions & (kFunctionAll | kFunctionClose)) == 0)
                withCloseButton = false;
            if ((flags & kDecorationsGiven) != 0 && (decorations & (kDecorationAll | kDecorationTitle)) == 0)
                withCloseButton = false;
            XFree(data);
        }
        std::printf("%s\n", withCloseButton ? "closable" : "not closable");
        return withCloseButton ? 0 : 1;
    }
    std::printf("no window\n");
    return 2;
}

int closeWindow(Display* display, const std::string& title) {
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    int sent = 0;
    for (const auto& w : topLevels(display)) {
        if (!w.mapped || w.title != title) continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w.id;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(deleteWindow);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, w.id, False, NoEventMask, &event);
        ++sent;
    }
    XFlush(display);
    std::printf("closed %d\n", sent);
    return sent > 0 ? 0 : 1;
}

// Writes a PPM of the area and prints the number of distinct colours and the
// shares of pixels in the launch curtain's colour and in the test page's.
int screenshot(Display* display, const char* path, int x, int y, int width, int height) {
    Window root = DefaultRootWindow(display);
    XWindowAttributes attributes;
    XGetWindowAttributes(display, root, &attributes);
    if (width <= 0 || height <= 0) {
        x = 0;
        y = 0;
        width = attributes.width;
        height = attributes.height;
    }
    XImage* image =
        XGetImage(display, root, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        std::fprintf(stderr, "screenshot: XGetImage failed\n");
        return 1;
    }
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    std::set<unsigned long> colours;
    long curtain = 0;
    long page = 0;  // the test page's colour
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const unsigned long pixel = XGetPixel(image, col, row);
            const unsigned char rgb[3] = {static_cast<unsigned char>((pixel >> 16) & 0xff),
                                          static_cast<unsigned char>((pixel >> 8) & 0xff),
                                          static_cast<unsigned char>(pixel & 0xff)};
            out.write(reinterpret_cast<const char*>(rgb), 3);
            const unsigned long rgbValue = pixel & 0xffffff;
            if (colours.size() < 100000) colours.insert(rgbValue);
            if (rgbValue == 0x111116) ++curtain;
            if (rgbValue == 0x2e7d32) ++page;
        }
    }
    XDestroyImage(image);
    const double pixels = double(width) * height;
    std::printf("colours %zu curtain %.4f page %.4f\n", colours.size(), curtain / pixels, page / pixels);
    return 0;
}

// The tone test: a 440 Hz sine at -12 dBFS into every input of the client,
// recorded from its first output; prints the gain and how pure the tone is.
struct ToneState {
    jack_port_t* out = nullptr;
    jack_port_t* in = nullptr;
    double phase = 0.0;
    double step = 0.0;
    std::vector<float> recorded;
    std::atomic<size_t> written{0};
    std::atomic<bool> recording{false};
};

int process(jack_nframes_t frames, void* arg) {
    // Runs on JACK's real-time thread: no allocation, no lock.
    auto* s = static_cast<ToneState*>(arg);
    auto* out = static_cast<float*>(jack_port_get_buffer(s->out, frames));
    const auto* in = static_cast<const float*>(jack_port_get_buffer(s->in, frames));
    for (jack_nframes_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(0.25 * std::sin(s->phase));
        s->phase += s->step;
        if (s->phase > 2.0 * kPi) s->phase -= 2.0 * kPi;
    }
    if (s->recording.load()) {
        size_t at = s->written.load();
        for (jack_nframes_t i = 0; i < frames && at < s->recorded.size(); ++i) s->recorded[at++] = in[i];
        s->written.store(at);
    }
    return 0;
}

double goertzelPower(const std::vector<float>& x, size_t count, double frequency, double rate) {
    const double coefficient = 2.0 * std::cos(2.0 * kPi * frequency / rate);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < count; ++i) {
        const double s0 = x[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

int tone(const std::string& clientName, double seconds) {
    jack_status_t status{};
    jack_client_t* client = jack_client_open("qm_e2e_probe", JackNoStartServer, &status);
    if (client == nullptr) {
        std::fprintf(stderr, "tone: no JACK server (status %d)\n", static_cast<int>(status));
        return 2;
    }
    ToneState state;
    const double rate = jack_get_sample_rate(client);
    state.step = 2.0 * kPi * 440.0 / rate;
    state.recorded.assign(static_cast<size_t>(rate * seconds), 0.0f);
    state.out = jack_port_register(client, "tone", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    state.in = jack_port_register(client, "listen", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, process, &state);
    if (jack_activate(client) != 0) return 2;

    // The program's ports were seen missing for a moment on a loaded machine:
    // give them up to 10 s to appear rather than judging on the first look.
    const std::string pattern = "^" + clientName + ":";
    const char** inputs = nullptr;
    const char** outputs = nullptr;
    for (int waited = 0; waited < 100; ++waited) {
        inputs = jack_get_ports(client, (pattern + "in_").c_str(), nullptr, JackPortIsInput);
        outputs = jack_get_ports(client, (pattern + "out_").c_str(), nullptr, JackPortIsOutput);
        if (inputs != nullptr && outputs != nullptr) break;
        if (inputs != nullptr) jack_free(inputs);
        if (outputs != nullptr) jack_free(outputs);
        inputs = outputs = nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (inputs == nullptr || outputs == nullptr) {
        jack_deactivate(client);
        jack_client_close(client);
        std::fprintf(stderr, "tone: the client %s has no in_/out_ ports\n", clientName.c_str());
        return 2;
    }
    for (int i = 0; inputs[i] != nullptr; ++i) jack_connect(client, jack_port_name(state.out), inputs[i]);
    jack_connect(client, outputs[0], jack_port_name(state.in));
    jack_free(inputs);
    jack_free(outputs);

    // Let the graph settle (fades, latency), then record.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    state.recording = true;
    for (int waited = 0; state.written.load() < state.recorded.size() && waited < 200; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    jack_deactivate(client);
    jack_client_close(client);

    const size_t count = state.written.load();
    if (count < state.recorded.size() / 2) {
        std::fprintf(stderr, "tone: recorded only %zu samples\n", count);
        return 1;
    }
    double energy = 0.0;
    for (size_t i = 0; i < count; ++i) energy += double(state.recorded[i]) * state.recorded[i];
    const double rms = std::sqrt(energy / count);
    const double inputRms = 0.25 / std::sqrt(2.0);
    const double gainDb = rms > 0 ? 20.0 * std::log10(rms / inputRms) : -200.0;
    // Share of the signal's energy at 440 Hz (a pure tone gives about 1).
    const double tonePower = goertzelPower(state.recorded, count, 440.0, rate);
    const double toneShare = energy > 0 ? 2.0 * tonePower / (double(count) * energy) : 0.0;
    std::printf("rate %.0f rms %.5f gain_db %.2f tone_share %.3f\n", rate, rms, gainDb, toneShare);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s windows|close|screenshot|tone ...\n", argv[0]);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "tone") return tone(argc > 2 ? argv[2] : "Quillmoor Guitar", argc > 3 ? std::atof(argv[3]) : 2.0);

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "no X display\n");
        return 2;
    }
    int result = 2;
    if (command == "atoms")
        result = internWindowManagerAtoms(display);
    else if (command == "windows")
        result = listWindows(display);
    else if (command == "close" && argc > 2)
        result = closeWindow(display, argv[2]);
    else if (command == "closable" && argc > 2)
        result = closable(display, argv[2]);
    else if (command == "screenshot" && argc > 2)
        result = screenshot(display, argv[2], argc > 6 ? std::atoi(argv[3]) : 0, argc > 6 ? std::atoi(argv[4]) : 0,
                            argc > 6 ? std::atoi(argv[5]) : 0, argc > 6 ? std::atoi(argv[6]) : 0);
    XCloseDisplay(display);
    return result;
}
