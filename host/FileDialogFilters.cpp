/*
 * Maps each kind of file to the wildcard patterns and the selection mode of its dialog. Opening
 * depends on the kind alone, while saving a preset archive also looks at the ending of the
 * suggested name.
 */
#include "host/FileDialogFilters.h"

#include <algorithm>
#include <string_view>

#include "engine/hosted/PluginPath.h"

namespace quillmoor::host {

using raredazo::BrowseFileType;

namespace {

// Folds only the text to lower case, so the suffix must be passed in lower case already. The
// length check keeps the subtraction below it from wrapping around.
bool EndsWithIgnoringAsciiCase(std::string_view text, std::string_view lowerSuffix) {
    if (text.size() < lowerSuffix.size()) return false;
    const std::string_view tail = text.substr(text.size() - lowerSuffix.size());
    return std::equal(tail.begin(), tail.end(), lowerSuffix.begin(), [](char a, char b) {
        const char lower = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
        return lower == b;
    });
}

}  // namespace

std::string OpenDialogFilter(BrowseFileType type) {
    switch (type) {
        case BrowseFileType::NamModel:
            return "*.nam";
        // The impulse readers take WAV and AIFF; a FLAC file would not load.
        case BrowseFileType::ImpulseResponse:
            return "*.wav;*.aif;*.aiff";
        case BrowseFileType::Json:
            return "*.json";
        case BrowseFileType::Image:
            return "*.png;*.jpg;*.jpeg;*.svg";
        case BrowseFileType::Audio:
            return "*.wav;*.mp3;*.flac;*.ogg;*.aiff;*.aif";
        case BrowseFileType::PresetArchive:
            return "*.quillmoor.preset;*.quillmoor.presets;*.zip";
        case BrowseFileType::Plugin:
            return raredazo::pluginpath::PluginBrowseFilters();
        default:
            // Folder lands here too; its dialog is told apart by OpenDialogChoiceFor, not by a
            // pattern.
            return "*.*";
    }
}

OpenDialogChoice OpenDialogChoiceFor(BrowseFileType type) {
    if (type == BrowseFileType::Folder) return OpenDialogChoice::Folders;
    if (type == BrowseFileType::Plugin) return OpenDialogChoice::FilesAndFolders;
    return OpenDialogChoice::Files;
}

std::string SaveDialogFilter(BrowseFileType type, const std::string& defaultName) {
    if (type == BrowseFileType::Json) return "*.json";
    if (type != BrowseFileType::PresetArchive) return "*.*";
    // The whole ending must match, so a name in ".quillmoor.presets" fails this test and reaches
    // the next one. "Live.ZIP" gets as far as "*.zip".
    if (EndsWithIgnoringAsciiCase(defaultName, ".quillmoor.preset")) return "*.quillmoor.preset";
    if (EndsWithIgnoringAsciiCase(defaultName, ".quillmoor.presets")) return "*.quillmoor.presets";
    if (EndsWithIgnoringAsciiCase(defaultName, ".zip")) return "*.zip";
    // Reached by an empty name or any other extension.
    return "*.quillmoor.preset";
}

}  // namespace quillmoor::host
