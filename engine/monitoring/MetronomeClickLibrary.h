#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/monitoring/BarPlan.h"

namespace raredazo {

class IPluginHost;

// The metronome's click kits: the manifest "metronome/kits.json" (or the
// built-in kit), the user's own kits, and loading one kit's samples at the
// engine rate. Message thread and engine preparation only; never the audio
// thread. Only the loaded ClickSamples cross to the audio thread.
class MetronomeClickLibrary {
public:
    struct ClickTypeConfig {
        std::string id;
        std::string label;
        std::filesystem::path lowPath;
        std::filesystem::path highPath;
        std::filesystem::path subPath;
    };

    using Channels = std::vector<std::vector<float>>;

    // The samples of one kit at one sample rate; written once by Load, then read only.
    struct ClickSamples {
        Channels low;
        Channels high;
        Channels subdivision;

        // The channels to play for a click, with the fall-backs of a kit that
        // lacks the voice; null when none is present.
        const Channels* Voice(controller_detail::ClickVoice voice) const;
        // True when neither a low nor a high sample is present.
        bool Empty() const;
    };

    MetronomeClickLibrary(IPluginHost& host, const std::filesystem::path& userDataFolder);

    std::filesystem::path ResolvePath(const std::string& text) const;
    nlohmann::json LoadManifest() const;
    void AppendEntries(const nlohmann::json& value);
    void Rebuild(const nlohmann::json* extra);
    const ClickTypeConfig* Find(const std::string& id) const;
    std::shared_ptr<const ClickSamples> Load(const ClickTypeConfig& entry, double sampleRate) const;
    const std::vector<ClickTypeConfig>& Entries() const { return entries; }

private:
    IPluginHost& host;
    const std::filesystem::path& userDataFolder;
    std::vector<ClickTypeConfig> entries;
};

}  // namespace raredazo
