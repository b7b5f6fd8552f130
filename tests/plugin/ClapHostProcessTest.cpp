// The built plug-in in a real host process on a private X server: nothing of
// ours outlives a host that is killed with the editor open, a host that keeps
// Xlib's default error handler survives opening and closing the editor, closing
// finishes when the web view's process is slow to end, and a symbolic-link loop
// in the UI folder does not hold up closing and unloading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/XvfbDisplay.h"
#include "tests/plugin/ProcessTable.h"

namespace quillmoor::clap::test {
namespace {

#if defined(QM_CLAP_PLUGIN_PATH) && defined(QM_CLAP_PROCESS_HOST)

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHostUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kHostUnderAddressSanitizer = true;
#else
constexpr bool kHostUnderAddressSanitizer = false;
#endif
#else
constexpr bool kHostUnderAddressSanitizer = false;
#endif

using quillmoor::test::ProcessEntry;

// Every live (not zombie) process of a session: what a program started in a
// session of its own left behind, wherever its children were reparented.
std::vector<ProcessEntry> LiveProcessesOfSession(pid_t session) {
    std::vector<ProcessEntry> found;
    for (auto& process : quillmoor::test::ReadProcessTable())
        if (process.session == session && process.state != 'Z' && process.state != 'X')
            found.push_back(std::move(process));
    return found;
}

std::string Describe(const std::vector<ProcessEntry>& processes) {
    std::string text;
    for (const auto& p : processes) text += "\n  " + p.command + " state " + p.state;
    return text;
}

std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        names.push_back(it->path().filename().string());
    return names;
}

// The host program, in a session of its own, its standard output on a pipe.
class HostProcess {
public:
    // With errorLog, the standard error of the program and of its children goes
    // to that file.
    HostProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                const fs::path& errorLog = {}) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            ::setsid();
            ::dup2(fds[1], STDOUT_FILENO);
            if (!errorLog.empty()) {
                const int log = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (log >= 0) ::dup2(log, STDERR_FILENO);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        output = fds[0];
        sessionId = pid;
    }
    ~HostProcess() {
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            Wait(5s);
        }
        for (const auto& p : LiveProcessesOfSession(session())) ::kill(p.pid, SIGKILL);
        if (output >= 0) ::close(output);
    }

    bool Started() const { return pid > 0; }
    pid_t session() const { return sessionId; }

    // The next line of output, none when the program ended or the time ran out.
    std::optional<std::string> ReadLine(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (const auto end = buffer.find('\n'); end != std::string::npos) {
                auto line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || output < 0) return std::nullopt;
            pollfd readable{output, POLLIN, 0};
            if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[256];
            const auto count = ::read(output, chunk, sizeof chunk);
            if (count <= 0) {
                ::close(output);
                output = -1;
                continue;
            }
            buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }

    // The exit status, or none when the program still runs after the timeout.
    std::optional<int> Wait(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (pid > 0) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                pid = -1;
                exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(10ms);
        }
        return exitStatus;
    }

    void Kill(int signal) {
        if (pid > 0) ::kill(pid, signal);
    }

    pid_t pid = -1;

private:
    int output = -1;
    std::string buffer;
    std::optional<int> exitStatus;
    pid_t sessionId = -1;
};

class ClapHostProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (kHostUnderAddressSanitizer) GTEST_SKIP() << "the web view is not run under AddressSanitizer";
        display = std::make_unique<quillmoor::test::XvfbDisplay>(1280, 1024);
        if (!display->isRunning()) GTEST_SKIP() << "no X server for the editor: " << display->failure();
        work = fs::temp_directory_path() / ("quillmoor-clap-process-" + std::to_string(::getpid()));
        fs::remove_all(work);
        fs::create_directories(work / "home" / ".config");
        fs::create_directories(work / "tmp");
        fs::create_directories(work / "resources" / "ui" / "css");
        std::ofstream(work / "resources" / "ui" / "index.html")
            << "<!doctype html><html><head><meta charset=\"utf-8\"></head>"
               "<body style=\"background:#2e7d32\">test page</body></html>";
        std::ofstream(work / "resources" / "ui" / "css" / "page.css") << "body { margin: 0 }";
    }
    void TearDown() override {
        std::error_code ignored;
        if (!work.empty()) fs::remove_all(work, ignored);
    }

    std::unique_ptr<HostProcess> Start(const std::vector<std::string>& mode, bool ownResourceRoot = true,
                                       const fs::path& errorLog = {}) {
        std::vector<std::string> arguments{QM_CLAP_PROCESS_HOST, QM_CLAP_PLUGIN_PATH};
        arguments.insert(arguments.end(), mode.begin(), mode.end());
        std::vector<std::string> environment{
            "DISPLAY=" + display->name(),
            "HOME=" + (work / "home").string(),
            "XDG_CONFIG_HOME=" + (work / "home" / ".config").string(),
            "PATH=/usr/bin:/bin",
            "TMPDIR=" + (work / "tmp").string(),
        };
        if (ownResourceRoot) environment.push_back("QUILLMOOR_RESOURCE_ROOT=" + (work / "resources").string());
        for (const char* name : {"WEBKIT_EXEC_PATH"})
            if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
        auto process = std::make_unique<HostProcess>(arguments, environment, errorLog);
        EXPECT_TRUE(process->Started());
        return process;
    }

    std::unique_ptr<quillmoor::test::XvfbDisplay> display;
    fs::path work;
};

