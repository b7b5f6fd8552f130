#include "engine/controller/IPluginHost.h"

#include <gtest/gtest.h>

#include "tests/support/FakePluginHost.h"

namespace raredazo {
namespace {

// Implements only the pure operations.
class MinimalHost : public IPluginHost {
public:
    void SendMessageToUI(const std::string&) override {}
    void BrowseFileAsync(BrowseFileType, const std::string&, FileCallback) override {}
    void SaveFileAsync(BrowseFileType, const std::string&, const std::string&, FileCallback) override {}
    void RunOnMainThread(std::function<void()>) override {}
    std::filesystem::path GetUserDataPath() const override { return {}; }
    std::filesystem::path GetBundledAssetsPath() const override { return {}; }
    double GetSampleRate() const override { return 44100.0; }
    int GetBlockSize() const override { return 512; }
};

TEST(IPluginHost, DefaultsDescribeAPluginWithoutDeviceSettings) {
    MinimalHost host;
    IPluginHost& base = host;
    EXPECT_TRUE(base.IsMessageThread());
    EXPECT_FALSE(base.SupportsAudioDeviceSettings());
    base.HandleAudioDeviceRequest(R"({"type":"audioDevice"})");
    base.NotifyStateChanged();
    base.NotifyDeferredStateRestored();
    base.NotifyLatencyChanged(64);
    EXPECT_EQ(base.GetHostTempo(), 120.0);
    EXPECT_FALSE(base.IsHostPlaying());
    EXPECT_FALSE(base.IsStandalone());
    EXPECT_EQ(base.GetAudioChannelCounts(), (std::pair<std::int32_t, std::int32_t>{2, 2}));
    EXPECT_EQ(static_cast<std::int32_t>(BrowseFileType::AnyFile), 8);
    EXPECT_EQ(BrowseFileResult{}, (BrowseFileResult{false, {}}));
}

TEST(FakePluginHost, ScriptedDialogsAnswerLaterAndANewDialogAbandonsAnOpenOne) {
    test::FakePluginHost host;
    std::vector<BrowseFileResult> answers;
    host.BrowseFileAsync(BrowseFileType::NamModel, "Select NAM Model", [&](const BrowseFileResult& r) {
        answers.push_back(r);
    });
    EXPECT_TRUE(host.pendingDialog);  // nothing scripted: left open
    host.dialogAnswers.push_back({true, "/models/a.nam"});
    host.SaveFileAsync(BrowseFileType::Json, "Save", "x.json", [&](const BrowseFileResult& r) { answers.push_back(r); });
    EXPECT_FALSE(host.pendingDialog);
    EXPECT_TRUE(answers.empty());  // never inside the call
    EXPECT_EQ(host.RunPendingTasks(), 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].path, "/models/a.nam");
    ASSERT_EQ(host.dialogs.size(), 2u);
    EXPECT_EQ(host.dialogs[1].defaultName, "x.json");
}

}  // namespace
}  // namespace raredazo
