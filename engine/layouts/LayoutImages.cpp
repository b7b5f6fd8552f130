// Layout images (listed for the page as data URLs, picked by the user, saved
// from imported layouts) and the export of a layout archive the page built.
// Message thread only; dialog callbacks run there too.

#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <system_error>

#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/layouts/EffectLayoutStorage.h"
#include "engine/layouts/LayoutFiles.h"

namespace raredazo {

namespace fs = std::filesystem;
using layout_files::ForLog;
using nlohmann::json;

namespace {

// An identifier keeps the position of its first occurrence and the content of its last.
void AddOrUpdateImage(json& images, const std::string& imageId, const std::string& fileName, std::string dataUrl) {
    // Keeps one entry per identifier by a linear search. The order in which BuildLayoutImages adds
    // images therefore decides which content survives.
    for (json& entry : images)
        if (entry.is_object() && json_read::CheckedTextOr(entry, "imageId") == imageId) {
            entry["fileName"] = fileName;
            entry["dataUrl"] = std::move(dataUrl);
            return;
        }
    images.push_back({{"imageId", imageId}, {"fileName", fileName}, {"dataUrl", std::move(dataUrl)}});
}

}  // namespace

// Collects images in two passes, user layouts and then factory layouts, and returns them as an
// array of imageId, fileName and dataUrl. A folder or file that cannot be read is passed over, so
// the page still gets the others.
json PluginController::BuildLayoutImages() {
    json images = json::array();

    // User images: the listed layouts' image folders, extensions exactly as listed.
    const json settings = controller_detail::LoadEffectLayoutsSettings(fileSystem);
    // Only layouts named in an association are scanned. A layout listed in two associations is
    // read twice, but the second read only updates the entries of the first.
    for (const json& association : settings["associations"]) {
        if (!association.is_object()) continue;
        const auto ids = association.find("layoutIds");
        if (ids == association.end() || !ids->is_array()) continue;
        for (const json& id : *ids) {
            if (!id.is_string() || controller_detail::IsReservedLayoutId(id.get<std::string>())) continue;
            const fs::path folder = controller_detail::ResolveLayoutDir(fileSystem, id.get<std::string>()) / "images";
            // The error_code overloads keep a missing folder from throwing; such a layout simply
            // adds no images.
            std::error_code error;
            if (!fs::is_directory(folder, error)) continue;
            fs::directory_iterator it(folder, error);
            // If stepping through the folder fails, the loop ends for this folder only, and the
            // images found so far stay in the list.
            for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
                std::error_code kindError;
                const std::string extension = util::PathToUtf8(it->path().extension());
                // kindError is separate from the error that steers the loop, so one file whose
                // kind cannot be determined is skipped without ending the scan.
                if (!it->is_regular_file(kindError) || !layout_files::IsListedImageExtension(extension)) continue;
                const std::vector<std::uint8_t> bytes = util::ReadFileBytes(it->path());
                if (bytes.empty()) continue;
                // The identifier of a user image is its file name without the extension. "cab.png"
                // and "cab.jpg" thus share the identifier "cab", and the one enumerated later
                // supplies the content.
                AddOrUpdateImage(images, util::PathToUtf8(it->path().stem()), util::PathToUtf8(it->path().filename()),
                                 layout_files::BuildImageDataUrl(bytes, extension));
            }
        }
    }

    // Factory images, named by each factory layout's "images" list; they win
    // over user images of the same identifier.
    const fs::path factory = controller_detail::ResolveFactoryLayoutDir(host.GetBundledAssetsPath());
    std::error_code error;
    if (!factory.empty() && fs::is_directory(factory, error)) {
        fs::directory_iterator it(factory, error);
        for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
            const fs::path folder = it->path();
            // The handler sits inside the loop, so a broken layout.json costs only the rest of its
            // own folder: images already added stay, and the next folder is still read.
            try {
                std::error_code kindError;
                if (!it->is_directory(kindError) || !fs::is_directory(folder / "images", kindError)) continue;
                std::ifstream in(folder / "layout.json", std::ios::binary);
                if (!in) continue;
                const json parsed = json_read::ParseDocument(in);
                // contains() has to come before the indexing, since operator[] on a const object
                // is undefined for a missing key.
                if (!parsed.is_object() || !parsed.contains("images") || !parsed["images"].is_array()) continue;
                for (const json& image : parsed["images"]) {
                    if (!image.is_object()) continue;
                    // Factory images take their identifier from the list in layout.json, not from
                    // the file name as user images do. Entries lacking either text are skipped.
                    const std::string imageId = json_read::CheckedTextOr(image, "imageId");
                    const std::string fileName = json_read::CheckedTextOr(image, "fileName");
                    if (imageId.empty() || fileName.empty()) continue;
                    const fs::path file = folder / "images" / util::PathFromUtf8(fileName);
                    if (!fs::exists(file, kindError)) continue;
                    const std::vector<std::uint8_t> bytes = util::ReadFileBytes(file);
                    if (bytes.empty()) continue;
                    AddOrUpdateImage(images, imageId, fileName,
                                     layout_files::BuildImageDataUrl(bytes, util::PathToUtf8(file.extension())));
                }
            } catch (const std::exception& e) {
                AppendSessionLog("Failed to load factory layout images from " + ForLog(util::PathToUtf8(folder)) +
                                 ": " + ForLog(e.what()));
            }
        }
    }
    return images;
}

