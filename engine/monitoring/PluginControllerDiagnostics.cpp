// Telemetry requests of the page and the debug snapshot (message thread).
#include <chrono>
#include <ctime>
#include <exception>

#include "engine/controller/ControllerUtils.h"
#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/SessionLog.h"
#include "engine/monitoring/DebugSnapshot.h"
#include "engine/presets/PresetManagementUtils.h"

namespace raredazo {

using nlohmann::json;

namespace controller_detail {

// One fixed name under the settings directory, so each new snapshot replaces the one before it.
std::filesystem::path ResolveDebugSnapshotPath(const FileSystem& fileSystem) {
    return fileSystem.ResolveSettingsDirectory() / "logs" / "debug-state.json";
}

// Formats the current local time, for example 2031-04-09 17:05:30, with no zone or offset in the
// text. That is 19 characters plus the terminator, well within the 32-byte buffer. localtime_r
// fills a caller-owned struct, so no static buffer is shared with other threads.
std::string FormatTimestamp() {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32] = {};
    const std::size_t length = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

// Returns true only once the text has been handed over and written. Each failure, including a
// std::exception thrown on the way, becomes false plus a reason in `error`, which may be null.
bool SaveJsonFile(const FileSystem& fileSystem, const std::filesystem::path& path, const json& value,
                  std::string* error) {
    // Always returns false, so a failing branch can store its reason and leave in one statement.
    const auto fail = [&](std::string reason) {
        if (error != nullptr) *error = std::move(reason);
        return false;
    };
    if (path.empty()) return fail("no snapshot path");
    try {
        fileSystem.EnsureDirectory(path.parent_path());
        // Indents by two spaces and keeps non-ASCII characters as UTF-8. dump throws on a string
        // that is not valid UTF-8; the catch below turns that into a normal failure, before the
        // file is touched.
        const std::string text = value.dump(2, ' ', false);
        std::string writeError;
        // The writer's own reason wins; the path is named only when it gave none.
        if (!util::WriteTextFileAtomic(path, text, &writeError))
            return fail(writeError.empty() ? "cannot write " + util::PathToUtf8(path) : writeError);
        return true;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace controller_detail

// ---- Telemetry ----

void PluginController::HandleGetSignalDiagnosticsRequest() {
    telemetry->rosterDirty = true;
    telemetry->RequestSignalDiagnostics();
}

void PluginController::HandleGetPerformanceStatsRequest() {
    telemetry->RequestPerformanceStats();
}

// The payload is ignored: a request to switch capture off while the page is visible leaves it on.
void PluginController::HandleSetSignalDiagnosticsEnabledRequest(const json&) {
    // Capture follows the page's visibility alone; the message only re-applies it.
    mixer.SetSignalDiagnosticsEnabled(telemetry->uiVisible.load());
    telemetry->rosterDirty = true;
}

// Starts or replaces the spectrum watch. A missing node or an unknown scope stops the running
// watch instead of leaving it on the old node.
void PluginController::HandleSetSpectrumWatchRequest(const json& message) {
    const std::string nodeId = json_read::CheckedTextOr(message, "nodeId");
    const std::string scope = json_read::CheckedTextOr(message, "scope");
    if (nodeId.empty()) {
        telemetry->StopSpectrum();
        return;
    }
    // Stays empty for "pre" and "post"; only the "preset" scope names a preset, and falls back to
    // the active one.
    std::string presetId;
    if (scope == "preset") {
        presetId = json_read::CheckedTextOr(message, "presetId");
        if (presetId.empty()) presetId = activePresetId;
    } else if (scope != "pre" && scope != "post") {
        telemetry->StopSpectrum();
        return;
    }
    telemetry->WatchSpectrum(scope, presetId, nodeId);
}

// ---- Debug snapshot ----

void PluginController::HandleCaptureDebugSnapshotRequest(const json& message) {
    // With a loaded page this only asks the page for its state; the file is written when the page
    // answers through HandleDebugReportUiStateRequest.
    const std::string source = json_read::CheckedTextOr(message, "source", "manual");
    if (webContentLoaded) {
        SendMessageToUI(json{{"source", source}, {"type", "captureDebugSnapshot"}}.dump());
        return;
    }
    // No page can answer, so the report is made directly. It carries no "snapshot", so the
    // document gets no "ui" part, and a source of "manual" is recorded as "manual:backend-only".
    HandleDebugReportUiStateRequest(json{{"source", source + ":backend-only"}});
}

// Builds the whole document in memory first and writes it last, so an exception while collecting
// leaves the previous snapshot file as it was.
void PluginController::HandleDebugReportUiStateRequest(const json& message) {
    try {
        const std::string source = json_read::CheckedTextOr(message, "source", "ui-auto");
        const std::filesystem::path settings = fileSystem.ResolveSettingsDirectory();
        const std::filesystem::path path = controller_detail::ResolveDebugSnapshotPath(fileSystem);

        json document = json::object();
        document["type"] = "debugSnapshot";
        document["capturedAt"] = controller_detail::FormatTimestamp();
        document["source"] = source;
        document["paths"] = {{"sessionLog", util::PathToUtf8(util::SessionLogPath(settings))},
                             {"snapshot", util::PathToUtf8(path)}};
        document["session"] = {{"activePresetId", activePresetId},
                               {"activePresetIds", SnapshotActivePresetIds()},
                               {"activeSceneId", GetResolvedActiveSceneId()},
                               {"pendingStateBroadcast", fullStateBroadcastPending},
                               {"uiReady", webContentLoaded}};
        if (const auto ui = message.find("snapshot"); ui != message.end()) {
            // The message is const, and scrubbing edits in place, so it works on a copy.
            json copy = *ui;
            controller_detail::ScrubSensitiveJson(copy, "");
            document["ui"] = std::move(copy);
        }
        // SerializeState yields text, so it is parsed back to be scrubbed and nested as JSON
        // rather than as one long string. Malformed text throws and ends the capture.
        json state = json::parse(SerializeState(), nullptr, true, false);
        controller_detail::ScrubSensitiveJson(state, "");
        document["backend"] = std::move(state);
        // Without a working preset the key is left out, not written as null.
        if (workingPreset)
            document["activePresetSummary"] = controller_detail::SummarizeHostedPluginState(*workingPreset);

        std::string error;
        if (!controller_detail::SaveJsonFile(fileSystem, path, document, &error)) {
            // A snapshot that is not on disk must not be announced as written.
            AppendSessionLog("Debug snapshot write failed: " + error);
            // The page gets the path; the reason goes to the session log only.
            ReportErrorToUI("Debug snapshot failed", util::PathToUtf8(path));
            return;
        }
        SendMessageToUI(
            json{{"path", util::PathToUtf8(path)}, {"source", source}, {"type", "debugSnapshotWritten"}}.dump());
    } catch (const std::exception& e) {
        // Reached when collecting or sending throws; this path logs but sends the page nothing.
        AppendSessionLog(std::string("Debug snapshot write failed: ") + e.what());
    }
}

}  // namespace raredazo
