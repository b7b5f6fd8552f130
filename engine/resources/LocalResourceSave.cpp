// "saveLocalLibraryResource": a file on the user's disk (kept where it lies),
// its bytes (written below content/local) or a hosted plug-in's bundle becomes
// a library entry, found again by path, content or plug-in identity.

#include <exception>
#include <system_error>
#include <utility>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/MessageDispatcher.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/hosted/HostedPluginIdentity.h"
#include "engine/hosted/PluginPath.h"
#include "engine/resources/LibraryCategories.h"
#include "engine/resources/NamMetadata.h"
#include "engine/resources/ResourceFiles.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Heads both the error report and the resourceImportFailed message; the specific reason travels
// beside it as the detail.
constexpr const char* kSaveFailedTitle = "Local resource save failed";

// The request metadata's value for the key, or "".
std::string RequestMetadataText(const json& request, const char* key) {
    const json* metadata = json_read::FindObject(request, "metadata");
    const json* value = metadata != nullptr ? json_read::FindMember(*metadata, key) : nullptr;
    if (value == nullptr) return {};
    // A value that has no text form counts as "", so the callers' FirstNonEmpty lists move on to
    // their next candidate.
    return controller_detail::MetadataValueText(*value).value_or(std::string());
}

// The order of the list is the order of preference. The whole list is built before the call, so a
// computed fallback is worked out even when an earlier text wins.
std::string FirstNonEmpty(std::initializer_list<std::string> texts) {
    for (const std::string& text : texts)
        if (!text.empty()) return text;
    return {};
}

// Unknown stands for a status that could not be read. It is kept apart from Absent so that
// PlaceLocalFile does not take such a name for a free one.
enum class Presence { Absent, Present, Unknown };

Presence StatusOf(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A path that does not exist may also set the error code, so the file type decides whether the
    // error means "not there" or "cannot tell".
    if (ec && status.type() != fs::file_type::not_found) return Presence::Unknown;
    return fs::exists(status) ? Presence::Present : Presence::Absent;
}

// "a/b/" -> a/b/resource, "/x" -> resource/x: every element split at "/",
// the empty ones included, passes the segment sanitiser.
fs::path LocalSubfolder(const std::string& subfolder) {
    fs::path result;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = subfolder.find('/', start);
        // For the last element end is npos; end - start is then still larger than what remains,
        // and substr stops at the end of the text. "a//b" passes "a", "" and "b" to the sanitiser
        // in turn.
        result /= util::SanitizePathSegment(subfolder.substr(start, end - start), true);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return result;
}

// What a save asks for, as the request gives it.
struct LocalSaveRequest {
    std::string type;
    // When empty, LocalResourceId looks for a matching entry or makes a new id.
    std::string requestedId;
    std::string filePath;
    // Base64 text, read only when filePath is empty.
    std::string data;
    std::string fileName;
    std::string name;
    std::string description;
    std::string category;
    std::string subfolder;
    // Taken as given when present: it goes into the entry in place of a hash computed here. The
    // clash test in PlaceLocalFile does not rely on it.
    std::string hash;
    std::string pluginName;
    std::string pluginManufacturer;
    // Preferred over a "pluginStableId" in the request metadata, which in turn is preferred over
    // an id built from maker and name.
    std::string pluginStableId;
};

// Validates the request: a type and either a file path or the file's bytes.
std::optional<LocalSaveRequest> ReadLocalSaveRequest(const json& request, std::string& error) {
    LocalSaveRequest req;
    // Pairs each member with its request key, so a new text field needs a struct member and one
    // row here. The loop below gives every one of them "" as its fallback.
    const std::pair<std::string LocalSaveRequest::*, const char*> members[] = {
        {&LocalSaveRequest::type, "resourceType"},
        {&LocalSaveRequest::requestedId, "resourceId"},
        {&LocalSaveRequest::filePath, "filePath"},
        {&LocalSaveRequest::data, "data"},
        {&LocalSaveRequest::fileName, "fileName"},
        {&LocalSaveRequest::name, "name"},
        {&LocalSaveRequest::description, "description"},
        {&LocalSaveRequest::category, "category"},
        {&LocalSaveRequest::subfolder, "subfolder"},
        {&LocalSaveRequest::hash, "hash"},
        {&LocalSaveRequest::pluginName, "pluginName"},
        {&LocalSaveRequest::pluginManufacturer, "pluginManufacturer"},
        {&LocalSaveRequest::pluginStableId, "pluginStableId"},
    };
    for (const auto& [member, key] : members) req.*member = json_read::CheckedTextOr(request, key, "");
    if (req.type.empty()) {
        error = "Missing resource type";
        return std::nullopt;
    }
    // Having both is allowed: PlaceLocalFile then uses the path and leaves the bytes unread.
    if (req.filePath.empty() && req.data.empty()) {
        error = "Missing local file path or file data";
        return std::nullopt;
    }
    return req;
}

