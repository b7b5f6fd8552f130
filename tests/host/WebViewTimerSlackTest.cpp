// The web view's reader thread starts under a wide timer slack and wakes about
// once a second at idle, not a hundred times; the thread that made the web
// view keeps its own slack, and the web view's processes an ordinary one.
#include "host/WebViewTimerSlack.h"

#include <sys/prctl.h>

#include "WebUiHarness.h"
#include "host/SinglePageBrowser.h"

namespace quillmoor::test::webui {
namespace {

class WebViewTimerSlack : public WebUiFixture {};

std::vector<pid_t> ThreadsOfThisProcess() {
    std::vector<pid_t> threads;
    for (const auto& entry : fs::directory_iterator("/proc/self/task"))
        threads.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    std::sort(threads.begin(), threads.end());
    return threads;
}

long VoluntarySwitches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

std::string ProcessStat(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line;
}

// This process's descendants: the web view's child and the processes it starts.
std::vector<int> Descendants() {
    std::vector<int> found{::getpid()};
    for (std::size_t at = 0; at < found.size(); ++at) {
        const fs::path tasks = "/proc/" + std::to_string(found[at]) + "/task";
        std::error_code error;
        for (const auto& task : fs::directory_iterator(tasks, error)) {
            std::ifstream children(task.path() / "children");
            for (int child = 0; children >> child;) found.push_back(child);
        }
    }
    found.erase(found.begin());
    return found;
}

TEST_F(WebViewTimerSlack, OnlyTheReaderStartsUnderTheWideSlackAndItWakesRarely) {
    juce::ScopedJuceInitialiser_GUI gui;
    BecomeMessageThread();
    const int ownSlack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    const std::vector<pid_t> before = ThreadsOfThisProcess();

    SinglePageBrowser browser{juce::WebBrowserComponent::Options{}};
    EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), ownSlack);

    const std::vector<pid_t> after = ThreadsOfThisProcess();
    std::vector<pid_t> started;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
    ASSERT_FALSE(started.empty()) << "the web view started no thread";

    const auto runFor = [](std::chrono::milliseconds span) { PumpMessagesUntil([] { return false; }, span); };
    runFor(std::chrono::milliseconds(500));
    std::map<pid_t, long> wakes;
    for (pid_t tid : started) wakes[tid] = VoluntarySwitches(tid);
    runFor(std::chrono::milliseconds(2000));
    for (pid_t tid : started) {
        // A 10 ms poll under an ordinary slack: about 200 in these 2 s.
        EXPECT_LE(VoluntarySwitches(tid) - wakes[tid], 20) << "thread " << tid;
    }

    // Nothing but the web view's child starts under the wide slack, and the
    // child gives it up (the JUCE child process this test binary stands in
    // for, see HostTestMain.cpp). Reading another process's slack needs
    // CAP_SYS_NICE; without it there is nothing to check.
    int checked = 0;
    for (int pid : Descendants()) {
        std::ifstream slack("/proc/" + std::to_string(pid) + "/timerslack_ns");
        unsigned long ns = 0;
        if (!(slack >> ns)) continue;
        ++checked;
        EXPECT_EQ(ns, quillmoor::host::kOrdinaryTimerSlackNs) << ProcessStat(pid);
    }
    if (checked == 0) std::printf("[ note ] the web view's processes' slack is not readable here\n");
}

}  // namespace
}  // namespace quillmoor::test::webui
