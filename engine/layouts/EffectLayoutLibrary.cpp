// The effect layout library sent to the page, and the save and delete
// requests that change it. Message thread only, without the engine mutex.

#include <exception>
#include <fstream>
#include <system_error>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/layouts/EffectLayoutStorage.h"
#include "engine/layouts/LayoutFiles.h"

namespace raredazo {

namespace fs = std::filesystem;
using layout_files::ForLog;
using nlohmann::json;

namespace {

// The first regular file below `folder` whose stem is `imageId`; none when the
// folder cannot be listed.
std::optional<fs::path> FindImageIn(const fs::path& folder, const std::string& imageId) {
    // Looks at direct children of the folder and does not descend. The error_code overloads turn a
    // listing failure into an empty result instead of an exception. Listing order is unspecified,
    // so when "a.png" and "a.jpg" both exist, either may answer for "a".
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(error)) {
        if (error) return std::nullopt;
        std::error_code kindError;
        // Uses its own error code, so one entry whose type cannot be read is skipped without
        // ending the search.
        if (!it->is_regular_file(kindError)) continue;
        // The stem drops just the last extension: "a.b.png" matches "a.b", not "a".
        if (util::PathToUtf8(it->path().stem()) == imageId) return it->path();
    }
    return std::nullopt;
}

}  // namespace

