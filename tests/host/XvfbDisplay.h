#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmoor::test {

// A private X server (Xvfb) on a free display number, stopped with the object.
class XvfbDisplay {
public:
    // Starts Xvfb with one 24-bit screen of the given size; check isRunning().
    XvfbDisplay(int width, int height);
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool isRunning() const { return pid_ > 0 && !name_.empty(); }
    const std::string& name() const { return name_; }  // ":N"
    const std::string& failure() const { return failure_; }

private:
    pid_t pid_ = -1;
    std::string name_;
    std::string failure_;
};

// Pixels of a screen area as 0xRRGGBB, row by row.
struct ScreenImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;

    // Share of pixels within `tolerance` of the colour in each channel.
    double shareOfColour(std::uint32_t rgb, int tolerance) const;
    bool writePpm(const std::string& path) const;
};

// Reads an area of the root window of the display with Xlib (loaded at run time).
std::optional<ScreenImage> captureScreen(const std::string& display, int x, int y, int width, int height);

}  // namespace quillmoor::test
