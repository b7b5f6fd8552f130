// Changing and removing library entries: editing an entry and replacing its
// file, deleting one entry, cleaning up a list of entries nothing uses, and
// deleting a downloaded tone pack. Nothing in use is removed, no file that
// another entry names is removed, and no file outside the operation's own
// folder is removed or written over.

#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/hosted/PluginPath.h"
#include "engine/resources/LibraryCategories.h"
#include "engine/resources/NamMetadata.h"
#include "engine/resources/ResourceFiles.h"
#include "engine/resources/ResourceUsage.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kUpdateFailed = "Resource update failed";
constexpr const char* kDeleteFailed = "Resource delete failed";

// The (type, id) of a use key: the text before and after its first colon.
std::pair<std::string, std::string> SplitKey(const std::string& key) {
    // Only the first colon splits, so an id may contain more: "ir:a:b" gives "ir" and "a:b".
    // Without a colon the whole text is the type and the id is empty.
    const std::size_t colon = key.find(':');
    if (colon == std::string::npos) return {key, {}};
    return {key.substr(0, colon), key.substr(colon + 1)};
}

// The key of the library entry a use's lookup lands on, or "" when none.
std::string LandingKey(const ResourceLibrary& library, const std::string& useKey) {
    // The key is rebuilt from the entry found, because a lookup may land on an entry whose id
    // differs from the one asked for.
    const auto [type, id] = SplitKey(useKey);
    const auto entry = library.LookupResource(type, id);
    return entry ? ResourceLibrary::MakeKey(entry->type, entry->id) : std::string();
}

// Nothing at the path, or its status cannot be read.
bool ExistsAt(const fs::path& path) {
    // True when something is there. The link itself is examined, so a link whose target is gone
    // still counts. The test of ec is needed because a status of unknown type passes fs::exists.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

}  // namespace

// Takes the entry out of memory first and then out of the store. Files are not touched; callers
// deal with them before they call this.
void PluginController::RemoveUserLibraryResource(const std::string& type, const std::string& id) {
    // Looked up before the removal because the failure message needs the name; the id stands in
    // when there is no entry.
    const std::optional<LibraryResource> entry = resourceLibrary.LookupResource(type, id);
    resourceLibrary.RemoveResource(type, id);
    if (ResourceLibrary::RemoveFromStore(Store(), type, id)) return;
    // Gone until the program ends; the next start finds the entry again.
    AppendSessionLog("Could not remove the library resource " + controller_detail::EscapeForLog(type) + ":" +
                     controller_detail::EscapeForLog(id) + " from the store");
    ReportErrorToUI("Failed to remove library resource",
                    "Could not remove the entry of \"" + (entry ? entry->name : id) + "\" from the library");
}

