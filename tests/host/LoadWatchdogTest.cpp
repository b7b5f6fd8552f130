/*
 * Drives the load watchdog of the web view by hand and compares what it asks the editor to do,
 * written as lines of text. The clock is a plain variable, so limits of many seconds are tested at
 * once and to the millisecond. The fixture's callbacks append to one list, which keeps the order
 * between logging, navigating, showing and hiding. Tests empty that list with take() between
 * steps, so an expectation covers only what happened since the previous take.
 */
#include "host/LoadWatchdog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillmoor::editor {
namespace {

// The watchdog on a hand-turned clock, recording what it asks the editor to do.
struct WatchdogFixture {
    // Not zero, so a limit measured from zero instead of from the start of the watchdog would fire
    // too early and be noticed.
    std::uint32_t now = 1000;
    std::vector<std::string> events;
    // Declared last because its callbacks use now and events through this, so both must exist
    // before it. For the same reason a fixture must not be copied or moved.
    LoadWatchdog watchdog{[this] { return now; },
                          {[this](const juce::String& line) { events.push_back("log " + line.toStdString()); },
                           [this](const juce::String& url) { events.push_back("navigate " + url.toStdString()); },
                           [this](const juce::String& details) { events.push_back("show " + details.toStdString()); },
                           [this] { events.push_back("hide"); }}};

