// The automation slots as host parameters: their values, texts and the route
// of a host change to the engine, and their publication at construction.
#include <string>
#include <vector>

#include "host/HostParameterLayout.h"
#include "host/JuceConversions.h"
#include "host/PluginProcessorAdapter.h"

using quillmoor::host::ToJuceString;

PluginProcessorAdapter::AutomationSlotParameter::AutomationSlotParameter(PluginProcessorAdapter& adapter, int index,
                                                                         juce::String slotId, juce::String name)
    : mAdapter(&adapter), mIndex(index), mSlotId(std::move(slotId)), mName(std::move(name)) {}

float PluginProcessorAdapter::AutomationSlotParameter::getValue() const {
    return mAdapter->mController.automation.GetDawParameterValue(mIndex);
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
    std::vector<std::string> published;
    for (const quillmoor::host::HostParameterEntry& entry :
         quillmoor::host::HostParameterLayout(mController.automation.GetSlotIds())) {
        juce::String name;
        if (entry.placeholderName) {
            name = ToJuceString(*entry.placeholderName);
        } else {
            const raredazo::AutomationSlot* slot = mController.automation.FindSlot(entry.slotId);
            name = ToJuceString(slot != nullptr ? slot->label : entry.slotId);
        }
        const int index = static_cast<int>(published.size());
        addParameter(new AutomationSlotParameter(*this, index, ToJuceString(entry.slotId), name));
        published.push_back(entry.slotId);
    }

    mController.BindDawParameters(published);
    mAutomationParameterIds = std::move(published);
    mPendingAutomation.Reset(mAutomationParameterIds.size());
}