// All edits go into a copy that replaces the entry only at the end, so an early return leaves the
// library entry as it was. The checks that can refuse the request come before the file write, and
// the old file is removed only after that write has succeeded.
void PluginController::HandleUpdateLibraryResourceRequest(const json& message) {
    // Every member is read before anything changes, so a wrong type changes nothing.
    const std::string type = json_read::CheckedTextOr(message, "resourceType", "");
    const std::string id = json_read::CheckedTextOr(message, "resourceId", "");
    const std::string fileName = json_read::CheckedTextOr(message, "fileName", "");
    const std::string data = json_read::CheckedTextOr(message, "data", "");
    const std::string filePathText = json_read::CheckedTextOr(message, "filePath", "");
    const std::optional<std::string> name = json_read::CheckedOptionalText(message, "name");
    const std::optional<std::string> category = json_read::CheckedOptionalText(message, "category");
    const std::optional<std::string> description = json_read::CheckedOptionalText(message, "description");

    if (type.empty() || id.empty()) {
        ReportErrorToUI(kUpdateFailed, "Missing resource id");
        return;
    }
    const std::optional<LibraryResource> found = resourceLibrary.LookupResource(type, id);
    if (!found) {
        ReportErrorToUI(kUpdateFailed, "Resource not found");
        return;
    }
    // found stays unchanged as the record of which file the entry had before; the overwrite and
    // removal tests below depend on it.
    LibraryResource copy = *found;
    // An absent member keeps the old value, while an empty string that was sent replaces it.
    if (name) copy.name = *name;
    if (description) copy.description = *description;
    if (category) {
        // An impulse response keeps its old category when the new word maps to nothing; other
        // types take the word as it was sent.
        if (copy.type == "ir") {
            if (auto mapped = controller_detail::MapToIrLibraryCategory(*category)) copy.category = std::move(*mapped);
        } else {
            copy.category = *category;
        }
    }
    // Sending tags replaces the whole list: ["a", 3, ""] leaves just "a", and a value that is not
    // an array clears the list.
    if (const auto tags = message.find("tags"); tags != message.end()) {
        copy.tags.clear();
        if (tags->is_array())
            for (const json& tag : *tags)
                if (tag.is_string() && !tag.get<std::string>().empty()) copy.tags.push_back(tag.get<std::string>());
    }
    // An object replaces all metadata, and anything else leaves it alone. The provider is carried
    // over when the request omits it, so an edit does not lose where the entry came from.
    if (const auto metadata = message.find("metadata"); metadata != message.end() && metadata->is_object()) {
        copy.metadata.clear();
        for (const auto& [key, value] : metadata->items())
            if (auto text = controller_detail::MetadataValueText(value)) copy.metadata[key] = std::move(*text);
        if (copy.metadata.find("provider") == copy.metadata.end()) {
            const auto provider = found->metadata.find("provider");
            copy.metadata["provider"] = provider != found->metadata.end() ? provider->second : "local";
        }
    }

    // Stays empty when the request names no file, which is how the overwrite test below tells the
    // two cases apart.
    fs::path requestedPath;
    if (!filePathText.empty()) {
        requestedPath = util::PathFromUtf8(filePathText);
        // Resolved before the existence test so that the check, the stored path and the hash all
        // concern the same bundle.
        if (type == "plugin") requestedPath = pluginpath::ResolvePluginBundlePath(requestedPath);
        if (!ExistsAt(requestedPath)) {
            ReportErrorToUI(kUpdateFailed, "Selected file does not exist");
            return;
        }
        copy.filePath = requestedPath;
        // A file that is not to be hashed gets an empty hash, or the entry would keep the hash of
        // its former file.
        copy.hash = controller_detail::ShouldHashResourceFile(requestedPath) ? modelHasher.HashFile(requestedPath)
                                                                             : std::string();
        // Set after the metadata step above, which would otherwise clear it again.
        copy.metadata["sourceFileName"] = util::PathToUtf8(requestedPath.filename());
    }

    // May come together with filePath; copy.filePath is then the file the request named, not the
    // entry's own.
    if (!data.empty()) {
        const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
        if (bytes.empty()) {
            ReportErrorToUI(kUpdateFailed, "Invalid file data");
            return;
        }
        // The current path supplies the target folder, so even a request with a fileName cannot go
        // on without it.
        if (copy.filePath.empty()) {
            ReportErrorToUI(kUpdateFailed, "Existing resource file path is missing");
            return;
        }
        fs::path target = copy.filePath;
        if (!fileName.empty()) {
            std::string cleaned = util::SanitizeFilename(fileName);
            // Any dot counts as having an extension: "Lead" gets the type's default one, while
            // "Lead v1.2" stays as it is.
            if (cleaned.find('.') == std::string::npos) cleaned += controller_detail::DefaultResourceExtension(type);
            target = copy.filePath.parent_path() / cleaned;
        }
        // Replacement bytes go over the entry's own file as it was, or into the
        // content folder, never over a file this request named.
        const fs::path content = GetEffectiveSettingsDirectory() / "resources" / "content";
        // Paths are compared with letter case folded, so spellings that differ only in case count
        // as one file.
        const std::string targetKey = controller_detail::CaseFoldedLibraryPath(target);
        const bool overOwnFile =
            !found->filePath.empty() && controller_detail::CaseFoldedLibraryPath(found->filePath) == targetKey;
        const bool overRequestedFile =
            !requestedPath.empty() && controller_detail::CaseFoldedLibraryPath(requestedPath) == targetKey;
        // An entry whose file lies outside the content folder may have that same file overwritten.
        // With a new fileName the target becomes a neighbour of that file, still outside, and is
        // refused.
        if (!overOwnFile && (overRequestedFile || !controller_detail::IsPathInsideRoot(target, content))) {
            ReportErrorToUI(kUpdateFailed, "Refusing to write outside the library content folder");
            return;
        }
        // Overwriting the entry's own file needs no name check. A new name is tested together with
        // the hash of the new bytes before anything is written.
        if (!fileName.empty() && !overOwnFile &&
            !controller_detail::IsUsableImportTarget(target, resourceLibrary.GetAllResources(), *found,
                                                     modelHasher.HashBytes(bytes), modelHasher)) {
            ReportErrorToUI(kUpdateFailed, "Another file already has that name");
            return;
        }
        try {
            fileSystem.EnsureDirectory(target.parent_path());
        } catch (const std::exception&) {
            // An unreadable folder shows up as the write's failure.
        }
        if (!WriteFile(target, bytes)) {
            ReportErrorToUI(kUpdateFailed, "Failed to write replacement file");
            return;
        }
        // This may be a file the request picked, so it is removed only if it equals the entry's
        // earlier path. The folded comparison matters when only the case changes: "Lead.nam" and
        // "lead.nam" can be one file on disk, and removing the old name would delete the bytes
        // just written.
        const fs::path previous = copy.filePath;
        copy.filePath = target;
        copy.hash = modelHasher.HashFile(target);
        copy.metadata["sourceFileName"] = util::PathToUtf8(target.filename());
        // Only the entry's own earlier file goes, and only from the content folder.
        if (!previous.empty() && previous == found->filePath &&
            controller_detail::CaseFoldedLibraryPath(previous) != targetKey &&
            controller_detail::IsPathInsideRoot(previous, content) &&
            !controller_detail::IsFileNamedByOtherEntry(resourceLibrary.GetAllResources(), previous, found->type,
                                                        found->id)) {
            // A failed removal is ignored, since the entry already names the new file and the old
            // one is merely left behind.
            std::error_code ec;
            fs::remove(previous, ec);
        }
    }

    // Runs once the path is final, so the metadata is taken from the file the entry will name.
    if (type == "nam") controller_detail::EnrichNamResourceMetadata(copy, copy.filePath);

    // The point from which the change is visible: memory first, then AppendUserLibraryResource,
    // and the broadcast after both so that it carries the new entry.
    resourceLibrary.UpdateResource(type, id, copy);
    AppendUserLibraryResource(copy);
    BroadcastState(StateScope::Full);
    TouchSharedSyncState({"resourceLibrary"});
    SendMessageToUI(json{{"type", "resourceImported"},
                         {"resourceType", copy.type},
                         {"id", copy.id},
                         {"name", copy.name},
                         {"filePath", util::PathToUtf8(copy.filePath)}}
                        .dump());
}

