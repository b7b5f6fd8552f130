#pragma once
// LOCAL STAND-IN while the preset mixer is being built; replaced by the mixer's own unit.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace raredazo {

class ResourceLibrary;

struct PresetInstanceConfig {
    std::string id;
    std::string name;
    double mix = 1.0;
    bool mute = false;
    bool solo = false;
    double pan = 0.0;
};

struct GlobalSignalChainConfig {
    bool monoMode = false;
};
inline nlohmann::json SerializeGlobalSignalChainConfig(const GlobalSignalChainConfig& c) {
    return {{"monoMode", c.monoMode}};
}

class MultiPresetMixer {
public:
    void Process(float** in, float** out, int n) {
        for (int c = 0; c < 2; ++c)
            if (out[c] != nullptr)
                for (int i = 0; i < n; ++i)
                    out[c][i] = in != nullptr && in[c] != nullptr ? in[c][i] : 0.0f;
    }
    void SetTempo(double bpm) { tempo = bpm; }
    double tempo = 0;
    void Prepare(double sr, int block) { sampleRate_ = sr; maxBlockSize_ = block; prepared_ = true; }
    void Reset() {}
    void SetAudioChannelCounts(int in, int out) { inputChannelCount_ = in < 1 ? 1 : in; outputChannelCount_ = out < 1 ? 1 : out; }
    int GetInputChannelCount() const { return inputChannelCount_; }
    int GetOutputChannelCount() const { return outputChannelCount_; }
    bool IsDualMonoEnabled() const { return dualMono_; }
    void StageDualMono() {}
    int GetTotalLatencySamples() const { return latency; }
    int latency = 0;
    std::vector<std::string> GetActivePresetIds() const { std::vector<std::string> ids; for (auto& c : configs) ids.push_back(c.id); return ids; }
    std::optional<PresetInstanceConfig> GetPresetConfig(const std::string& id) const { for (auto& c : configs) if (c.id == id) return c; return std::nullopt; }
    std::vector<PresetInstanceConfig> configs;
    void CollectRetiredMainThread() {}
    void SetResourceLibrary(ResourceLibrary* lib) { resourceLibrary_ = lib; }
    void SetHostControlledInput(bool v) { hostControlledInput_ = v; }
    void SetSignalDiagnosticsEnabled(bool v) { diagnostics = v; }
    bool diagnostics = true;
    const GlobalSignalChainConfig& GetGlobalChainConfig() const { return chain; }
    GlobalSignalChainConfig chain;
    double GetOutputGain() const { return outputGain_; }
    double GetMixGainDb() const { return mixGainDb_; }
    bool IsOutputLimiterEnabled() const { return outputLimiterEnabled_; }
    void SetPresetMix(const std::string&, double) {}
    void SetPresetPan(const std::string&, double) {}
    void SetPresetMute(const std::string&, bool) {}
    void SetPresetSolo(const std::string&, bool) {}

    ResourceLibrary* resourceLibrary_ = nullptr;
    double sampleRate_ = 44100;
    int maxBlockSize_ = 512;
    bool prepared_ = false;
    double mixGainDb_ = 0.0;
    double mixGain_ = 1.0;
    double outputGain_ = 1.0;
    bool outputLimiterEnabled_ = false;
    bool dualMono_ = false;
    bool hostControlledInput_ = false;
    int inputChannelCount_ = 2;
    int outputChannelCount_ = 2;
};

}  // namespace raredazo
