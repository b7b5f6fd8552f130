#pragma once

#include <string>

#include "engine/controller/IPluginHost.h"

namespace quillmoor::host {

// What an open dialog of one kind may choose.
enum class OpenDialogChoice { Files, Folders, FilesAndFolders };

// Wildcard pattern list (patterns separated by ";") of the open dialog for a
// kind of file; a value beyond the known kinds behaves like "any file".
std::string OpenDialogFilter(raredazo::BrowseFileType type);
OpenDialogChoice OpenDialogChoiceFor(raredazo::BrowseFileType type);

// Pattern list of the save dialog. Preset archives follow the default name's
// extension (ASCII case ignored) and fall back to a single preset.
std::string SaveDialogFilter(raredazo::BrowseFileType type, const std::string& defaultName);

}  // namespace quillmoor::host
