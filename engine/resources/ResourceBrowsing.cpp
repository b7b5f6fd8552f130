// Picking files in dialogs and loading them: a model (registered in the
// library where it lies) or an impulse response into the edited preset, a
// folder for the resource browser, and a new file for a library entry.
// Dialog callbacks run later on the message thread and never throw.

#include <exception>
#include <system_error>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/resources/ResourceFiles.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The single node type HandleLoadIRRequest offers a file to; models instead have the list of types
// below.
constexpr const char* kIrCabinetType = "94fa2577-e904-43b8-968b-9c569c511160";
// Tried in this order; the last is the older identifier of the neural amp.
constexpr const char* kModelNodeTypes[] = {
    "49ea214c-91e6-41f9-bd27-ad6eec0ae90a",
    "8a22c0f8-413b-42c1-b9ba-d543cf011d9e",
    "c3263344-65e4-4b7e-b102-ea625700e12f",
    "2eb53b40-6139-4696-8820-387ac56ffa91",
};

// "path", else "filePath".
std::string ReadLoadPath(const json& message) {
    // An empty "path" counts as absent, so {"path": "", "filePath": "/a/b.nam"} gives "/a/b.nam".
    // When neither member has text the result is "", which both load handlers take as nothing to
    // do.
    std::string path = json_read::CheckedTextOr(message, "path", "");
    if (path.empty()) path = json_read::CheckedTextOr(message, "filePath", "");
    return path;
}

// Anything at all at the path (a dangling link too). A status error other than
// absence raises, which ends the request without reply.
bool AnythingAt(const fs::path& path) {
    return fs::exists(fs::symlink_status(path));
}

}  // namespace

// Returns as soon as the dialog is requested. The picked path is wrapped as {"path": ...}, the
// shape the load handler reads, so a picked file and a path sent by the page go through the same
// checks. The callback holds a bare this and must not run once the controller is gone.
void PluginController::HandleBrowseModelRequest() {
    host.BrowseFileAsync(BrowseFileType::NamModel, "Select NAM Model", [this](const BrowseFileResult& result) {
        if (!result.success) return;
        try {
            HandleLoadModelRequest(json{{"path", util::PathToUtf8(result.path)}});
        } catch (const std::exception& e) {
            // Receives, among others, the status error AnythingAt raises, which would otherwise
            // leave the dialog callback.
            AppendSessionLog(std::string("Model load failed: ") + controller_detail::EscapeForLog(e.what()));
        }
    });
}

void PluginController::HandleBrowseIRRequest() {
    host.BrowseFileAsync(BrowseFileType::ImpulseResponse, "Select IR File", [this](const BrowseFileResult& result) {
        if (!result.success) return;
        try {
            HandleLoadIRRequest(json{{"path", util::PathToUtf8(result.path)}});
        } catch (const std::exception& e) {
            AppendSessionLog(std::string("IR load failed: ") + controller_detail::EscapeForLog(e.what()));
        }
    });
}

// The order matters: the file must exist before it is registered, and it must be registered before
// a node gets it, because the assignment uses the type of the saved entry. Settings and the
// "modelLoaded" reply come last, so they only follow a finished assignment.
void PluginController::HandleLoadModelRequest(const json& message) {
    const std::string pathText = ReadLoadPath(message);
    if (pathText.empty()) return;
    const fs::path path = util::PathFromUtf8(pathText);
    if (!AnythingAt(path)) {
        ReportErrorToUI("Model file not found", pathText);
        return;
    }
    // The entry points at the file in place. The name drops only the last extension:
    // "/amps/Clean.v2.nam" becomes "Clean.v2".
    const json registration = {{"resourceType", "nam"},
                               {"filePath", pathText},
                               {"name", util::PathToUtf8(path.stem())},
                               {"category", "Local"},
                               {"metadata", {{"provider", "local"}}}};
    std::string error;
    const std::optional<LibraryResource> saved = SaveLocalLibraryResource(registration, error);
    if (!saved) {
        ReportErrorToUI("Model load failed",
                        error.empty() ? "Could not register model in the resource library" : error);
        return;
    }
    bool assigned = false;
    // The first node type that takes the model ends the search, so a preset holding several of
    // these types has just one of them updated.
    for (const char* nodeType : kModelNodeTypes)
        if (UpdateResourceForNodeType(nodeType, saved->type, path, true)) {
            assigned = true;
            break;
        }
    // No node took the model. The library entry made above stays, but the last folder is not
    // changed and no "modelLoaded" is sent.
    if (!assigned) return;
    // Stores the folder and not the file: "/amps/Clean.nam" leaves "/amps".
    appSettings["lastModelPath"] = util::PathToUtf8(path.parent_path());
    SaveAppSettings();
    SendMessageToUI(json{{"type", "modelLoaded"}, {"path", pathText}}.dump());
}

