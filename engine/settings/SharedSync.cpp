// Change sharing between instances, the reading side: the poll of the
// change-sharing document on the editor's idle tick, the reload of what this
// instance keeps from the store, and the UI's "getSharedSyncState".

#include <exception>

#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"

namespace raredazo {

using nlohmann::json;

namespace {

// Shortest gap between two reads of the shared document. Another instance's change is noticed on
// the first idle tick after the gap ends.
constexpr auto kPollInterval = std::chrono::seconds(2);

}  // namespace

// Announces changes without loading them: the page answers "sharedSyncUpdated" in its own time,
// and the reload happens in CatchUpWithSharedStore. Three versions are kept apart for this: Seen
// is what the poll has noticed, Loaded what this instance has read in, Reported what the page was
// last given.
void PluginController::PollSharedSyncState() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextSharedSyncPoll) return;
    // The deadline moves before the store is read, so a missing or malformed document also waits a
    // full interval instead of being read again on the next tick.
    nextSharedSyncPoll = now + kPollInterval;

    const std::optional<json> document = Store().Get("document", "shared-sync-state");
    if (!document || !document->is_object()) return;
    const auto version = document->find("version");
    if (version == document->end() || !version->is_number_unsigned()) return;
    const std::uint64_t v = version->get<std::uint64_t>();
    if (!sharedSyncVersionKnown) {
        // The first poll only takes note.
        sharedSyncVersionSeen = v;
        sharedSyncVersionKnown = true;
        return;
    }
    // A smaller version means the store was rebuilt: a reset, announced like a change.
    if (v == sharedSyncVersionSeen) return;
    // Marked as seen before the page is checked. A change noticed while the page is not loaded
    // sends no message, but Loaded and Reported stay behind, so the page's next state request
    // still picks it up.
    sharedSyncVersionSeen = v;
    if (!webContentLoaded) return;
    json message = {{"type", "sharedSyncUpdated"}, {"version", v}};
    if (const auto domains = document->find("domains"); domains != document->end() && domains->is_array())
        message["domains"] = *domains;
    if (const auto updatedAt = document->find("updatedAt"); updatedAt != document->end())
        message["updatedAt"] = *updatedAt;
    SendMessageToUI(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void PluginController::CatchUpWithSharedStore() {
    // Compares for inequality rather than "less than", so a rebuilt store whose version fell from
    // 12 to 1 is reloaded as well.
    if (ReadSharedSyncVersion() != sharedSyncVersionLoaded) ReloadSharedSyncSourcesFromDisk();
}

void PluginController::ReloadSharedSyncSourcesFromDisk() {
    // The version is read before the content. If it is 7 here and another instance writes 8 during
    // the reload, Loaded stays 7 and the next catch-up reloads again; reading it afterwards could
    // mark unread content as loaded.
    const std::uint64_t v = ReadSharedSyncVersion();
    sharedSyncVersionLoaded = v;
    // Keeps the poll from announcing what is being loaded now. A lower version is left alone, so
    // that the poll still sees it differ and announces the reset.
    if (!sharedSyncVersionKnown || sharedSyncVersionSeen < v) {
        sharedSyncVersionSeen = v;
        sharedSyncVersionKnown = true;
    }

    // One source that cannot be read must not keep the others from reloading.
    auto step = [this](const char* what, auto&& body) {
        try {
            body();
        } catch (const std::exception& e) {
            AppendSessionLog(std::string("Shared reload of ") + what + " failed: " + e.what());
        }
    };

    step("settings", [this] {
        // The settings are applied when the merge changed something, and written back when
        // applying them in turn asks for it.
        if (MergeAppSettingsChangedInStore() && ApplySettingsToRuntime(SettingsApplyMode::SharedStoreMerge))
            SaveAppSettings();
    });
    // Copied before the blends step replaces blendLibrary; the last step needs the old content to
    // find the blends that differ.
    const json previousBlends = blendLibrary;
    step("resource library", [this] { resourceLibrary.LoadFromStore(Store(), ResolveResourcesRoot()); });
    step("blends", [this] { LoadBlendLibrary(); });
    step("custom effects", [this] { LoadCustomEffectLibrary(); });
    step("composites", [this] { ReloadCompositeLibrary(); });
    step("riff library", [this] {
        // The store is read outside the lock, which covers just the swap. The old index now sits
        // in this local, which is destroyed after the lock is released.
        json index = LoadRiffLibraryIndex();
        std::lock_guard lock(riffLibraryMutex);
        riffLibraryIndex.swap(index);
    });
    step("automation", [this] {
        json document = LoadUiStorageJson("automation.json", json::object());
        // An unchanged document returns early and leaves the running slots alone. An empty one is
        // remembered but replaces no slots.
        if (document == automationDocument) return;
        automationDocument = document;
        if (!document.is_null() && !document.empty()) ReplaceAutomationSlots(document, SaveAutomationValuesJson());
    });
    step("setlists", [this] { ApplySetlistDocument(LoadUiStorageJson("setlists.json", json::object())); });
    InvalidateResourceUsageIndex();
    // Runs after the resources, custom effects and composites were reloaded, so rebuilt slots work
    // from the new content.
    step("blend slots", [this, &previousBlends] { RebuildSlotsForChangedBlends(previousBlends); });
}

void PluginController::HandleGetSharedSyncStateRequest() {
    // Taken before the catch-up: a write arriving in between leaves Reported behind, and the next
    // request is answered in full. Version 0 means no readable version, and such a request is
    // answered even when repeated.
    const std::uint64_t v = ReadSharedSyncVersion();
    if (v != 0 && v == sharedSyncVersionReported) return;
    CatchUpWithSharedStore();

    json state = {{"type", "sharedSyncState"}};
    state["appSettings"] = appSettings;
    state["uiSettings"] = uiSettings;
    state["blendLibrary"] = blendLibrary;
    json session = {{"active", IsPresetArchiveSessionActive()}};
    if (presetArchiveSession) {
        session["archiveName"] = presetArchiveSession->archiveName;
        session["archiveKey"] = presetArchiveSession->archiveKey;
        session["presetCount"] = presetArchiveSession->presetCount;
    }
    state["presetArchiveSession"] = std::move(session);
    state["resourceLibrary"] = BuildResourceLibraryJson();
    json entries = json::array();
    for (const CustomEffectLibraryEntry& entry : customEffectLibrary.Entries())
        entries.push_back(SerializeCustomEffectLibraryEntry(entry));
    state["customEffectLibrary"] = std::move(entries);
    SendMessageToUI(state.dump(-1, ' ', false, json::error_handler_t::replace));
    // Only an answer that went out counts as given: a failed one is given again.
    sharedSyncVersionReported = v;

    HandleGetThemeRequest();
    HandleGetPresetListRequest();
    // The preset metadata, setlist and riff answers, until their handlers
    // land: the stored documents as the page asks for them.
    const json folders = LoadUiStorageJson("preset-folders.json", json::object());
    SendMessageToUI(json{{"type", "presetFolders"},
                         {"folders", json_read::ArrayOr(folders, "folders")},
                         {"activeFolderId", json_read::TextOr(folders, "activeFolderId")}}
                        .dump(-1, ' ', false, json::error_handler_t::replace));
    const json favorites = LoadUiStorageJson("preset-favorites.json", json::object());
    SendMessageToUI(json{{"type", "presetFavorites"}, {"favorites", json_read::ArrayOr(favorites, "favorites")}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
    const json ratings = LoadUiStorageJson("preset-ratings.json", json::object());
    SendMessageToUI(json{{"type", "presetRatings"}, {"ratings", json_read::ObjectOr(ratings, "ratings")}}.dump(
        -1, ' ', false, json::error_handler_t::replace));
    const json setlists = LoadUiStorageJson("setlists.json", json::object());
    SendMessageToUI(json{{"type", "setlists"},
                         {"setlists", json_read::ArrayOr(setlists, "setlists")},
                         {"activeSetlistId", json_read::TextOr(setlists, "activeSetlistId")}}
                        .dump(-1, ' ', false, json::error_handler_t::replace));
    HandleGetAutomationRequest();
    SendCompositeLibraryToUI();
    SendCompositePresetListToUI();
    SendRiffLibraryStateToUI();
}

}  // namespace raredazo