void PluginController::HandleRequestLayoutImagesRequest() {
    SendMessageToUI(layout_files::DumpForPage({{"type", "layoutImagesLoaded"}, {"images", BuildLayoutImages()}}));
}

// Opens the file dialog and returns at once. The callback later copies the picked file into the
// layout's image folder and sends the page the copy as a data URL, along with purpose, layerIndex
// and paramKey so that the page can match the answer to its request.
void PluginController::HandleBrowseLayoutImageRequest(const json& message) {
    const std::string purpose = json_read::CheckedTextOr(message, "purpose", "");
    const std::int32_t layerIndex = json_read::CheckedBoolCountingInt32Or(message, "layerIndex", 0);
    const std::string paramKey = json_read::CheckedTextOr(message, "paramKey", "");
    const std::string layoutId = json_read::CheckedTextOr(message, "layoutId", "");

    // The dialog can answer after the controller has gone. The callback holds only a weak
    // reference, so it does not prolong the token's life, and it tests the token before using
    // this.
    const std::weak_ptr<int> alive = dialogLifetimeToken;
    host.BrowseFileAsync(
        BrowseFileType::Image, "Select Image",
        [this, alive, purpose, layerIndex, paramKey, layoutId](const BrowseFileResult& result) {
            // The host calls this without a handler around it: nothing may escape.
            try {
                // The token is tested before anything else is touched. A cancelled dialog ends
                // here without a message to the page.
                if (alive.expired() || !result.success) return;
                const std::string stem = util::PathToUtf8(result.path.stem());
                const std::string extension = util::PathToUtf8(result.path.extension());
                // Without a layoutId the image goes to the folder shared by layouts, otherwise to
                // the "images" folder that BuildLayoutImages scans for that layout.
                const fs::path target = layoutId.empty()
                                            ? controller_detail::ResolveSharedLayoutImagesDir(fileSystem)
                                            : controller_detail::ResolveLayoutDir(fileSystem, layoutId) / "images";
                fileSystem.EnsureDirectory(target);
                const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
                // The time in nanoseconds keeps a second pick of the same file from overwriting
                // the first: "cab.png" picked at 1700000000000000000 is stored as
                // "cab_1700000000000000000.png". The identifier equals the stem of the stored
                // file, which is also how BuildLayoutImages names user images.
                const std::string imageId = stem + "_" + std::to_string(now);
                const std::string fileName = imageId + extension;
                const fs::path copy = target / util::PathFromUtf8(fileName);
                std::error_code copyError;
                // A copy failure comes back in copyError and not as an exception, so the page gets
                // its own error report; exceptions caught below are only logged.
                fs::copy_file(result.path, copy, fs::copy_options::overwrite_existing, copyError);
                if (copyError) {
                    AppendSessionLog("Failed to copy layout image " + ForLog(util::PathToUtf8(result.path)) + ": " +
                                     copyError.message());
                    ReportErrorToUI("Image import failed", "Failed to copy image file");
                    return;
                }
                // Opening the copy first tells a file that cannot be read from one that can,
                // before the page is told that the image was selected.
                std::ifstream probe(copy, std::ios::binary);
                if (!probe) {
                    ReportErrorToUI("Image import failed", "Failed to read copied image file");
                    return;
                }
                probe.close();
                const std::vector<std::uint8_t> bytes = util::ReadFileBytes(copy);
                SendMessageToUI(
                    layout_files::DumpForPage({{"type", "layoutImageSelected"},
                                               {"purpose", purpose},
                                               {"imageId", imageId},
                                               {"fileName", fileName},
                                               {"dataUrl", layout_files::BuildImageDataUrl(bytes, extension)},
                                               {"layerIndex", layerIndex},
                                               {"paramKey", paramKey}}));
            } catch (const std::exception& e) {
                // Logging needs this, so the token is tested again here.
                if (!alive.expired()) AppendSessionLog(std::string("Layout image import failed: ") + ForLog(e.what()));
            }
        });
}

