#pragma once

#include <string>

namespace raredazo::pluginpath {

// The wildcard list (patterns separated by ";") of the plug-in files the
// program can host, for the plug-in file dialog.
std::string PluginBrowseFilters();

}  // namespace raredazo::pluginpath
