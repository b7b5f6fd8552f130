#pragma once

#include <map>

#include <juce_core/juce_core.h>

#include "engine/controller/IPluginHost.h"

namespace quillmoor::host {

// Where the file dialogs open: beside the last choice made in a dialog of the
// same kind, else in the home folder, never in the program's working folder.
// Kept for the life of the processor (message thread).
class DialogFolders {
public:
    explicit DialogFolders(juce::File home = juce::File::getSpecialLocation(juce::File::userHomeDirectory));

    // The folder to open at; an empty file (the dialog's own choice) when
    // neither the remembered folder nor home exists.
    juce::File startFor(raredazo::BrowseFileType type) const;
    // A file or folder the player chose in a dialog of this kind.
    void remember(raredazo::BrowseFileType type, const juce::File& chosen);

private:
    juce::File home;
    std::map<raredazo::BrowseFileType, juce::File> last;
};

}  // namespace quillmoor::host
