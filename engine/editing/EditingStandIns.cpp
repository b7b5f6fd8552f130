// Helpers that signal path editing shares with its neighbours.

#include <algorithm>
#include <filesystem>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/editing/EditingStandIns.h"
#include "engine/editing/GraphEditing.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

using nlohmann::json;
namespace fs = std::filesystem;

namespace controller_detail {

// The match is exact and case-sensitive, so "NAM" gives AnyFile just as an unknown type does. No
// input is an error here. A new resource type therefore opens the general dialog until it gets its
// own test above the last return.
BrowseFileType ResolveBrowseFileType(const std::string& resourceType) {
    if (resourceType == "nam")
        return BrowseFileType::NamModel;
    if (resourceType == "ir")
        return BrowseFileType::ImpulseResponse;
    if (resourceType == "plugin")
        return BrowseFileType::Plugin;
    return BrowseFileType::AnyFile;
}

}  // namespace controller_detail

}  // namespace raredazo
