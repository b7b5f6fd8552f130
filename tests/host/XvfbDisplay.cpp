/*
 * Starts a private Xvfb process for a test and reads the pixels of its screen. The constructor
 * forks the server and waits on a pipe until the server writes its display number, which becomes
 * the name that clients connect to; the destructor stops and reaps the process. captureScreen
 * works apart from that object: it takes a display name, opens its own connection through a libX11
 * loaded at run time and copies the pixels into a ScreenImage, which can then be measured or
 * written to a file.
 */
#include "XvfbDisplay.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace quillmoor::test {

XvfbDisplay::XvfbDisplay(int width, int height) {
    int fds[2];
    if (::pipe(fds) != 0) {
        failure_ = "pipe failed";
        return;
    }
    // Both argument strings are built before the fork, so the child has little left to do but set
    // up descriptors and exec. The pipe's write end stays open across exec, and Xvfb is told its
    // number as text.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string displayFd = std::to_string(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        // Xvfb reports every display number it finds taken; keep the test's output clean.
        if (const int devNull = ::open("/dev/null", O_WRONLY); devNull >= 0) ::dup2(devNull, STDERR_FILENO);
        // -displayfd: Xvfb picks a free display number and writes it to the pipe when it is ready.
        const char* args[] = {"Xvfb",      "-displayfd", displayFd.c_str(), "-screen", "0", screen.c_str(),
                              "-nolisten", "tcp",        "-noreset",        nullptr};
        ::execvp("Xvfb", const_cast<char* const*>(args));
        ::_exit(127);
    }
    ::close(fds[1]);
    // pid_ is -1 here, so isRunning() is false and the destructor has nothing to stop.
    if (pid_ < 0) {
        ::close(fds[0]);
        failure_ = "fork failed";
        return;
    }
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    // Each byte may take up to 10 seconds. The parent has closed its own write end, so a child
    // that exits without writing causes end of file: read returns 0 and the loop ends at once
    // instead of waiting for the timeout.
    while (::poll(&pfd, 1, 10000) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        failure_ = "Xvfb did not start (not installed, or it failed)";
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // The child is already reaped; a kept pid would make the destructor signal a number that
        // the system may have given to another process.
        pid_ = -1;
        return;
    }
    name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() {
    // kill() with -1 would signal every process the user may signal, and 0 the whole process
    // group, so neither may reach it.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

double ScreenImage::shareOfColour(std::uint32_t rgb, int tolerance) const {
    if (pixels.empty()) return 0.0;
    std::size_t matching = 0;
    for (const auto p : pixels) {
        // The tolerance holds per channel, not for the sum. With rgb 0x2e7d32 and tolerance 2,
        // 0x307d32 matches (red differs by 2), but 0x317d32 does not (3).
        bool close = true;
        for (int shift : {16, 8, 0})
            close = close && std::abs(static_cast<int>((p >> shift) & 0xFF) -
                                      static_cast<int>((rgb >> shift) & 0xFF)) <= tolerance;
        if (close) ++matching;
    }
    return static_cast<double>(matching) / static_cast<double>(pixels.size());
}

bool ScreenImage::writePpm(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (const auto p : pixels) {
        const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8), static_cast<char>(p)};
        out.write(rgb, 3);
    }
    return static_cast<bool>(out);
}

std::optional<ScreenImage> captureScreen(const std::string& display, int x, int y, int width, int height) {
    // Kept loaded: Xlib keeps per-process state that must not be unmapped under it.
    static void* const x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (x11 == nullptr) return std::nullopt;
    // Only these four functions need a lookup. Pixel access and freeing go through the function
    // table inside the XImage, as Xlib's own macros do.
    const auto openDisplay = reinterpret_cast<Display* (*)(const char*)>(::dlsym(x11, "XOpenDisplay"));
    const auto closeDisplay = reinterpret_cast<int (*)(Display*)>(::dlsym(x11, "XCloseDisplay"));
    const auto defaultRoot = reinterpret_cast<Window (*)(Display*)>(::dlsym(x11, "XDefaultRootWindow"));
    const auto getImage =
        reinterpret_cast<XImage* (*)(Display*, Drawable, int, int, unsigned, unsigned, unsigned long, int)>(
            ::dlsym(x11, "XGetImage"));
    std::optional<ScreenImage> result;
    if (openDisplay != nullptr && closeDisplay != nullptr && defaultRoot != nullptr && getImage != nullptr) {
        if (Display* dpy = openDisplay(display.c_str())) {
            if (XImage* image = getImage(dpy, defaultRoot(dpy), x, y, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), AllPlanes, ZPixmap)) {
                ScreenImage shot{width, height, {}};
                shot.pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
                for (int row = 0; row < height; ++row)
                    for (int col = 0; col < width; ++col)
                        shot.pixels.push_back(
                            static_cast<std::uint32_t>(image->f.get_pixel(image, col, row) & 0xFFFFFF));
                image->f.destroy_image(image);
                result = std::move(shot);
            }
            closeDisplay(dpy);
        }
    }
    return result;
}

}  // namespace quillmoor::test
