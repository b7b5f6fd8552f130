/*
 * Works out the editor's opening size and filters repeated off-screen sizes out of the log.
 */
#include "host/EditorSizing.h"

#include <cmath>

namespace quillmoor::editor {

OpeningSize chooseOpeningSize(int rememberedWidth, int rememberedHeight,
                              std::optional<juce::Rectangle<int>> primaryUserArea, const EditorSizeLimits& limits) {
    // One side below 1 discards the pair, so a remembered side is never mixed with a default one.
    if (rememberedWidth >= 1 && rememberedHeight >= 1) {
        return {juce::jlimit(limits.minWidth, limits.maxWidth, rememberedWidth),
                juce::jlimit(limits.minHeight, limits.maxHeight, rememberedHeight), true};
    }
    int width = limits.defaultWidth;
    int height = limits.defaultHeight;
    if (primaryUserArea.has_value()) {
        // A 1920 x 1080 area gives 1536 x 864 with the default limits.
        width = std::min(width, static_cast<int>(std::lround(0.8 * primaryUserArea->getWidth())));
        height = std::min(height, static_cast<int>(std::lround(0.8 * primaryUserArea->getHeight())));
    }
    // Clamping comes last, so the minimum wins on a small display: a width of 560 is raised to
    // 640.
    return {juce::jlimit(limits.minWidth, limits.maxWidth, width),
            juce::jlimit(limits.minHeight, limits.maxHeight, height), false};
}

juce::String describeOpeningSize(const OpeningSize& size) {
    return size.remembered ? " (remembered)" : " (default for this display)";
}

// Only the latest pair is kept, so sizes A, B, A log three times.
bool OffscreenResizeLog::noteAndShouldLog(int width, int height) {
    if (width == lastWidth_ && height == lastHeight_) return false;
    lastWidth_ = width;
    lastHeight_ = height;
    return true;
}

}  // namespace quillmoor::editor