// Works from the least to the most final step: look for uses, delete the file, then drop the
// entry. A refusal or a failed file removal therefore leaves the entry in place for another
// attempt.
void PluginController::HandleDeleteLibraryResourceRequest(const json& message) {
    const std::string type = json_read::CheckedTextOr(message, "resourceType", "");
    const std::string id = json_read::CheckedTextOr(message, "resourceId", "");
    const auto fail = [&](const std::string& detail) {
        SendMessageToUI(json{{"type", "resourceDeleteFailed"}, {"message", kDeleteFailed}, {"detail", detail}}.dump());
    };
    if (type.empty() || id.empty()) {
        fail("Missing resource id");
        return;
    }
    const std::optional<LibraryResource> found = resourceLibrary.LookupResource(type, id);
    if (!found) {
        fail("Resource not found");
        return;
    }

    // A use counts when it names the request's key or the entry's own, or when
    // its own lookup lands on the entry (a scoped "pack__abc" uses "abc").
    const std::string requestKey = ResourceLibrary::MakeKey(type, id);
    // The two keys can differ, because the lookup may have landed on an entry with another id.
    const std::string entryKey = ResourceLibrary::MakeKey(found->type, found->id);
    std::optional<ResourceUse> use;
    // The callback has no way to stop the walk, so the first use found is kept, and testing it
    // first spares the remaining keys a library lookup.
    ForEachResourceUse(StoredUseSource::Scan, [&](const std::string& key, const ResourceUse& candidate) {
        if (!use && (key == requestKey || key == entryKey || LandingKey(resourceLibrary, key) == entryKey))
            use = candidate;
    });
    if (use) {
        json reply = {
            {"type", "resourceDeleteFailed"}, {"message", "Resource is in use"}, {"resourceType", type}, {"id", id}};
        controller_detail::AddResourceUseFieldsToReply(reply, *use);
        SendMessageToUI(reply.dump());
        return;
    }

    const fs::path content = GetEffectiveSettingsDirectory() / "resources" / "content";
    // A file outside the content folder, or one that another entry still names, stays on disk; the
    // entry itself is removed all the same.
    if (!found->filePath.empty() && controller_detail::IsPathInsideRoot(found->filePath, content) &&
        !controller_detail::IsFileNamedByOtherEntry(resourceLibrary.GetAllResources(), found->filePath, found->type,
                                                    found->id)) {
        std::error_code ec;
        fs::remove(found->filePath, ec);
        // A file that is already gone sets no error, so a stale entry can still be deleted.
        if (ec) {
            fail("Failed to delete stored file: " + util::PathToUtf8(found->filePath));
            return;
        }
    }
    RemoveUserLibraryResource(found->type, found->id);
    BroadcastState(StateScope::Full);
    TouchSharedSyncState({"resourceLibrary"});
    // The reply repeats the id from the request, not the entry's, so that the page can match it to
    // what it asked for.
    SendMessageToUI(json{{"type", "resourceRemoved"}, {"resourceType", type}, {"id", id}}.dump());
}