// The file the entry names: the one at the given path, checked to be there,
// or the request's bytes written below content/local. Sets its path and its
// hash (the request's, else the content's); the failure's text otherwise.
std::optional<std::string> PlaceLocalFile(PluginController& controller, const LocalSaveRequest& req, fs::path& path,
                                          std::string& hash) {
    hash = req.hash;
    if (!req.filePath.empty()) {
        path = util::PathFromUtf8(req.filePath);
        // Resolved before the checks, so the presence test, the hash and the stored path all refer
        // to the same resolved path.
        if (req.type == "plugin") path = pluginpath::ResolvePluginBundlePath(path);
        // A relative path is never looked up in the working directory, and a
        // path whose status cannot be read counts as missing.
        if (!path.has_root_directory() || StatusOf(path) != Presence::Present) return "Selected file does not exist";
        // For a file that is not to be hashed the hash stays empty. LocalResourceId then accepts a
        // path match without comparing content, and a new id made from the file name gets no hash
        // suffix.
        if (hash.empty() && controller_detail::ShouldHashResourceFile(path))
            hash = controller.modelHasher.HashFile(path);
        return std::nullopt;
    }
    const std::vector<std::uint8_t> bytes = util::DecodeBase64(req.data);
    // A payload that decodes to nothing is refused, so an empty file cannot be saved this way.
    if (bytes.empty()) return "Invalid file data";
    fs::path folder = controller.GetEffectiveSettingsDirectory() / "resources" / "content" / "local";
    if (!req.subfolder.empty()) folder /= LocalSubfolder(req.subfolder);
    // The name comes from fileName, then the requested id, then the display name, and is sanitised
    // before it is joined to the folder.
    std::string cleanName = util::SanitizeFilename(FirstNonEmpty({req.fileName, req.requestedId, req.name}));
    // Any dot counts as an extension already given: "amp" gets the type's default one, "amp.v2"
    // stays as it is.
    if (cleanName.find('.') == std::string::npos) cleanName += controller_detail::DefaultResourceExtension(req.type);
    fs::path target = folder / cleanName;

    // The clash test compares what is there with the decoded bytes, not
    // with a hash the page claims: a save never replaces a file that holds
    // other content (or cannot be read), so another entry's file survives.
    const std::string contentHash = controller.modelHasher.HashBytes(bytes);
    // Exceptions from creating the folder, reading the status or hashing end in the one failure
    // text below, so none of them leaves this function from here.
    try {
        controller.fileSystem.EnsureDirectory(folder);
        Presence presence = StatusOf(target);
        // When the existing file already has these bytes the target is kept, and the write below
        // puts the same content back under the same name.
        if (presence == Presence::Present && controller.modelHasher.HashFile(target) != contentHash) {
            // Built from the name's own bytes, which need not be UTF-8.
            const std::string stem = target.stem().string();
            const std::string extension = target.extension().string();
            // The suffix uses the request's hash if there is one. With a short hash of "ab12", a
            // taken "amp.nam" leads to "amp-ab12.nam", then "amp-ab12-2.nam", "amp-ab12-3.nam" and
            // so on.
            const std::string prefix = stem + "-" + controller_detail::ShortHash(hash.empty() ? contentHash : hash);
            target = folder / (prefix + extension);
            // The loop stops at the first name that is not Present, which may be Absent or
            // Unknown; presence is updated on each round so that the check below can tell the two
            // apart.
            for (std::uint64_t n = 2; (presence = StatusOf(target)) == Presence::Present; ++n)
                target = folder / (prefix + "-" + std::to_string(n) + extension);
        }
        // Covers both the first target and the names tried in the loop. The exception goes to the
        // handler just below, so nothing is written to a place whose state is not known.
        if (presence == Presence::Unknown)
            throw fs::filesystem_error("status", target, std::make_error_code(std::errc::io_error));
    } catch (const std::exception&) {
        return "Failed to write local resource file";
    }
    if (!controller.WriteFile(target, bytes)) return "Failed to write local resource file";
    // The content's hash fills in only when the request gave none. The path is set after the write
    // has succeeded.
    if (hash.empty()) hash = contentHash;
    path = target;
    return std::nullopt;
}

