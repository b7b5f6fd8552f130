#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/graph/SignalGraph.h"
#include "engine/hosted/HostedPluginPresets.h"
#include "engine/mixer/GlobalSignalChainConfig.h"
#include "engine/presets/Preset.h"

// Factory content helpers that preset management calls (ResolveFactoryPresetDirectory,
// IsFactoryArchiveFolderId).
#include "engine/archives/ArchiveIdentifiers.h"
#include "engine/archives/FactoryPresetArchives.h"

namespace raredazo {
class IPluginHost;
}

// Free helpers of preset management and the preset-facing helpers of its
// neighbours (hosted plug-ins, factory content) that it calls.
namespace raredazo::controller_detail {

// Leading and trailing white space removed (C-locale isspace), every byte
// through C-locale tolower; inner white space and UTF-8 bytes unchanged.
std::string NormalizePresetTitle(std::string title);

// True when the identifier names a file directly inside a folder as
// "<id>.json": not empty, no slash or backslash, not "." or "..".
bool IsPresetFileId(const std::string& id);

// The first node whose id is nodeId; else the first whose type is `type`; else null.
const GraphNode* FindNodeByIdOrType(const SignalGraph& graph, const std::string& nodeId, const std::string& type);

// The enabled global transpose node's "semitones", limited to -12..12 and
// rounded half away from zero; 0 without such a node or parameter.
int GetGlobalTransposeFromChainConfig(const GlobalSignalChainConfig& config);

}  // namespace raredazo::controller_detail
