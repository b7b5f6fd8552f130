#include "host/BridgeGate.h"

#include <random>
#include <utility>

namespace quillmoor::editor {
namespace {

// "scheme://host/path" → "scheme://host", the form of location.origin.
juce::String originOf(const juce::String& root) {
    const int authority = root.indexOf("://");
    if (authority < 0) return root;
    const int path = root.indexOfChar(authority + 3, '/');
    return path < 0 ? root : root.substring(0, path);
}

}  // namespace

BridgeGate::BridgeGate(juce::String ownOriginRoot, juce::String token)
    : ownOriginRoot_(std::move(ownOriginRoot)), ownOrigin_(originOf(ownOriginRoot_)), token_(std::move(token)) {}

juce::String BridgeGate::makeToken() {
    std::random_device device;
    juce::String token;
    for (int i = 0; i < 4; ++i) token << juce::String::toHexString(static_cast<int>(device())).paddedLeft('0', 8);
    return token;
}

juce::String BridgeGate::documentStartScript() const {
    // Runs before any of the document's own scripts, so nothing it calls has
    // been replaced yet; the token lives only inside this function.
    return "(function() { try { window.__JUCE__.backend.emitEvent('" + kTopFrameEventId + "', '" + token_ +
           " ' + window.location.href); } catch (e) {} })();";
}

juce::String BridgeGate::sendFunctionScript(const juce::String& eventId) const {
    // Everything the sending function uses is taken now, before the page's
    // scripts run: the handler's own postMessage bound to it, and JSON.stringify.
    // The message text is put together by concatenation, and the stringifier
    // only ever sees the payload and then a plain string (no toJSON is looked
    // up for one), so no function the page can replace is handed the token.
    // The event and the token are plain identifiers and hexadecimal digits.
    return "(function() { if (window !== window.top || window.location.origin !== " + juce::JSON::toString(ownOrigin_) +
           ") return; const handler = window.webkit && window.webkit.messageHandlers && "
           "window.webkit.messageHandlers.__JUCE__; if (!handler) return; "
           "const post = Function.prototype.bind.call(handler.postMessage, handler); const quote = JSON.stringify; "
           "const head = '{\"eventId\":\"" +
           eventId + "\",\"payload\":{\"token\":\"" + token_ +
           "\",\"data\":'; window.IPlugSendMsg = function(payload) { let data = ''; try { data = (typeof payload === "
           "'string') ? payload : quote(payload); } catch (e) { data = ''; } if (typeof data !== 'string') data = ''; "
           "post(head + quote(data) + '}}'); }; })();";
}

std::optional<juce::String> BridgeGate::openSignedMessage(const juce::var& value) const {
    if (token_.isEmpty() || !value.isObject()) return std::nullopt;
    const auto& token = value["token"];
    const auto& data = value["data"];
    if (!token.isString() || token.toString() != token_ || !data.isString()) return std::nullopt;
    return data.toString();
}

BridgeGate::Admission BridgeGate::admit(const juce::String& text) {
    if (open_) return Admission::Deliver;
    if (!holding_ || held_.size() >= kMaxHeldMessages) return Admission::Refused;
    held_.push_back(text);
    return Admission::Held;
}

void BridgeGate::topFrameDocumentStarted(const juce::var& eventValue) {
    if (!eventValue.isString() || token_.isEmpty()) return;
    const auto text = eventValue.toString();
    if (!text.startsWith(token_ + " ")) return;
    // A new document: whatever it claims, only the web view's report opens the gate.
    open_ = false;
    held_.clear();
    holding_ = isOwnOrigin(text.substring(token_.length() + 1));
}

std::vector<juce::String> BridgeGate::topFrameFinished(const juce::String& url) {
    open_ = isOwnOrigin(url);
    holding_ = false;
    auto held = std::exchange(held_, {});
    if (!open_) held.clear();
    return held;
}

juce::String BridgeGate::guardedForOwnOrigin(const juce::String& script) const {
    // window, top, location and its origin cannot be replaced by a page.
    return "if (window === window.top && window.location.origin === " + juce::JSON::toString(ownOrigin_) + ") { " +
           script + " }";
}

bool BridgeGate::isOwnOrigin(const juce::String& url) const {
    return ownOriginRoot_.isNotEmpty() && url.startsWith(ownOriginRoot_);
}

}  // namespace quillmoor::editor
