/*
 * Judges a link by a case-sensitive comparison of its prefix alone.
 */
#include "host/BrowserLink.h"

namespace quillmoor::host {

bool IsBrowserLink(const juce::String& url) {
    return url.startsWith("https://") || url.startsWith("http://");
}

}  // namespace quillmoor::host
