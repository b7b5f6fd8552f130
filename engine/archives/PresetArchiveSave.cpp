// Saving an archive the page has built: a suggested name with one archive
// extension, a save dialog, and the bytes written only to the chosen path.

#include <memory>

#include "engine/archives/PresetArchiveSave.h"
#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/PathSanitizer.h"
#include "engine/resources/ResourceFiles.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Neither extension is a suffix of the other, as one ends in "t" and the other in "s", so a name
// matches at most one of them.
constexpr std::string_view kSingle = ".quillmoor.preset";
constexpr std::string_view kBundle = ".quillmoor.presets";

bool EndsWith(std::string_view text, std::string_view suffix) {
    // The length test must come first: for a shorter text the unsigned subtraction would wrap
    // around and substr would throw.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

namespace controller_detail {

// The last extension of the name decides the result, and the loop then strips all of them.
// "Lead.quillmoor.preset.quillmoor.presets" picks the bundle extension, loses 18 and then 17
// characters, and comes out as "Lead.quillmoor.presets".
std::string SuggestPresetArchiveFileName(const std::string& name) {
    std::string sanitized = util::SanitizeFilename(name);
    // The lower-case copy is used for matching only. Both strings are cut by the same amounts, so
    // they must keep equal lengths.
    std::string lower = LowerAscii(sanitized);
    const std::string_view extension = EndsWith(lower, kBundle) ? kBundle : kSingle;
    for (;;) {
        const std::size_t cut = EndsWith(lower, kBundle)   ? kBundle.size()
                                : EndsWith(lower, kSingle) ? kSingle.size()
                                                           : 0;
        if (cut == 0) break;
        sanitized.resize(sanitized.size() - cut);
        lower.resize(lower.size() - cut);
    }
    if (sanitized.empty()) sanitized = "preset";
    return sanitized + std::string(extension);
}

fs::path NormalizePresetArchiveSavePath(const fs::path& path) {
    std::string name = util::PathToUtf8(path.filename());
    std::string lower = LowerAscii(name);
    const std::string original = name;
    for (const std::string_view extension : {kBundle, kSingle}) {
        // Cuts only when the same extension stands twice at the end. For "a" with two single
        // extensions the length is 35, at least 34, so 17 characters go; the remaining 18 stop the
        // loop. A single extension followed by a bundle one is left alone.
        while (lower.size() >= 2 * extension.size() && EndsWith(lower, extension) &&
               std::string_view(lower).substr(lower.size() - 2 * extension.size(), extension.size()) == extension) {
            name.resize(name.size() - extension.size());
            lower.resize(lower.size() - extension.size());
        }
    }
    // An unchanged name returns the caller's path itself, without a trip through UTF-8 and back.
    if (name == original) return path;
    return path.parent_path() / util::PathFromUtf8(name);
}

}  // namespace controller_detail

void PluginController::HandleSavePresetArchiveRequest(const json& message) {
    std::string data = json_read::CheckedTextOr(message, "data");
    const std::string name = json_read::CheckedTextOr(message, "fileName", "preset.quillmoor.preset");
    const std::string suggested = controller_detail::SuggestPresetArchiveFileName(name);
    // Missing data is reported before the dialog opens, so the user is not asked for a place to
    // save nothing.
    if (data.empty()) {
        SendMessageToUI(json({{"type", "presetExportFailed"}, {"message", "Missing export data"}}).dump());
        return;
    }
    // The dialog can finish after the controller is gone. The callback holds a weak reference and
    // tests it before touching this.
    std::weak_ptr<int> alive = dialogLifetimeToken;
    host.SaveFileAsync(BrowseFileType::PresetArchive, "Save Preset Archive", suggested,
                       [this, alive, data = std::move(data)](const BrowseFileResult& result) {
                           if (alive.expired()) return;
                           const auto fail = [&](const char* text) {
                               SendMessageToUI(json({{"type", "presetExportFailed"}, {"message", text}}).dump());
                           };
                           if (!result.success) {
                               fail("Save cancelled");
                               return;
                           }
                           const fs::path path = controller_detail::NormalizePresetArchiveSavePath(result.path);
                           // Decoding waits until a path has been chosen, so a cancelled dialog
                           // costs nothing. An empty result counts as invalid data and leaves the
                           // chosen file unwritten.
                           const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
                           if (bytes.empty()) {
                               fail("Invalid export data");
                               return;
                           }
                           // The empty path is tested first, so WriteFile is not called without a
                           // target.
                           if (path.empty() || !WriteFile(path, bytes)) {
                               fail("Failed to save file");
                               return;
                           }
                           const std::string text = util::PathToUtf8(path);
                           SendMessageToUI(json({{"type", "presetExportSaved"}, {"path", text}}).dump());
                           AppendSessionLog("Preset export saved: " + text);
                       });
}

}  // namespace raredazo