// Unlike a model, an impulse response is not registered in the library here; it goes straight to
// the cabinet node. Without a node that takes it, the settings stay as they were and no "irLoaded"
// is sent.
void PluginController::HandleLoadIRRequest(const json& message) {
    const std::string pathText = ReadLoadPath(message);
    if (pathText.empty()) return;
    const fs::path path = util::PathFromUtf8(pathText);
    if (!AnythingAt(path)) {
        ReportErrorToUI("IR file not found", pathText);
        return;
    }
    if (!UpdateResourceForNodeType(kIrCabinetType, "ir", path, true)) return;
    appSettings["lastIRPath"] = util::PathToUtf8(path.parent_path());
    SaveAppSettings();
    SendMessageToUI(json{{"type", "irLoaded"}, {"path", pathText}}.dump());
}

// Answers in every outcome, a cancelled dialog included, so the page is not left waiting for
// "resourceFolderPicked".
void PluginController::HandleBrowseResourceFolderRequest() {
    host.BrowseFileAsync(BrowseFileType::Folder, "Select Resource Folder", [this](const BrowseFileResult& result) {
        // Starts as the failure reply and is replaced only once the pick has proved to be a
        // folder.
        json reply = {{"type", "resourceFolderPicked"}, {"success", false}};
        if (result.success) {
            std::error_code ec;
            const std::string path = util::PathToUtf8(result.path);
            // The status call fills ec before !ec is read, so the two operands must keep this
            // order. Links are followed, so a link to a folder is accepted.
            if (fs::is_directory(fs::status(result.path, ec)) && !ec) {
                std::string name = util::PathToUtf8(result.path.filename());
                // A root or a path with a trailing separator has no last element: "/irs/" gives an
                // empty file name, and the whole path is shown instead.
                if (name.empty()) name = path;
                reply = {{"type", "resourceFolderPicked"}, {"success", true}, {"path", path}, {"name", name}};
            }
        }
        SendMessageToUI(reply.dump());
    });
}

void PluginController::HandleBrowseLibraryResourcePathRequest(const json& message) {
    const std::string type = json_read::CheckedTextOr(message, "resourceType", "");
    const std::string id = json_read::CheckedTextOr(message, "resourceId", "");
    // Type and id together identify the entry, so without both no dialog opens.
    if (type.empty() || id.empty()) return;
    host.BrowseFileAsync(controller_detail::ResolveBrowseFileType(type), "Select Local Resource",
                         [this, message, type, id](const BrowseFileResult& result) {
                             if (!result.success) return;
                             // The captured message is const inside the callback, so the changes
                             // go into a copy. Its other members travel on to the update
                             // unchanged, while the type and id checked above and the picked path
                             // replace whatever it held under those names.
                             json update = message;
                             update["resourceType"] = type;
                             update["resourceId"] = id;
                             update["filePath"] = util::PathToUtf8(result.path);
                             try {
                                 HandleUpdateLibraryResourceRequest(update);
                             } catch (const std::exception& e) {
                                 // As the dispatcher drops a message whose members have the wrong type.
                                 AppendSessionLog("Dropped UI message type=browseLibraryResourcePath: " +
                                                  controller_detail::EscapeForLog(e.what()));
                             }
                         });
}

}  // namespace raredazo
