#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace raredazo {
class MultiPresetMixer;
}

// Rendering demo audio through the live chain faster than real time, and the
// waveform peaks that the practice tools show. Message-thread work; nothing
// here is for the audio thread.
namespace raredazo::controller_detail {

struct OfflineRenderBuffer {
    std::string sourceId;
    std::string title;
    double sampleRate = 0.0;
    std::vector<std::vector<float>> channels;
};

// 44100, 48000, 88200, 96000, 176400 or 192000 once rounded.
bool IsSupportedDemoRenderSampleRate(double rate);
// The rate a render request asks for ("renderSampleRate"), else the device
// rate; 0 with the reason in `error` when it cannot be used.
double ResolveDemoRenderSampleRate(const nlohmann::json& request, double deviceRate, std::string& error);
// Decodes, converts at the highest quality and trims the silent end.
std::optional<OfflineRenderBuffer> PrepareOfflineRenderBuffer(const std::vector<std::uint8_t>& bytes, double targetRate,
                                                              const std::string& sourceId, const std::string& title,
                                                              std::string& error);
// Frames up to and including the last one above the threshold; all of them
// when the silent end is shorter than `minimumTrailingFrames`; 0 when silent.
std::uint64_t FindTrailingAudibleFrameCount(const std::vector<float>& left, const std::vector<float>& right,
                                            float threshold, std::uint64_t minimumTrailingFrames);
void TrimOfflineRenderBufferTrailingSilence(OfflineRenderBuffer& buffer, float threshold,
                                            std::uint64_t minimumTrailingFrames);
// Runs the buffer and a tail through the mixer at the buffer's rate while
// holding the engine mutex (the caller must not hold it), then prepares the
// mixer at the live rate again. Throws what the mixer throws.
bool RenderBufferThroughMixer(MultiPresetMixer& mixer, std::mutex& engineMutex, const OfflineRenderBuffer& buffer,
                              int renderBlockSize, double liveSampleRate, int liveBlockSize, double tempoBpm,
                              std::vector<float>& outLeft, std::vector<float>& outRight);
// "<label without .wav>-<kHz>.wav", "demo-audio-48.wav" without a label.
std::string BuildDemoRenderSuggestedFilename(const std::string& label, double sampleRate);
// Up to `peakCount` bucket maxima of |sample| over both channels, in 0..1.
nlohmann::json BuildWaveformPeaks(const std::vector<float>& left, const std::vector<float>& right,
                                  std::size_t peakCount);

}  // namespace raredazo::controller_detail