// Builds the library in three passes: stored user layouts, then factory layouts, then the
// defaults, which need both lists complete. The save and delete handlers end by calling this, so
// the page gets a whole new library and not a difference.
void PluginController::LoadLayoutLibrary() {
    // Layouts stored before folder names told identifiers apart find their images again.
    controller_detail::MoveLegacyLayoutFolders(fileSystem, Store().ListIds("layout"));

    // The two references below point into this object, so the passes fill the library in place.
    // "images" is sent as an empty array.
    json library = {{"byEffectType", json::object()}, {"defaults", json::object()}, {"images", json::array()}};
    json& byEffectType = library["byEffectType"];
    json& defaults = library["defaults"];

    // User layouts, in the order their key's association lists them.
    const json settings = controller_detail::LoadEffectLayoutsSettings(fileSystem);
    // The settings are const, so indexing needs the member to exist. LoadEffectLayoutsSettings
    // ensures that "associations" is an object, whatever the file held.
    const json& associations = settings["associations"];
    for (auto it = associations.begin(); it != associations.end(); ++it) {
        const json& association = it.value();
        if (!association.is_object()) continue;
        const auto ids = association.find("layoutIds");
        // A missing "layoutIds" passes this test but gives an empty list, which is dropped further
        // down; a present one that is not an array is skipped here.
        if (ids != association.end() && !ids->is_array()) continue;
        // A default that is not text counts as none.
        const std::string defaultId = json_read::TextOr(association, "defaultLayoutId");
        json list = json::array();
        if (ids != association.end())
            for (const json& id : *ids) {
                if (!id.is_string()) continue;
                const std::string layoutId = id.get<std::string>();
                std::optional<json> document = Store().Get("layout", layoutId);
                // An association may still list a layout that is no longer in the store, for
                // instance one deleted under another key. Such ids are passed over, not reported.
                if (!document || !document->is_object()) continue;
                (*document)["layoutId"] = layoutId;
                // The document is moved into the entry, so the id comes from its own string.
                // "isDefault" is provisional here: the last pass sets it again once the factory
                // layouts are in.
                list.push_back(
                    {{"layout", std::move(*document)},
                     {"isDefault", layoutId == defaultId},
                     {"layoutId", layoutId},
                     {"filePath", util::PathToUtf8(controller_detail::ResolveLayoutFilePath(fileSystem, layoutId))}});
            }
        // A key with no usable user layout is left out along with its stated default, so a factory
        // layout can become the default for it.
        if (list.empty()) continue;
        byEffectType[it.key()] = std::move(list);
        if (!defaultId.empty()) defaults[it.key()] = defaultId;
    }

    // Factory layouts: each folder below F with a "layout.json", put in front.
    const fs::path factory = controller_detail::ResolveFactoryLayoutDir(host.GetBundledAssetsPath());
    std::error_code error;
    // A missing factory folder is no error: the library then holds user layouts alone.
    if (!factory.empty() && fs::exists(factory, error)) {
        fs::directory_iterator it(factory, error);
        if (error)
            AppendSessionLog("Failed to list factory layouts in " + ForLog(util::PathToUtf8(factory)) + ": " +
                             error.message());
        for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
            const fs::path folder = it->path();
            // The try block sits inside the loop, so a malformed file or a member of the wrong
            // type costs one folder and the remaining ones still load.
            try {
                std::error_code kindError;
                if (!it->is_directory(kindError)) continue;
                const fs::path file = folder / "layout.json";
                if (!fs::exists(file, kindError)) continue;
                std::ifstream in(file, std::ios::binary);
                if (!in) continue;
                const json parsed = json_read::ParseDocument(in);
                if (!parsed.is_object()) continue;
                const auto layoutMember = parsed.find("layout");
                if (layoutMember == parsed.end() || !layoutMember->is_object()) continue;
                // Copied because the parsed document is const and the layout may be given an id
                // below.
                json layout = *layoutMember;
                const std::string effectType = json_read::CheckedTextOr(layout, "effectType");
                if (effectType.empty()) continue;
                // An effect type "reverb" with blend id "b1" is filed under "reverb::b1", and
                // without a blend id under "reverb". User associations use the same form of key,
                // so both kinds meet in one list.
                const std::string key =
                    controller_detail::BuildLayoutLookupKey(effectType, json_read::CheckedTextOr(layout, "blendId"));
                std::string layoutId = json_read::CheckedTextOr(layout, "layoutId");
                if (layoutId.empty()) {
                    // A factory layout without an id is named after its folder: "warm" becomes
                    // "factory::warm". The id also goes into the layout itself, so that entry and
                    // document agree.
                    layoutId = "factory::" + util::PathToUtf8(folder.filename());
                    layout["layoutId"] = layoutId;
                }
                json entry = {{"layout", std::move(layout)},
                              {"isDefault", false},
                              {"layoutId", layoutId},
                              {"isFactory", true},
                              {"filePath", util::PathToUtf8(file)}};
                // Indexing creates a null value for a key that has no user layouts; the next line
                // turns it into an array so that insert works.
                json& list = byEffectType[key];
                if (!list.is_array()) list = json::array();
                // Inserting at the front reverses the visiting order: folders A then B, with user
                // layout U already listed, give B, A, U. The first factory entry is therefore the
                // last one visited.
                list.insert(list.begin(), std::move(entry));
            } catch (const std::exception& e) {
                AppendSessionLog("Failed to load factory layout from " + ForLog(util::PathToUtf8(folder)) + ": " +
                                 ForLog(e.what()));
            }
        }
        if (error)
            AppendSessionLog("Failed to list factory layouts in " + ForLog(util::PathToUtf8(factory)) + ": " +
                             error.message());
    }

    // A key without a default of its own defaults to its first factory layout.
    for (auto it = byEffectType.begin(); it != byEffectType.end(); ++it) {
        const auto stated = defaults.find(it.key());
        // A default stated by the user's association is kept; just an absent or empty one is
        // filled in.
        if (stated == defaults.end() || !stated->is_string() || stated->get_ref<const std::string&>().empty()) {
            for (const json& entry : it.value())
                if (json_read::CheckedBoolOr(entry, "isFactory", false) &&
                    !json_read::TextOr(entry, "layoutId").empty()) {
                    defaults[it.key()] = json_read::TextOr(entry, "layoutId");
                    break;
                }
        }
        // Stays empty for a key that has neither a stated default nor a factory layout with an id;
        // no entry is then marked.
        const std::string defaultId = defaults.contains(it.key()) ? json_read::TextOr(defaults, it.key().c_str()) : "";
        // Overwrites the flag on user and factory entries alike, so the flags agree with
        // "defaults" even where that was filled in just above.
        for (json& entry : it.value())
            entry["isDefault"] = !defaultId.empty() && json_read::TextOr(entry, "layoutId") == defaultId;
    }

    // The library is moved into the message, so the references into it must not be used after this
    // point.
    SendMessageToUI(
        layout_files::DumpForPage({{"type", "layoutLibraryLoaded"}, {"layoutLibrary", std::move(library)}}));
}

