// Auditioning a remote model or impulse response: the page sends the bytes,
// they go to a temporary file under <settings>/temp, one node slot plays it,
// and cancelling puts back what the slot held before. Nothing enters the
// library.

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

#include "engine/archives/ArchiveZip.h"
#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/editing/GraphEditing.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/resources/ResourceFiles.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// 64-bit FNV-1a: the same item always gives the same temporary file name.
std::uint64_t StableHash(const std::string& text) {
    // An empty text returns this starting value, so previews of one type without an identifier
    // share a file name.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        // Without the cast, a negative char would be sign-extended and flip the upper bits too,
        // making the result depend on whether the platform's char is signed.
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// "resourceIndex": an integer; a boolean reads as 0 or 1 and a fraction is truncated.
std::int32_t ReadSlotIndex(const json& message) {
    const auto it = message.find("resourceIndex");
    if (it == message.end()) return 0;
    if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
    if (it->is_number_integer()) {
        // Read by its own signedness and widened before the clamp, so a large value saturates
        // instead of wrapping: 5000000000 becomes 2147483647.
        const auto value = it->is_number_unsigned() ? static_cast<long double>(it->get<std::uint64_t>())
                                                    : static_cast<long double>(it->get<std::int64_t>());
        return static_cast<std::int32_t>(std::clamp<long double>(value, std::numeric_limits<std::int32_t>::min(),
                                                                 std::numeric_limits<std::int32_t>::max()));
    }
    const double value = json_read::CheckedNumberOr(message, "resourceIndex", 0.0);
    // NaN would pass through the clamp, and converting it to an integer is undefined. Finite
    // values are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(value)) return 0;
    return static_cast<std::int32_t>(std::clamp(std::trunc(value),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                                                static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

// Compares every part that a restore may have to put back; cancelling uses it to see whether the
// ordinary update already restored the slot in full.
bool SameRef(const ResourceRef& a, const ResourceRef& b) {
    return a.resourceType == b.resourceType && a.resourceId == b.resourceId && a.filePath == b.filePath &&
           a.embeddedId == b.embeddedId && a.parameterId == b.parameterId && a.parameterValue == b.parameterValue &&
           a.parameters == b.parameters;
}

}  // namespace

// Writes the first entry with a fitting extension to the destination. An unsupported type, no
// fitting entry, an empty one and a failed write all return false, and the caller reports them
// alike.
bool PluginController::ExtractFirstResourceFromZip(const std::vector<std::uint8_t>& bytes,
                                                   const std::string& resourceType, const fs::path& destination) {
    std::vector<std::string_view> extensions;
    if (resourceType == "nam") {
        extensions = {".nam", ".json"};
    } else if (resourceType == "ir") {
        extensions = {".wav", ".ir"};
    } else {
        AppendSessionLog("Preview from zip: unsupported resource type " +
                         controller_detail::EscapeForLog(resourceType));
        return false;
    }
    auto entry = controller_detail::ExtractFirstZipEntryWithExtension(bytes, extensions);
    if (!entry || entry->second.empty()) return false;
    if (!WriteFile(destination, entry->second)) {
        AppendSessionLog("Preview from zip: could not write " + util::PathToUtf8(destination));
        return false;
    }
    AppendSessionLog("Preview from zip: using " + controller_detail::EscapeForLog(entry->first));
    return true;
}

// The request is checked and decoded before the running preview is touched, so missing data or bad
// base64 leaves that preview playing. Then the file is written, the state recorded and the slot
// pointed at the file.
void PluginController::HandlePreviewRemoteResourceRequest(const json& request) {
    const std::string resourceType = json_read::CheckedTextOr(request, "resourceType", "");
    const std::string tempResourceId = json_read::CheckedTextOr(request, "tempResourceId", "");
    const std::string nodeId = json_read::CheckedTextOr(request, "nodeId", "");
    const std::int32_t resourceIndex = ReadSlotIndex(request);
    const std::string data = json_read::CheckedTextOr(request, "data", "");
    const bool isZip = json_read::CheckedBoolOr(request, "isZip", false);

    if (resourceType.empty() || data.empty()) {
        AppendSessionLog("Preview failed: missing resource type or data");
        return;
    }
    const std::vector<std::uint8_t> bytes = util::DecodeBase64(data);
    if (bytes.empty()) {
        AppendSessionLog("Preview failed: invalid base64 payload");
        return;
    }

    // A second preview in the same slot continues the first and keeps its saved reference.
    // Auditioning A and then B over the user's own model still restores that model, not A.
    const bool continuing =
        resourcePreview.active && resourcePreview.nodeId == nodeId && resourcePreview.resourceIndex == resourceIndex;
    // Has to happen before the new file is written: cancelling deletes the old preview file, and
    // the same item previewed in another slot uses the same path. It also gives the other slot its
    // reference back before the state is replaced.
    if (resourcePreview.active && !continuing) HandleCancelPreviewResourceRequest(json{{"restoreOriginal", true}});

    const fs::path folder = fileSystem.ResolveSettingsDirectory() / "temp";
    try {
        fileSystem.EnsureDirectory(folder);
    } catch (const std::exception&) {
        // A folder that cannot be made shows up as the write's failure.
    }
    // The name depends only on the item's identifier and type, so previewing an item again
    // overwrites its file instead of adding another.
    const fs::path path =
        folder / ("preview_" + std::to_string(StableHash(tempResourceId)) + (resourceType == "ir" ? ".wav" : ".nam"));

    if (isZip) {
        if (!ExtractFirstResourceFromZip(bytes, resourceType, path)) {
            AppendSessionLog("Preview failed: no matching resource in zip");
            ReportErrorToUI("Preview failed",
                            resourceType == "ir" ? "No IR in the archive" : "No NAM model in the archive");
            return;
        }
    } else if (!WriteFile(path, bytes)) {
        AppendSessionLog("Preview failed: could not write temp file");
        return;
    }

    fs::path previousFile;
    if (continuing) {
        // Only remembered here; the slot still refers to this file until the update below.
        previousFile = resourcePreview.previewFile;
    } else {
        resourcePreview = PreviewState{};
        // The index is tested for being negative before it is cast to an unsigned type below. When
        // the node is not found or has no such slot, replacedResource stays empty, which makes
        // cancelling skip the restore.
        if (workingPreset && resourceIndex >= 0)
            for (const GraphNode& node : workingPreset->graph.nodes)
                if (node.id == nodeId) {
                    if (static_cast<std::size_t>(resourceIndex) < node.resources.size())
                        resourcePreview.replacedResource = node.resources[static_cast<std::size_t>(resourceIndex)];
                    break;
                }
    }
    resourcePreview.active = true;
    resourcePreview.nodeId = nodeId;
    resourcePreview.resourceIndex = resourceIndex;
    resourcePreview.resourceType = resourceType;
    resourcePreview.previewFile = path;

    // With an empty node identifier the file is written and the preview counts as active, but no
    // slot changes. The update names no library identifier, only the temporary file's path.
    if (!nodeId.empty())
        HandleUpdateNodeResourceRequest(json{{"nodeId", nodeId},
                                             {"resourceType", resourceType},
                                             {"resourceId", ""},
                                             {"filePath", util::PathToUtf8(path)},
                                             {"resourceIndex", resourceIndex}});
    // Done once the slot has been given the new file. Equal paths are skipped because the removal
    // would delete the file just written.
    if (!previousFile.empty() && previousFile != path) {
        std::error_code ec;
        fs::remove(previousFile, ec);
    }
    AppendSessionLog("Preview started: " + controller_detail::EscapeForLog(resourceType) + " at " +
                     util::PathToUtf8(path));
}

// Puts the slot back first, then deletes the temporary file, then resets the state. With
// "restoreOriginal" false the slot is left as it is, but file and state still go. A cancel without
// an active preview does nothing.
void PluginController::HandleCancelPreviewResourceRequest(const json& request) {
    if (!resourcePreview.active) return;
    const bool restoreOriginal = json_read::CheckedBoolOr(request, "restoreOriginal", true);
    if (restoreOriginal && !resourcePreview.nodeId.empty() && resourcePreview.replacedResource) {
        // This refers into resourcePreview, so the state must not be reset before the last use of
        // `saved`.
        const ResourceRef& saved = *resourcePreview.replacedResource;
        HandleUpdateNodeResourceRequest(json{{"nodeId", resourcePreview.nodeId},
                                             {"resourceType", resourcePreview.resourceType},
                                             {"resourceId", saved.resourceId},
                                             {"filePath", util::PathToUtf8(saved.filePath)},
                                             {"resourceIndex", resourcePreview.resourceIndex}});
        // The node-resource update carries the identifier or the path, not both,
        // nor the slot's embedded resource or parameter binding: the slot takes
        // its whole earlier reference back.
        SignalGraph* target = ResolveEditTarget();
        GraphNode* node =
            target != nullptr ? controller_detail::FindGraphNode(*target, resourcePreview.nodeId) : nullptr;
        // The cast cannot wrap: a replaced reference is saved only for an index of zero or more.
        const auto index = static_cast<std::size_t>(resourcePreview.resourceIndex);
        // The slot list is checked again because the graph may have changed since the preview
        // began. If the update already restored everything, no second apply or broadcast follows.
        if (node != nullptr && index < node->resources.size() && !SameRef(node->resources[index], saved)) {
            node->resources[index] = saved;
            if (IsCompositeEditMode()) {
                BroadcastCompositeEditState();
            } else if (workingPreset) {
                // The reference was written straight into the node, so the scene graph is
                // synchronized before the preset is applied again. The page's copy follows through
                // the pending broadcast flag.
                SyncActivePresetSceneGraph();
                ApplyActivePresetInItsSlot();
                fullStateBroadcastPending = true;
            }
        }
    }
    if (!resourcePreview.previewFile.empty()) {
        // A failed removal is ignored and leaves a stray file in the temp folder; the preview
        // still ends.
        std::error_code ec;
        fs::remove(resourcePreview.previewFile, ec);
    }
    resourcePreview = PreviewState{};
    AppendSessionLog("Preview cancelled");
}

}  // namespace raredazo
