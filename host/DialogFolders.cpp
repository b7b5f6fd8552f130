/*
 * Keeps one folder per dialog kind, written after a choice and read before the next dialog.
 */
#include "host/DialogFolders.h"

#include <utility>

namespace quillmoor::host {

DialogFolders::DialogFolders(juce::File homeFolder) : home(std::move(homeFolder)) {}

juce::File DialogFolders::startFor(raredazo::BrowseFileType type) const {
    // Checked at each opening, since the remembered folder may have vanished since.
    if (const auto it = last.find(type); it != last.end() && it->second.isDirectory()) return it->second;
    return home.isDirectory() ? home : juce::File();
}

void DialogFolders::remember(raredazo::BrowseFileType type, const juce::File& chosen) {
    if (chosen.getFullPathName().isNotEmpty()) last[type] = chosen.getParentDirectory();
}

}  // namespace quillmoor::host
