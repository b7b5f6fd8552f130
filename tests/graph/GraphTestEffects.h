#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/graph/SignalGraph.h"
#include "engine/graph/SignalGraphExecutor.h"

namespace raredazo::graph_test {

// Type identifiers of the test effects, registered by RegisterTestEffects().
inline const std::string kGain = "qm-test-gain";        // linear "gain"; mono-capable; gets twins
inline const std::string kDelay = "qm-test-delay";      // delays by "latency" samples and reports it
inline const std::string kWidener = "qm-test-widener";  // right = -left: can widen
inline const std::string kNoteProducer = "qm-test-notes-out";
inline const std::string kNoteAcceptor = "qm-test-notes-in";
inline const std::string kMainThread = "qm-test-main-thread";  // prepared and loaded on the message thread
inline const std::string kRebuilder = "qm-test-rebuild";       // hands out a deferred rebuild when asked
inline const std::string kThrowing = "qm-test-throwing";       // throws from Prepare
inline const std::string kBurner = "qm-test-burner";           // spends "work" iterations per sample
inline const std::string kTempo = "qm-test-tempo";             // follows the tempo
inline const std::string kStereoKeeper = "qm-test-keeper";     // keeps channels separate: never a twin
inline const std::string kScribbler = "qm-test-scribbler";     // like kGain, then overwrites its input channels

inline const std::string kMixerType = "d7d1e40f-9c79-4582-9a82-d5fa5bbbfb97";
inline const std::string kSplitterType = "f5f2541b-fcea-4cfd-9e62-eeddf583ef4e";
inline const std::string kGainType = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";

// Registers the built-in types and the test types (once per process).
void RegisterTestEffects();

class TestEffect : public EffectProcessor {
public:
    explicit TestEffect(std::string type);

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) override;
    void ProcessMono(float* input, float* output, int numSamples) override;

    bool SupportsMonoProcessing() const override { return type == kGain; }
    bool CanWiden() const override { return type == kWidener; }
    bool KeepsChannelsSeparate() const override { return type == kStereoKeeper; }
    void SetDualMono(bool on) override { dualMono = on; }
    void SetInputLayout(ChannelLayout layout) override { layouts.push_back(layout); }

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string& key, const std::string& value) override;
    double GetParam(const std::string& key) const override;
    std::string GetConfig(const std::string& key) const override;

    std::unique_ptr<DeferredRebuild> TakeDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild& rebuild) override;

    bool LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& files) override;
    bool HasResource() const override { return hasResource; }
    bool RequiresMainThreadLoad() const override { return type == kMainThread; }
    std::int32_t GetLatencySamples() const override { return latency; }

    const NoteBlock* GetNoteOutput() const override { return type == kNoteProducer ? &notes : nullptr; }
    bool AcceptsNoteInput() const override { return type == kNoteAcceptor; }
    void SetNoteInput(std::span<const NoteBlock* const> blocks) override;

    std::string GetType() const override { return type; }
    std::string GetCategory() const override { return "utility"; }

    const std::string type;
    std::map<std::string, double> params;
    std::vector<std::pair<std::string, std::string>> configLog;
    std::vector<ChannelLayout> layouts;
    bool dualMono = false;
    bool hasResource = true;
    int loadCalls = 0;
    std::vector<ResourceRef> loadedRefs;
    std::vector<std::filesystem::path> loadedPaths;
    std::thread::id loadThread;
    std::atomic<int> prepareCalls{0};
    std::thread::id prepareThread;
    int resetCalls = 0;
    int processCalls = 0;
    int monoCalls = 0;
    int lastNoteInputs = -1;
    bool rebuildPending = false;
    int commits = 0;

private:
    std::int32_t latency = 0;
    double gain = 1.0;
    int work = 0;
    std::vector<float> delayL, delayR;
    std::size_t delayPos = 0;
    NoteBlock notes;
};

TestEffect* AsTest(EffectProcessor* processor);

// Graph building helpers.
GraphNode Node(const std::string& id, const std::string& type);
GraphEdge Edge(const std::string& from, const std::string& to, double gain = 1.0, int toPort = 0);
// A serial chain __input__ -> ids... -> __output__ of the given types.
SignalGraph Chain(const std::vector<std::pair<std::string, std::string>>& nodes);

// Planar stereo buffers for Process.
struct StereoBlock {
    explicit StereoBlock(int frames, float left = 0.0f, float right = 0.0f);
    float** data() { return pointers; }
    std::vector<float> left, right;
    float* pointers[2];
};

}  // namespace raredazo::graph_test
