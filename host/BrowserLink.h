#pragma once

#include <juce_core/juce_core.h>

namespace quillmoor::host {

// Whether a link from the page may be opened in the system browser: only
// "https://" and "http://", exactly as written (no other scheme, no capitals).
bool IsBrowserLink(const juce::String& url);

}  // namespace quillmoor::host
