// Decoding of whole audio files and sample-rate conversion, reported also as
// wall-clock seconds per second of audio ("s_per_audio_s").

#include "engine/foundation/AudioDecoder.h"
#include "engine/foundation/Wav.h"

#include "tests/support/Mp3FrameWriter.h"
#include "tests/support/SignalGenerators.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

using namespace raredazo;

constexpr double kSeconds = 60.0;

void ReportPerAudioSecond(benchmark::State& state, double audioSeconds) {
    state.counters["s_per_audio_s"] = benchmark::Counter(
        audioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DecodeWav60sStereo(benchmark::State& state) {
    const auto frames = static_cast<size_t>(kSeconds * 44100);
    const auto left = test::Sine<float>(220.0, 44100.0, frames, 0.7);
    const auto right = test::Sine<float>(330.0, 44100.0, frames, 0.7);
    const std::vector<uint8_t> bytes = util::EncodeStereo16BitWav(left, right, 44100);
    for (auto _ : state) {
        auto decoded = util::DecodePcmWav(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    ReportPerAudioSecond(state, kSeconds);
}
BENCHMARK(BM_DecodeWav60sStereo)->Unit(benchmark::kMillisecond);

// 60 s of 320 kbit/s stereo frames whose spectra are dense and change from
// frame to frame, so the decoder does the full work of busy music.
std::vector<uint8_t> MakeMp3(double seconds) {
    const auto frameCount = static_cast<size_t>(seconds * test::kMp3SampleRate / test::kMp3SamplesPerFrame);
    test::Mp3FrameWriter writer(2, 185);
    uint32_t state = 0x2545F491u;
    std::vector<test::Mp3Spectrum> spectra(4);
    for (size_t f = 0; f < frameCount; ++f) {
        for (auto& spectrum : spectra) {
            for (size_t line = 0; line < 480; ++line) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                spectrum[line] = static_cast<int8_t>(static_cast<int>(state % 3) - 1);
            }
        }
        writer.AddFrame(spectra);
    }
    return writer.Bytes();
}

void BM_DecodeMp360sStereo(benchmark::State& state) {
    const std::vector<uint8_t> bytes = MakeMp3(kSeconds);
    for (auto _ : state) {
        auto decoded = util::DecodeMp3(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    ReportPerAudioSecond(state, kSeconds);
}
BENCHMARK(BM_DecodeMp360sStereo)->Unit(benchmark::kMillisecond);

// 10 s of stereo from 44.1 kHz to 48 kHz; the argument is the quality
// (0 linear, 1 medium sinc, 2 high sinc).
void BM_ConvertToSampleRate(benchmark::State& state) {
    constexpr double seconds = 10.0;
    const auto frames = static_cast<size_t>(seconds * 44100);
    util::DecodedWav audio;
    audio.sampleRate = 44100.0;
    audio.channels = 2;
    audio.bitsPerSample = 16;
    audio.samples = {test::Sine(220.0, 44100.0, frames, 0.7), test::Sine(5000.0, 44100.0, frames, 0.3)};
    const auto quality = static_cast<SampleRateConversionQuality>(state.range(0));
    for (auto _ : state) {
        auto converted = util::ConvertToSampleRate(audio, 48000.0, quality);
        benchmark::DoNotOptimize(converted);
    }
    ReportPerAudioSecond(state, seconds);
}
BENCHMARK(BM_ConvertToSampleRate)->ArgName("quality")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace
