#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/graph/SignalGraph.h"
#include "engine/mixer/MultiPresetMixer.h"
#include "engine/mixer/PresetInstance.h"
#include "engine/presets/Preset.h"
#include "tests/support/ChainPreset.h"

namespace raredazo::mixer_test {

// Test effect types, registered with the built-in catalogue by RegisterMixerTestEffects().
inline const std::string kScale = "qm-mix-scale";             // out = in x "gain"; mono-capable, gets twins
inline const std::string kEcho = "qm-mix-echo";               // category "delay": a voice with tail
inline const std::string kMainThread = "qm-mix-main-thread";  // must be unloaded on the message thread
inline const std::string kNaN = "qm-mix-nan";                 // writes NaN
inline const std::string kRebuild = "qm-mix-rebuild";         // hands out a deferred rebuild when asked
inline const std::string kComposite = "qm-mix-composite";     // a composite whose inner graph holds a kEcho
inline const std::string kThrows = "qm-mix-throws";           // like kScale, but its Prepare always throws

void RegisterMixerTestEffects();

// Set on the thread that plays the audio thread in a test.
extern thread_local bool tOnAudioThread;
// Test effects destroyed while tOnAudioThread was set.
std::atomic<int>& DestroyedOnAudioThread();
// Test effects alive in the process.
std::atomic<int>& LiveTestEffects();
// How long a test effect's destructor sleeps before it counts itself gone (0).
std::atomic<int>& TestEffectDestructionDelayMs();

class MixerTestEffect : public EffectProcessor {
public:
    explicit MixerTestEffect(std::string type);
    ~MixerTestEffect() override;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override {}
    void Process(float** inputs, float** outputs, int numSamples) override;
    void ProcessMono(float* input, float* output, int numSamples) override;
    bool SupportsMonoProcessing() const override { return type == kScale; }
    bool KeepsChannelsSeparate() const override { return type != kScale; }
    bool RequiresMainThreadLoad() const override { return type == kMainThread; }

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;
    std::unique_ptr<DeferredRebuild> TakeDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild& rebuild) override;

    std::int32_t GetLatencySamples() const override { return latency.load(std::memory_order_relaxed); }
    std::string GetType() const override { return type; }
    std::string GetCategory() const override { return type == kEcho ? "delay" : "utility"; }

    const std::string type;
    std::atomic<double> gain{1.0};
    std::atomic<std::int32_t> latency{0};
    std::atomic<int> processCalls{0};
    std::atomic<int> largestBlock{0};
    std::atomic<int> lastBlock{0};
    bool rebuildRequested = false;
    int commits = 0;
};

MixerTestEffect* AsTest(EffectProcessor* processor);

using test::ChainPreset;

// Planar stereo buffers.
struct Stereo {
    explicit Stereo(int frames, float left = 0.0f, float right = 0.0f);
    float** data() { return pointers; }
    std::vector<float> left, right;
    float* pointers[2];
};

// A prepared mixer (44.1 kHz, blocks of 512, single-threaded unless asked) with the test types registered.
std::unique_ptr<MultiPresetMixer> PreparedMixer(int blockSize = 512, bool multiThreaded = false);

// Loads a preset by swap and lets its fade-in finish.
void LoadSettled(MultiPresetMixer& mixer, const Preset& preset, const std::string& id);

// Processes `blocks` blocks of a constant input and returns the last output.
Stereo Render(MultiPresetMixer& mixer, int n, float left, float right, int blocks = 1);

}  // namespace raredazo::mixer_test
