#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/effects/framework/EffectProcessor.h"
#include "engine/effects/pitch/PitchParams.h"
#include "engine/effects/pitch/StftPitchShifter.h"
#include "engine/foundation/Realtime.h"

namespace raredazo {

namespace detail {

struct StftTransposeOptions {
    int mode = 0;            // 0 low latency, 1 polyphonic (longer frames)
    double quefrency = 0.0;  // seconds
    double timbre = 1.0;     // formant factor
    bool normalize = true;
};

// One streaming channel of the STFT pitch shifter. Every frame geometry is
// built by Prepare, so a change of shift or mode on the audio thread only
// switches to another prepared pipeline and restarts it.
class StftTransposeChannel {
public:
    static int GetExpectedLatencySamples(int semitones, int mode);

    // Allocates every pipeline and buffer for the rate.
    void Prepare(double rate, int block);
    void Configure(int semitones, const StftTransposeOptions& options);
    void RebuildPipeline();
    void ApplyCoreOptions();
    void Reset();
    void Process(const float* in, float* out, int n);

    bool Ready() const { return active_ != nullptr; }
    int Latency() const { return latency; }

    double sampleRate = 48000.0;
    int blockSize = 512;
    int semitones = 0;
    int fillCount = 0;
    int latency = 768;
    double pitchFactor = 1.0;
    int hop = 64;
    int analysisSize = 1024;
    int synthesisSize = 256;
    int overlap = 4;
    int mode = 0;
    double quefrency = 0.0;
    double timbre = 1.0;
    bool normalize = true;

private:
    static int GeometryIndex(int semitones, int mode);
    void SynthesisBlock();

    std::array<stft::StftPitchShifter, 4> pipelines_;
    stft::StftPitchShifter* active_ = nullptr;
    std::vector<double> inputWindow_, outputWindow_;
    std::vector<float> inputBlock_;
    std::vector<double> queue_;
    std::size_t queueMask_ = 0;
    std::size_t queueRead_ = 0, queueWrite_ = 0;
};

}  // namespace detail

// "transpose_stft": whole-semitone transposition of two channels by the STFT
// pitch shifter, with a dry/wet mix and formant (timbre) controls.
class StftTransposeEffect : public EffectProcessor {
public:
    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }
    void SetParam(const std::string& key, double value) override;
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string& key) const override;
    std::int32_t GetLatencySamples() const override { return prepared_ ? latency_.load() : 0; }

    std::string GetType() const override { return "transpose_stft"; }
    std::string GetCategory() const override { return "pitch"; }

private:
    detail::StftTransposeOptions Options() const;

    int semitones_ = 0;
    int mode_ = 0;
    double mix_ = 1.0;
    double quefrencyMs_ = 0.0;
    double timbre_ = 1.0;
    double normalize_ = 1.0;
    std::atomic<bool> semitonesChanged_{false};
    std::atomic<bool> optionsChanged_{false};
    std::atomic<int> latency_{0};
    bool prepared_ = false;
    int appliedSemitones_ = 0;
    int appliedMode_ = 0;
    double appliedMix_ = 1.0;
    double appliedQuefrencyMs_ = 0.0;
    double appliedTimbre_ = 1.0;
    bool appliedNormalize_ = true;
    std::array<detail::StftTransposeChannel, 2> channels_;
    std::vector<float> wet0_, wet1_, in0_, in1_;
};

}  // namespace raredazo
