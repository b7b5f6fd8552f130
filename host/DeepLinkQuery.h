#pragma once

#include <juce_core/juce_core.h>

namespace quillmoor::editor {

// The tone-sharing deep link of a command line as a query for the page:
// "itemId=<item>", "packId=<pack>" or both joined by "&"; empty when the line
// carries neither. The line is unquoted, trimmed and URL-decoded first; each
// value is cut at "&", a space, a double quote or "#", then reduced to the
// identifier characters [A-Za-z0-9._-] (it ends at the first other character)
// and percent-encoded, so a value can never add parameters or script to the
// start URL or to a page message.
juce::String extractToneSharingDeepLinkQuery(const juce::String& commandLine);

// Percent-encodes every byte outside the URL's unreserved characters.
juce::String percentEncodeQueryValue(const juce::String& value);

}  // namespace quillmoor::editor