// Writes an image sent as base64 text into the layout's folder, or the shared one without a
// layoutId. Failures are only logged; the page gets no reply. The target name comes from fileName,
// while imageId must be present but serves only the log.
void PluginController::HandleSaveLayoutImageRequest(const json& message) {
    const std::string imageId = json_read::CheckedTextOr(message, "imageId", "");
    const std::string fileName = json_read::CheckedTextOr(message, "fileName", "");
    const std::string data = json_read::CheckedTextOr(message, "data", "");
    const std::string layoutId = json_read::CheckedTextOr(message, "layoutId", "");
    if (imageId.empty() || fileName.empty() || data.empty()) {
        AppendSessionLog("SaveLayoutImage: missing required fields");
        return;
    }
    // Only an image name lands in the folder: the last component, made safe,
    // still ending in an image extension.
    const std::string name = util::SanitizeFilename(layout_files::LastPathComponent(fileName));
    const fs::path namePath = util::PathFromUtf8(name);
    // Tested on the sanitized name, since that is the name written. A bare ".png" is refused,
    // because a leading dot starts a stem and not an extension, and "cab.PNG" is refused because
    // the comparison is case-sensitive.
    if (!layout_files::IsListedImageExtension(util::PathToUtf8(namePath.extension())) || namePath.stem().empty()) {
        AppendSessionLog("SaveLayoutImage: refused file name " + ForLog(fileName));
        return;
    }
    const fs::path target = layoutId.empty() ? controller_detail::ResolveSharedLayoutImagesDir(fileSystem)
                                             : controller_detail::ResolveLayoutDir(fileSystem, layoutId) / "images";
    fileSystem.EnsureDirectory(target);
    const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
    // No bytes counts as a decoding failure, so an empty image file is never written.
    if (bytes.empty()) {
        AppendSessionLog("SaveLayoutImage: failed to decode base64 data for " + ForLog(imageId));
        return;
    }
    const fs::path path = target / namePath;
    if (WriteFile(path, bytes))
        AppendSessionLog("Layout image saved from import: " + ForLog(util::PathToUtf8(path)));
    else
        AppendSessionLog("SaveLayoutImage: failed to write " + ForLog(util::PathToUtf8(path)));
}

// Asks where to save and writes the decoded archive there. While the controller lives, each
// outcome is answered with layoutExportSaved or layoutExportFailed, a cancelled dialog included,
// so the page is not left waiting.
void PluginController::HandleExportEffectLayoutRequest(const json& message) {
    const std::string data = json_read::CheckedTextOr(message, "data", "");
    const std::string proposedName = json_read::CheckedTextOr(message, "fileName", "layout.vornlayout.zip");
    // Captures this, so inside the dialog callback it may be called only after the token test. The
    // reasons are plain ASCII literals, so dump() needs no replacement handler.
    auto fail = [this](const char* reason) {
        SendMessageToUI(json{{"type", "layoutExportFailed"}, {"message", reason}}.dump());
    };
    if (data.empty()) {
        fail("Missing export data");
        return;
    }
    const std::weak_ptr<int> alive = dialogLifetimeToken;
    // data is captured by value, because message need not exist any more when the user answers the
    // dialog.
    host.SaveFileAsync(
        BrowseFileType::PresetArchive, "Export Effect Layout", proposedName,
        [this, alive, data, fail](const BrowseFileResult& result) {
            try {
                if (alive.expired()) return;
                if (!result.success) {
                    fail("Export cancelled");
                    return;
                }
                const std::string path = util::PathToUtf8(result.path);
                // The page built the archive; it is written as it came, never opened.
                const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
                // Decoding is checked before the write, so bad data does not replace the chosen
                // file with an empty one.
                if (bytes.empty()) {
                    fail("Invalid export data");
                    return;
                }
                if (!WriteFile(result.path, bytes)) {
                    fail("Failed to write file");
                    return;
                }
                SendMessageToUI(layout_files::DumpForPage({{"type", "layoutExportSaved"}, {"path", path}}));
                AppendSessionLog("Layout exported: " + ForLog(path));
            } catch (const std::exception& e) {
                // fail and the log both use this, so an expired token ends the handler silently.
                if (alive.expired()) return;
                AppendSessionLog(std::string("Layout export failed: ") + ForLog(e.what()));
                fail("Failed to write file");
            }
        });
}

}  // namespace raredazo
