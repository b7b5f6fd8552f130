#pragma once

#include <nlohmann/json.hpp>

#include "engine/controller/PluginController.h"

namespace raredazo::controller_detail {

// Writes "detail" ("Used by <label>: <name>"), "usageKind", "usageName" and,
// for a preset or a blend, "presetName" or "blendName" into the reply.
void AddResourceUseFieldsToReply(nlohmann::json& reply, const PluginController::ResourceUse& use);

}  // namespace raredazo::controller_detail
