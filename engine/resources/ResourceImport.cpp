// The controller's side of the resource library: where its files live, how
// bytes become a library file and entry, the start-up load with its category
// pass, and the resolution of a node's reference to a file.

#include <algorithm>
#include <exception>
#include <system_error>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/resources/LibraryCategories.h"
#include "engine/resources/NamMetadata.h"
#include "engine/resources/ResourceFiles.h"

namespace raredazo {

namespace fs = std::filesystem;

// Imports write below this folder's "content", and the same folder is the base that storing makes
// paths relative to and loading resolves them against. Changing it moves the meaning of every
// relative path already stored.
fs::path PluginController::ResolveResourcesRoot() const {
    return fileSystem.ResolveSettingsDirectory() / "resources";
}

// The file is written first and the entry added only afterwards, so a failed write sets `error`
// and leaves the library as it was. The returned copy carries the final path, hash and category. A
// failing store does not fail the import: StoreUserLibraryEntry reports it.
std::optional<LibraryResource> PluginController::ImportResourceFile(
    LibraryResource resource, const std::string& provider, const std::string& subfolder, const std::string& fileName,
    const std::vector<std::uint8_t>& bytes, std::string& error) {
    fs::path folder = ResolveResourcesRoot() / "content" / util::SanitizePathSegment(provider, true);
    if (const fs::path cleaned = util::SanitizeSubfolderPath(subfolder); !cleaned.empty()) folder /= cleaned;
    try {
        fileSystem.EnsureDirectory(folder);
    } catch (const std::exception&) {
        // A folder whose status cannot be read shows up as the write's failure.
    }

    std::string name = util::SanitizePathSegment(fileName.empty() ? resource.id : fileName, true);
    // From here on the name holds at least one dot, so the rfind below succeeds and both substr
    // calls stay in range. "cab" of type "ir" becomes "cab.wav", split into "cab" and ".wav".
    if (name.find('.') == std::string::npos) name += resource.type == "ir" ? ".wav" : ".nam";
    const std::string hash = modelHasher.HashBytes(bytes);
    const std::string shortHash = controller_detail::ShortHash(hash);
    const std::size_t dot = name.rfind('.');
    const std::string stem = name.substr(0, dot);
    const std::string extension = name.substr(dot);

    const std::vector<LibraryResource> entries = resourceLibrary.GetAllResources();
    fs::path target = folder / name;
    // Tries the plain name, then one with the short content hash, then numbered ones: "cab.wav",
    // "cab-<hash>.wav", "cab-<hash>-2.wav". The counter rises after each new name is built, which
    // is why the first number to appear is 2.
    for (std::uint64_t n = 1; !controller_detail::IsUsableImportTarget(target, entries, resource, hash, modelHasher);
         ++n)
        target = folder / (stem + "-" + shortHash + (n == 1 ? std::string() : "-" + std::to_string(n)) + extension);

    if (!WriteFile(target, bytes)) {
        error = "Failed to write file";
        return std::nullopt;
    }
    resource.filePath = target;
    resource.hash = hash;
    if (resource.type == "nam") controller_detail::EnrichNamResourceMetadata(resource, target);
    // Resolved after the metadata was filled in, because the whole entry is the input here.
    resource.category = controller_detail::ResolveResourceLibraryCategory(resource, resource.category);
    AppendUserLibraryResource(resource);
    AppendSessionLog("Imported resource " + controller_detail::EscapeForLog(resource.type) + ":" +
                     controller_detail::EscapeForLog(resource.id) + " (" + util::PathToUtf8(target) + ")");
    return resource;
}

// The result of storing is dropped: a failure has been logged and reported by then, and the entry
// stays usable in memory.
void PluginController::AppendUserLibraryResource(const LibraryResource& resource) {
    resourceLibrary.AddResource(resource);
    StoreUserLibraryEntry(resource);
}

// Touches the store only; the in-memory entry is the caller's to change. PutInStore also refuses
// an empty type or identifier, which ends here as a failure too.
bool PluginController::StoreUserLibraryEntry(const LibraryResource& resource) {
    if (ResourceLibrary::PutInStore(Store(), resource, ResolveResourcesRoot())) return true;
    // The entry serves until the program ends; the next start no longer knows it.
    AppendSessionLog("Could not store the library resource " + controller_detail::EscapeForLog(resource.type) + ":" +
                     controller_detail::EscapeForLog(resource.id));
    ReportStoreWriteFailure("library resource", "the entry of \"" + resource.name + "\"");
    return false;
}

// The clean-up walks the entries just loaded, so it has to come second. It replaces entries
// without adding or removing any, so the logged size is that of the load.
void PluginController::LoadResourceLibraries() {
    resourceLibrary.LoadFromStore(Store(), ResolveResourcesRoot());
    CleanupResourceLibraryCategoriesOnStartup();
    AppendSessionLog("Loaded " + std::to_string(resourceLibrary.Size()) + " resources from " +
                     util::PathToUtf8(ResolveDocumentStorePath()));
}

// Walks a snapshot of copies, so updating the library inside the loop does not disturb the
// iteration. Entries that need no change are skipped, and when none changed the store is left
// alone.
void PluginController::CleanupResourceLibraryCategoriesOnStartup() {
    const fs::path root = ResolveResourcesRoot();
    std::vector<LibraryResource> changed;
    for (LibraryResource entry : resourceLibrary.GetAllResources()) {
        if (entry.type == "ir") {
            if (controller_detail::IsIrLibraryCategory(entry.category)) continue;
            // Must run before the category is overwritten below, since the old text is what may
            // survive as a tag. A tag the entry already has is not added twice.
            if (auto tag = controller_detail::IrCategoryToKeepAsTag(entry.category))
                if (std::find(entry.tags.begin(), entry.tags.end(), *tag) == entry.tags.end())
                    entry.tags.push_back(std::move(*tag));
            entry.category = controller_detail::ResolveIrLibraryCategory(entry, entry.category);
        } else if (entry.type == "nam") {
            // Kept for the comparison below: an entry whose category is already right must still
            // be stored when reading its file added metadata.
            const auto metadataBefore = entry.metadata;
            if (entry.metadata.find("namFileVersion") == entry.metadata.end())
                controller_detail::EnrichNamResourceMetadata(entry, entry.filePath);
            const std::string resolved = controller_detail::ResolveResourceLibraryCategory(entry, entry.category);
            // An empty result leaves the old category in place.
            if (!resolved.empty() && resolved != entry.category)
                entry.category = resolved;
            else if (entry.metadata == metadataBefore)
                continue;
        } else {
            continue;
        }
        resourceLibrary.UpdateResource(entry.type, entry.id, entry);
        changed.push_back(std::move(entry));
    }
    if (changed.empty()) return;
    storage::JsonStore& documents = Store();
    // The first entry that cannot be put ends the pass with false. The in-memory changes were made
    // in the loop above and stand either way.
    const bool stored = documents.Transact([&] {
        for (const LibraryResource& entry : changed)
            if (!ResourceLibrary::PutInStore(documents, entry, root)) return false;
        return true;
    });
    // Not stored, the entries are normalized again at the next start.
    AppendSessionLog((stored
                          ? "Normalized resource categories or NAM metadata at startup: "
                          : "Normalized resource categories or NAM metadata at startup, but could not store them: ") +
                     std::to_string(changed.size()));
}

// ResolveResource has already tested ref.filePath before it gives up, so a path returned by the
// fallback was not found present a moment earlier. A result is therefore no promise that the file
// exists.
std::optional<fs::path> PluginController::ResolveResourceRef(const ResourceRef& ref) const {
    if (auto path = resourceLibrary.ResolveResource(ref)) return path;
    // A relative path is never opened against the working directory.
    if (!ref.filePath.empty() && ref.filePath.has_root_directory()) return ref.filePath;
    return std::nullopt;
}

}  // namespace raredazo
