#pragma once

#include <juce_graphics/juce_graphics.h>

#include <optional>

namespace quillmoor::editor {

struct EditorSizeLimits {
    int minWidth = 640;
    int minHeight = 400;
    int maxWidth = 8192;
    int maxHeight = 8192;
    int defaultWidth = 1600;
    int defaultHeight = 1100;
};

struct OpeningSize {
    int width = 0;
    int height = 0;
    bool remembered = false;  // true: the controller's remembered size, false: the default

    bool operator==(const OpeningSize&) const = default;
};

// The size the editor opens at. A remembered size (both sides 1 or more) is only
// clamped to the limits; otherwise the default is first lowered to 80 % of the
// primary display's user area (when there is a display), then clamped.
OpeningSize chooseOpeningSize(int rememberedWidth, int rememberedHeight,
                              std::optional<juce::Rectangle<int>> primaryUserArea, const EditorSizeLimits& limits = {});

// " (remembered)" or " (default for this display)", the suffix of the opening log line.
juce::String describeOpeningSize(const OpeningSize& size);

// Remembers the last off-screen size that was logged, so a host that resizes a
// hidden editor over and over leaves one log line per distinct size.
class OffscreenResizeLog {
public:
    // True when (width, height) differs from the last noted pair; notes it.
    bool noteAndShouldLog(int width, int height);

private:
    int lastWidth_ = -1;
    int lastHeight_ = -1;
};

}  // namespace quillmoor::editor
