/*
 * Pins down what the controller may expect of a host: one that overrides just the pure operations
 * still gives usable answers to everything else, and the browse kinds and the failed file result
 * keep fixed values.
 */
#include "engine/controller/IPluginHost.h"

#include <gtest/gtest.h>

namespace {

using raredazo::BrowseFileType;

// Implements only what a host must: the eight pure operations.
class MinimalHost final : public raredazo::IPluginHost {
public:
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    std::filesystem::path GetUserDataPath() const override { return {}; }
    std::filesystem::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 0.0; }
    int GetBlockSize() const override { return 0; }
};

TEST(IPluginHost, AMinimalHostAnswersWithTheDefaults) {
    MinimalHost host;
    raredazo::IPluginHost& services = host;
    EXPECT_TRUE(services.IsMessageThread());
    EXPECT_FALSE(services.SupportsAudioDeviceSettings());
    // The next four calls have no result to check; they show that the default bodies can be called
    // on a host that does not override them.
    services.HandleAudioDeviceRequest(R"({"type":"audioDevice"})");
    services.NotifyStateChanged();
    services.NotifyDeferredStateRestored();
    services.NotifyLatencyChanged(64);
    EXPECT_EQ(services.GetHostTempo(), 120.0);
    EXPECT_FALSE(services.IsHostPlaying());
    EXPECT_FALSE(services.IsStandalone());
    EXPECT_EQ(services.GetAudioChannelCounts(), std::make_pair(2, 2));
}

TEST(IPluginHost, BrowseKindsKeepTheirNumbersAndAFailedResultIsEmpty) {
    // The numbers travel in UI messages and stored settings.
    static_assert(static_cast<int>(BrowseFileType::NamModel) == 0);
    static_assert(static_cast<int>(BrowseFileType::ImpulseResponse) == 1);
    static_assert(static_cast<int>(BrowseFileType::Json) == 2);
    static_assert(static_cast<int>(BrowseFileType::Image) == 3);
    // A new kind belongs at the end: inserted after Image, it would take 4, push Audio to 5 and
    // stop the build here.
    static_assert(static_cast<int>(BrowseFileType::Audio) == 4);
    static_assert(static_cast<int>(BrowseFileType::PresetArchive) == 5);
    static_assert(static_cast<int>(BrowseFileType::Plugin) == 6);
    static_assert(static_cast<int>(BrowseFileType::Folder) == 7);
    static_assert(static_cast<int>(BrowseFileType::AnyFile) == 8);
    static_assert(sizeof(BrowseFileType) == 4);

    // A default-constructed result has to read as a failure, so a callback that tests success
    // first does not go on to use the empty path.
    const raredazo::BrowseFileResult cancelled;
    EXPECT_FALSE(cancelled.success);
    EXPECT_TRUE(cancelled.path.empty());
}

}  // namespace