void PluginController::HandleCleanupResourceLibraryRequest(const json& message) {
    const auto resourcesIt = message.find("resources");
    // A missing list is allowed and acts as an empty one: nothing is removed, but the result is
    // still sent. Any other kind of value is refused.
    if (resourcesIt != message.end() && !resourcesIt->is_array()) {
        ReportErrorToUI("Cleanup failed", "Missing resource list");
        return;
    }
    const std::string scope = json_read::CheckedTextOr(message, "scope", "all");
    const bool removeFiles = json_read::CheckedBoolOr(message, "removeFiles", true);
    const json resources = resourcesIt != message.end() ? *resourcesIt : json::array();

    // Taken once: the keys in use and the entries their lookups land on.
    const std::unordered_set<std::string> keysInUse = CollectResourceKeysInUse();
    // Worked out before the loop removes anything, since a lookup could give another answer once
    // entries are gone.
    std::unordered_set<std::string> entriesInUse;
    for (const std::string& key : keysInUse)
        if (std::string landing = LandingKey(resourceLibrary, key); !landing.empty())
            entriesInUse.insert(std::move(landing));

    const fs::path content = ResolveResourcesRoot() / "content";
    // Counts all elements, including those the scope leaves out. These enter no other counter, so
    // with 5 requested and 2 of another type the remaining counts add up to 3.
    const std::int64_t requested = static_cast<std::int64_t>(resources.size());
    std::int64_t removed = 0;
    std::int64_t skipped = 0;
    std::int64_t skippedUsed = 0;
    for (const json& element : resources) {
        if (!element.is_object()) {
            ++skipped;
            continue;
        }
        // A member of the wrong type makes an unusable element like an empty one.
        std::string type;
        std::string id;
        // Caught for each element; an exception that left the loop would end the cleanup after
        // some removals, without a result message.
        try {
            type = json_read::CheckedTextOr(element, "type");
            id = json_read::CheckedTextOr(element, "id");
        } catch (const json::type_error&) {
            ++skipped;
            continue;
        }
        if (type.empty() || id.empty()) {
            ++skipped;
            continue;
        }
        if (scope != "all" && scope != type) continue;
        const std::string key = ResourceLibrary::MakeKey(type, id);
        // The key as sent is tested first because it needs no library lookup. The entry's own key
        // follows once the entry is known.
        if (keysInUse.count(key) != 0) {
            ++skippedUsed;
            continue;
        }
        const std::optional<LibraryResource> found = resourceLibrary.LookupResource(type, id);
        if (!found) {
            ++skipped;
            continue;
        }
        const std::string entryKey = ResourceLibrary::MakeKey(found->type, found->id);
        if (keysInUse.count(entryKey) != 0 || entriesInUse.count(entryKey) != 0) {
            ++skippedUsed;
            continue;
        }
        const bool fileInside =
            !found->filePath.empty() && controller_detail::IsPathInsideRoot(found->filePath, content);
        // To be removed, an entry needs a file in the content folder or a record in the store; one
        // with neither is counted as skipped and stays.
        if (!fileInside && !Store().Has("resource", entryKey)) {
            ++skipped;
            continue;
        }
        // The list of entries is fetched anew each time so that earlier removals count. If two
        // listed entries share a file, the first one goes without it, and the second, now the last
        // to name it, takes the file along.
        if (fileInside && removeFiles &&
            !controller_detail::IsFileNamedByOtherEntry(resourceLibrary.GetAllResources(), found->filePath, found->type,
                                                        found->id)) {
            std::error_code ec;
            fs::remove(found->filePath, ec);
            // The entry is kept when its file cannot be deleted, and the cleanup carries on with
            // the next element.
            if (ec) {
                AppendSessionLog("Resource cleanup could not delete " + util::PathToUtf8(found->filePath) + ": " +
                                 ec.message());
                ++skipped;
                continue;
            }
        }
        RemoveUserLibraryResource(found->type, found->id);
        ++removed;
    }
    // The shared state is touched only after a real change, whereas the broadcast and the result
    // go out even if nothing was removed.
    if (removed > 0) TouchSharedSyncState({"resourceLibrary"});
    BroadcastState(StateScope::Full);
    SendMessageToUI(json{
        {"type", "resourceCleanupResult"},
        {"requested", requested},
        {"removed", removed},
        {"skipped", skipped},
        {"skippedUsed",
         skippedUsed}}.dump());
}

