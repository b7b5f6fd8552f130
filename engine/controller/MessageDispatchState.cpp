/*
 * Answers the page's requests for state, lists, catalogues and diagnostics, and takes in the
 * lists, themes and effect presets it sends back. It is the first fixed family asked after the
 * service registry. One table maps each type to a controller call, and the requests that need no
 * input drop the message. Replies are sent by the controller, so the returned bool says only
 * whether the type was known. The setlist cursor is the one value converted here, from a JSON
 * number to a 32-bit index.
 */
#include <algorithm>
#include <limits>

#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using dispatch::NotAvailable;
using nlohmann::json;

namespace {

// A missing "cursorIndex" selects index 0. Negative numbers are passed on, so the controller
// method has to deal with -1 as well as with an index past the end of the list.
void SetSetlistCursor(PluginController& controller, const json& message, const std::string&) {
    const double raw = json_read::CheckedNumberOr(message, "cursorIndex", 0.0);
    // Limits the number while it is still a double, because converting one outside the int32 range
    // is undefined behaviour. Both limits are exact as doubles. 3000000000 becomes 2147483647,
    // which then converts without overflow.
    const double limited = std::clamp(raw, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                      static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    // NaN passes through the clamp, as both of its comparisons are false. It is also the only
    // value not equal to itself, so this test turns it into 0. The cast drops the fraction towards
    // zero: 2.9 gives 2 and -0.5 gives 0.
    const auto index = static_cast<std::int32_t>(limited == limited ? limited : 0.0);
    controller.ApplySetlistPresetByIndex(index);
}

// The plural set rows for favourites, folders, ratings and setlists carry the message, while their
// get counterparts pass nothing. Two of the types here, "getSignalDiagnostics" and
// "getPerformanceStats", are also named in OnlyReadsMeasurements, which keeps them from waking
// resting chains. Renaming either one means changing both places.
constexpr dispatch::Route kStateRoutes[] = {
    {"analyzeIrAlignment",
     [](PluginController& c, const json& m, const std::string&) { c.HandleAnalyzeIrAlignmentRequest(m); }},
    {"applyEffectPreset",
     [](PluginController& c, const json& m, const std::string&) { c.HandleApplyEffectPresetRequest(m); }},
    {"captureDebugSnapshot",
     [](PluginController& c, const json& m, const std::string&) { c.HandleCaptureDebugSnapshotRequest(m); }},
    {"debugReportUiState",
     [](PluginController& c, const json& m, const std::string&) { c.HandleDebugReportUiStateRequest(m); }},
    {"deleteEffectPreset",
     [](PluginController& c, const json& m, const std::string&) { c.HandleDeleteEffectPresetRequest(m); }},
    {"exportEffectAsIr",
     [](PluginController& c, const json& m, const std::string&) { c.HandleExportEffectAsIrRequest(m); }},
    {"getAppInfo", [](PluginController& c, const json&, const std::string&) { c.HandleGetAppInfoRequest(); }},
    {"getEffectCatalog",
     [](PluginController& c, const json&, const std::string&) { c.HandleGetEffectCatalogRequest(); }},
    {"getEffectPresets",
     [](PluginController& c, const json&, const std::string&) { c.HandleGetEffectPresetsRequest(); }},
    {"getEffectResponse",
     [](PluginController& c, const json& m, const std::string&) { c.HandleGetEffectResponseRequest(m); }},
    {"getGlobalChain", [](PluginController& c, const json&, const std::string&) { c.SendGlobalChainStateToUI(); }},
    {"getPerformanceStats",
     [](PluginController& c, const json&, const std::string&) { c.HandleGetPerformanceStatsRequest(); }},
    {"getPresetById", [](PluginController& c, const json& m, const std::string&) { c.HandleGetPresetByIdRequest(m); }},
    {"getPresetFavorites", [](PluginController& c, const json&, const std::string&) { c.HandleGetPresetFavoritesRequest(); }},
    {"getPresetFolders", [](PluginController& c, const json&, const std::string&) { c.HandleGetPresetFoldersRequest(); }},
    {"getPresetList", [](PluginController& c, const json&, const std::string&) { c.HandleGetPresetListRequest(); }},
    {"getPresetRatings", [](PluginController& c, const json&, const std::string&) { c.HandleGetPresetRatingsRequest(); }},
    {"getRiffLibrary", [](PluginController& c, const json&, const std::string&) { c.HandleGetRiffLibraryRequest(); }},
    {"getSetlists", [](PluginController& c, const json&, const std::string&) { c.HandleGetSetlistsRequest(); }},
    {"getSharedSyncState",
     [](PluginController& c, const json&, const std::string&) { c.HandleGetSharedSyncStateRequest(); }},
    {"getSignalDiagnostics",
     [](PluginController& c, const json&, const std::string&) { c.HandleGetSignalDiagnosticsRequest(); }},
    {"getTheme", [](PluginController& c, const json&, const std::string&) { c.HandleGetThemeRequest(); }},
    {"matchSimpleCabToIr",
     [](PluginController& c, const json& m, const std::string&) { c.HandleMatchSimpleCabToIrRequest(m); }},
    {"requestState", [](PluginController& c, const json&, const std::string&) { c.HandleStateRequest(); }},
    {"saveEffectPreset",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveEffectPresetRequest(m); }},
    {"setPresetFavorites", [](PluginController& c, const json& m, const std::string&) { c.HandleSetPresetFavoritesRequest(m); }},
    {"setPresetFolders", [](PluginController& c, const json& m, const std::string&) { c.HandleSetPresetFoldersRequest(m); }},
    {"setPresetRatings", [](PluginController& c, const json& m, const std::string&) { c.HandleSetPresetRatingsRequest(m); }},
    {"setRiffLibraryPath", [](PluginController& c, const json& m, const std::string&) { c.HandleSetRiffLibraryPathRequest(m); }},
    {"setSetlistCursor", SetSetlistCursor},
    {"setSetlists", [](PluginController& c, const json& m, const std::string&) { c.HandleSetSetlistsRequest(m); }},
    {"setTheme", [](PluginController& c, const json& m, const std::string&) { c.HandleSetThemeRequest(m); }},
    {"uiReady",
     [](PluginController& c, const json&, const std::string&) {
         // Runs before the state request, so the controller knows the page has loaded by the time
         // it handles that request.
         c.OnWebContentLoaded();
         // The same call as for "requestState", so a page that reports ready need not ask for the
         // state separately. If the line above throws, this one is skipped.
         c.HandleStateRequest();
     }},
};

}  // namespace

// Being asked first, this family hides any row with the same type in the later ones. Only a
// handler in the service registry comes before it.
bool MessageDispatcher::DispatchStateAndLists(PluginController& controller, const json& message,
                                              const std::string& type) {
    return dispatch::RunRoute(kStateRoutes, controller, message, type);
}

}  // namespace raredazo