// Works in a fixed order: check the request, store the layout, copy its images, update the
// association, then tell the page. The checks return before anything is written.
void PluginController::HandleSaveEffectLayoutRequest(const json& message) {
    const std::string effectType = json_read::CheckedTextOr(message, "effectType", "");
    const std::string blendId = json_read::CheckedTextOr(message, "blendId", "");
    std::string layoutId = json_read::CheckedTextOr(message, "layoutId", "");
    const bool isNewLayout = json_read::CheckedBoolOr(message, "isNewLayout", false);
    const auto layoutMember = message.find("layout");
    if (effectType.empty() || layoutMember == message.end() || !layoutMember->is_object()) {
        ReportErrorToUI("Save layout failed", "Missing effect type or layout data");
        return;
    }
    const std::string key = controller_detail::BuildLayoutLookupKey(effectType, blendId);
    // A request without an id gets a generated one, which the page learns from the "layoutSaved"
    // message.
    if (layoutId.empty()) layoutId = controller_detail::GenerateGuidV4String();
    // Its folder would be the shared images folder.
    if (controller_detail::IsReservedLayoutId(layoutId)) {
        ReportErrorToUI("Save layout failed", "Invalid layoutId");
        return;
    }

    // The id settled above replaces whatever "layoutId" the page put inside the layout, so the
    // stored document matches its store key.
    json layout = *layoutMember;
    layout["layoutId"] = layoutId;
    // Must succeed before the association changes; otherwise the index would list an id that has
    // no document. The call also creates the layout's folder.
    if (!SaveLayoutToFile(layoutId, layout)) {
        ReportErrorToUI("Save layout failed", "Could not store the layout");
        return;
    }

    // Images are gathered for a new layout alone; saving an existing one leaves its images folder
    // as it is.
    if (isNewLayout) {
        const fs::path images = controller_detail::ResolveLayoutDir(fileSystem, layoutId) / "images";
        fileSystem.EnsureDirectory(images);
        const auto referenced = message.find("referencedImageIds");
        if (referenced != message.end() && referenced->is_array()) {
            const fs::path content = controller_detail::ResolveLayoutContentDir(fileSystem);
            const fs::path shared = controller_detail::ResolveSharedLayoutImagesDir(fileSystem);
            for (const json& element : *referenced) {
                if (!element.is_string()) continue;
                const std::string imageId = element.get<std::string>();
                // Other layouts' images first, then those picked before the layout had an id.
                std::optional<fs::path> source;
                std::error_code error;
                // If the content folder cannot be listed, the loop does not run and the search
                // falls through to the shared folder.
                fs::directory_iterator it(content, error);
                for (const fs::directory_iterator end; !error && !source && it != end; it.increment(error)) {
                    std::error_code kindError;
                    // The shared folder is itself a child of the content folder, so it is skipped
                    // here and searched last. The new layout's own folder is not skipped.
                    if (it->path() == shared || !it->is_directory(kindError)) continue;
                    if (fs::is_directory(it->path() / "images", kindError))
                        source = FindImageIn(it->path() / "images", imageId);
                }
                if (!source) source = FindImageIn(shared, imageId);
                // An image found nowhere is passed over, and the save goes on without it.
                if (!source) continue;
                const fs::path destination = images / source->filename();
                std::error_code same;
                // The source can be the destination itself, found in this layout's own folder.
                // Copying a file onto itself is an error in std::filesystem and would be logged as
                // a failed copy.
                if (fs::exists(destination, same) && fs::equivalent(*source, destination, same)) continue;
                std::error_code copyError;
                fs::copy_file(*source, destination, fs::copy_options::overwrite_existing, copyError);
                // A failed copy is logged and the loop goes on, since the layout is already
                // stored.
                if (copyError)
                    AppendSessionLog("Failed to copy layout image " + ForLog(util::PathToUtf8(*source)) + ": " +
                                     copyError.message());
            }
        }
    }

    json settings = controller_detail::LoadEffectLayoutsSettings(fileSystem);
    // Indexing adds a null association for a new key. The reference points into the settings, so
    // the edits below are what gets saved.
    json& association = settings["associations"][key];
    if (!association.is_object()) association = {{"defaultLayoutId", layoutId}, {"layoutIds", json::array()}};
    // A missing or malformed "layoutIds" counts as empty, so saving repairs the association.
    json ids = association.contains("layoutIds") && association["layoutIds"].is_array() ? association["layoutIds"]
                                                                                        : json::array();
    bool listed = false;
    // Saving a listed layout again must not list it twice; it keeps its old position.
    for (const json& id : ids) listed = listed || (id.is_string() && id.get_ref<const std::string&>() == layoutId);
    if (!listed) ids.push_back(layoutId);
    association["layoutIds"] = std::move(ids);
    // The layout just saved becomes the key's default. With ids [A, B] and default A, saving B
    // keeps [A, B] and makes B the default; saving C gives [A, B, C] with default C.
    association["defaultLayoutId"] = layoutId;
    if (!controller_detail::SaveEffectLayoutsSettings(fileSystem, settings))
        AppendSessionLog("Failed to save effect layout associations: " +
                         ForLog(util::PathToUtf8(controller_detail::ResolveEffectLayoutsSettingsPath(fileSystem))));

    // Sent before the library is reloaded, so the page knows the final id and key when the new
    // library arrives.
    SendMessageToUI(layout_files::DumpForPage({{"type", "layoutSaved"},
                                               {"effectType", effectType},
                                               {"blendId", blendId},
                                               {"lookupKey", key},
                                               {"layoutId", layoutId},
                                               {"layout", layout}}));
    AppendSessionLog("Effect layout saved: " + ForLog(key) + " -> " + ForLog(layoutId));
    LoadLayoutLibrary();
}

