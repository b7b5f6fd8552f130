// The web UI's named documents in the store, and the change-sharing document
// through which every writer tells other running instances what it changed.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

namespace {

constexpr const char* kDocumentType = "document";
constexpr const char* kSharedSyncId = "shared-sync-state";

// The domain a saved document announces, by its name exactly as given.
std::string DomainOfDocument(const std::string& name) {
    if (name == "automation.json") return "automation";
    if (name == "setlists.json") return "setlists";
    if (name == "preset-folders.json" || name == "preset-favorites.json" || name == "preset-ratings.json")
        return "presetMetadata";
    return "uiStorage";
}

// What the document holds, in the words of the page, for a failure told to it.
std::string WhatDocumentHolds(const std::string& name) {
    if (name == "automation.json") return "automation slots";
    if (name == "setlists.json") return "setlists";
    if (name == "preset-folders.json") return "preset folders";
    if (name == "preset-favorites.json") return "preset favourites";
    if (name == "preset-ratings.json") return "preset ratings";
    if (name == "effect-presets.json") return "effect presets";
    return "document " + name;
}

// "version" when the document is an object holding an unsigned integer there, else 0.
std::uint64_t VersionOf(const std::optional<nlohmann::json>& document) {
    if (!document || !document->is_object()) return 0;
    const auto it = document->find("version");
    if (it == document->end() || !it->is_number_unsigned()) return 0;
    return it->get<std::uint64_t>();
}

// A name the page may use: "ui-", then lower-case letters, digits and
// hyphens, then ".json". The documents of the engine's own features never
// take that form, so the page cannot overwrite them.
bool IsPageDocumentName(const std::string& name) {
    constexpr std::string_view kPrefix = "ui-";
    constexpr std::string_view kSuffix = ".json";
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix))
        return false;
    const std::string_view stem =
        std::string_view(name).substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    return std::all_of(stem.begin(), stem.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

}  // namespace

void PluginController::HandleGetUiStorageDocumentRequest(const nlohmann::json& request) {
    const std::string name = json_read::CheckedTextOr(request, "name", "");
    if (!IsPageDocumentName(name)) {
        AppendSessionLog("Refused UI storage document name: " + controller_detail::EscapeForLog(name));
        return;
    }
    SendMessageToUI(
        nlohmann::json{{"type", "uiStorageDocument"}, {"name", name}, {"document", LoadUiStorageJson(name, nullptr)}}
            .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void PluginController::HandleSaveUiStorageDocumentRequest(const nlohmann::json& request) {
    const std::string name = json_read::CheckedTextOr(request, "name", "");
    const auto document = request.find("document");
    if (!IsPageDocumentName(name)) {
        AppendSessionLog("Refused UI storage document name: " + controller_detail::EscapeForLog(name));
        return;
    }
    if (document != request.end()) SaveUiStorageJson(name, *document);
}

std::string PluginController::UiStorageDocumentId(const std::string& name) {
    const std::size_t at = name.rfind(".json");
    return at == std::string::npos ? name : name.substr(0, at);
}

nlohmann::json PluginController::LoadUiStorageJson(const std::string& name, const nlohmann::json& fallback) {
    std::optional<nlohmann::json> value = Store().Get(kDocumentType, UiStorageDocumentId(name));
    if (!value || value->is_null()) return fallback;
    return std::move(*value);
}

bool PluginController::SaveUiStorageJson(const std::string& name, const nlohmann::json& value) {
    const std::string id = UiStorageDocumentId(name);
    if (!Store().Put(kDocumentType, id, value)) {
        AppendSessionLog("Failed to save UI storage document: " + id);
        if (IsPageDocumentName(name))
            ReportStoreWriteFailure("page settings", name);
        else
            ReportStoreWriteFailure(WhatDocumentHolds(name));
        return false;
    }
    if (name == "automation.json")
        automationDocument = value;
    else if (name == "setlists.json")
        ApplySetlistDocument(value);
    TouchSharedSyncState({DomainOfDocument(name)});
    return true;
}

void PluginController::TouchSharedSyncState(const std::vector<std::string>& domains) {
    if (domains.empty()) return;
    nlohmann::json document = nlohmann::json::object();
    document["updatedAt"] = controller_detail::BuildUtcIsoTimestamp();
    nlohmann::json names = nlohmann::json::array();
    for (const std::string& domain : domains)
        if (!domain.empty()) names.push_back(domain);
    document["domains"] = std::move(names);
    if (appSettings.is_object())
        if (const auto it = appSettings.find("app.instanceId"); it != appSettings.end() && it->is_string())
            document["writerInstanceId"] = *it;

    storage::JsonStore& documents = Store();
    std::uint64_t version = 0;
    // The read-increment-write runs under the store's write lock, so two
    // instances never write the same version.
    const bool committed = documents.Transact([&] {
        version = VersionOf(documents.Get(kDocumentType, kSharedSyncId)) + 1;
        document["version"] = version;
        return documents.Put(kDocumentType, kSharedSyncId, document);
    });
    if (!committed) {
        AppendSessionLog("TouchSharedSyncState failed");
        return;
    }
    // Only a version right after the one this instance knows is its own write
    // alone; a larger jump means another instance wrote in between, and this
    // instance's poll must announce it.
    if (!sharedSyncVersionKnown || version == sharedSyncVersionSeen + 1) {
        sharedSyncVersionSeen = version;
        sharedSyncVersionKnown = true;
    }
    if (version == sharedSyncVersionLoaded + 1) sharedSyncVersionLoaded = version;
}

std::uint64_t PluginController::ReadSharedSyncVersion() {
    return VersionOf(Store().Get(kDocumentType, kSharedSyncId));
}

}  // namespace raredazo