    // Ticks every 16 ms for the given time.
    void runFor(std::uint32_t ms) {
        // The clock moves before each tick, and a time that is no multiple of 16 is rounded up to
        // the next whole step.
        for (std::uint32_t t = 0; t < ms; t += 16) {
            now += 16;
            watchdog.tick();
        }
    }
    std::vector<std::string> take() { return std::exchange(events, {}); }
};

const std::string kSlow = "log [PluginEditor] Linux WebView still loading after 8s";
const std::string kRetry = "log [PluginEditor] Linux WebView load retry after slow startup";
// Built from the watchdog's own text, so rewording that text needs no change here.
const std::string kTimeoutShown =
    "log [PluginEditor] Linux WebView fallback shown: " + LoadWatchdog::kTimeoutDetails.toStdString();
const std::string kTimeoutLabel = "show " + LoadWatchdog::kTimeoutDetails.toStdString();

TEST(LoadWatchdog, PageThatNeverLoadsLogsReloadsOnceThenShowsTheMessage) {
    WatchdogFixture f;
    f.watchdog.navigateTo("juce://start");
    EXPECT_EQ(f.take(), std::vector<std::string>{"navigate juce://start"});
    const auto start = f.now;

    // Jumps straight to a time counted from the first navigation, with no ticks in between.
    auto tickAt = [&](std::uint32_t elapsed) {
        f.now = start + elapsed;
        f.watchdog.tick();
        return f.take();
    };
    // The limits are exclusive: at exactly 8000 ms nothing happens, one millisecond later the line
    // is logged. The 12 s and 25 s limits behave alike.
    EXPECT_TRUE(tickAt(8000).empty());
    EXPECT_EQ(tickAt(8001), std::vector<std::string>{kSlow});
    EXPECT_TRUE(tickAt(12000).empty());
    EXPECT_EQ(tickAt(12001), (std::vector<std::string>{kRetry, "navigate juce://start"}));

    // The clock restarted at the reload; the message comes 25 s after it, once.
    EXPECT_TRUE(tickAt(12001 + 25000).empty());
    // This is 37002 ms after the first navigation. The empty tick just before it was already past
    // 8 s and 12 s on the restarted clock, so neither the slow line nor the reload comes a second
    // time.
    EXPECT_EQ(tickAt(12001 + 25001), (std::vector<std::string>{kTimeoutShown, kTimeoutLabel}));
    EXPECT_TRUE(f.watchdog.isMessageShown());
    EXPECT_TRUE(tickAt(99999).empty());

    // A load that finishes after all hides the message again.
    EXPECT_TRUE(f.watchdog.pageFinished("juce://start"));
    EXPECT_EQ(f.take(), (std::vector<std::string>{"log [PluginEditor] Linux WebView loaded: juce://start", "hide"}));
    EXPECT_TRUE(f.watchdog.pageFinished("juce://start"));  // later loads: no second log line
    EXPECT_TRUE(f.take().empty());
}

TEST(LoadWatchdog, OnlyTheUiPageEndsTheFirstLoad) {
    std::uint32_t now = 0;
    std::vector<std::string> logged;
    // Only the log callback is set. navigateTo below still runs, so the watchdog has to cope with
    // empty callbacks; calling an empty std::function would throw.
    LoadWatchdog watchdog([&] { return now; },
                          {[&](const juce::String& line) { logged.push_back(line.toStdString()); }, {}, {}, {}},
                          "juce://juce.backend/");
    watchdog.navigateTo("juce://juce.backend/?v=1");
    // The web view's own blank start page finishing first is not the UI.
    EXPECT_FALSE(watchdog.pageFinished("about:blank"));
    EXPECT_FALSE(watchdog.isLoaded());
    EXPECT_TRUE(watchdog.pageFinished("juce://juce.backend/?v=1"));
    EXPECT_TRUE(watchdog.isLoaded());
    // Once loaded, any later load counts (the UI may show an embed in place).
    EXPECT_TRUE(watchdog.pageFinished("about:blank"));
    EXPECT_EQ(logged, std::vector<std::string>{"[PluginEditor] Linux WebView loaded: juce://juce.backend/?v=1"});
}

// Without a URL there is nothing to reload at 12 s, so the clock is never restarted. 24992 ms are
// 1562 ticks; the next one, at 25008 ms, is the first past the limit.
TEST(LoadWatchdog, WithoutStartUrlTheMessageComes25SecondsAfterConstruction) {
    WatchdogFixture f;
    f.runFor(24992);  // last tick at 24992 ms
    EXPECT_EQ(f.take(), std::vector<std::string>{kSlow});
    f.runFor(16);
    EXPECT_EQ(f.take(), (std::vector<std::string>{kTimeoutShown, kTimeoutLabel}));
}

TEST(LoadWatchdog, ClockWrapAroundStillMeasuresElapsedTime) {
    WatchdogFixture f;
    // This is 256 below the wrap, so 8100 ms later the counter reads 7844. Unsigned subtraction
    // still gives 8100, which is past the 8 s limit.
    f.now = 0xFFFFFF00u;
    f.watchdog.navigateTo("juce://start");
    f.take();
    f.now += 8100;  // wraps past zero
    f.watchdog.tick();
    EXPECT_EQ(f.take(), std::vector<std::string>{kSlow});
}

TEST(LoadWatchdog, LoadedPageStopsTheWatchdog) {
    WatchdogFixture f;
    f.watchdog.navigateTo("juce://start");
    f.watchdog.pageFinished("juce://start");
    f.take();
    // Long enough to pass the slow, reload and message limits, had the finished load not ended
    // them.
    f.runFor(60000);
    EXPECT_TRUE(f.take().empty());
}

TEST(LoadWatchdog, NotFoundErrorShowsTheMessageAtOnceOtherwiseTheThird) {
    const auto errorLog = [](const std::string& text) {
        return "log [PluginEditor] Linux WebView network error: " + text;
    };
    const auto shown = [](const std::string& text) {
        return std::vector<std::string>{
            "log [PluginEditor] Linux WebView fallback shown: Network/WebView error: " + text,
            "show Network/WebView error: " + text};
    };
    for (const std::string text : {"HTTP 404", "net::err_file_not_found", "File_Does_Not_Exist"}) {
        SCOPED_TRACE(text);
        WatchdogFixture f;
        f.watchdog.navigateTo("juce://start");
        f.take();
        EXPECT_FALSE(f.watchdog.networkError(text));
        auto expected = shown(text);
        // The error is logged before the message is shown, so its line goes in front.
        expected.insert(expected.begin(), errorLog(text));
        EXPECT_EQ(f.take(), expected);
    }

    WatchdogFixture f;
    f.watchdog.navigateTo("juce://start");
    f.take();
    // Two errors of this kind are only logged; the third one brings up the message.
    f.watchdog.networkError("timeout");
    f.watchdog.networkError("timeout");
    EXPECT_EQ(f.take(), (std::vector<std::string>{errorLog("timeout"), errorLog("timeout")}));
    f.watchdog.networkError("timeout");
    auto expected = shown("timeout");
    expected.insert(expected.begin(), errorLog("timeout"));
    EXPECT_EQ(f.take(), expected);

    // While the message is shown, errors are only logged; so they are after a load.
    f.watchdog.networkError("404");
    EXPECT_EQ(f.take(), std::vector<std::string>{errorLog("404")});
    // Hides the message and ends the load, so a 404, which would otherwise show it at once, is
    // again only logged.
    f.watchdog.pageFinished("juce://start");
    f.take();
    f.watchdog.networkError("404");
    EXPECT_EQ(f.take(), std::vector<std::string>{errorLog("404")});
}

TEST(LoadWatchdog, ReloadResetsTheErrorCount) {
    WatchdogFixture f;
    f.watchdog.navigateTo("juce://start");
    f.watchdog.networkError("timeout");
    f.watchdog.networkError("timeout");
    // The tick at 12000 ms is not yet past the limit; the one at 12016 ms is. Four errors arrive
    // in total, more than the three that show the message, but only two since the reload.
    f.runFor(12016);  // the reload
    f.take();
    f.watchdog.networkError("timeout");
    f.watchdog.networkError("timeout");
    EXPECT_FALSE(f.watchdog.isMessageShown());
}

TEST(LoadWatchdog, NoNavigationWhileTheMessageIsShown) {
    WatchdogFixture f;
    f.watchdog.showMessage("Embedded WebKit support was not detected. webkit2gtk is required.");
    f.take();
    f.watchdog.navigateTo("juce://start");
    EXPECT_TRUE(f.take().empty());
    // The refused navigation does not even store its URL, so no later tick can reload it.
    EXPECT_TRUE(f.watchdog.startUrl().isEmpty());
    f.runFor(60000);
    EXPECT_TRUE(f.take().empty());
}

}  // namespace
}  // namespace quillmoor::editor
