// Whole files across the page bridge as Base64: a library resource's bytes to
// the page, and a library export the page built to a file the user picks.
// Both only move bytes; neither reads nor builds an archive.

#include <cerrno>
#include <exception>

#include <sys/stat.h>
#include <unistd.h>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

void PluginController::HandleRequestResourceDataRequest(const json& request) {
    const std::string requestId = json_read::CheckedTextOr(request, "requestId", "");
    const std::string type = json_read::CheckedTextOr(request, "resourceType", "");
    const std::string id = json_read::CheckedTextOr(request, "resourceId", "");
    const auto fail = [&](const char* text) {
        SendMessageToUI(json{{"type", "resourceDataFailed"}, {"requestId", requestId}, {"message", text}}.dump());
    };
    if (requestId.empty() || type.empty() || id.empty()) {
        fail("Missing resource request info");
        return;
    }
    ResourceRef ref;
    ref.resourceType = type;
    ref.resourceId = id;
    const std::optional<fs::path> path = ResolveResourceRef(ref);
    if (!path || path->empty()) {
        fail("Resource not found");
        return;
    }
    // Only regular files: a pipe or device could block the message thread for ever.
    const int descriptor = util::detail::OpenRegularFileForReading(*path);
    if (descriptor < 0) {
        fail("Failed to open resource file");
        return;
    }
    std::vector<std::uint8_t> bytes;
    bool readAll = true;
    struct stat info {};
    if (::fstat(descriptor, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            readAll = false;
            break;
        }
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    ::close(descriptor);
    if (!readAll) {
        fail("Failed to open resource file");
        return;
    }
    if (bytes.empty()) {
        fail("Resource file empty");
        return;
    }
    // The file name travels in a JSON text: invalid UTF-8 is replaced, not refused.
    const json reply = {{"type", "resourceData"},
                        {"requestId", requestId},
                        {"resourceType", type},
                        {"resourceId", id},
                        {"fileName", util::PathToUtf8(path->filename())}};
    // "data" sorts first among the members. Base64 text needs no escaping, so it
    // is put in as it is rather than walked again by the JSON writer.
    const std::string rest = reply.dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string data = util::EncodeBase64(bytes);
    std::string text;
    text.reserve(rest.size() + data.size() + 10);
    text.append("{\"data\":\"").append(data).append("\",").append(rest, 1, std::string::npos);
    SendMessageToUI(text);
}

void PluginController::HandleSaveLibraryArchiveRequest(const json& request) {
    std::string data = json_read::CheckedTextOr(request, "data", "");
    const std::string fileName = json_read::CheckedTextOr(request, "fileName", "library.quillmoor-library.zip");
    if (data.empty()) {
        SendMessageToUI(json{{"type", "libraryExportFailed"}, {"message", "Missing export data"}}.dump());
        return;
    }
    host.SaveFileAsync(BrowseFileType::PresetArchive, "Save Library Export", fileName,
                       [this, data = std::move(data)](const BrowseFileResult& result) {
                           const auto fail = [&](const char* text) {
                               SendMessageToUI(json{{"type", "libraryExportFailed"}, {"message", text}}.dump());
                           };
                           if (!result.success) {
                               fail("Save cancelled");
                               return;
                           }
                           const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
                           if (bytes.empty()) {
                               fail("Invalid export data");
                               return;
                           }
                           if (!WriteFile(result.path, bytes)) {
                               fail("Failed to save file");
                               return;
                           }
                           const std::string path = util::PathToUtf8(result.path);
                           SendMessageToUI(json{{"type", "libraryExportSaved"}, {"path", path}}.dump(
                               -1, ' ', false, json::error_handler_t::replace));
                           AppendSessionLog("Library export saved: " + controller_detail::EscapeForLog(path));
                       });
}

}  // namespace raredazo
