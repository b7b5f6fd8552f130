#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace quillmoor::editor {

// Lets page messages reach the engine (and engine messages reach the page) only
// while the web view's top frame shows a document of the UI's own origin, so a
// remote page opened inside the view never talks to the engine.
//
// Only the web view itself says where the top frame is: the URL it reports
// when a load has finished opens or closes the gate. A small document-start
// script also sends a notice from every new top-level document, before any of
// the document's own scripts run; a notice never opens the gate. It says that
// a new document has begun, so the gate closes until the web view reports the
// load; while the notice claims the UI's origin, the document's early messages
// are held and go on once the web view confirms it.
//
// Page messages are signed with a random token. The script that signs them
// exists only in documents of the UI's origin and keeps the token, and its own
// reference to the web view's native message handler, in a closure made before
// any of the page's scripts run; nothing the page can replace ever sees it.
class BridgeGate {
public:
    // The web view event that carries the document-start notice.
    static inline const juce::String kTopFrameEventId = "quillmoorTopFrame";
    // Early messages held for one document at most; more are dropped.
    static constexpr std::size_t kMaxHeldMessages = 1024;

    enum class Admission {
        Deliver,  // the top frame is the UI: pass the text on now
        Held,     // kept until the web view reports where the document loaded
        Refused,  // the top frame is not (or not known to be) the UI
    };

    // ownOriginRoot: the resource provider root ("scheme://host/"); token: random text.
    BridgeGate(juce::String ownOriginRoot, juce::String token);

    // 128 random bits in hexadecimal, from the system's random source.
    static juce::String makeToken();

    // The document-start script (a user script for the top frame only).
    juce::String documentStartScript() const;

    // The user script that, in a top frame of the UI's own origin only, defines
    // window.IPlugSendMsg(payload): the payload as text (a string as it is,
    // anything else as JSON, "" when that fails), sent signed with the token as
    // the value of the event `eventId` straight to the web view's native
    // message handler, taken when the document starts.
    juce::String sendFunctionScript(const juce::String& eventId) const;

    // The text of a signed message; none when the value does not carry the
    // token (or there is no token), or its data is not text.
    std::optional<juce::String> openSignedMessage(const juce::var& value) const;

    // What becomes of the (opened) text of a page message.
    Admission admit(const juce::String& text);

    // `script` made to run only in a top frame that shows the UI's own origin:
    // a script evaluated while the view navigates lands in whatever document
    // is there by then, which may be a remote page.
    juce::String guardedForOwnOrigin(const juce::String& script) const;

    // The value of a kTopFrameEventId event. A value without the token changes nothing.
    void topFrameDocumentStarted(const juce::var& eventValue);

    // The web view reports that its top frame finished loading url. Returns the
    // held messages, in order, when that is the UI's origin.
    std::vector<juce::String> topFrameFinished(const juce::String& url);

    bool isOpen() const { return open_; }

private:
    bool isOwnOrigin(const juce::String& url) const;

    juce::String ownOriginRoot_;
    juce::String ownOrigin_;  // ownOriginRoot_ without its path, as location.origin gives it
    juce::String token_;
    bool open_ = false;
    bool holding_ = false;  // a document that claims the UI's origin has started, not yet confirmed
    std::vector<juce::String> held_;
};

}  // namespace quillmoor::editor
