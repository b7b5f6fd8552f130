/*
 * Checks the services the adapter gives the engine and the page: texts to the UI, posted tasks,
 * link and audio device requests, latency, channel counts, tempo and folders. The fixture turns
 * the test thread into the message thread, so work posted from elsewhere runs only when a test
 * pumps messages. Short-lived worker threads, joined before the checks, play the part of callers
 * on other threads. What comes out is recorded in local vectors or counters and compared in order,
 * which shows both what was delivered and when.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/PluginProcessorAdapter.h"
#include "tests/host/HostTestSupport.h"

namespace {

class HostServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The thread takes its role before the adapter is built, so construction already happens
        // on the message thread.
        quillmoor::test::BecomeMessageThread();
        adapter = std::make_unique<PluginProcessorAdapter>();
    }
    void TearDown() override {
        // The adapter goes first and the queue is drained afterwards, so calls still pending find
        // no adapter and do not spill over into the next test.
        adapter.reset();
        quillmoor::test::PumpMessages();
    }

    // Installs a receiver that records the texts it is handed.
    std::shared_ptr<std::vector<std::string>> RecordUiTexts() {
        // Shared ownership matters here: the sink holds one reference and the caller another, so
        // the texts can still be read after the adapter, and the sink with it, is destroyed.
        auto texts = std::make_shared<std::vector<std::string>>();
        adapter->setUiMessageSink([texts](const juce::String& text) { texts->push_back(text.toStdString()); });
        return texts;
    }

    std::unique_ptr<PluginProcessorAdapter> adapter;
};

struct LatencyListener : juce::AudioProcessorListener {
    int latencyNotifications = 0;
    void audioProcessorParameterChanged(juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged(juce::AudioProcessor*, const ChangeDetails& details) override {
        // A change that does not flag latency adds 0, so unrelated notifications leave the count
        // alone.
        latencyNotifications += details.latencyChanged ? 1 : 0;
    }
};

TEST_F(HostServicesTest, UiTextsReachTheReceiverOnTheMessageThreadInOrder) {
    // Without a receiver a text from a worker is dropped quietly.
    std::thread([this] { adapter->SendMessageToUI(R"({"type":"lost"})"); }).join();
    // The dropped text is pumped before a receiver exists. Its absence from the list below shows
    // that it was not kept back for a receiver installed later.
    quillmoor::test::PumpMessages();

    auto texts = RecordUiTexts();
    adapter->SendMessageToUI(R"({"type":"direct"})");  // message thread: at once
    EXPECT_EQ(*texts, std::vector<std::string>{R"({"type":"direct"})"});

    std::thread([this] {
        adapter->SendMessageToUI(R"({"type":"a"})");
        // In a raw string the escape is six plain characters, backslash included, so the later
        // comparison shows that the text arrives as written and not decoded.
        adapter->SendMessageToUI(R"({"type":"b","text":"\u00e9"})");
    }).join();
    EXPECT_EQ(texts->size(), 1u);  // posted, not yet delivered
    quillmoor::test::PumpMessages();
    EXPECT_EQ(*texts,
              (std::vector<std::string>{R"({"type":"direct"})", R"({"type":"a"})", R"({"type":"b","text":"\u00e9"})"}));

    adapter->setUiMessageSink(nullptr);
    adapter->SendMessageToUI(R"({"type":"after"})");
    // Still three: one direct text and two posted ones. After the sink is cleared, even a text
    // sent on the message thread goes nowhere.
    EXPECT_EQ(texts->size(), 3u);
}

TEST_F(HostServicesTest, CallsPostedBeforeDestructionNeverReachTheAdapter) {
    auto texts = RecordUiTexts();
    bool taskRan = false;
    // Calling from a worker forces the calls to be posted, so they are still waiting when the
    // adapter is destroyed. On the message thread the text would be delivered at once and the test
    // would prove nothing.
    std::thread([&] {
        adapter->SendMessageToUI(R"({"type":"late"})");
        adapter->RunOnMainThread([&taskRan] { taskRan = true; });
        adapter->BrowseFileAsync(raredazo::BrowseFileType::AnyFile, "Open", [](const raredazo::BrowseFileResult&) {});
    }).join();
    adapter.reset();
    quillmoor::test::PumpMessages();
    EXPECT_TRUE(texts->empty());
    EXPECT_FALSE(taskRan);
}

TEST_F(HostServicesTest, TheAdapterTimerDrainsControlSurfaceRequestsWithOrWithoutAnEditor) {
    auto& queue = *adapter->getController().controlSurfaceQueue;
    queue.RequestScene(2);
    EXPECT_TRUE(queue.HasPending());
    // Nothing in the test drains the queue itself, so only the adapter's timer can clear the
    // request. Pumping until a condition holds gives the timer time to fire, where a single pump
    // might end too early.
    EXPECT_TRUE(quillmoor::test::PumpMessagesUntil([&] { return !queue.HasPending(); }));

    // The returned list can be ignored because the sink keeps it alive; an installed sink is what
    // stands for the open editor.
    RecordUiTexts();  // an editor is open
    queue.RequestSetlistPreset(1);
    EXPECT_TRUE(quillmoor::test::PumpMessagesUntil([&] { return !queue.HasPending(); }));
}

TEST_F(HostServicesTest, RunOnMainThreadAlwaysPosts) {
    int runs = 0;
    adapter->RunOnMainThread([&runs] { ++runs; });
    adapter->RunOnMainThread(nullptr);  // an empty task is ignored
    // Still 0 although the caller is on the message thread: unlike a UI text, a task is posted
    // even there and waits for the pump.
    EXPECT_EQ(runs, 0);
    quillmoor::test::PumpMessages();
    EXPECT_EQ(runs, 1);
}

TEST_F(HostServicesTest, OpenUrlNeverReachesTheControllerAndOnlyWebLinksWouldOpen) {
    std::vector<std::string> reached;
    auto& handlers = adapter->getController().messageHandlers;
    // A handler is registered for the link type on purpose, so that a message slipping through to
    // the controller would leave a trace in the list.
    ASSERT_TRUE(handlers.Register("openUrl", [&](const nlohmann::json&) { reached.push_back("openUrl"); }));
    ASSERT_TRUE(handlers.Register("probe", [&](const nlohmann::json& m) { reached.push_back(m.value("x", "")); }));

    // A scheme that is not a web link, an upper-case scheme and a missing url. The check that
    // follows covers only whether they got to the handler, not whether a link was opened.
    adapter->handleWebMessage(R"({"type":"openUrl","url":"ftp://example.org/file"})");
    adapter->handleWebMessage(R"({"type":"openUrl","url":"HTTP://example.org"})");
    adapter->handleWebMessage(R"({"type":"openUrl"})");
    EXPECT_TRUE(reached.empty());

    // The control case: it shows that the route to the handlers works, so the empty list above is
    // not just a dead route.
    adapter->handleWebMessage(R"({"type":"probe","x":"passed"})");
    EXPECT_EQ(reached, std::vector<std::string>{"passed"});
}

// The adapter reads a page message itself only where it may be a link
// request: the word "openUrl" anywhere but in the type leaves the message to
// the engine, and a type that spells it with escapes is still a link request.
TEST_F(HostServicesTest, OnlyMessagesOfTypeOpenUrlAreKeptFromTheController) {
    std::vector<std::string> reached;
    auto& handlers = adapter->getController().messageHandlers;
    for (const char* type : {"openUrl", "probe", "openUrlLater"}) {
        // The type is captured by value; it points at a string literal, so it stays valid for as
        // long as the handler does. Entries read like "probe:member".
        ASSERT_TRUE(handlers.Register(type, [&reached, type](const nlohmann::json& m) {
            reached.push_back(std::string(type) + ":" + m.value("x", ""));
        }));
    }

    for (const char* text : {
             R"({"type":"openUrl","url":"ftp://example.org"})",
             R"({ "url" : "mailto:someone@example.org" , "type" : "openUrl" })",
             R"({"type":"open\u0055rl","url":"ftp://example.org"})",
             R"({"type":"\u006fpenUrl","url":"ftp://example.org","note":"\"quoted\""})",
         }) {
        adapter->handleWebMessage(text);
    }
    // The streamed front() is evaluated only when the check fails, and then the list has at least
    // one entry.
    EXPECT_TRUE(reached.empty()) << reached.front();

    // The word appears as a value, as a member name, in a nested object and inside escaped quotes,
    // then as the start of a longer type, and finally not at all.
    for (const char* text : {
             R"({"type":"probe","x":"openUrl"})",
             R"({"type":"probe","x":"member","openUrl":"https://example.org"})",
             R"({"type":"probe","x":"nested","inner":{"type":"openUrl","url":"https://example.org"}})",
             R"({"type":"probe","x":"escaped","note":"\"openUrl\" \u00e9"})",
             R"({"type":"openUrlLater","x":"longer"})",
             R"({"type":"probe","x":"plain","value":0.5})",
         }) {
        adapter->handleWebMessage(text);
    }
    EXPECT_EQ(reached, (std::vector<std::string>{"probe:openUrl", "probe:member", "probe:nested", "probe:escaped",
                                                 "openUrlLater:longer", "probe:plain"}));
}

TEST_F(HostServicesTest, AudioDeviceRequestsWithoutAndWithAHandler) {
    // The receiver is needed because, without a handler, the answer comes back as a UI text.
    auto texts = RecordUiTexts();
    EXPECT_FALSE(adapter->SupportsAudioDeviceSettings());
    adapter->HandleAudioDeviceRequest(R"({"type":"audioDevice","action":"get"})");
    EXPECT_EQ(*texts, std::vector<std::string>{R"({"type":"audioDeviceState","available":false})"});

    std::vector<std::string> handled;
    adapter->setAudioDeviceRequestHandler([&handled](const std::string& text) { handled.push_back(text); });
    EXPECT_TRUE(adapter->SupportsAudioDeviceSettings());
    adapter->HandleAudioDeviceRequest(R"({"type":"audioDevice"})");
    EXPECT_EQ(handled, std::vector<std::string>{R"({"type":"audioDevice"})"});
    // The count stays at the one earlier answer: with a handler set, the request goes to it word
    // for word and the adapter adds no reply of its own.
    EXPECT_EQ(texts->size(), 1u);
}

TEST_F(HostServicesTest, LatencyIsAnnouncedOnceWhenUnchangedAndTwiceWhenChanged) {
    LatencyListener listener;
    adapter->addListener(&listener);
    adapter->NotifyLatencyChanged(64);
    // The running total goes 2, 3, 5: two for the change to 64, one for the repeated 64, two for
    // the change to 128.
    EXPECT_EQ(listener.latencyNotifications, 2);
    adapter->NotifyLatencyChanged(64);
    EXPECT_EQ(listener.latencyNotifications, 3);
    adapter->NotifyLatencyChanged(128);
    EXPECT_EQ(listener.latencyNotifications, 5);
    EXPECT_EQ(adapter->getLatencySamples(), 128);
    // The listener is a local while the adapter lives until TearDown, so it must be unregistered
    // before it goes out of scope.
    adapter->removeListener(&listener);
}

TEST_F(HostServicesTest, ChannelCountsFollowTheMainBuses) {
    EXPECT_EQ(adapter->GetAudioChannelCounts(), std::make_pair(2, 2));
    juce::AudioProcessor::BusesLayout monoIn;
    monoIn.inputBuses.add(juce::AudioChannelSet::mono());
    monoIn.outputBuses.add(juce::AudioChannelSet::stereo());
    // A refused layout would leave the old counts in place, so the test stops here instead of
    // comparing stale numbers. The pair is inputs first, then outputs.
    ASSERT_TRUE(adapter->setBusesLayout(monoIn));
    EXPECT_EQ(adapter->GetAudioChannelCounts(), std::make_pair(1, 2));
    juce::AudioProcessor::BusesLayout monoOut;
    monoOut.inputBuses.add(juce::AudioChannelSet::stereo());
    monoOut.outputBuses.add(juce::AudioChannelSet::mono());
    ASSERT_TRUE(adapter->setBusesLayout(monoOut));
    EXPECT_EQ(adapter->GetAudioChannelCounts(), std::make_pair(2, 1));
}

struct FixedPlayHead : juce::AudioPlayHead {
    // Empty until a test fills it, which is how a play head without a position is played.
    juce::Optional<PositionInfo> position;
    juce::Optional<PositionInfo> getPosition() const override { return position; }
};

TEST_F(HostServicesTest, TempoAndTransportComeFromThePlayHead) {
    EXPECT_EQ(adapter->GetHostTempo(), 120.0);
    EXPECT_FALSE(adapter->IsHostPlaying());

    FixedPlayHead playHead;
    adapter->setPlayHead(&playHead);
    EXPECT_EQ(adapter->GetHostTempo(), 120.0);  // no position
    juce::AudioPlayHead::PositionInfo info;
    info.setIsPlaying(true);
    playHead.position = info;
    EXPECT_EQ(adapter->GetHostTempo(), 120.0);  // a position without a tempo
    EXPECT_TRUE(adapter->IsHostPlaying());
    info.setBpm(96.5);
    // The play head holds a copy of the info, so the new tempo has to be assigned again to be
    // seen.
    playHead.position = info;
    EXPECT_EQ(adapter->GetHostTempo(), 96.5);
    adapter->setPlayHead(nullptr);
}

TEST_F(HostServicesTest, FoldersAndTheWrapperType) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Building a path from a null pointer is undefined, so the variable must be set before it is
    // used below.
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(adapter->GetUserDataPath(), std::filesystem::path(config) / "Quillmoor Guitar");
    EXPECT_TRUE(adapter->IsMessageThread());
    // Starts as true so that the false checked below can only have come from the worker.
    bool onWorker = true;
    std::thread([&] { onWorker = adapter->IsMessageThread(); }).join();
    EXPECT_FALSE(onWorker);
    EXPECT_FALSE(adapter->IsStandalone());

    adapter.reset();
    // JUCE reads this setting while a processor is being constructed, so it is set just before and
    // put back right after, which keeps later adapters from becoming standalone too.
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    adapter = std::make_unique<PluginProcessorAdapter>();
    juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
    EXPECT_TRUE(adapter->IsStandalone());
    // No device holder: the main-bus counts.
    EXPECT_EQ(adapter->GetAudioChannelCounts(), std::make_pair(2, 2));
}

}  // namespace