// Removes the stored layout, then its folder, then its id from the association of the requested
// key. An id that is not stored skips the first two steps but is still taken out of the
// association, which clears stale entries.
void PluginController::HandleDeleteLayoutRequest(const json& message) {
    const std::string effectType = json_read::CheckedTextOr(message, "effectType", "");
    const std::string blendId = json_read::CheckedTextOr(message, "blendId", "");
    const std::string layoutId = json_read::CheckedTextOr(message, "layoutId", "");
    if (effectType.empty()) {
        ReportErrorToUI("Delete layout failed", "Missing effect type");
        return;
    }
    if (layoutId.empty()) {
        ReportErrorToUI("Delete layout failed", "Missing layoutId");
        return;
    }
    // Its folder would be the shared images folder, which no layout owns.
    if (controller_detail::IsReservedLayoutId(layoutId)) {
        ReportErrorToUI("Delete layout failed", "Invalid layoutId");
        return;
    }
    const std::string key = controller_detail::BuildLayoutLookupKey(effectType, blendId);
    // Only a layout found and removed takes its folder along: an identifier
    // that is not stored owns no folder, whatever its name reads like.
    const bool stored = Store().Has("layout", layoutId);
    // On failure the folder and the association are both left untouched, so the layout stays
    // usable.
    if (stored && !Store().Remove("layout", layoutId)) {
        ReportErrorToUI("Delete layout failed", "Could not remove the layout");
        return;
    }
    if (stored) {
        const fs::path folder = controller_detail::ResolveLayoutDir(fileSystem, layoutId);
        std::error_code error;
        // A folder that does not exist counts as already removed.
        if (fs::exists(folder, error)) {
            fs::remove_all(folder, error);
            if (error) {
                ReportErrorToUI("Delete layout failed", "Unable to remove the layout's image folder");
                return;
            }
        }
    }
    AppendSessionLog("Layout deleted: " + ForLog(layoutId));

    json settings = controller_detail::LoadEffectLayoutsSettings(fileSystem);
    json& associations = settings["associations"];
    // Uses find, not indexing, so deleting under an unknown key does not create an empty
    // association.
    const auto association = associations.find(key);
    if (association != associations.end() && association->is_object()) {
        // Keeps the remaining ids in order and drops each occurrence of the deleted one. Elements
        // that are not text are carried over unchanged.
        json kept = json::array();
        if (const auto ids = association->find("layoutIds"); ids != association->end() && ids->is_array())
            for (const json& id : *ids)
                if (!(id.is_string() && id.get_ref<const std::string&>() == layoutId)) kept.push_back(id);
        // If the default was deleted, the first remaining id takes over: [A, B, C] with default A
        // becomes [B, C] with default B. Deleting B instead leaves A as the default. With no id
        // left, or a first element that is not text, the default becomes empty.
        if (json_read::TextOr(*association, "defaultLayoutId") == layoutId)
            (*association)["defaultLayoutId"] =
                !kept.empty() && kept.front().is_string() ? kept.front().get<std::string>() : std::string();
        // Erasing invalidates the iterator, so this must stay the last use of the association.
        if (kept.empty())
            associations.erase(association);
        else
            (*association)["layoutIds"] = std::move(kept);
    }
    if (!controller_detail::SaveEffectLayoutsSettings(fileSystem, settings))
        AppendSessionLog("Failed to save effect layout associations: " +
                         ForLog(util::PathToUtf8(controller_detail::ResolveEffectLayoutsSettingsPath(fileSystem))));
    LoadLayoutLibrary();
}

}  // namespace raredazo
