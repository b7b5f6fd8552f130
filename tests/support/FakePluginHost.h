#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/controller/IPluginHost.h"

namespace raredazo::test {

// An IPluginHost for driving the engine offline: it records what the engine
// sends and reports, answers file dialogs from a script, and lets tests set
// the tempo, channel counts and the deliverable it pretends to be. Like a real
// host it takes messages, main-thread tasks, dialogs and reports from any
// thread; a test reads the records directly once the engine is quiet.
class FakePluginHost : public IPluginHost {
public:
    struct DialogRequest {
        BrowseFileType type = BrowseFileType::AnyFile;
        std::string title;
        std::string defaultName;
        bool save = false;
    };

    void SendMessageToUI(const std::string& json) override {
        std::lock_guard lock(recordMutex);
        sent.push_back(json);
    }
    void BrowseFileAsync(BrowseFileType type, const std::string& title, FileCallback callback) override;
    void SaveFileAsync(BrowseFileType type, const std::string& title, const std::string& defaultName,
                       FileCallback callback) override;
    void RunOnMainThread(std::function<void()> task) override {
        std::lock_guard lock(recordMutex);
        tasks.push_back(std::move(task));
    }
    bool IsMessageThread() const override { return messageThread; }
    std::filesystem::path GetUserDataPath() const override { return userDataPath; }
    std::filesystem::path GetBundledAssetsPath() const override { return assetsPath; }
    double GetSampleRate() const override { return sampleRate; }
    int GetBlockSize() const override { return blockSize; }
    bool SupportsAudioDeviceSettings() const override { return audioDeviceSettings; }
    void HandleAudioDeviceRequest(const std::string& requestJson) override {
        std::lock_guard lock(recordMutex);
        audioDeviceRequests.push_back(requestJson);
    }
    void AnswerQuitQuestion(bool quit) override { quitAnswers.push_back(quit); }
    void NotifyStateChanged() override { ++stateChangedCount; }
    void NotifyDeferredStateRestored() override { ++deferredRestoredCount; }
    void NotifyLatencyChanged(int samples) override {
        std::lock_guard lock(recordMutex);
        latencyReports.push_back(samples);
    }
    double GetHostTempo() const override { return tempo; }
    bool IsHostPlaying() const override { return playing; }
    bool IsStandalone() const override { return standalone; }
    std::pair<std::int32_t, std::int32_t> GetAudioChannelCounts() const override { return channelCounts; }

    // Runs the tasks posted with RunOnMainThread, in order; returns how many ran.
    int RunPendingTasks();

    // The sent texts parsed, and the "type" of each.
    std::vector<nlohmann::json> SentJson() const;
    std::vector<std::string> SentTypes() const;
    // The sent messages of one type, parsed, in order.
    std::vector<nlohmann::json> SentOfType(const std::string& type) const;
    void ClearSent() {
        std::lock_guard lock(recordMutex);
        sent.clear();
    }
    // Drops every record and pending task and the open dialog.
    void ForgetRecords();

    // Settings a test may change.
    bool messageThread = true;
    bool standalone = false;
    bool audioDeviceSettings = false;
    bool playing = false;
    double tempo = 120.0;
    double sampleRate = 48000.0;
    int blockSize = 256;
    std::pair<std::int32_t, std::int32_t> channelCounts{2, 2};
    std::filesystem::path userDataPath;
    std::filesystem::path assetsPath;
    // Answers of the next dialogs, in order; a dialog without a scripted answer
    // is left open (its callback is kept in pendingDialog).
    std::deque<BrowseFileResult> dialogAnswers;

    // What the engine did.
    std::vector<std::string> sent;
    std::vector<DialogRequest> dialogs;
    FileCallback pendingDialog;
    std::vector<std::string> audioDeviceRequests;
    std::vector<bool> quitAnswers;
    std::vector<int> latencyReports;
    int stateChangedCount = 0;
    int deferredRestoredCount = 0;
    std::deque<std::function<void()>> tasks;

private:
    mutable std::mutex recordMutex;
    void OpenDialog(DialogRequest request, FileCallback callback);
};

}  // namespace raredazo::test
