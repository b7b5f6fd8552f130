// The documents the page organises presets with (folders, ratings,
// favourites, setlists), stored for it as UI storage documents and handed
// back on request; the recent presets, the output mute and the favourite
// resources. The engine reads of these documents only what it edits itself.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/controller/PluginController.h"
#include "engine/foundation/JsonRead.h"
#include "engine/presets/PresetManagementUtils.h"

namespace raredazo {

using nlohmann::json;

namespace {

constexpr const char* kFolders = "preset-folders.json";
constexpr const char* kRatings = "preset-ratings.json";
constexpr const char* kFavorites = "preset-favorites.json";
constexpr const char* kSetlists = "setlists.json";
// Stands for the view without a chosen folder: the default when none is stored, and the fallback
// when the stored one is hidden.
constexpr const char* kAllFolders = "__all__";

// Values outside the range stop at its ends instead of wrapping: 3000000000 becomes 2147483647.
std::int32_t ToInt32(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// ---- Folders ----

void PluginController::HandleGetPresetFoldersRequest() {
    // The readers of these documents are lenient: a stored document that is not an object is
    // answered with empty defaults, so the page still gets its reply.
    const json document = LoadUiStorageJson(kFolders, json::object());
    json folders = document.is_object() ? json_read::MemberOr(document, "folders", json::array()) : json::array();
    json active =
        document.is_object() ? json_read::MemberOr(document, "activeFolderId", kAllFolders) : json(kAllFolders);
    // The filter shapes the reply and leaves the stored document alone, so the archive folders
    // reappear once archive loading is switched on again.
    if (!presetArchiveSession && !IsFactoryPresetArchiveLoadingEnabled()) {
        if (folders.is_array()) {
            json kept = json::array();
            for (const json& entry : folders) {
                if (!entry.is_object()) continue;
                const auto id = entry.find("id");
                // An entry without a text id cannot be recognised as an archive folder and is
                // kept.
                if (id != entry.end() && id->is_string() &&
                    controller_detail::IsFactoryArchiveFolderId(id->get<std::string>()))
                    continue;
                kept.push_back(entry);
            }
            folders = std::move(kept);
        }
        // The active folder is checked separately, since it may name a folder that was just
        // filtered out.
        if (active.is_string() && controller_detail::IsFactoryArchiveFolderId(active.get<std::string>()))
            active = kAllFolders;
    }
    SendMessageToUI(
        json{{"type", "presetFolders"}, {"folders", std::move(folders)}, {"activeFolderId", std::move(active)}}.dump());
}

void PluginController::HandleSetPresetFoldersRequest(const json& message) {
    // The document is rebuilt from these two members. A member missing from the message is stored
    // as its default and does not keep its earlier value.
    SaveUiStorageJson(kFolders, json{{"folders", json_read::MemberOr(message, "folders", json::array())},
                                     {"activeFolderId", json_read::MemberOr(message, "activeFolderId", kAllFolders)}});
}

// ---- Ratings ----

void PluginController::HandleGetPresetRatingsRequest() {
    const json document = LoadUiStorageJson(kRatings, json::object());
    json ratings = document.is_object() ? json_read::MemberOr(document, "ratings", json::object()) : json::object();
    SendMessageToUI(json{{"type", "presetRatings"}, {"ratings", std::move(ratings)}}.dump());
}

void PluginController::HandleSetPresetRatingsRequest(const json& message) {
    // Replaces the whole set of ratings; HandleSetPresetRatingRequest changes a single one.
    SaveUiStorageJson(kRatings, json{{"ratings", json_read::MemberOr(message, "ratings", json::object())}});
}

void PluginController::HandleSetPresetRatingRequest(const json& message) {
    const std::string presetId = json_read::CheckedTextOr(message, "presetId", "");
    if (presetId.empty()) return;
    const std::int64_t rating =
        std::clamp<std::int64_t>(ToInt32(json_read::CheckedBoolCountingInt64Or(message, "rating", 0)), 0, 5);
    json document = LoadUiStorageJson(kRatings, json::object());
    // Writing is stricter than reading: the exception leaves before the save, so a document of
    // unexpected shape is not overwritten by a single rating.
    if (!document.is_object())
        throw json::type_error::create(302, "the stored preset ratings are not an object", &document);
    json ratings = json_read::MemberOr(document, "ratings", json::object());
    if (!ratings.is_object()) ratings = json::object();
    // Zero means "not rated" and is kept as the absence of an entry. Erasing a key that is not
    // there does nothing.
    if (rating == 0)
        ratings.erase(presetId);
    else
        ratings[presetId] = rating;
    document["ratings"] = std::move(ratings);
    SaveUiStorageJson(kRatings, document);
    // The answer is the complete set, read back from storage, rather than just the changed rating.
    HandleGetPresetRatingsRequest();
}

// ---- Favourites ----

void PluginController::HandleGetPresetFavoritesRequest() {
    const json document = LoadUiStorageJson(kFavorites, json::object());
    json favorites = document.is_object() ? json_read::MemberOr(document, "favorites", json::array()) : json::array();
    SendMessageToUI(json{{"type", "presetFavorites"}, {"favorites", std::move(favorites)}}.dump());
}

void PluginController::HandleSetPresetFavoritesRequest(const json& message) {
    // Replaces the complete list, in the order the page sent it.
    SaveUiStorageJson(kFavorites, json{{"favorites", json_read::MemberOr(message, "favorites", json::array())}});
}

void PluginController::HandleSetPresetFavoriteRequest(const json& message) {
    const std::string presetId = json_read::CheckedTextOr(message, "presetId", "");
    if (presetId.empty()) return;
    // A message without the flag adds the favourite.
    const bool favorite = json_read::CheckedBoolOr(message, "favorite", true);
    json document = LoadUiStorageJson(kFavorites, json::object());
    if (!document.is_object())
        throw json::type_error::create(302, "the stored preset favourites are not an object", &document);
    json favorites = json_read::MemberOr(document, "favorites", json::array());
    if (!favorites.is_array()) favorites = json::array();
    const auto found = std::find(favorites.begin(), favorites.end(), json(presetId));
    // When the wanted state already holds, neither a save nor a reply follows. This also
    // guarantees that found points to an element when the erase below is reached, and that an id
    // is not added twice.
    if (favorite == (found != favorites.end())) return;
    if (favorite)
        favorites.push_back(presetId);
    else
        favorites.erase(found);
    document["favorites"] = std::move(favorites);
    SaveUiStorageJson(kFavorites, document);
    HandleGetPresetFavoritesRequest();
}

// ---- Setlists ----

void PluginController::HandleGetSetlistsRequest() {
    const json document = LoadUiStorageJson(kSetlists, json::object());
    json setlists = document.is_object() ? json_read::MemberOr(document, "setlists", json::array()) : json::array();
    json active = document.is_object() ? json_read::MemberOr(document, "activeSetlistId", "") : json("");
    SendMessageToUI(
        json{{"type", "setlists"}, {"setlists", std::move(setlists)}, {"activeSetlistId", std::move(active)}}.dump());
}

void PluginController::HandleSetSetlistsRequest(const json& message) {
    // Every member is read before anything changes.
    json setlists = json_read::MemberOr(message, "setlists", json::array());
    // Both members are passed through as they are, without a check that the active id occurs in
    // the list.
    json active = json_read::MemberOr(message, "activeSetlistId", "");
    const std::int64_t bankSize = json_read::CheckedBoolCountingInt64Or(message, "bankSize", 8);
    const std::int64_t cursor = json_read::CheckedBoolCountingInt64Or(message, "cursorIndex", 0);
    // Navigation divides by the bank and indexes with the cursor: the
    // controller's copies stay at least 1 and 0, whatever the page stored.
    setlistBankSize = std::max<std::int32_t>(ToInt32(bankSize), 1);
    setlistCursor.store(std::max<std::int32_t>(ToInt32(cursor), 0));
    // The document keeps the page's own numbers, while the controller works with the limited ones:
    // a bankSize of 0 is stored as 0, but setlistBankSize becomes 1.
    SaveUiStorageJson(kSetlists, json{{"setlists", std::move(setlists)},
                                      {"activeSetlistId", std::move(active)},
                                      {"bankSize", bankSize},
                                      {"cursorIndex", cursor}});
}

void PluginController::HandleSelectSetlistRequest(const json& message) {
    const std::string setlistId = json_read::CheckedTextOr(message, "setlistId", "");
    json document = LoadUiStorageJson(kSetlists, json::object());
    if (!document.is_object()) throw json::type_error::create(302, "the stored setlists are not an object", &document);
    const auto setlists = document.find("setlists");
    if (setlists == document.end() || !setlists->is_array()) return;
    // The choice must name a setlist in the stored document. Entries that are not objects are
    // passed over before their id is read.
    const bool known = std::any_of(setlists->begin(), setlists->end(), [&](const json& entry) {
        return entry.is_object() && json_read::CheckedTextOr(entry, "id", "") == setlistId;
    });
    // Choosing the setlist that is already active changes nothing, so the cursor keeps its place
    // in it.
    if (!known || json_read::CheckedTextOr(document, "activeSetlistId", "") == setlistId) return;
    // Just these two members are edited in the loaded document, so the setlists and the bank size
    // survive the save.
    document["activeSetlistId"] = setlistId;
    document["cursorIndex"] = 0;
    // A choice the store did not take is told as a failure, never as made.
    if (!SaveUiStorageJson(kSetlists, document)) return;
    // The live cursor follows after the save has succeeded, which keeps it in step with the stored
    // one.
    setlistCursor.store(0);
    SendMessageToUI(json{{"type", "setlistCursorChanged"}, {"activeSetlistId", setlistId}, {"cursorIndex", 0}}.dump());
}

// ---- Recents, output mute, resource favourites ----

void PluginController::HandleGetPresetRecentsRequest() {
    json recents = json::array();
    // Missing or unusable settings give an empty list, so the page gets a reply in either case.
    if (uiSettings.is_object())
        if (const auto it = uiSettings.find("presetRecents"); it != uiSettings.end() && it->is_array()) recents = *it;
    SendMessageToUI(json{{"type", "presetRecents"}, {"presetIds", std::move(recents)}}.dump());
}

void PluginController::HandleSetOutputMutedRequest(const json& message) {
    // A message without the flag unmutes.
    const bool muted = json_read::CheckedBoolOr(message, "muted", false);
    // The mixer's flag is an atomic the audio thread reads once a block.
    outputMuted = muted;
    mixer.SetOutputMuted(muted);
    SendMessageToUI(json{{"type", "outputMutedChanged"}, {"muted", muted}}.dump());
}

void PluginController::HandleSetResourceFavoriteRequest(const json& message) {
    const std::string resourceId = json_read::CheckedTextOr(message, "resourceId", "");
    if (resourceId.empty()) return;
    const bool favorite = json_read::CheckedBoolOr(message, "favorite", true);
    if (!appSettings.is_object())
        throw json::type_error::create(302, "the app settings are not an object", &appSettings);
    // The dot is part of one flat key, as the assignment below shows; there is no nested
    // "resources" object.
    json favorites = json_read::MemberOr(appSettings, "resources.favorites", json::array());
    if (!favorites.is_array()) favorites = json::array();
    const auto found = std::find(favorites.begin(), favorites.end(), json(resourceId));
    // As with preset favourites, a request that changes nothing is neither saved nor announced.
    if (favorite == (found != favorites.end())) return;
    if (favorite)
        favorites.push_back(resourceId);
    else
        favorites.erase(found);
    // The list is copied here because the message below still needs it and moves it away.
    appSettings["resources.favorites"] = favorites;
    SaveAppSettings();
    SendMessageToUI(
        json{{"type", "appSettingChanged"}, {"key", "resources.favorites"}, {"value", std::move(favorites)}}.dump());
}

}  // namespace raredazo
