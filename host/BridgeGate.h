#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace quillmoor::editor {

// Lets page messages reach the engine (and engine messages reach the page) only
// while the web view's top frame shows a document of the UI's own origin, so a
// remote page opened inside the view never talks to the engine.
//
// The host learns where the top frame is from two sources: the finished-load
// notice (reliable but late) and a notice that a small document-start script
// sends from every new top-level document before any of the document's own
// scripts run. That script carries a random token which the documents' scripts
// cannot read, so a page cannot pretend to be the UI.
class BridgeGate {
public:
    // The web view event that carries the document-start notice.
    static inline const juce::String kTopFrameEventId = "quillmoorTopFrame";

    // ownOriginRoot: the resource provider root ("scheme://host/"); token: random text.
    BridgeGate(juce::String ownOriginRoot, juce::String token);

    // 128 random bits in hexadecimal, from the system's random source.
    static juce::String makeToken();

    // The document-start script (a user script for the top frame only).
    juce::String documentStartScript() const;

    // The user script that defines window.IPlugSendMsg(payload): the payload
    // as text (a string as it is, anything else as JSON, "" when that fails),
    // sent signed with the token as the value of the event `eventId`.
    juce::String sendFunctionScript(const juce::String& eventId) const;

    // The text of a signed message; none when the value does not carry the
    // token (or there is no token), or its data is not text.
    std::optional<juce::String> openSignedMessage(const juce::var& value) const;

    // `script` made to run only in a top frame that shows the UI's own origin:
    // a script evaluated while the view navigates lands in whatever document
    // is there by then, which may be a remote page.
    juce::String guardedForOwnOrigin(const juce::String& script) const;

    // The value of a kTopFrameEventId event. A value without the token changes nothing.
    void topFrameDocumentStarted(const juce::var& eventValue);

    // The top frame finished loading url.
    void topFrameFinished(const juce::String& url);

    bool isOpen() const { return open_; }

private:
    bool isOwnOrigin(const juce::String& url) const;

    juce::String ownOriginRoot_;
    juce::String token_;
    bool open_ = false;
};

}  // namespace quillmoor::editor
