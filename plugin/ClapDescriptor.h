#pragma once

#include <clap/plugin.h>

namespace quillmoor::clap {

// The one plug-in this library offers, as the host's scanner sees it.
inline constexpr const char* kPluginId = "com.quillmoor.guitar";

const clap_plugin_descriptor_t& PluginDescriptor();

}  // namespace quillmoor::clap
