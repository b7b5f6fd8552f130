/*
 * Turns file dialogs into recorded requests plus queued callbacks, so that a test decides when an
 * answer arrives. A browse or save call takes the next scripted answer and posts its callback to
 * the task queue; RunPendingTasks then delivers it. The queue, the records and the open dialog
 * share one mutex, which is released before foreign code runs or JSON is parsed.
 */
#include "tests/support/FakePluginHost.h"

namespace raredazo::test {

void FakePluginHost::OpenDialog(DialogRequest request, FileCallback callback) {
    std::lock_guard lock(recordMutex);
    dialogs.push_back(std::move(request));
    // A new dialog abandons an open one: its callback never runs.
    pendingDialog = nullptr;
    if (dialogAnswers.empty()) {
        pendingDialog = std::move(callback);
        return;
    }
    BrowseFileResult answer = dialogAnswers.front();
    dialogAnswers.pop_front();
    // The host calls back later, on the message thread.
    tasks.push_back([callback = std::move(callback), answer] { callback(answer); });
}

void FakePluginHost::BrowseFileAsync(BrowseFileType type, const std::string& title, FileCallback callback) {
    OpenDialog({type, title, {}, false}, std::move(callback));
}

void FakePluginHost::SaveFileAsync(BrowseFileType type, const std::string& title, const std::string& defaultName,
                                   FileCallback callback) {
    OpenDialog({type, title, defaultName, true}, std::move(callback));
}

int FakePluginHost::RunPendingTasks() {
    int count = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(recordMutex);
            if (tasks.empty()) return count;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        // Runs unlocked because the task may post tasks or open dialogs, which lock the same
        // non-recursive mutex. Whatever it posts runs in this call too: one task that posts
        // another gives a count of 2.
        task();
        ++count;
    }
}

void FakePluginHost::ForgetRecords() {
    std::deque<std::function<void()>> dropped;
    FileCallback dialog;
    {
        std::lock_guard lock(recordMutex);
        sent.clear();
        dropped.swap(tasks);
        dialogs.clear();
        dialog = std::move(pendingDialog);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        pendingDialog = nullptr;
        audioDeviceRequests.clear();
        latencyReports.clear();
    }
    // The tasks and the callback are destroyed unlocked: what they own may post again.
}

std::vector<nlohmann::json> FakePluginHost::SentJson() const {
    std::vector<std::string> copy;
    {
        std::lock_guard lock(recordMutex);
        copy = sent;
    }
    std::vector<nlohmann::json> parsed;
    // Text that is not valid JSON throws here, and so from SentTypes and SentOfType as well.
    for (const std::string& text : copy) parsed.push_back(nlohmann::json::parse(text));
    return parsed;
}

std::vector<std::string> FakePluginHost::SentTypes() const {
    std::vector<std::string> types;
    // A message without "type" yields an empty entry, keeping positions aligned with the sent
    // messages.
    for (const nlohmann::json& message : SentJson()) types.push_back(message.value("type", std::string()));
    return types;
}

std::vector<nlohmann::json> FakePluginHost::SentOfType(const std::string& type) const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& message : SentJson())
        if (message.value("type", std::string()) == type) found.push_back(message);
    return found;
}

}  // namespace raredazo::test
