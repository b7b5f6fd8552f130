#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace raredazo {

// The kind of file dialog the engine asks the host for. The host picks the
// filter from it; a value above AnyFile behaves like AnyFile.
enum class BrowseFileType : std::int32_t {
    NamModel = 0,
    ImpulseResponse = 1,
    Json = 2,
    Image = 3,
    Audio = 4,
    PresetArchive = 5,
    Plugin = 6,
    Folder = 7,
    AnyFile = 8,
};

namespace controller_detail {

// A resource type's dialog: "nam", "ir" and "plugin" have their own, anything else takes any file.
inline BrowseFileType ResolveBrowseFileType(std::string_view resourceType) {
    if (resourceType == "nam") return BrowseFileType::NamModel;
    if (resourceType == "ir") return BrowseFileType::ImpulseResponse;
    if (resourceType == "plugin") return BrowseFileType::Plugin;
    return BrowseFileType::AnyFile;
}

}  // namespace controller_detail

// What a file dialog hands back: success with the chosen path, or failure with
// an empty path (cancelled, or the choice does not qualify).
struct BrowseFileResult {
    bool success = false;
    std::filesystem::path path;

    bool operator==(const BrowseFileResult&) const = default;
};

// The engine's only way to reach the program that hosts it: messages to the
// page, file dialogs, the message thread, folders, the audio configuration, the
// transport and notifications. A minimal host implements the pure operations;
// the others default to a plug-in without an audio device settings handler.
class IPluginHost {
public:
    using FileCallback = std::function<void(const BrowseFileResult&)>;

    virtual ~IPluginHost();

    // Any thread; delivered to the page on the message thread, dropped while no
    // editor is open.
    virtual void SendMessageToUI(const std::string& json) = 0;
    // Any thread; the callback runs once on the message thread when the dialog
    // closes. A new dialog abandons an open one (its callback never runs).
    virtual void BrowseFileAsync(BrowseFileType type, const std::string& title, FileCallback callback) = 0;
    virtual void SaveFileAsync(BrowseFileType type, const std::string& title, const std::string& defaultName,
                               FileCallback callback) = 0;
    // Runs the task later on the message thread, never inside the call.
    virtual void RunOnMainThread(std::function<void()> task) = 0;
    virtual bool IsMessageThread() const;
    virtual std::filesystem::path GetUserDataPath() const = 0;
    // The resource root (web UI files and factory content); empty when none was found.
    virtual std::filesystem::path GetBundledAssetsPath() const = 0;
    virtual double GetSampleRate() const = 0;
    virtual int GetBlockSize() const = 0;
    virtual bool SupportsAudioDeviceSettings() const;
    virtual void HandleAudioDeviceRequest(const std::string& requestJson);
    // The page's answer when the program asked it whether to quit with unsaved
    // edits ("quitRequested"): true to quit now, false to stay open.
    virtual void AnswerQuitQuestion(bool quit);
    virtual void NotifyStateChanged();
    virtual void NotifyDeferredStateRestored();
    virtual void NotifyLatencyChanged(int samples);
    virtual double GetHostTempo() const;
    virtual bool IsHostPlaying() const;
    virtual bool IsStandalone() const;
    // (input channels, output channels).
    virtual std::pair<std::int32_t, std::int32_t> GetAudioChannelCounts() const;
};

}  // namespace raredazo
