#include "host/BridgeGate.h"

#include <gtest/gtest.h>

namespace quillmoor::editor {
namespace {

constexpr const char* kRoot = "juce://juce.backend/";

TEST(BridgeGate, OpensOnlyForTheUiOwnOrigin) {
    BridgeGate gate(kRoot, "t0k3n");
    EXPECT_FALSE(gate.isOpen());  // nothing is known about the top frame yet

    gate.topFrameDocumentStarted("t0k3n juce://juce.backend/?v=1");
    EXPECT_TRUE(gate.isOpen());
    // A remote page in the top frame closes it before its own scripts run.
    gate.topFrameDocumentStarted("t0k3n https://www.youtube.com/watch?v=1");
    EXPECT_FALSE(gate.isOpen());
    // The page cannot reopen it: it does not know the token.
    gate.topFrameDocumentStarted("juce://juce.backend/");
    gate.topFrameDocumentStarted(" juce://juce.backend/");
    gate.topFrameDocumentStarted("t0k3njuce://juce.backend/");
    gate.topFrameDocumentStarted("x t0k3n juce://juce.backend/");
    gate.topFrameDocumentStarted(juce::var(42));
    EXPECT_FALSE(gate.isOpen());

    // Finished loads report the top frame's address as well.
    gate.topFrameFinished("juce://juce.backend/index.html");
    EXPECT_TRUE(gate.isOpen());
    for (const auto* url : {"about:blank", "data:text/html,x", "file:///tmp/x.html", "juce://juce.backend.evil/",
                            "https://app.quillmoor.com/"}) {
        SCOPED_TRACE(url);
        gate.topFrameFinished("juce://juce.backend/");
        gate.topFrameFinished(url);
        EXPECT_FALSE(gate.isOpen());
    }
}

TEST(BridgeGate, DeliveredScriptsRunOnlyAtTheOwnOrigin) {
    const BridgeGate gate(kRoot, "t0k3n");
    EXPECT_EQ(gate.guardedForOwnOrigin("f();"),
              "if (window === window.top && String(window.location.href).indexOf(\"juce://juce.backend/\") === 0) "
              "{ f(); }");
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
    for (const auto& value : refused) EXPECT_FALSE(gate.openSignedMessage(value).has_value()) << juce::JSON::toString(value);

    // Without a token nothing is ever let through.
    BridgeGate noToken(kRoot, "");
    EXPECT_FALSE(noToken.openSignedMessage(signedWith("", "x")).has_value());
}

TEST(BridgeGate, SendFunctionKeepsTheTokenInItsClosure) {
    BridgeGate gate(kRoot, "0123abcd");
    const auto script = gate.sendFunctionScript("iplugSendMsg");
    EXPECT_TRUE(script.startsWith("(function() { const token = '0123abcd';")) << script;
    EXPECT_TRUE(script.contains("window.IPlugSendMsg = function(payload)")) << script;
    EXPECT_TRUE(script.contains("emit('iplugSendMsg', { token: token, data: data })")) << script;
    EXPECT_EQ(script.indexOf("0123abcd"), script.lastIndexOf("0123abcd"));
}

}  // namespace
}  // namespace quillmoor::editor
