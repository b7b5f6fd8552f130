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

nlohmann::json PluginController::LoadRiffLibraryIndex() {
    std::optional<nlohmann::json> index = Store().Get("document", "riff-library");
    return index && index->is_object() ? std::move(*index) : nlohmann::json::object();
}

// Preset management and mixer slots live in engine/presets/ (*Handlers.cpp).

// ---- Metronome and practice tools ----

double PluginController::GetEffectiveTempoBpm() const { return metronome->EffectiveTempoBpm(); }

void PluginController::DeactivateRiffGuidance(bool onlyIfTiedToPreview) {
    metronome->DeactivateGuidance(onlyIfTiedToPreview);
}

nlohmann::json PluginController::LoadDemoClipManifest() const {
    nlohmann::json clips = nlohmann::json::array();
    const fs::path assets = host.GetBundledAssetsPath();
    if (assets.empty())
        return clips;
    std::ifstream in(assets / "ui" / "demo" / "clips.json", std::ios::binary);
    if (!in)
        return clips;
    std::ostringstream text;
    text << in.rdbuf();
    const nlohmann::json manifest = nlohmann::json::parse(text.str(), nullptr, false);
    if (!manifest.is_object() || !manifest.contains("clips") || !manifest["clips"].is_array())
        return clips;
    for (const nlohmann::json& clip : manifest["clips"]) {
        if (!clip.is_object())
            continue;
        const auto id = clip.find("id");
        if (id == clip.end() || !id->is_string() || id->get<std::string>().empty())
            continue;
        const auto title = clip.find("title");
        clips.push_back({{"id", *id}, {"title", title != clip.end() && title->is_string() ? *title : ""}});
    }
    return clips;
}

}  // namespace raredazo
