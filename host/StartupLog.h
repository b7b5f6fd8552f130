#pragma once

#include <juce_core/juce_core.h>

namespace quillmoor::editor {

// Appends one time-stamped line to "~/.config/Quillmoor Guitar/logs/quillmoor-startup.log".
// The web UI host's diagnostics go here rather than to the session log, so a UI
// that never appears can still be diagnosed. A line that cannot be written is
// dropped without a report.
void writeStartupLog(const juce::String& text);

}  // namespace quillmoor::editor
