#include "host/BridgeGate.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmoor::editor {
namespace {

constexpr const char* kRoot = "juce://juce.backend/";

using Admission = BridgeGate::Admission;
using Texts = std::vector<juce::String>;

TEST(BridgeGate, OnlyTheWebViewsReportOfAFinishedLoadOpensIt) {
    BridgeGate gate(kRoot, "t0k3n");
    EXPECT_FALSE(gate.isOpen());  // nothing is known about the top frame yet
    EXPECT_EQ(gate.admit("early"), Admission::Refused);

    // The UI's document starts: its early messages wait for the web view's word.
    gate.topFrameDocumentStarted("t0k3n juce://juce.backend/?v=1");
    EXPECT_FALSE(gate.isOpen());
    EXPECT_EQ(gate.admit("a"), Admission::Held);
    EXPECT_EQ(gate.admit("b"), Admission::Held);
    EXPECT_EQ(gate.topFrameFinished("juce://juce.backend/?v=1"), (Texts{"a", "b"}));
    EXPECT_TRUE(gate.isOpen());
    EXPECT_EQ(gate.admit("c"), Admission::Deliver);

    // A remote page in the top frame: its notice closes the gate before its
    // own scripts run, and what it sends goes nowhere.
    gate.topFrameDocumentStarted("t0k3n https://www.youtube.com/watch?v=1");
    EXPECT_FALSE(gate.isOpen());
    EXPECT_EQ(gate.admit("x"), Admission::Refused);
    EXPECT_EQ(gate.topFrameFinished("https://www.youtube.com/watch?v=1"), Texts{});
    EXPECT_FALSE(gate.isOpen());

    // Notices without the token change nothing at all.
    gate.topFrameDocumentStarted("juce://juce.backend/");
    gate.topFrameDocumentStarted(" juce://juce.backend/");
    gate.topFrameDocumentStarted("t0k3njuce://juce.backend/");
    gate.topFrameDocumentStarted("x t0k3n juce://juce.backend/");
    gate.topFrameDocumentStarted(juce::var(42));
    EXPECT_FALSE(gate.isOpen());
    EXPECT_EQ(gate.admit("x"), Admission::Refused);

    // Finished loads elsewhere close it, whatever came before.
    for (const auto* url : {"about:blank", "data:text/html,x", "file:///tmp/x.html", "juce://juce.backend.evil/",
                            "https://app.quillmoor.com/"}) {
        SCOPED_TRACE(url);
        gate.topFrameFinished("juce://juce.backend/");
        gate.topFrameDocumentStarted("t0k3n juce://juce.backend/");
        EXPECT_EQ(gate.admit("x"), Admission::Held);
        EXPECT_EQ(gate.topFrameFinished(url), Texts{});
        EXPECT_FALSE(gate.isOpen());
    }
}

// A remote page that had learned the token would forge the UI's notices, first
// naming another origin and then the UI's, and send a signed message: however
// the notices go, the gate opens only on the web view's report, and the forged
// messages never reach the engine.
TEST(BridgeGate, ForgedNoticesNeverReopenItForAPageThatKnowsTheToken) {
    BridgeGate gate(kRoot, "t0k3n");
    gate.topFrameFinished("juce://juce.backend/?v=1");
    ASSERT_TRUE(gate.isOpen());
    gate.topFrameDocumentStarted("t0k3n file:///tmp/remote.html");
    gate.topFrameFinished("file:///tmp/remote.html");

    gate.topFrameDocumentStarted("t0k3n https://elsewhere.example/");
    gate.topFrameDocumentStarted("t0k3n juce://juce.backend/");
    EXPECT_FALSE(gate.isOpen());
    EXPECT_NE(gate.admit("forged"), Admission::Deliver);
    // The page stays where it is: its later loads report its own address.
    EXPECT_EQ(gate.topFrameFinished("file:///tmp/remote.html"), Texts{});
    EXPECT_FALSE(gate.isOpen());

    // Even when the page then sends the view back to the UI, the UI's new
    // document starts with its own notice, and what was held before it is gone.
    gate.topFrameDocumentStarted("t0k3n juce://juce.backend/");
    EXPECT_EQ(gate.admit("forged"), Admission::Held);
    gate.topFrameDocumentStarted("t0k3n juce://juce.backend/?v=2");
    EXPECT_EQ(gate.admit("ui"), Admission::Held);
    EXPECT_EQ(gate.topFrameFinished("juce://juce.backend/?v=2"), Texts{"ui"});

    // After the browser reported the UI, a notice naming another origin does
    // not let it deliver; one naming the UI again does not reopen it either.
    gate.topFrameDocumentStarted("t0k3n https://elsewhere.example/");
    gate.topFrameDocumentStarted("t0k3n juce://juce.backend/");
    EXPECT_FALSE(gate.isOpen());
}

TEST(BridgeGate, HoldsABoundedNumberOfEarlyMessages) {
    BridgeGate gate(kRoot, "t0k3n");
    gate.topFrameDocumentStarted("t0k3n juce://juce.backend/");
    for (std::size_t i = 0; i < BridgeGate::kMaxHeldMessages; ++i)
        ASSERT_EQ(gate.admit(juce::String(int(i))), Admission::Held);
    EXPECT_EQ(gate.admit("one too many"), Admission::Refused);
    const auto released = gate.topFrameFinished("juce://juce.backend/");
    ASSERT_EQ(released.size(), BridgeGate::kMaxHeldMessages);
    EXPECT_EQ(released.front(), "0");
    EXPECT_EQ(released.back(), juce::String(int(BridgeGate::kMaxHeldMessages - 1)));
    EXPECT_EQ(gate.topFrameFinished("juce://juce.backend/"), Texts{});  // released once
}

TEST(BridgeGate, DeliveredScriptsRunOnlyAtTheOwnOrigin) {
    const BridgeGate gate(kRoot, "t0k3n");
    EXPECT_EQ(gate.guardedForOwnOrigin("f();"),
              "if (window === window.top && window.location.origin === \"juce://juce.backend\") { f(); }");
}

TEST(BridgeGate, DocumentStartScriptCarriesTheTokenAndTheEvent) {
    const auto token = BridgeGate::makeToken();
    EXPECT_EQ(token.length(), 32);
    EXPECT_TRUE(token.containsOnly("0123456789abcdef"));
    EXPECT_NE(token, BridgeGate::makeToken());

    BridgeGate gate(kRoot, token);
    const auto script = gate.documentStartScript();
    EXPECT_TRUE(script.contains("'" + token + " '")) << script;
    EXPECT_TRUE(script.contains("emitEvent('" + BridgeGate::kTopFrameEventId + "'")) << script;
    EXPECT_TRUE(script.contains("window.location.href")) << script;

    BridgeGate noToken(kRoot, "");
    noToken.topFrameDocumentStarted(" juce://juce.backend/");
    EXPECT_FALSE(noToken.isOpen());
}

TEST(BridgeGate, PageMessagesCountOnlyWithTheToken) {
    BridgeGate gate(kRoot, "t0k3n");
    const auto signedWith = [](const juce::var& token, const juce::var& data) {
        auto* object = new juce::DynamicObject();
        object->setProperty("token", token);
        object->setProperty("data", data);
        return juce::var(object);
    };
    EXPECT_EQ(gate.openSignedMessage(signedWith("t0k3n", R"({"type":"getTheme"})")), R"({"type":"getTheme"})");
    EXPECT_EQ(gate.openSignedMessage(signedWith("t0k3n", "")), juce::String());

    const juce::var refused[] = {
        juce::var(R"({"type":"getTheme"})"),  // what a frame posts straight to the handler
        signedWith("t0k3", "x"),
        signedWith("t0k3n ", "x"),
        signedWith("", "x"),
        signedWith(juce::var(), "x"),
        signedWith("t0k3n", juce::var(42)),
        signedWith("t0k3n", juce::var()),
        juce::var(),
    };
    for (const auto& value : refused)
        EXPECT_FALSE(gate.openSignedMessage(value).has_value()) << juce::JSON::toString(value);

    // Without a token nothing is ever let through.
    BridgeGate noToken(kRoot, "");
    EXPECT_FALSE(noToken.openSignedMessage(signedWith("", "x")).has_value());
}

TEST(BridgeGate, SendFunctionExistsOnlyAtTheOwnOriginAndKeepsTheTokenInItsClosure) {
    BridgeGate gate(kRoot, "0123abcd");
    const auto script = gate.sendFunctionScript("iplugSendMsg");
    // Checked when the document starts, before the definition.
    const auto check = script.indexOf("window.location.origin !== \"juce://juce.backend\") return;");
    EXPECT_GE(check, 0) << script;
    EXPECT_GT(script.indexOf("window.IPlugSendMsg = function(payload)"), check) << script;
    EXPECT_EQ(script.indexOf("0123abcd"), script.lastIndexOf("0123abcd"));
    // The message goes to the handler taken at document start, not through
    // window.__JUCE__, which a page can replace.
    EXPECT_FALSE(script.contains("__JUCE__.postMessage")) << script;
    EXPECT_FALSE(script.contains("emitEvent")) << script;
}

}  // namespace
}  // namespace quillmoor::editor
