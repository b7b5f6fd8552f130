#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/effects/cabinets/ConvolutionParams.h"
#include "engine/effects/cabinets/IRCabEffect.h"
#include "engine/effects/cabinets/RealtimeConvolver.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/framework/TailFade.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// The convolution reverb ("reverb_ir"): a room impulse per channel, or four
// (each input to each output) from a file of four or more channels, then a
// one-pole tone filter on the wet signal and a dry/wet mix. Impulses are
// always normalised; "quality" caps their length and "lowLatency" picks the
// convolver mode, both applied through a deferred rebuild. A new file
// replaces the impulse at once, without a crossfade. New convolvers, rebuilt
// or loaded, start from silence while the old ones' tail fades out over 5 ms.
class IRReverbEffect : public EffectProcessor {
public:
    // Paths: 0 left->left, 1 right->left, 2 left->right, 3 right->right.
    struct ImpulseSet {
        std::array<std::vector<float>, 4> impulses;
    };
    using Convolvers = std::array<RealtimeConvolver, 4>;  // LL, RR, RL, LR

    struct ConvolverBuildSettings {
        double sampleRate = 48000.0;
        std::int32_t blockSize = 512;
        std::int32_t quality = static_cast<std::int32_t>(IRQuality::Standard);
        bool lowLatency = true;
    };

    class ConvolverRebuild : public DeferredRebuild {
    public:
        void Build() override;

        std::uint64_t generation = 0;
        ConvolverBuildSettings settings;
        bool trueStereo = false;
        std::shared_ptr<const ImpulseSet> impulses;
        std::unique_ptr<Convolvers> convolvers;
        // Convolvers whose tail has faded out, freed with the record.
        std::unique_ptr<Convolvers> retired;
    };

    IRReverbEffect();
    ~IRReverbEffect() override;

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool KeepsChannelsSeparate() const override { return true; }
    void SetDualMono(bool dualMono) override { dualMono_ = dualMono; }

    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;

    std::unique_ptr<DeferredRebuild> TakeDeferredRebuild() override;
    void CommitDeferredRebuild(DeferredRebuild& rebuild) override;

    bool LoadResource(const std::filesystem::path& file) override;
    bool HasResource() const override { return convolvers_[0].ready && convolvers_[1].ready; }
    std::filesystem::path GetResourcePath() const override { return path_; }
    std::int32_t GetLatencySamples() const override { return convolvers_[0].LatencySamples(); }

    std::string GetType() const override { return "reverb_ir"; }
    std::string GetCategory() const override { return "reverb"; }

    // The first min(maxLength, length) samples, the last fadeLength of them
    // faded linearly to an exact 0.
    static std::vector<float> TruncateAndFade(const std::vector<float>& impulse, std::uint64_t maxLength,
                                              std::uint64_t fadeLength);
    // Caps, fades and normalises the set (already at the settings' rate) into the convolvers.
    static bool BuildConvolvers(const ConvolverBuildSettings& settings, const ImpulseSet& set, bool trueStereo,
                                Convolvers& convolvers);

    bool TrueStereo() const { return trueStereo_; }
    float ToneCoefficient() const { return toneCoefficient_; }
    const Convolvers& CurrentConvolvers() const { return convolvers_; }

private:
    // The row of ir_reverb::kParams that a key names.
    static consteval std::size_t Row(std::string_view key) { return RowOf(ir_reverb::kParams, key); }

    struct ParsedFile {
        std::shared_ptr<const ImpulseSet> set;
        bool trueStereo = false;
        double sampleRate = 48000.0;
        std::uint16_t channels = 0;
    };

    bool LoadWavFile(const std::filesystem::path& path, ParsedFile& parsed) const;
    // The set at the engine's rate, resampled when the rates differ by more than 1 Hz; null on failure.
    static std::shared_ptr<const ImpulseSet> PlaybackSet(const std::shared_ptr<const ImpulseSet>& source,
                                                         bool trueStereo, double impulseRate, double engineRate);
    bool EnsurePlaybackImpulses();
    bool SourceUsable() const;
    ConvolverBuildSettings Settings(bool usePending) const;
    void TakePendingSettings();
    void SetRebuildSetting(std::atomic<std::int32_t>& pending, std::int32_t current, std::int32_t requested);
    void UpdateToneCoefficient();
    void ProcessChunk(const float* inL, const float* inR, float* outL, float* outR, int n) noexcept;
    void SettleLane() const;
    void HandOver(Convolvers& fresh);
    bool HoldsOutgoing() const;
    void EndFade() noexcept;
    void RunPair(RealtimeConvolver& a, const float* inA, float* outA, RealtimeConvolver& b, const float* inB,
                 float* outB, int n) noexcept;

    Convolvers convolvers_;
    // The convolvers that new ones replaced, playing out their tail under the
    // fade; kept until the rebuild cycle takes them away.
    Convolvers outgoing_;
    bool outgoingTrueStereo_ = false;
    TailFade tailFade_;
    std::shared_ptr<const ImpulseSet> source_;
    std::shared_ptr<const ImpulseSet> playback_;
    double playbackEngineRate_ = 0.0;
    double playbackImpulseRate_ = 0.0;
    std::filesystem::path path_;
    double impulseRate_ = 48000.0;
    std::uint16_t channels_ = 0;
    bool trueStereo_ = false;
    bool dualMono_ = false;

    std::vector<float> inLeft_, inRight_;
    ConvolverPairLanes pairLanes_;
    std::array<std::vector<float>, 4> wet_;
    std::array<std::vector<float>, 4> outgoingWet_;

    double mix_ = 0.3;
    double outputGain_ = 1.0;
    float tone_ = 1.0f;
    float toneCoefficient_ = 1.0f;
    float toneState_[2] = {0.0f, 0.0f};

    std::int32_t quality_ = static_cast<std::int32_t>(IRQuality::Standard);
    bool lowLatency_ = true;
    std::atomic<std::int32_t> pendingQuality_{-1};
    std::atomic<std::int32_t> pendingLowLatency_{-1};
    std::uint64_t generation_ = 0;
    bool prepared_ = false;
};

}  // namespace raredazo