// The entry's id: the requested one, else the entry of the same file (with
// unchanged content), of the same bytes, or of the same plug-in, else a new
// one made from the file's name.
std::string LocalResourceId(const ResourceLibrary& library, const json& request, const LocalSaveRequest& req,
                            const fs::path& path, const std::string& hash) {
    // Both sides of the path comparison go through this function, so that they are compared in the
    // same form.
    const std::string comparablePath = controller_detail::ComparableLibraryPath(path);
    const std::vector<LibraryResource> entries = library.GetAllResources();
    std::string id = req.requestedId;
    // Only saved bytes are matched by content. A picked file stays where it lies, so an equal file
    // at another path does not take over the entry of the first.
    const bool byContent = req.filePath.empty();
    if (id.empty()) {
        // The first entry of this type with the same path ends the search, whether or not its
        // content matches. A hash missing on either side counts as unchanged; with two different
        // hashes the id stays empty and the later steps decide.
        for (const LibraryResource& entry : entries)
            if (entry.type == req.type && !entry.filePath.empty() &&
                controller_detail::ComparableLibraryPath(entry.filePath) == comparablePath) {
                // The same file with changed content is a new resource.
                if (hash.empty() || entry.hash.empty() || hash == entry.hash) id = entry.id;
                break;
            }
    }
    // Reached when the path gave no id, for example when the same bytes are saved again under
    // another file name. The first entry of the type with an equal hash is reused.
    if (id.empty() && byContent && !hash.empty()) {
        for (const LibraryResource& entry : entries)
            if (entry.type == req.type && !entry.hash.empty() && entry.hash == hash) {
                id = entry.id;
                break;
            }
    }
    // Filled for plug-ins only. It serves twice: to find an entry of the same plug-in and, failing
    // that, as the stem of the new id.
    std::string identity;
    if (req.type == "plugin") {
        // Each part prefers the request's own field, then the request metadata; the name falls
        // back to the file's stem and the maker may stay empty.
        const std::string identityName =
            FirstNonEmpty({req.pluginName, RequestMetadataText(request, "pluginName"), util::PathToUtf8(path.stem())});
        const std::string identityMaker =
            FirstNonEmpty({req.pluginManufacturer, RequestMetadataText(request, "pluginManufacturer")});
        const std::string stableId =
            FirstNonEmpty({req.pluginStableId, RequestMetadataText(request, "pluginStableId"),
                           controller_detail::BuildHostedPluginStableId(identityMaker, identityName)});
        // The stored id is normalised in the same way before the comparison, so differences that
        // the normaliser removes do not split one plug-in into two entries.
        identity = controller_detail::NormalizeHostedPluginIdentityToken(stableId);
        if (id.empty() && !identity.empty())
            for (const LibraryResource& entry : entries) {
                // Entries of other types and plug-ins without a stored "pluginStableId" cannot
                // match. The hash is not compared here, so a plug-in found at a new path keeps its
                // entry.
                if (entry.type != "plugin") continue;
                const auto stored = entry.metadata.find("pluginStableId");
                if (stored != entry.metadata.end() &&
                    controller_detail::NormalizeHostedPluginIdentityToken(stored->second) == identity) {
                    id = entry.id;
                    break;
                }
            }
    }
    // A plug-in gives "local:plugin:" plus its identity. Anything else, or a plug-in whose
    // identity came out empty, gives "local:" plus the sanitised stem and, if there is a hash, its
    // short form, such as "local:amp:ab12".
    if (id.empty()) {
        std::string base;
        if (req.type == "plugin" && !identity.empty()) {
            base = "local:plugin:" + identity;
        } else {
            base = "local:" + util::SanitizePathSegment(util::PathToUtf8(path.stem()), true);
            if (!hash.empty()) base += ":" + controller_detail::ShortHash(hash);
        }
        id = base;
        // Ids must be unique within a type: if "local:amp:ab12" is taken, "local:amp:ab12-2" is
        // tried next, then "-3". A requested or matched id skips this, since it may name an entry
        // to be updated.
        for (std::uint64_t n = 2; library.HasResource(req.type, id); ++n) id = base + "-" + std::to_string(n);
    }

    return id;
}

