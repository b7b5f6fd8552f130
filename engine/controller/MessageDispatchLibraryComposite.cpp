#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"

namespace raredazo {

using nlohmann::json;
using dispatch::NotAvailable;

namespace {

constexpr dispatch::Route kRoutes[] = {
    {"audioDevice", [](PluginController& c, const json& m, const std::string&) { c.HandleAudioDeviceRequest(m); }},
    {"browseLayoutImage", NotAvailable},
    {"browseLibraryResourcePath",
     [](PluginController& c, const json& m, const std::string&) { c.HandleBrowseLibraryResourcePathRequest(m); }},
    {"cancelPreviewResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandleCancelPreviewResourceRequest(m); }},
    {"cleanupResourceLibrary",
     [](PluginController& c, const json& m, const std::string&) { c.HandleCleanupResourceLibraryRequest(m); }},
    {"deleteBlendDefinition", NotAvailable},
    {"deleteCompositeDefinition", NotAvailable},
    {"deleteCustomEffectEntry", NotAvailable},
    {"deleteImportedToneSharingPack",
     [](PluginController& c, const json& m, const std::string&) { c.HandleDeleteImportedToneSharingPackRequest(m); }},
    {"deleteLayout", NotAvailable},
    {"deleteLibraryResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandleDeleteLibraryResourceRequest(m); }},
    {"deleteRiff", NotAvailable},
    {"enterCompositeEditMode", NotAvailable},
    {"exitCompositeEditMode", NotAvailable},
    {"exportEffectLayout", NotAvailable},
    {"exportGeneratedCustomEffectBundle", NotAvailable},
    {"getCompositePresetList",
     [](PluginController& c, const json&, const std::string&) { c.HandleGetCompositePresetListRequest(); }},
    {"importGeneratedCustomEffect", NotAvailable},
    {"importRemoteResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandleImportRemoteResourceRequest(m); }},
    {"loadCompositePreset",
     [](PluginController& c, const json& m, const std::string&) { c.HandleLoadCompositePresetRequest(m); }},
    {"loadRiffTakeForEdit", NotAvailable},
    {"markRiffUsed", NotAvailable},
    {"previewRemoteResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandlePreviewRemoteResourceRequest(m); }},
    {"queryResourceUsage",
     [](PluginController& c, const json& m, const std::string&) { c.HandleQueryResourceUsageRequest(m); }},
    {"removeCompositePreset",
     [](PluginController& c, const json& m, const std::string&) { c.HandleRemoveCompositePresetRequest(m); }},
    {"requestCompositeLibrary",
     [](PluginController& c, const json&, const std::string&) { c.SendCompositeLibraryToUI(); }},
    {"requestCustomEffectLibrary",
     [](PluginController& c, const json&, const std::string&) { c.SendCustomEffectLibraryToUI(); }},
    {"requestLayoutImages", NotAvailable},
    {"saveBlendArchive", NotAvailable},
    {"saveBlendDefinition", NotAvailable},
    {"saveCompositeDefinition", NotAvailable},
    {"saveCompositePreset",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveCompositePresetRequest(m); }},
    {"saveCurrentCustomEffect", NotAvailable},
    {"saveCustomEffectEntry", NotAvailable},
    {"saveEffectLayout", NotAvailable},
    {"saveLayoutImage", NotAvailable},
    {"saveLibraryArchive",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveLibraryArchiveRequest(m); }},
    {"saveLocalLibraryResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandleSaveLocalLibraryResourceRequest(m); }},
    {"savePresetArchive", NotAvailable},
    {"saveRiffTake", NotAvailable},
    {"setRiffFavorite", NotAvailable},
    {"updateLibraryResource",
     [](PluginController& c, const json& m, const std::string&) { c.HandleUpdateLibraryResourceRequest(m); }},
};

}  // namespace

bool MessageDispatcher::DispatchLibraryAndComposite(PluginController& controller, const json& message,
                                                    const std::string& type) {
    return dispatch::RunRoute(kRoutes, controller, message, type);
}

}  // namespace raredazo
