// The controller's side of composite effects: filling the library from the
// factory, legacy and user folders, and the composite edit, save and delete
// requests. Message thread only; nothing here touches a running executor.

#include <string>

#include "engine/composite/CompositeEffectLibrary.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A folder counts when anything at all is there.
bool FolderPresent(const fs::path& path) {
    // The error_code form of status reports trouble in its result instead of throwing. A path that
    // exists but cannot be examined comes back as file_type::unknown, which still counts as
    // present, and so does a plain file of that name.
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    return status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

}  // namespace

// The save, exit and delete requests share this one path, so a delete looks in the same folder the
// saves write to.
fs::path PluginController::CompositeUserSaveFolder() const {
    return fileSystem.ResolveSettingsDirectory() / "composites" / "user";
}

// Reads at most two folders: the factory one or, when that is absent, the legacy one, and after
// either of them the user's own. Nothing is cleared first, so definitions already in the library
// stay unless loading replaces them; ReloadCompositeLibrary is the call that empties it
// beforehand.
void PluginController::LoadCompositeLibrary() {
    // Composites play the blends of the controller's library.
    compositeLibrary.UseBlendLibrary(&blendLibrary);
    // One try block spans all the folders: an exception from the first one also skips the user
    // folder. It ends in the session log rather than at the caller, and what was loaded before it
    // is kept.
    try {
        // Without an assets path there is no factory folder: a relative path
        // would read whatever the working folder holds.
        const fs::path assets = host.GetBundledAssetsPath();
        const fs::path factory = assets.empty() ? fs::path() : assets / "ui" / "assets" / "composites";
        if (!factory.empty() && FolderPresent(factory)) {
            compositeLibrary.LoadFromDirectory(factory);
            // The number logged is the size of the whole library after this step, not the count of
            // files read from this folder.
            AppendSessionLog("Loaded factory composite definitions from " + util::PathToUtf8(factory) + ": " +
                             std::to_string(compositeLibrary.GetAll().size()));
        } else if (const fs::path legacy = userDataDirectory / "composites";
                   !userDataDirectory.empty() && FolderPresent(legacy)) {
            // The empty test in the condition comes before FolderPresent, so a host without a user
            // data folder never has the relative path "composites" looked up.
            compositeLibrary.LoadFromDirectory(legacy);
            AppendSessionLog("Loaded legacy factory composite definitions from " + util::PathToUtf8(legacy) + ": " +
                             std::to_string(compositeLibrary.GetAll().size()));
        }
        // Outside the if/else above, so the user's definitions are read whether or not a factory
        // or legacy folder was found.
        const fs::path user = fileSystem.ResolveSettingsDirectory() / "composites";
        if (FolderPresent(user)) {
            compositeLibrary.LoadFromDirectory(user);
            AppendSessionLog("Composite library total definitions: " +
                             std::to_string(compositeLibrary.GetAll().size()));
        }
    } catch (const std::exception& e) {
        AppendSessionLog(std::string("Failed to load composite library: ") + e.what());
    }
}

// Empties the library and fills it again from disk, so definitions whose files have gone disappear
// too.
void PluginController::ReloadCompositeLibrary() {
    std::vector<std::string> ids;
    // The ids are copied out before the first removal, because removing while walking the
    // library's own list could invalidate the walk.
    for (const CompositeEffectDefinition& definition : compositeLibrary.GetAll()) ids.push_back(definition.id);
    for (const std::string& id : ids) compositeLibrary.RemoveDefinition(id);
    LoadCompositeLibrary();
}

// Starts an edit by copying the library's definition into compositeEditTarget. The library keeps
// its own version until an exit with save puts the copy back. A missing or unknown id reports an
// error and leaves an edit already under way untouched.
void PluginController::HandleEnterCompositeEditModeRequest(const json& payload) {
    static const std::string kTitle = "Enter composite edit failed";
    const std::string id = json_read::CheckedTextOr(payload, "compositeId");
    if (id.empty()) return ReportErrorToUI(kTitle, "Missing compositeId");
    const CompositeEffectDefinition* definition = compositeLibrary.GetDefinition(id);
    if (definition == nullptr) return ReportErrorToUI(kTitle, "Composite not found: " + id);
    // A second enter replaces the working copy without saving the first.
    compositeEditTarget = *definition;
    AppendSessionLog("Entered composite edit mode: " + id + " (" + definition->name + ")");
    BroadcastCompositeEditState();
}