// The library entry as saved: the stored one (if any) updated from the
// request, the file and, for a plug-in, its identity.
LibraryResource LocalLibraryEntry(const ResourceLibrary& library, const json& request, const LocalSaveRequest& req,
                                  const std::string& id, const fs::path& path, const std::string& hash) {
    // Starting from the stored entry keeps what the request does not mention, such as its
    // description, tags and other metadata. An id not yet in the library starts from a blank
    // entry.
    LibraryResource entry = library.LookupResource(req.type, id).value_or(LibraryResource{});
    const std::string stem = util::PathToUtf8(path.stem());
    entry.type = req.type;
    entry.id = id;
    // A stored name outranks the file's stem, so saving again without a name does not rename the
    // entry.
    entry.name = FirstNonEmpty({req.name, entry.name, stem, id});
    entry.category = FirstNonEmpty({req.category, entry.category, "Local"});
    if (!req.description.empty()) entry.description = req.description;
    entry.filePath = path;
    // Replaced even when empty, so a hash of earlier content does not stay beside the new path.
    entry.hash = hash;
    // Merged key by key: keys the request leaves out keep their stored values, and values without
    // a text form are skipped.
    if (const auto metadata = request.find("metadata"); metadata != request.end() && metadata->is_object())
        for (const auto& [key, value] : metadata->items())
            if (auto text = controller_detail::MetadataValueText(value)) entry.metadata[key] = std::move(*text);
    // Set after the merge, so these two keys describe this save even when the request metadata
    // carries its own values for them.
    entry.metadata["provider"] = "local";
    entry.metadata["sourceFileName"] = util::PathToUtf8(path.filename());
    // A "tags" member replaces the whole list, and one that is not an array empties it. Without
    // the member the stored tags stay.
    if (const auto tags = request.find("tags"); tags != request.end()) {
        entry.tags.clear();
        if (tags->is_array())
            for (const json& tag : *tags)
                if (tag.is_string() && !tag.get<std::string>().empty()) entry.tags.push_back(tag.get<std::string>());
    }
    // Runs after the merge because it adds most keys only when absent, so the request's and the
    // stored values win over the file's. It also comes before the category is resolved, which is
    // handed the enriched entry.
    if (req.type == "nam") controller_detail::EnrichNamResourceMetadata(entry, path);
    entry.category = controller_detail::ResolveResourceLibraryCategory(entry, entry.category);
    if (req.type == "plugin") {
        // Reads the merged metadata, so a value from this request's metadata is seen before an
        // older stored one. It returns a copy, which the writes below cannot change.
        const auto stored = [&](const char* key) -> std::optional<std::string> {
            const auto it = entry.metadata.find(key);
            return it == entry.metadata.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        // The order is request field, merged metadata, file stem. The stem replaces a missing key,
        // not one that is present but empty.
        const std::string savedName = !req.pluginName.empty() ? req.pluginName : stored("pluginName").value_or(stem);
        const std::string savedMaker =
            !req.pluginManufacturer.empty() ? req.pluginManufacturer : stored("pluginManufacturer").value_or("");
        // An id given by the request or the metadata wins; otherwise one is built from the maker
        // and name just chosen. It is stored normalised, the form LocalResourceId compares.
        const std::string savedStableId = controller_detail::NormalizeHostedPluginIdentityToken(
            !req.pluginStableId.empty()
                ? req.pluginStableId
                : stored("pluginStableId")
                      .value_or(controller_detail::BuildHostedPluginStableId(savedMaker, savedName)));
        // Empty results are not written, so no blank plug-in keys are added to the entry.
        if (!savedName.empty()) entry.metadata["pluginName"] = savedName;
        if (!savedMaker.empty()) entry.metadata["pluginManufacturer"] = savedMaker;
        if (!savedStableId.empty()) entry.metadata["pluginStableId"] = savedStableId;
        // A format already known is kept; the path is consulted only when the key is missing or
        // empty.
        if (stored("pluginFormat").value_or("").empty())
            if (const std::string format = controller_detail::InferPluginFormatFromPath(path); !format.empty())
                entry.metadata["pluginFormat"] = format;
    }
    return entry;
}

}  // namespace

