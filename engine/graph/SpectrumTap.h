#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace raredazo {

// Display spectrum analyser for one watched node: the audio thread pushes
// samples into a ring, the message thread turns the newest samples into 128
// smoothed band levels in dB between 20 Hz and 20 kHz (floor -96).
class SpectrumTap {
public:
    static constexpr int kBands = 128;
    static constexpr std::size_t kRingSize = 32768;
    static constexpr float kFloorDb = -96.0f;

    using Clock = std::chrono::steady_clock;

    struct SpectrumBand {
        std::int32_t loBin = 0;
        std::int32_t hiBin = 0;
        double position = 0.0;
        float tiltDb = 0.0f;
        bool disabled = false;
    };

    SpectrumTap();
    ~SpectrumTap();

    static std::int32_t FftSizeFor(double sampleRate);
    static double BinFrequencyHz(int band);

    // Audio thread (or a pool worker): one store per sample, no allocation.
    void Push(const float* left, const float* right, int count);

    // Message thread.
    void Restart();
    void Configure(double sampleRate);
    void ComputeTarget();
    void Analyze(double sampleRate, std::array<float, kBands>& out, Clock::time_point now);

    std::uint64_t WriteCount() const { return writeCount.load(std::memory_order_acquire); }
    std::int32_t FftSize() const { return fftSize; }
    const std::array<SpectrumBand, kBands>& Bands() const { return bands; }
    const std::array<float, kBands>& Target() const { return target; }

private:
    struct FftTables;

    // Samples are relaxed atomics: a sample that the pusher overwrites while the
    // analyser reads it only disturbs one display frame, without a data race.
    std::unique_ptr<std::atomic<float>[]> ring;
    std::atomic<std::uint64_t> writeCount{0};
    std::uint64_t readStart = 0;
    std::uint64_t analyzedCount = 0;
    Clock::time_point targetTime{};
    Clock::time_point analyzeTime{};
    bool smoothingPrimed = false;
    double configuredRate = 0.0;
    std::int32_t fftSize = 0;
    std::unique_ptr<FftTables> fftPlan;
    std::vector<float> window;
    std::vector<std::complex<float>> fftInput;
    std::vector<std::complex<float>> fftOutput;
    std::vector<float> power;
    std::array<SpectrumBand, kBands> bands{};
    std::array<float, kBands> target{};
    std::array<float, kBands> display{};
};

}  // namespace raredazo