TEST_F(ClapHostProcessTest, NothingOfOursOutlivesAHostKilledWithTheEditorOpen) {
    auto host = Start({"hold"});
    ASSERT_EQ(host->ReadLine(60s), "open");
    // The web view is up: its child and WebKit's own processes are running.
    const auto webViewUp = [&] {
        for (const auto& p : LiveProcessesOfSession(host->session()))
            if (p.command.find("WebKit") != std::string::npos) return true;
        return false;
    };
    const auto upDeadline = Clock::now() + 60s;
    while (!webViewUp() && Clock::now() < upDeadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(webViewUp()) << Describe(LiveProcessesOfSession(host->session()));
    ASSERT_GE(LiveProcessesOfSession(host->session()).size(), 3u);

    host->Kill(SIGKILL);
    ASSERT_TRUE(host->Wait(10s).has_value());
    const auto killedAt = Clock::now();
    // What the issue measures: everything of ours gone within 2 s of the kill.
    while (!LiveProcessesOfSession(host->session()).empty() && Clock::now() - killedAt < 2s)
        std::this_thread::sleep_for(20ms);
    const auto left = LiveProcessesOfSession(host->session());
    EXPECT_TRUE(left.empty()) << "left after the host was killed:" << Describe(left);
    // Nor the web view helper that JUCE wrote to the temporary folder.
    EXPECT_EQ(Entries(work / "tmp"), std::vector<std::string>{});
}

TEST_F(ClapHostProcessTest, AHostWithXlibsDefaultErrorHandlerSurvivesTwentyEditorCycles) {
    const auto errorLog = work / "stderr.log";
    auto host = Start({"cycles", "20"}, true, errorLog);
    int cycles = 0;
    while (const auto line = host->ReadLine(120s)) {
        if (line->rfind("cycle ", 0) == 0) ++cycles;
        if (*line == "done") break;
    }
    EXPECT_EQ(cycles, 20);
    EXPECT_EQ(host->Wait(60s), 0);
    // Closing gives the web view's window back before anything of ours that
    // holds it goes: its process never finds that window destroyed under it,
    // nor names it afterwards.
    std::ifstream errors(errorLog);
    std::stringstream text;
    text << errors.rdbuf();
    EXPECT_EQ(text.str().find("unexpectedly destroyed"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("X Window System error"), std::string::npos) << text.str();
    // Twenty openings leave no helper files and share WebKit's data folders:
    // one fixed name each, none named after a temporary helper.
    EXPECT_EQ(Entries(work / "tmp"), std::vector<std::string>{});
    for (const auto& folder : {work / "home" / ".cache", work / "home" / ".local" / "share"})
        for (const auto& name : Entries(folder))
            EXPECT_EQ(name.find("juce_linux_subprocess"), std::string::npos) << folder << ": " << name;
    EXPECT_TRUE(fs::is_directory(work / "home" / ".local" / "share" / "quillmoor-guitar"));
}

// A loaded machine can keep the web view's process from running for longer
// than closing waits for it to end, and it is then ended by a signal. Held
// stopped here for a while as the editor closes, it still ends, and the host
// goes on.
TEST_F(ClapHostProcessTest, ClosingFinishesWhenTheWebViewProcessIsSlowToEnd) {
    auto host = Start({"stalled-close"});
    ASSERT_EQ(host->ReadLine(60s), "open");
    EXPECT_EQ(host->ReadLine(30s), "closed");
    EXPECT_EQ(host->ReadLine(30s), "done");
    EXPECT_EQ(host->Wait(30s), 0);
}

TEST_F(ClapHostProcessTest, ASymbolicLinkLoopInTheUiFolderDoesNotHoldUpClosingAndUnloading) {
    const auto ui = work / "resources" / "ui";
    fs::create_directory_symlink("..", ui / "css" / "up");
    fs::create_directory_symlink(ui, ui / "css" / "again");
    auto host = Start({"unload"});
    ASSERT_EQ(host->ReadLine(60s), "open");
    const auto unloaded = host->ReadLine(60s);
    ASSERT_TRUE(unloaded.has_value()) << "closing and unloading did not finish";
    ASSERT_EQ(unloaded->rfind("unloaded ", 0), 0u) << *unloaded;
    const int milliseconds = std::stoi(unloaded->substr(9));
    EXPECT_LT(milliseconds, 2000);
    EXPECT_EQ(host->Wait(60s), 0);
}

TEST_F(ClapHostProcessTest, TheEditorShowsTheWebUiThatTheBuildPlacedBesideThePlugin) {
    const fs::path besidePlugin = fs::path(QM_CLAP_PLUGIN_PATH).parent_path() / "resources" / "ui" / "index.html";
    ASSERT_TRUE(fs::exists(besidePlugin)) << besidePlugin;
    auto host = Start({"hold"}, false);
    ASSERT_EQ(host->ReadLine(60s), "open");
    const auto log = work / "home" / ".config" / "Quillmoor Guitar" / "logs" / "quillmoor-startup.log";
    const auto readLog = [&] {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const auto deadline = Clock::now() + 60s;
    while (readLog().find("Linux WebView loaded") == std::string::npos && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const std::string text = readLog();
    EXPECT_NE(text.find("index.html exists: YES (" + besidePlugin.string() + ")"), std::string::npos) << text;
    ASSERT_NE(text.find("Linux WebView loaded"), std::string::npos) << text;
    // The page draws its controls into the host's window (1000 x 700 at 0, 0).
    std::size_t colours = 0;
    const auto drawnBy = Clock::now() + 30s;
    while (colours < 40 && Clock::now() < drawnBy) {
        std::this_thread::sleep_for(200ms);
        if (const auto image = quillmoor::test::captureScreen(display->name(), 0, 0, 1000, 700)) {
            image->writePpm((fs::path(::testing::TempDir()) / "clap-editor-web-ui.ppm").string());
            colours = std::set<std::uint32_t>(image->pixels.begin(), image->pixels.end()).size();
        }
    }
    EXPECT_GE(colours, 40u) << "the editor looks blank";
    host->Kill(SIGTERM);
    host->Wait(10s);
}

#endif

}  // namespace
}  // namespace quillmoor::clap::test
