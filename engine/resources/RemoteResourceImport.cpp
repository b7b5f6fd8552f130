// "importRemoteResource": bytes the page fetched from outside (a download,
// already in hand) join the library through ImportResourceFile. The engine
// itself fetches nothing; the bytes are only written to a file below the
// content folder and never run.

#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"

namespace raredazo {

using nlohmann::json;

namespace {

constexpr const char* kImportFailedTitle = "Import failed";

}  // namespace

void PluginController::HandleImportRemoteResourceRequest(const json& request) {
    using dispatch::ReadString;
    const std::string type = ReadString(request, "resourceType", "");
    const std::string id = ReadString(request, "resourceId", "");
    const std::string requestId = ReadString(request, "requestId", "");
    const std::string data = ReadString(request, "data", "");

    const auto fail = [&](const std::string& reason) {
        ReportErrorToUI(kImportFailedTitle, reason);
        SendMessageToUI(json{{"type", "resourceImportFailed"},
                             {"requestId", requestId},
                             {"message", kImportFailedTitle},
                             {"detail", reason}}
                            .dump());
    };
    if (type.empty() || id.empty() || data.empty()) {
        fail("Missing resource metadata");
        return;
    }
    const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
    if (bytes.empty()) {
        fail("Invalid base64 payload");
        return;
    }

    LibraryResource resource;
    resource.type = type;
    resource.id = id;
    resource.name = ReadString(request, "name", id);
    resource.category = ReadString(request, "category", "");
    resource.description = ReadString(request, "description", "");
    if (const auto metadata = request.find("metadata"); metadata != request.end() && metadata->is_object())
        for (const auto& [key, value] : metadata->items()) {
            if (value.is_string())
                resource.metadata[key] = value.get<std::string>();
            else if (value.is_number() || value.is_boolean())
                resource.metadata[key] = value.dump();
        }
    if (const auto tags = request.find("tags"); tags != request.end() && tags->is_array())
        for (const json& tag : *tags)
            if (tag.is_string() && !tag.get<std::string>().empty())
                resource.tags.push_back(tag.get<std::string>());
    const std::string fileName = ReadString(request, "fileName", "");
    const std::string subfolder = ReadString(request, "subfolder", "");
    const std::string provider = ReadString(request, "provider", "remote");

    std::string error;
    const std::optional<LibraryResource> imported =
        ImportResourceFile(std::move(resource), provider, subfolder, fileName, bytes, error);
    if (!imported) {
        fail(error);
        return;
    }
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
