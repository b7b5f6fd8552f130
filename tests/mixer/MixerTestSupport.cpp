/*
 * Provides the controllable effects and the helpers that mixer tests build on. Tests name the
 * registered types in a preset, load it with LoadSettled and read samples from Render, while
 * process-wide counters record how many effects live and which were destroyed on a marked thread.
 * One effect class serves all simple types and switches its behaviour on the type string.
 */
#include "tests/mixer/MixerTestSupport.h"

#include <chrono>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/composite/CompositeEffectProcessor.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo::mixer_test {

// Each thread has its own copy, which starts false. An effect's destructor therefore counts only
// on a thread that has raised the flag itself.
thread_local bool tOnAudioThread = false;

std::atomic<int>& DestroyedOnAudioThread() {
    static std::atomic<int> count{0};
    return count;
}

std::atomic<int>& LiveTestEffects() {
    static std::atomic<int> count{0};
    return count;
}

std::atomic<int>& TestEffectDestructionDelayMs() {
    static std::atomic<int> delay{0};
    return delay;
}

namespace {

class Rebuild : public DeferredRebuild {
public:
    void Build() override { built = true; }
    bool built = false;
};

}  // namespace

void RegisterMixerTestEffects() {
    // The registry is shared by the whole process, so many tests may call this but the types are
    // added once.
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterAllEffects();
        for (const auto& type : {kScale, kEcho, kMainThread, kNaN, kRebuild, kThrows}) {
            EffectTypeInfo info;
            info.id = type;
            info.name = type;
            info.category = type == kEcho ? "delay" : "utility";
            // Only kScale declares gain in the registry, although SetParam accepts it for every
            // type.
            if (type == kScale) {
                ParameterDef gain;
                gain.key = "gain";
                gain.defaultValue = 1.0;
                info.parameters.push_back(gain);
            }
            // The type is captured by copy because the factory outlives this loop and its
            // temporary list.
            EffectRegistry::Instance().Register(type, info, [type] { return std::make_unique<MixerTestEffect>(type); });
        }
        EffectTypeInfo composite;
        composite.id = kComposite;
        composite.name = kComposite;
        composite.category = "utility";
        // Each creation builds its own definition, with one echo effect as the inner chain.
        EffectRegistry::Instance().Register(kComposite, composite, [] {
            CompositeEffectDefinition definition;
            definition.id = kComposite;
            definition.category = "utility";
            definition.innerGraph = ChainPreset({{"inner-echo", kEcho}}).graph;
            return std::make_unique<CompositeEffectProcessor>(definition);
        });
    });
}

MixerTestEffect::MixerTestEffect(std::string t) : type(std::move(t)) {
    LiveTestEffects().fetch_add(1);
}

// The delay comes before the counter drops, so an effect that is slow to go still counts as live
// while it sleeps.
MixerTestEffect::~MixerTestEffect() {
    if (const int delay = TestEffectDestructionDelayMs().load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    LiveTestEffects().fetch_sub(1);
    if (tOnAudioThread) DestroyedOnAudioThread().fetch_add(1);
}

void MixerTestEffect::Prepare(double rate, int block) {
    // Thrown before anything is stored, so a refused call leaves the rate and block size as they
    // were.
    if (type == kThrows) throw std::runtime_error("refuses to prepare");
    sampleRate = rate;
    maxBlockSize = block;
}

void MixerTestEffect::Process(float** inputs, float** outputs, int n) {
    processCalls.fetch_add(1, std::memory_order_relaxed);
    lastBlock.store(n, std::memory_order_relaxed);
    if (n > largestBlock.load(std::memory_order_relaxed)) largestBlock.store(n, std::memory_order_relaxed);
    const float g = static_cast<float>(gain.load(std::memory_order_relaxed));
    // A null output is skipped and a null input reads as silence. Each sample is read before its
    // slot is written, so a channel may be processed in place.
    for (int c = 0; c < 2; ++c) {
        if (outputs[c] == nullptr) continue;
        for (int i = 0; i < n; ++i) {
            const float x = inputs[c] != nullptr ? inputs[c][i] : 0.0f;
            outputs[c][i] = type == kNaN ? std::numeric_limits<float>::quiet_NaN() : x * g;
        }
    }
}

void MixerTestEffect::ProcessMono(float* input, float* output, int n) {
    // The one input feeds both channels and the second output is null, so Process writes one
    // channel and counts a single call.
    float* in[2] = {input, input};
    float* out[2] = {output, nullptr};
    Process(in, out, n);
}

void MixerTestEffect::SetParam(const std::string& key, double value) {
    if (key == "gain") gain.store(value, std::memory_order_relaxed);
    // The conversion drops any fraction, so 12.7 is reported as 12.
    if (key == "latency") latency.store(static_cast<std::int32_t>(value), std::memory_order_relaxed);
    if (key == "rebuild") rebuildRequested = value != 0.0;
}

double MixerTestEffect::GetParam(const std::string& key) const {
    return key == "gain" ? gain.load(std::memory_order_relaxed) : 0.0;
}

// A request is handed out once: it is cleared here, and later calls return null until the rebuild
// parameter is set again. Types other than kRebuild leave the request standing and return null.
std::unique_ptr<DeferredRebuild> MixerTestEffect::TakeDeferredRebuild() {
    if (type != kRebuild || !rebuildRequested) return nullptr;
    rebuildRequested = false;
    return std::make_unique<Rebuild>();
}

void MixerTestEffect::CommitDeferredRebuild(DeferredRebuild&) {
    ++commits;
}

// Gives null when the processor is of another class, so callers can test the result.
MixerTestEffect* AsTest(EffectProcessor* processor) {
    return dynamic_cast<MixerTestEffect*>(processor);
}

Stereo::Stereo(int frames, float l, float r)
    : left(static_cast<std::size_t>(frames), l),
      right(static_cast<std::size_t>(frames), r),
      pointers{left.data(), right.data()} {}

std::unique_ptr<MultiPresetMixer> PreparedMixer(int blockSize, bool multiThreaded) {
    // Registration comes first so that the test types are known before the mixer is built and
    // prepared.
    RegisterMixerTestEffects();
    auto mixer = std::make_unique<MultiPresetMixer>();
    mixer->SetMultiThreadedProcessingEnabled(multiThreaded);
    mixer->Prepare(44100.0, blockSize);
    return mixer;
}

void LoadSettled(MultiPresetMixer& mixer, const Preset& preset, const std::string& id) {
    mixer.PreparePresetSwap(preset, id, preset.name);
    mixer.CommitPresetSwap();
    // Renders silence for more than 1024 frames whatever the block size: 512 gives 3 blocks or
    // 1536 frames, 2048 gives one block. The mixer must be prepared already, as the block size is
    // used as a divisor.
    Render(mixer, mixer.GetMaxBlockSize(), 0.0f, 0.0f, 1024 / mixer.GetMaxBlockSize() + 1);
}

Stereo Render(MultiPresetMixer& mixer, int n, float left, float right, int blocks) {
    Stereo out(n);
    for (int b = 0; b < blocks; ++b) {
        // The input is filled anew for each block, so nothing written into it carries over. The
        // output is reused, and the caller gets only the last block.
        Stereo in(n, left, right);
        mixer.Process(in.data(), out.data(), n);
    }
    return out;
}

}  // namespace raredazo::mixer_test
