// The preset edits: scenes, new presets, kept drafts, ratings, favourites,
// recents, setlist selection and the output mute.

#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"

namespace raredazo {

namespace {

// Rows that leave the message parameter unnamed call a method without arguments, so other members
// of such a message have no effect. The names for a single favourite or rating differ by one
// letter from those in the state family: "setPresetFavorite" is routed here, "setPresetFavorites"
// there. RunRoute compares whole strings, so neither can catch the other.
constexpr dispatch::Route kPresetEditsRoutes[] = {
    {"addScene", [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleAddSceneRequest(m); }},
    {"discardPresetDraft",
     [](PluginController& c, const nlohmann::json&, const std::string&) { c.HandleDiscardPresetDraftRequest(); }},
    {"getPresetRecents",
     [](PluginController& c, const nlohmann::json&, const std::string&) { c.HandleGetPresetRecentsRequest(); }},
    {"newPreset", [](PluginController& c, const nlohmann::json&, const std::string&) { c.HandleNewPresetRequest(); }},
    {"removeScene",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleRemoveSceneRequest(m); }},
    {"renameScene",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleRenameSceneRequest(m); }},
    {"restorePresetDraft",
     [](PluginController& c, const nlohmann::json&, const std::string&) { c.HandleRestorePresetDraftRequest(); }},
    {"selectScene",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleSelectSceneRequest(m); }},
    {"selectSetlist",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleSelectSetlistRequest(m); }},
    {"setOutputMuted",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleSetOutputMutedRequest(m); }},
    {"setPresetFavorite",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleSetPresetFavoriteRequest(m); }},
    {"setPresetRating",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleSetPresetRatingRequest(m); }},
    {"setResourceFavorite",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleSetResourceFavoriteRequest(m); }},
};

}  // namespace

// The last family DispatchByType asks. A type listed here is reached only if the registry and the
// other families declined it, so adding the same name to one of those would cut off the row here
// without any error.
bool MessageDispatcher::DispatchPresetEdits(PluginController& controller, const nlohmann::json& message,
                                            const std::string& type) {
    // When this returns false, DispatchByType returns false as well, and DispatchParsed ignores
    // that result: an unknown type leaves no log entry.
    return dispatch::RunRoute(kPresetEditsRoutes, controller, message, type);
}

}  // namespace raredazo
