#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The two small bridges between the engine and the web page: the script that
// hands one message to the page, and the search for the folder the page is
// served from.
namespace raredazo::ui {

// Escapes tab, line feed, carriage return, double quote and backslash for a
// double-quoted JavaScript string; every other byte is copied as it is.
std::string EscapeForJavascript(std::string_view text);

// A guarded call of window.IPlugReceiveData with the message as one string.
std::string BuildIPlugReceiveScript(std::string_view message);

// A folder whose "ui" holds "index.html", or holds the folder "presets/factory".
// File-system errors count as "missing".
bool IsValidResourceRoot(const std::filesystem::path& root);

// Whether the resource root may be found in the working directory (last), or
// not at all: in a plug-in the working directory is the host's, and a page
// found there would get the whole native bridge.
enum class WorkingDirectorySearch { Last, Never };

// The web UI's resource root: QUILLMOOR_RESOURCE_ROOT (or its "assets") first,
// then the candidates in order (the folders beside the installed program), and
// the current working directory last unless told Never. Each place stands for
// itself and its "resources"/"Resources" folders and those of its parent and
// grandparent. Empty when nothing qualifies.
std::filesystem::path ResolveResourceRoot(const std::vector<std::filesystem::path>& candidates,
                                          WorkingDirectorySearch workingDirectory = WorkingDirectorySearch::Last);

}  // namespace raredazo::ui
