#pragma once

#include <cstdint>

namespace raredazo {

// What PluginController::ApplySettingsToRuntime re-reads.
enum class SettingsApplyMode : std::int32_t {
    // Everything: at start-up and after a host state was applied.
    Full = 0,
    // The settings were just merged from the store after another instance
    // changed them; a plug-in instance keeps its own quality and UI layout.
    SharedStoreMerge = 1,
};

}  // namespace raredazo
