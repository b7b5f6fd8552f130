#include "host/StartupLog.h"

namespace quillmoor::editor {

void writeStartupLog(const juce::String& text) {
    const auto folder = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
                            .getChildFile("Quillmoor Guitar")
                            .getChildFile("logs");
    if (!folder.isDirectory() && !folder.createDirectory().wasOk()) return;

    // Opened per line and never truncated: the file stays readable after a crash.
    juce::FileOutputStream out(folder.getChildFile("quillmoor-startup.log"), 16384);
    if (!out.openedOk()) return;
    const auto line = juce::Time::getCurrentTime().formatted("%Y-%m-%d %H:%M:%S") + "  " + text + "\n";
    out.write(line.toRawUTF8(), line.getNumBytesAsUTF8());
}

}  // namespace quillmoor::editor
