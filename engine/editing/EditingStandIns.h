#pragma once

#include <string>

#include "engine/controller/IPluginHost.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/graph/SignalGraph.h"
#include "engine/hosted/HostedPluginPresets.h"

// Least forms of the neighbouring subsystems' free helpers that signal path
// editing calls (hosted plug-ins, resource libraries), until those land.
namespace raredazo::controller_detail {

inline constexpr const char* kWasmEffectType = "b96693c3-b1f4-44f8-99b4-016620f89d95";

// "nam", "ir" and "plugin" open their own dialogs; anything else any file.
BrowseFileType ResolveBrowseFileType(const std::string& resourceType);

}  // namespace raredazo::controller_detail
