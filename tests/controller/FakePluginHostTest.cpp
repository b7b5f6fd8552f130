/*
 * Checks the fake host's file dialogs: a scripted answer waits as a pending task and reaches its
 * callback only when the test calls RunPendingTasks.
 */
#include "tests/support/FakePluginHost.h"

#include <gtest/gtest.h>

namespace raredazo {
namespace {

TEST(FakePluginHost, ScriptedDialogsAnswerLaterAndANewDialogAbandonsAnOpenOne) {
    test::FakePluginHost host;
    std::vector<BrowseFileResult> answers;
    host.BrowseFileAsync(BrowseFileType::NamModel, "Select NAM Model",
                         [&](const BrowseFileResult& r) { answers.push_back(r); });
    EXPECT_TRUE(host.pendingDialog);  // nothing scripted: left open
    host.dialogAnswers.push_back({true, "/models/a.nam"});
    host.SaveFileAsync(BrowseFileType::Json, "Save", "x.json",
                       [&](const BrowseFileResult& r) { answers.push_back(r); });
    EXPECT_FALSE(host.pendingDialog);
    EXPECT_TRUE(answers.empty());  // never inside the call
    // One task runs for two dialogs: the first was abandoned when the second opened, so its
    // callback stays uncalled and answers ends up with a single entry.
    EXPECT_EQ(host.RunPendingTasks(), 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].path, "/models/a.nam");
    ASSERT_EQ(host.dialogs.size(), 2u);
    EXPECT_EQ(host.dialogs[1].defaultName, "x.json");
}

}  // namespace
}  // namespace raredazo
