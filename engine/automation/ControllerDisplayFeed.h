#pragma once

#include <string>

namespace raredazo {

// The display text of a hardware controller.
// (Least form for the controller core; the system-exclusive feed comes with automation.)
struct ControllerDisplayFeed {
    std::string text;
    bool enabled = false;
    bool refreshRequested = false;

    void RequestRefresh() { refreshRequested = true; }
    void Update(const std::string& newText, bool isEnabled) {
        text = newText;
        enabled = isEnabled;
    }
};

}  // namespace raredazo
