// The least of the later subsystems' controller members that the core calls:
// the session folder, the libraries that the change-sharing
// reload refreshes. Each subsystem's issue moves its members into its own folder and
// fills them in.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "engine/controller/PluginController.h"
#include "engine/foundation/FileIO.h"
#include "engine/presets/PresetStorage.h"

namespace raredazo {

namespace fs = std::filesystem;

// ---- What the host session state and the change-sharing reload call of
// subsystems that have not landed ----

// The riff library index is read in engine/practice/RiffLibrary.cpp.

// Preset management and mixer slots live in engine/presets/ (*Handlers.cpp).

// ---- Metronome and practice tools ----

double PluginController::GetEffectiveTempoBpm() const { return metronome->EffectiveTempoBpm(); }

void PluginController::DeactivateRiffGuidance(bool onlyIfTiedToPreview) {
    metronome->DeactivateGuidance(onlyIfTiedToPreview);
}

// The demo clip list is read in engine/practice/RiffPreviews.cpp.

}  // namespace raredazo
