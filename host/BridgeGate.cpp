#include "host/BridgeGate.h"

#include <random>

namespace quillmoor::editor {

BridgeGate::BridgeGate(juce::String ownOriginRoot, juce::String token)
    : ownOriginRoot_(std::move(ownOriginRoot)), token_(std::move(token)) {}

juce::String BridgeGate::makeToken() {
    std::random_device device;
    juce::String token;
    for (int i = 0; i < 4; ++i) token << juce::String::toHexString(static_cast<int>(device())).paddedLeft('0', 8);
    return token;
}

juce::String BridgeGate::documentStartScript() const {
    // The token lives only inside this function: nothing the page can reach refers to it.
    return "(function() { try { window.__JUCE__.backend.emitEvent('" + kTopFrameEventId + "', '" + token_ +
           " ' + window.location.href); } catch (e) {} })();";
}

juce::String BridgeGate::sendFunctionScript(const juce::String& eventId) const {
    // The backend is taken now, before the page's scripts run; the token never
    // leaves this closure except inside a message.
    return "(function() { const token = '" + token_ +
           "'; const backend = window.__JUCE__.backend; const emit = backend.emitEvent.bind(backend); "
           "window.IPlugSendMsg = function(payload) { let data = ''; try { data = (typeof payload === 'string') ? "
           "payload : JSON.stringify(payload); } catch (e) { data = ''; } if (typeof data !== 'string') data = ''; "
           "emit('" + eventId + "', { token: token, data: data }); }; })();";
}

std::optional<juce::String> BridgeGate::openSignedMessage(const juce::var& value) const {
    if (token_.isEmpty() || !value.isObject()) return std::nullopt;
    const auto& token = value["token"];
    const auto& data = value["data"];
    if (!token.isString() || token.toString() != token_ || !data.isString()) return std::nullopt;
    return data.toString();
}

void BridgeGate::topFrameDocumentStarted(const juce::var& eventValue) {
    if (!eventValue.isString() || token_.isEmpty()) return;
    const auto text = eventValue.toString();
    if (!text.startsWith(token_ + " ")) return;
    open_ = isOwnOrigin(text.substring(token_.length() + 1));
}

void BridgeGate::topFrameFinished(const juce::String& url) {
    open_ = isOwnOrigin(url);
}

juce::String BridgeGate::guardedForOwnOrigin(const juce::String& script) const {
    return "if (window === window.top && String(window.location.href).indexOf(" + juce::JSON::toString(ownOriginRoot_) +
           ") === 0) { " + script + " }";
}

bool BridgeGate::isOwnOrigin(const juce::String& url) const {
    return ownOriginRoot_.isNotEmpty() && url.startsWith(ownOriginRoot_);
}

}  // namespace quillmoor::editor