void PluginController::HandleDeleteImportedToneSharingPackRequest(const json& message) {
    const std::string pathText = json_read::CheckedTextOr(message, "path", "");
    const auto fail = [&](const char* text) {
        SendMessageToUI(json{{"type", "toneSharingPackDeleteFailed"}, {"message", text}}.dump());
    };
    if (pathText.empty()) {
        fail("Missing pack path");
        return;
    }
    std::error_code ec;
    // Links and ".." are resolved on both sides before they are compared, so "tone-sharing/../x"
    // is judged by where it leads. The weak form also accepts paths that do not exist.
    const fs::path folder =
        fs::weakly_canonical(fileSystem.ResolveSettingsDirectory() / "imports" / "tone-sharing", ec);
    if (ec) {
        fail("Unable to resolve import directory");
        return;
    }
    const fs::path canonical = fs::weakly_canonical(util::PathFromUtf8(pathText), ec);
    if (ec) {
        fail("Imported pack path is invalid");
        return;
    }
    // Only what lies below the folder; the folder itself is not a pack.
    const fs::path relative = canonical.lexically_relative(folder);
    if (!controller_detail::IsPathInsideRoot(canonical, folder) || relative.empty() || relative == "." ||
        relative == "./") {
        fail("Refusing to delete outside tone-sharing imports");
        return;
    }
    // Removes a single file or an empty directory; a directory with contents sets ec and is
    // reported as a failure. A path with nothing there sets no error, so the reply is still
    // toneSharingPackDeleted, with removed false.
    const bool removed = fs::remove(canonical, ec);
    if (ec) {
        fail("Failed to delete imported pack");
        return;
    }
    // The reply and the log carry the resolved path, which can differ from the text the page sent.
    const std::string canonicalText = util::PathToUtf8(canonical);
    SendMessageToUI(json{{"type", "toneSharingPackDeleted"}, {"path", canonicalText}, {"removed", removed}}.dump());
    AppendSessionLog("Deleted imported tone sharing pack -> " + canonicalText);
}

}  // namespace raredazo
