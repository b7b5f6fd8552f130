#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/effects/cabinets/CabinetFilters.h"
#include "engine/effects/cabinets/ConvolutionParams.h"
#include "engine/effects/cabinets/RealtimeConvolver.h"
#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectProcessor.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

// Impulse length grades shared by the cabinet and the convolution reverb.
enum class IRQuality : std::int32_t { Economy = 0, Standard = 1, High = 2, Full = 3 };

// The impulse-response cabinet ("cab_ir"): one or two cabinet impulses
// (slots A and B) blended, with a speaker drive before the convolvers, time
// alignment of slot B, per-slot level, pan, polarity and mic emulation, low
// and high cut, an "air" boost and a dry/wet mix.
//
// Impulses are read, trimmed, resampled, normalised and built into convolvers
// by the loads, Prepare and the deferred rebuild, never on the audio thread;
// every change of impulse after the first cross-fades from the old sound over
// 30 ms.
class IRCabEffect : public EffectProcessor {
public:
    struct ConvolverBuildSettings {
        double sampleRate = 48000.0;
        std::int32_t blockSize = 512;
        IRQuality quality = IRQuality::Standard;
        bool normalise = true;
        bool lowLatency = true;
    };

    // One slot's impulse as the loads store it.
    struct SlotImpulse {
        std::vector<float> left;
        std::vector<float> right;  // empty for a mono file
        bool stereo = false;
        double sampleRate = 48000.0;
    };

    // Rebuild of every loaded slot with changed settings, built off the audio thread.
    class ConvolverRebuild : public DeferredRebuild {
    public:
        void Build() override;

        std::uint64_t generation = 0;
        ConvolverBuildSettings settings;
        SlotImpulse slotA;
        SlotImpulse slotB;
        RealtimeConvolver aLeft, aRight, bLeft, bRight;
    };

    IRCabEffect();
    ~IRCabEffect() override;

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
    bool LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& files) override;
    bool HasResource() const override;
    std::filesystem::path GetResourcePath() const override { return slots_[0].path; }
    std::int32_t GetLatencySamples() const override { return slots_[0].convLeft.LatencySamples(); }

    std::string GetType() const override { return "cab_ir"; }
    std::string GetCategory() const override { return "cab"; }

    // Reads one impulse file into a slot's impulse; the output is written only on
    // success. `why` receives the reader's reason for a refused header, if any.
    static bool LoadWavFileInto(const std::filesystem::path& path, SlotImpulse& out, std::string* why = nullptr);
    // Trims one channel to the quality's length (at the 99.9 % energy point plus
    // 256 samples when that is earlier) and fades its last 64 samples out.
    static std::vector<float> GetProcessedImpulse(const std::vector<float>& impulse, double sampleRate,
                                                  IRQuality quality, double fallbackSampleRate);
    // Trims, resamples and normalises a slot's impulse and installs it into two convolvers.
    static bool BuildConvolverPair(const ConvolverBuildSettings& settings, const SlotImpulse& impulse,
                                   RealtimeConvolver& left, RealtimeConvolver& right);

    std::int32_t CrossfadeLength() const { return crossfadeLength_; }
    std::int32_t CrossfadeRemaining() const { return crossfadeRemaining_; }

private:
    // The row of ir_cab::kParams that a key names.
    static consteval std::size_t Row(std::string_view key) { return RowOf(ir_cab::kParams, key); }

    struct Slot {
        SlotImpulse impulse;
        std::filesystem::path path;
        RealtimeConvolver convLeft, convRight;
        RealtimeConvolver previousLeft, previousRight;
        bool previousValid = false;
    };

    bool LoadOne(const std::filesystem::path& path);
    bool LoadSlots(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& paths);
    bool SlotAUsable() const;
    bool SlotBActive() const;
    ConvolverBuildSettings CurrentSettings() const;
    void TakePendingSettings(bool takeQuality);
    void RequestRebuildSetting(std::atomic<std::int32_t>& pending, std::int32_t current, std::int32_t requested);
    void CaptureOutgoingSound();
    void EmptySlot(Slot& slot);
    void ArmCrossfade();
    void UpdateAirCoefficients();
    void UpdateCabFilterCoefficients();
    void UpdateMicCoefficients();
    void ClearFilterStates();
    void ProcessChunk(const float* inLeft, const float* inRight, float* outLeft, float* outRight, int n) noexcept;
    void PassThrough(const float* inLeft, const float* inRight, float* outLeft, float* outRight, int n) noexcept;
    void SettleLane() const;
    void RunPairs(RealtimeConvolver& a, const float* inA, float* outA, RealtimeConvolver& b, const float* inB,
                  float* outB, int n) noexcept;

    Slot slots_[2];

    std::int32_t quality_ = static_cast<std::int32_t>(IRQuality::Standard);
    bool normalise_ = true;
    bool lowLatency_ = true;
    std::atomic<std::int32_t> pendingQuality_{-1};
    std::atomic<std::int32_t> pendingNormalise_{-1};
    std::atomic<std::int32_t> pendingLowLatency_{-1};

    std::uint64_t generation_ = 0;
    bool prepared_ = false;
    bool loadedBefore_ = false;
    std::int32_t crossfadeLength_ = 1440;
    std::int32_t crossfadeRemaining_ = 0;
    bool dualMono_ = false;

    // Parameters.
    double mix_ = 1.0;
    double irBlend_ = 0.0;
    double lowCutHz_ = 20.0;
    double highCutHz_ = 20000.0;
    double slotGain_[2] = {1.0, 1.0};
    double slotPan_[2] = {0.0, 0.0};
    bool lrSplit_ = false;
    bool slotPolarity_[2] = {false, false};
    bool autoGainComp_ = true;
    double outputGain_ = 1.0;
    double air_ = 0.0;
    int airMode_ = 0;
    bool micEmulation_ = false;
    double micRadial_[2] = {0.0, 0.0};
    double micProximity_[2] = {0.0, 0.0};

    // Filters.
    bool airActive_ = false;
    bool lowCutActive_ = false;
    bool highCutActive_ = false;
    biquad::StereoSection airShelf_, airPeak_, lowCut_, highCut_;
    biquad::StereoSection micShelf_[2], micPeak_[2];

    SpeakerDrive drive_;
    IrSlotAlignment alignment_;

    // Scratch, sized to the maximum block by Prepare.
    std::vector<float> inLeft_, inRight_, dryLeft_, dryRight_;
    std::vector<float> outA_[2], outB_[2], prevOutA_[2], prevOutB_[2];
    ConvolverPairLanes pairLanes_;
};

}  // namespace raredazo
