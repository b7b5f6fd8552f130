#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "engine/effects/framework/Biquad.h"
#include "engine/effects/framework/EffectProcessor.h"

namespace raredazo {

// What the analyser publishes, as one plain copy for a reader.
struct InputAnalyzerSnapshot {
    static constexpr int kSpectrumBands = 64;
    static constexpr int kBarkBands = 24;
    // Stands for "no value" in the loudness fields.
    static constexpr double kNoValue = std::numeric_limits<double>::lowest();

    bool snapshotReady = false;
    double peakPercent = 0.0;
    double rmsPercent = 0.0;
    double levelDbu = 0.0;
    double levelDbv = 0.0;
    double levelVolts = 0.0;
    bool loudnessValid = false;
    double momentaryLufs = kNoValue;
    double shortTermLufs = kNoValue;
    double integratedLufs = kNoValue;
    std::int32_t activeChannels = 0;
    bool stereo = false;
    std::array<float, kSpectrumBands> spectrumDb{};
    std::array<float, kBarkBands> barkDb{};
    std::int64_t timestampMs = 0;

    bool operator==(const InputAnalyzerSnapshot&) const = default;
};

// A transparent metering node: passes its input unchanged and measures peak
// and RMS, dBu/dBV/volts, BS.1770 loudness (momentary, short-term, gated
// integrated), a 64-band spectrum and 24 critical bands. Process is the only
// writer of the snapshot; ReadSnapshot may run on any other thread.
class InputAnalyzerEffect : public EffectProcessor {
public:
    static constexpr int kHistoryLength = 4096;
    static constexpr std::array<double, 25> kBarkBandEdgesHz = {20,   100,  200,  300,  400,  510,   630,  770,  920,
                                                                1080, 1270, 1480, 1720, 2000, 2320,  2700, 3150, 3700,
                                                                4400, 5300, 6400, 7700, 9500, 12000, 15500};

    InputAnalyzerEffect();

    void Prepare(double sampleRate, int maxBlockSize) override;
    void Reset() override;
    void Process(float** inputs, float** outputs, int numSamples) QM_NONBLOCKING override;

    bool CanWiden() const override { return false; }
    bool KeepsChannelsSeparate() const override { return true; }

    void SetParam(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string&) const override { return 0.0; }

    std::string GetType() const override { return "input_analyzer"; }
    std::string GetCategory() const override { return "utility"; }

    // A copy of the published values; lock-free, from any thread.
    InputAnalyzerSnapshot ReadSnapshot() const;

    struct GatedLoudness {
        double relativeThresholdLufs = InputAnalyzerSnapshot::kNoValue;
        double integratedLufs = InputAnalyzerSnapshot::kNoValue;
    };
    // BS.1770 gating over the momentary loudness of gating blocks: absolute
    // gate at -70 LUFS, then a relative gate 10 LU below the mean.
    static GatedLoudness ComputeGatedLoudness(std::span<const double> blockLufs);

private:
    using Section = biquad::Section;

    struct Window {
        std::vector<double> ring;
        std::size_t fill = 0;
        std::size_t writeIndex = 0;
        double sum = 0.0;
        void Push(double q);
        void Clear();
    };

    struct Published {
        std::atomic<bool> snapshotReady{false};
        std::atomic<double> peakPercent{0.0};
        std::atomic<double> rmsPercent{0.0};
        std::atomic<double> levelDbu{0.0};
        std::atomic<double> levelDbv{0.0};
        std::atomic<double> levelVolts{0.0};
        std::atomic<bool> loudnessValid{false};
        std::atomic<double> momentaryLufs{InputAnalyzerSnapshot::kNoValue};
        std::atomic<double> shortTermLufs{InputAnalyzerSnapshot::kNoValue};
        std::atomic<double> integratedLufs{InputAnalyzerSnapshot::kNoValue};
        std::atomic<std::int32_t> activeChannels{0};
        std::atomic<bool> stereo{false};
        std::array<std::atomic<float>, InputAnalyzerSnapshot::kSpectrumBands> spectrumDb;
        std::array<std::atomic<float>, InputAnalyzerSnapshot::kBarkBands> barkDb;
        std::atomic<std::int64_t> timestampMs{0};
    };

    void DesignBands();
    void FeedLoudness(const float* left, const float* right, int numSamples);
    void AnalyseSpectrum(const float* left, const float* right, bool mixBoth, int numSamples);
    void RecomputeIntegratedLoudness();

    Published published_;

    double peakEnvelope_ = 0.0;
    double rmsEnvelope_ = 0.0;
    bool stereoState_ = false;
    std::int64_t momentaryLength_ = 1;
    std::int64_t shortTermLength_ = 1;
    std::int64_t hopLength_ = 1;
    std::int64_t samplesSeen_ = 0;
    std::int64_t nextBlockAt_ = 1;
    Window momentary_;
    Window shortTerm_;
    double momentaryLufs_ = InputAnalyzerSnapshot::kNoValue;
    std::array<double, kHistoryLength> history_{};
    int historyCount_ = 0;
    int historyWrite_ = 0;
    std::array<std::array<Section, 2>, 2> kWeighting_{};  // [channel][section]

    // Spectrum state, owned by the audio thread.
    std::array<double, InputAnalyzerSnapshot::kSpectrumBands> goertzelCoeff_{};
    std::array<int, InputAnalyzerSnapshot::kSpectrumBands> barkOfBand_{};  // -1 when outside 20..15500 Hz
    std::array<float, InputAnalyzerSnapshot::kSpectrumBands> spectrumDb_{};
    std::array<float, InputAnalyzerSnapshot::kBarkBands> barkDb_{};
    std::vector<double> weighted_;  // Hann-weighted analysis signal of one block
};

// Registers the "input_analyzer" type.
void RegisterInputAnalyzerEffect();

}  // namespace raredazo
