// "importRemoteResource": bytes the page fetched from outside (a download,
// already in hand) join the library through ImportResourceFile. The engine
// itself fetches nothing; the bytes are only written to a file below the
// content folder and never run.

#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Used for the error report and for the "message" of the failure reply alike.
constexpr const char* kImportFailedTitle = "Import failed";

}  // namespace

// Checks and decodes the request, builds an entry from it and hands entry and bytes to
// ImportResourceFile. Each failure goes through fail and returns before the state broadcast, so
// the page gets either a resourceImportFailed or a resourceImported message.
void PluginController::HandleImportRemoteResourceRequest(const json& request) {
    const std::string type = json_read::CheckedTextOr(request, "resourceType", "");
    const std::string id = json_read::CheckedTextOr(request, "resourceId", "");
    const std::string requestId = json_read::CheckedTextOr(request, "requestId", "");
    const std::string data = json_read::CheckedTextOr(request, "data", "");

    // The reply carries the request id, even an empty one, so the page can match it to its
    // request.
    const auto fail = [&](const std::string& reason) {
        ReportErrorToUI(kImportFailedTitle, reason);
        SendMessageToUI(json{
            {"type", "resourceImportFailed"},
            {"requestId", requestId},
            {"message", kImportFailedTitle},
            {"detail",
             reason}}.dump());
    };
    if (type.empty() || id.empty() || data.empty()) {
        fail("Missing resource metadata");
        return;
    }
    const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
    // Kept apart from the check for missing data above: here the text was present but decoded to
    // no bytes.
    if (bytes.empty()) {
        fail("Invalid base64 payload");
        return;
    }

    LibraryResource resource;
    resource.type = type;
    resource.id = id;
    // The id stands in for a missing name.
    resource.name = json_read::CheckedTextOr(request, "name", id);
    resource.category = json_read::CheckedTextOr(request, "category", "");
    resource.description = json_read::CheckedTextOr(request, "description", "");
    if (const auto metadata = request.find("metadata"); metadata != request.end() && metadata->is_object())
        for (const auto& [key, value] : metadata->items()) {
            // Strings are stored without JSON quotes, numbers and booleans as their JSON text, so
            // 44.1 becomes "44.1" and true becomes "true". Null, arrays and objects are left out.
            if (value.is_string())
                resource.metadata[key] = value.get<std::string>();
            else if (value.is_number() || value.is_boolean())
                resource.metadata[key] = value.dump();
        }
    // Tags that are empty or not strings are skipped; the others keep their order.
    if (const auto tags = request.find("tags"); tags != request.end() && tags->is_array())
        for (const json& tag : *tags)
            if (tag.is_string() && !tag.get<std::string>().empty()) resource.tags.push_back(tag.get<std::string>());
    const std::string fileName = json_read::CheckedTextOr(request, "fileName", "");
    const std::string subfolder = json_read::CheckedTextOr(request, "subfolder", "");
    const std::string provider = json_read::CheckedTextOr(request, "provider", "remote");

    std::string error;
    // resource is moved from here on, so the messages below use the returned entry, whose fields
    // are those the import settled on.
    const std::optional<LibraryResource> imported =
        ImportResourceFile(std::move(resource), provider, subfolder, fileName, bytes, error);
    if (!imported) {
        fail(error);
        return;
    }
    // As with a local save, the full state goes out before the message that names the new entry.
    BroadcastState(StateScope::Full);
    TouchSharedSyncState({"resourceLibrary"});
    SendMessageToUI(json{{"type", "resourceImported"},
                         {"requestId", requestId},
                         {"resourceType", imported->type},
                         {"id", imported->id},
                         {"name", imported->name},
                         {"filePath", util::PathToUtf8(imported->filePath)}}
                        .dump());
}

}  // namespace raredazo
