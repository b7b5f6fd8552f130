#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/effects/framework/NoteBlock.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// A resource reference of a graph node (engine/effects/framework/ResourceRef.h).
struct ResourceRef;

// Input layout of a processor: Mono means both input channels carry the same signal.
enum class ChannelLayout : int { Mono = 0, Stereo = 1 };

// Automation range of a parameter; step 0 means continuous.
struct ParamRange {
    double min = 0.0;
    double max = 0.0;
    double step = 0.0;

    bool operator==(const ParamRange&) const = default;
};

// Heavy work an effect cannot do on the audio path. The effect hands out a
// snapshot of what the work needs; Build() runs on the message thread without
// the engine lock and the result is committed back under the lock.
class DeferredRebuild {
public:
    virtual ~DeferredRebuild() = default;
    virtual void Build() = 0;

    // Process-wide count of rebuild requests; the controller polls it to learn
    // that some effect has work pending.
    static std::atomic<std::uint64_t>& Requests();
};

using RuntimeConfigChangedCallback = std::function<void(const std::string& key, const std::string& value)>;

// Abstract base of every effect node of a signal graph.
class EffectProcessor {
public:
    EffectProcessor() = default;
    EffectProcessor(const EffectProcessor&) = delete;
    EffectProcessor& operator=(const EffectProcessor&) = delete;
    virtual ~EffectProcessor() = default;

    virtual void Prepare(double sampleRate, int maxBlockSize) = 0;
    virtual void Reset() = 0;
    // Audio path: no allocation, no lock, no exception, no file access.
    virtual void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING = 0;

    virtual bool SupportsMonoProcessing() const { return false; }
    virtual bool CanWiden() const { return true; }
    virtual bool KeepsChannelsSeparate() const { return false; }
    virtual void SetDualMono(bool /*dualMono*/) {}
    virtual void SetInputLayout(ChannelLayout /*layout*/) {}
    virtual void ProcessMono(float* input, float* output, int numSamples) QM_NONBLOCKING;

    virtual void SetParam(const std::string& key, double value) = 0;
    virtual void SetConfig(const std::string& key, const std::string& value) = 0;
    virtual double GetParam(const std::string& key) const = 0;
    virtual std::string GetConfig(const std::string& /*key*/) const { return {}; }
    virtual bool GetAutomationRange(const std::string& /*key*/, ParamRange& /*range*/) const { return false; }
    virtual void SetRuntimeConfigChangedCallback(RuntimeConfigChangedCallback /*callback*/) {}

    virtual std::unique_ptr<DeferredRebuild> TakeDeferredRebuild() { return nullptr; }
    virtual void CommitDeferredRebuild(DeferredRebuild& /*rebuild*/) {}

    virtual bool LoadResource(const std::filesystem::path& /*file*/) { return true; }
    virtual bool LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& files);
    virtual bool RequiresResource() const { return false; }
    virtual bool HasResource() const { return true; }
    virtual bool RequiresMainThreadLoad() const { return false; }
    virtual std::filesystem::path GetResourcePath() const { return {}; }

    virtual std::int32_t GetLatencySamples() const { return 0; }
    virtual bool GetFrequencyResponse(std::span<const double> /*frequenciesHz*/,
                                      std::span<double> /*magnitudesDb*/) const {
        return false;
    }

    virtual const NoteBlock* GetNoteOutput() const { return nullptr; }
    virtual bool AcceptsNoteInput() const { return false; }
    virtual void SetNoteInput(std::span<const NoteBlock* const> /*blocks*/) {}

    virtual std::string GetType() const = 0;
    virtual std::string GetCategory() const = 0;

    // Copies each channel whose input and output are both present (overlap-safe).
    static void CopyStereoInputToOutput(float* const* inputs, float** outputs, int numSamples);

    // Node switched on. Written by the executor; the processor never writes it.
    std::atomic<bool> enabled{true};
    // From the last Prepare; derived classes store them there.
    double sampleRate = 44100.0;
    std::int32_t maxBlockSize = 512;
};

}  // namespace raredazo