// The order matters: placing the file yields the path and hash that the id search needs, and the
// id selects the stored entry to update. Every failure returns before the library is changed, with
// its text in error.
std::optional<LibraryResource> PluginController::SaveLocalLibraryResource(const json& request, std::string& error) {
    const std::optional<LocalSaveRequest> req = ReadLocalSaveRequest(request, error);
    if (!req) return std::nullopt;
    fs::path path;
    std::string hash;
    if (const std::optional<std::string> failure = PlaceLocalFile(*this, *req, path, hash)) {
        error = *failure;
        return std::nullopt;
    }
    const std::string id = LocalResourceId(resourceLibrary, request, *req, path, hash);
    LibraryResource entry = LocalLibraryEntry(resourceLibrary, request, *req, id, path, hash);
    AppendUserLibraryResource(entry);
    return entry;
}

// Saves first, then optionally assigns the entry to a node, and announces the result last. The
// empty request id passed to the announcements keeps "requestId" out of their messages.
void PluginController::HandleSaveLocalLibraryResourceRequest(const json& request) {
    std::string error;
    const std::optional<LibraryResource> saved = SaveLocalLibraryResource(request, error);
    if (!saved) {
        AnnounceLocalResourceSaveFailure(error, "");
        return;
    }
    // Without a string "nodeId" the resource is saved and announced but not assigned.
    if (const auto nodeId = request.find("nodeId"); nodeId != request.end() && nodeId->is_string()) {
        json update = {{"type", "updateNodeResource"},
                       {"nodeId", *nodeId},
                       {"resourceType", saved->type},
                       {"resourceId", saved->id}};
        // Optional members are passed on unchanged and left out when the request lacks them, so
        // the receiving handler can tell "not given" from a value.
        for (const char* key : {"resourceIndex", "exposedResourceId", "openPluginEditorAfterLoad"})
            if (const auto it = request.find(key); it != request.end()) update[key] = *it;
        // Signal path editing owns the node's slot; its handler is reached by
        // its message type. The entry is saved whatever the assignment does.
        try {
            MessageDispatcher::DispatchByType(*this, update, "updateNodeResource");
        } catch (const std::exception& e) {
            AppendSessionLog("Saved resource could not be assigned to its node: " +
                             controller_detail::EscapeForLog(e.what()));
        }
    }
    AnnounceSavedLocalResource(*saved, "");
}

// Broadcasts the full state before sending the message that names the entry.
void PluginController::AnnounceSavedLocalResource(const LibraryResource& resource, const std::string& requestId) {
    BroadcastState(StateScope::Full);
    // An entry that the library does not hold under this type and id gets no resourceImported
    // message, and the shared state is not marked as changed.
    if (!resourceLibrary.HasResource(resource.type, resource.id)) return;
    TouchSharedSyncState({"resourceLibrary"});
    json message = {{"type", "resourceImported"},
                    {"resourceType", resource.type},
                    {"id", resource.id},
                    {"name", resource.name},
                    {"filePath", util::PathToUtf8(resource.filePath)}};
    if (!requestId.empty()) message["requestId"] = requestId;
    SendMessageToUI(message.dump());
}

// Reports the failure twice: as a general error with title and detail, and as a
// resourceImportFailed message that a waiting import can match by its request id, if one was
// given.
void PluginController::AnnounceLocalResourceSaveFailure(const std::string& detail, const std::string& requestId) {
    ReportErrorToUI(kSaveFailedTitle, detail);
    json message = {{"type", "resourceImportFailed"}, {"message", kSaveFailedTitle}, {"detail", detail}};
    if (!requestId.empty()) message["requestId"] = requestId;
    SendMessageToUI(message.dump());
}

}  // namespace raredazo