void PluginController::HandleExitCompositeEditModeRequest(const json& payload) {
    // A payload without "save" counts as a cancel, so the working copy is dropped unless saving
    // was asked for.
    const bool save = json_read::CheckedBoolOr(payload, "save", false);
    std::string id;
    if (save && compositeEditTarget) {
        // The file is written before the library or the page hears of the change; when writing
        // fails, both still hold the old definition.
        if (!compositeLibrary.SaveDefinition(*compositeEditTarget, CompositeUserSaveFolder())) {
            // The edits stay: edit mode and the working copy remain, so the user
            // can try again or leave without saving.
            ReportErrorToUI("Composite save failed", "Could not write definition file on exit");
            BroadcastCompositeEditState();
            return;
        }
        compositeLibrary.AddDefinition(*compositeEditTarget);
        TouchSharedSyncState({"composites"});
        // The replace handler swaps invalid UTF-8 for the replacement character. With the default
        // handler dump would throw on such a name, after the file had already been written.
        SendMessageToUI(json{{"type", "compositeDefinitionAdded"},
                             {"definition", SerializeCompositeEffectDefinition(*compositeEditTarget)}}
                            .dump(-1, ' ', false, json::error_handler_t::replace));
        AppendSessionLog("Saved composite from edit mode: " + compositeEditTarget->id);
    }
    // The id has to be taken before reset() destroys the copy it lives in; the exit message below
    // still needs it.
    if (compositeEditTarget) id = compositeEditTarget->id;
    compositeEditTarget.reset();
    AppendSessionLog(std::string("Exited composite edit mode") + (save ? " (saved)" : " (cancelled)"));
    SendMessageToUI(json{{"type", "compositeEditModeExited"}, {"compositeId", id}, {"saved", save}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
    BroadcastState(StateScope::Full);
}

// Saves a definition sent whole by the page. It is independent of edit mode: an open working copy
// is neither read nor changed here.
void PluginController::HandleSaveCompositeDefinitionRequest(const json& payload) {
    static const std::string kTitle = "Composite save failed";
    // The fallback is a null value, so an absent member fails the object test just as text or an
    // empty {} does.
    const json value = json_read::MemberOr(payload, "definition", json());
    if (!value.is_object() || value.empty()) return ReportErrorToUI(kTitle, "Missing definition payload");
    CompositeEffectDefinition definition;
    // Deserializing may throw on malformed input; catching it here turns that into an error
    // message for the page, before anything is written.
    try {
        definition = DeserializeCompositeEffectDefinition(value);
    } catch (const std::exception& e) {
        return ReportErrorToUI(kTitle, std::string("Invalid definition: ") + e.what());
    }
    if (!IsValidCompositeDefinition(definition))
        return ReportErrorToUI(kTitle, "Definition is invalid (missing id/name/innerGraph)");
    // Same order as on exit from edit mode: file first, library second, page last, so a failed
    // write changes nothing in memory.
    if (!compositeLibrary.SaveDefinition(definition, CompositeUserSaveFolder()))
        return ReportErrorToUI(kTitle, "Could not write definition file");
    compositeLibrary.AddDefinition(definition);
    TouchSharedSyncState({"composites"});
    SendMessageToUI(
        json{{"type", "compositeDefinitionAdded"}, {"definition", SerializeCompositeEffectDefinition(definition)}}.dump(
            -1, ' ', false, json::error_handler_t::replace));
    BroadcastState(StateScope::Full);
}

// The working copy of an open edit is a separate object and outlives the delete; leaving edit mode
// with save would write that composite again.
void PluginController::HandleDeleteCompositeDefinitionRequest(const json& payload) {
    const std::string id = json_read::CheckedTextOr(payload, "id");
    if (id.empty()) return ReportErrorToUI("Composite delete failed", "Missing definition id");
    // Only the user's own file goes; a factory file stays and comes back at the next load.
    compositeLibrary.DeleteDefinition(id, CompositeUserSaveFolder());
    TouchSharedSyncState({"composites"});
    SendMessageToUI(
        json{{"type", "compositeDefinitionRemoved"}, {"id", id}}.dump(-1, ' ', false, json::error_handler_t::replace));
    BroadcastState(StateScope::Full);
}

}  // namespace raredazo
