/*
 * Keeps the window's size and maximized flag in a small JSON document and works out the area the
 * window covers. What read returns is already limited to the user area, and curtainBounds then
 * centres it there or fills the area. Both take that area as an optional, which primaryUserArea
 * supplies; without one, sizes are not capped and the origin is 0, 0.
 */
#include "host/standalone/WindowState.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cmath>

namespace window_state {
namespace {

// A stored size limited to lo..hi. The number is limited as a double, so one
// out of int's range (1e300, inf) never goes through an undefined conversion;
// text counts by its leading number and anything else as 0, as JUCE reads them.
int limitedSize(const juce::var& value, int lo, int hi) {
    // Null, arrays and objects match no branch, stay 0 and are then raised to lo if that is
    // higher.
    double number = 0.0;
    if (value.isString())
        number = value.toString().getDoubleValue();
    else if (value.isBool())
        number = static_cast<bool>(value) ? 1.0 : 0.0;
    else if (value.isInt() || value.isInt64() || value.isDouble())
        number = static_cast<double>(value);
    // std::clamp passes NaN through, since every comparison with it is false, and converting NaN
    // to int is undefined.
    if (std::isnan(number)) number = lo;
    return static_cast<int>(std::clamp(number, static_cast<double>(lo), static_cast<double>(hi)));
}

}  // namespace

juce::File documentFile() {
    return juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory)
        .getChildFile("Quillmoor Guitar")
        .getChildFile("data")
        .getChildFile("v1")
        .getChildFile("settings")
        .getChildFile("ui")
        .getChildFile("window-state.json");
}

// A missing file, text that is not an object or an absent key leaves the defaults of WindowState
// in place; only a value that is present goes through the limits.
WindowState read(const juce::File& document, std::optional<juce::Rectangle<int>> userArea) {
    WindowState state;
    if (document.existsAsFile()) {
        const auto json = juce::JSON::parse(document.loadFileAsString());
        if (auto* object = json.getDynamicObject()) {
            if (object->hasProperty("width"))
                state.width = limitedSize(json["width"], WindowState::kMinWidth, WindowState::kMaxSize);
            if (object->hasProperty("height"))
                state.height = limitedSize(json["height"], WindowState::kMinHeight, WindowState::kMaxSize);
            if (object->hasProperty("maximized")) state.maximized = static_cast<bool>(json["maximized"]);
        }
    }
    // A small display wins over the minimum size.
    if (userArea) {
        state.width = std::min(state.width, userArea->getWidth());
        state.height = std::min(state.height, userArea->getHeight());
    }
    return state;
}

// Only the size of normalBounds is kept, not its position. Pass the unmaximized bounds even when
// maximized is true, or the size to return to is lost.
void write(const juce::File& document, juce::Rectangle<int> normalBounds, bool maximized) {
    document.getParentDirectory().createDirectory();
    auto object = juce::DynamicObject::Ptr(new juce::DynamicObject());
    object->setProperty("width", normalBounds.getWidth());
    object->setProperty("height", normalBounds.getHeight());
    object->setProperty("maximized", maximized);
    document.replaceWithText(juce::JSON::toString(juce::var(object.get()), juce::JSON::FormatOptions{}), false, false,
                             "\r\n");
}

juce::Rectangle<int> curtainBounds(const WindowState& state, bool fullScreen,
                                   std::optional<juce::Rectangle<int>> userArea) {
    if (!userArea) return {0, 0, state.width, state.height};
    if (state.maximized || fullScreen) return *userArea;
    // Centres within the area, including its offset: 1200 x 800 in an area of 1920 x 1040 at 0, 40
    // gives x = 960 - 600 = 360 and y = 40 + 520 - 400 = 160.
    return {userArea->getX() + userArea->getWidth() / 2 - state.width / 2,
            userArea->getY() + userArea->getHeight() / 2 - state.height / 2, state.width, state.height};
}

std::optional<juce::Rectangle<int>> primaryUserArea() {
    if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()) return display->userArea;
    return std::nullopt;
}

}  // namespace window_state
