// The automation slots as host parameters, and their publication in an order
// that keeps the host index of every built-in slot stable.
#include <string>
#include <vector>

#include "host/PluginProcessorAdapter.h"

namespace {

// Built-in slots before the custom block: setlist presets 1-8, bank up, bank
// down, bank select, input level, output level. The rest (the scenes) follow it.
constexpr std::size_t kLeadingDefaultSlots = 13;
// The custom block always spans this many host indexes while there are at most
// this many custom slots; placeholders fill what the user has not made yet.
constexpr std::size_t kCustomBlockSize = 16;

juce::String JuceText(const std::string& text) {
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

}  // namespace

PluginProcessorAdapter::AutomationSlotParameter::AutomationSlotParameter(PluginProcessorAdapter& adapter, int index,
                                                                         juce::String slotId, juce::String name)
    : mAdapter(&adapter), mIndex(index), mSlotId(std::move(slotId)), mName(std::move(name)) {}

float PluginProcessorAdapter::AutomationSlotParameter::getValue() const {
    return mAdapter->mController.GetDawParameterValue(mIndex);
}

void PluginProcessorAdapter::AutomationSlotParameter::setValue(float newValue) {
    mAdapter->queueOrApplyAutomation(mIndex, mSlotId, newValue);
}

juce::String PluginProcessorAdapter::AutomationSlotParameter::getName(int maximumStringLength) const {
    return mName.substring(0, maximumStringLength);
}

juce::String PluginProcessorAdapter::AutomationSlotParameter::getText(float value, int /*maximumStringLength*/) const {
    return juce::String(value, 3);
}

float PluginProcessorAdapter::AutomationSlotParameter::getValueForText(const juce::String& text) const {
    return text.getFloatValue();
}

void PluginProcessorAdapter::queueOrApplyAutomation(int index, const juce::String& slotId, float value) {
    // While prepared the change waits for the audio thread, which applies it
    // when it gets the engine without waiting; otherwise it is applied now.
    if (mPendingAutomation.PushWhile(mPrepared, index, value)) return;
    mController.ApplyAutomationFromDAW(slotId.toStdString(), value);
}

void PluginProcessorAdapter::registerAutomationParameters() {
    std::vector<std::string> defaults;
    std::vector<std::string> customs;
    for (const std::string& id : mController.GetAutomationSlotIds())
        (id.rfind("default.", 0) == 0 ? defaults : customs).push_back(id);

    std::vector<std::string> published;
    auto publish = [this, &published](const std::string& id, const juce::String& name) {
        const int index = static_cast<int>(published.size());
        addParameter(new AutomationSlotParameter(*this, index, JuceText(id), name));
        published.push_back(id);
    };
    auto publishSlot = [this, &publish](const std::string& id) {
        const std::optional<std::string> label = mController.GetAutomationSlotLabel(id);
        publish(id, JuceText(label ? *label : id));
    };

    const std::size_t leading = std::min(kLeadingDefaultSlots, defaults.size());
    for (std::size_t i = 0; i < leading; ++i) publishSlot(defaults[i]);
    for (const std::string& id : customs) publishSlot(id);
    for (std::size_t n = customs.size(); n < kCustomBlockSize; ++n)
        publish("custom._reserved_" + std::to_string(n), "Reserved " + juce::String(static_cast<int>(n)));
    for (std::size_t i = leading; i < defaults.size(); ++i) publishSlot(defaults[i]);

    mController.BindDawParameters(published);
    mAutomationParameterIds = std::move(published);
    mPendingAutomation.Reset(mAutomationParameterIds.size());
}
