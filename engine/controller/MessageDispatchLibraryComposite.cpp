/*
 * Connects the page's messages about libraries, composites, blends, layouts, riffs and custom
 * effects to the controller, along with the audio device request and the answer to the quit
 * question. A constant table pairs each message type with a small function, and the dispatcher
 * passes that table to dispatch::RunRoute together with the controller, the message and its type.
 * The functions hold no state and check next to nothing themselves: reading and validating the
 * fields is left to the controller method, which also reports errors to the page. A type therefore
 * needs both a row here and a handler in the controller.
 */
#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using dispatch::NotAvailable;
using nlohmann::json;

namespace {

// The rows stand in alphabetical order of type, which makes a duplicate easy to spot; a new row
// belongs in its sorted place. Most rows pass the message on whole, so the field names are settled
// in the handler: "enterCompositeEditMode" leads to a handler that reads "compositeId", while
// "deleteCompositeDefinition" leads to one that reads "id". The rows that request a list or a
// library ignore the message. "quitAnswer" goes straight to the host instead of a controller
// handler, and a message without "quit" counts as false, so the program stays open unless the page
// clearly says otherwise.
constexpr dispatch::Route kLibraryCompositeRoutes[] = {
    {"audioDevice", [](PluginController& c, const json& m, const std::string&) { c.HandleAudioDeviceRequest(m); }},
    {"browseLayoutImage",
     [](PluginController& c, const json& m, const std::string&) { c.HandleBrowseLayoutImageRequest(m); }},
    {"browseLibraryResourcePath",
     [](PluginController& c, const json& m, const std::string&) { c.HandleBrowseLibraryResourcePathRequest(m); }},
    {"cancelPreviewResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandleCancelPreviewResourceRequest(m); }},
    {"cleanupResourceLibrary",
     [](PluginController& c, const json& m, const std::string&) { c.HandleCleanupResourceLibraryRequest(m); }},
    {"deleteBlendDefinition",
     [](PluginController& c, const json& m, const std::string&) { c.HandleDeleteBlendDefinitionRequest(m); }},
    {"deleteCompositeDefinition",
     [](PluginController& c, const json& m, const std::string&) { c.HandleDeleteCompositeDefinitionRequest(m); }},
    {"deleteCustomEffectEntry",
     [](PluginController& c, const json& m, const std::string&) { c.HandleDeleteCustomEffectEntryRequest(m); }},
    {"deleteImportedToneSharingPack",
     [](PluginController& c, const json& m, const std::string&) { c.HandleDeleteImportedToneSharingPackRequest(m); }},
    {"deleteLayout", [](PluginController& c, const json& m, const std::string&) { c.HandleDeleteLayoutRequest(m); }},
    {"deleteLibraryResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandleDeleteLibraryResourceRequest(m); }},
    {"deleteRiff", [](PluginController& c, const json& m, const std::string&) { c.HandleDeleteRiffRequest(m); }},
    {"enterCompositeEditMode",
     [](PluginController& c, const json& m, const std::string&) { c.HandleEnterCompositeEditModeRequest(m); }},
    {"exitCompositeEditMode",
     [](PluginController& c, const json& m, const std::string&) { c.HandleExitCompositeEditModeRequest(m); }},
    {"exportEffectLayout",
     [](PluginController& c, const json& m, const std::string&) { c.HandleExportEffectLayoutRequest(m); }},
    {"exportGeneratedCustomEffectBundle",
     [](PluginController& c, const json& m, const std::string&) {
         c.HandleExportGeneratedCustomEffectBundleRequest(m);
     }},
    {"getCompositePresetList",
     [](PluginController& c, const json&, const std::string&) { c.HandleGetCompositePresetListRequest(); }},
    {"importGeneratedCustomEffect",
     [](PluginController& c, const json& m, const std::string&) { c.HandleImportGeneratedCustomEffectRequest(m); }},
    {"importRemoteResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandleImportRemoteResourceRequest(m); }},
    {"loadCompositePreset",
     [](PluginController& c, const json& m, const std::string&) { c.HandleLoadCompositePresetRequest(m); }},
    {"loadRiffTakeForEdit",
     [](PluginController& c, const json& m, const std::string&) { c.HandleLoadRiffTakeForEditRequest(m); }},
    {"markRiffUsed", [](PluginController& c, const json& m, const std::string&) { c.HandleMarkRiffUsedRequest(m); }},
    {"previewRemoteResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandlePreviewRemoteResourceRequest(m); }},
    {"queryResourceUsage",
     [](PluginController& c, const json& m, const std::string&) { c.HandleQueryResourceUsageRequest(m); }},
    {"quitAnswer", [](PluginController& c, const json& m,
                      const std::string&) { c.host.AnswerQuitQuestion(json_read::CheckedBoolOr(m, "quit", false)); }},
    {"removeCompositePreset",
     [](PluginController& c, const json& m, const std::string&) { c.HandleRemoveCompositePresetRequest(m); }},
    {"requestCompositeLibrary",
     [](PluginController& c, const json&, const std::string&) { c.SendCompositeLibraryToUI(); }},
    {"requestCustomEffectLibrary",
     [](PluginController& c, const json&, const std::string&) { c.SendCustomEffectLibraryToUI(); }},
    {"requestLayoutImages",
     [](PluginController& c, const json&, const std::string&) { c.HandleRequestLayoutImagesRequest(); }},
    {"saveBlendArchive",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveBlendArchiveRequest(m); }},
    {"saveBlendDefinition",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveBlendDefinitionRequest(m); }},
    {"saveCompositeDefinition",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveCompositeDefinitionRequest(m); }},
    {"saveCompositePreset",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveCompositePresetRequest(m); }},
    {"saveCurrentCustomEffect",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveCurrentCustomEffectRequest(m); }},
    {"saveCustomEffectEntry",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveCustomEffectEntryRequest(m); }},
    {"saveEffectLayout",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveEffectLayoutRequest(m); }},
    {"saveLayoutImage",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveLayoutImageRequest(m); }},
    {"saveLibraryArchive",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveLibraryArchiveRequest(m); }},
    {"saveLocalLibraryResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveLocalLibraryResourceRequest(m); }},
    {"savePresetArchive",
     [](PluginController& c, const nlohmann::json& m, const std::string&) { c.HandleSavePresetArchiveRequest(m); }},
    {"saveRiffTake", [](PluginController& c, const json& m, const std::string&) { c.HandleSaveRiffTakeRequest(m); }},
    {"setRiffFavorite",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSetRiffFavoriteRequest(m); }},
    {"updateLibraryResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandleUpdateLibraryResourceRequest(m); }},
};

}  // namespace

// Acts on the controller through the handlers in the table, so it has to run where they may run;
// the composite handlers, for one, belong to the message thread.
bool MessageDispatcher::DispatchLibraryAndComposite(PluginController& controller, const json& message,
                                                    const std::string& type) {
    // The type is passed separately from the message, and the result is RunRoute's own, so this
    // group reports back in the same way as the automation group.
    return dispatch::RunRoute(kLibraryCompositeRoutes, controller, message, type);
}

}  // namespace raredazo
