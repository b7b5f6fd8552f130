// Decoding of whole audio files and sample-rate conversion, reported also as
// wall-clock seconds per second of audio ("s_per_audio_s").
//
// The file benchmarks load a 60 s stereo file from disk and decode it, as the
// program does with a backing track, and compare the wall time with the command
// line tools built on the same formats and library when they are installed:
// "sox <wav> -t raw /dev/null" and "mpg123 -q -s <mp3> > /dev/null". The counter
// "speed_vs_tool" is the tool's median wall time over ours (the target is 0.8 or
// more); without the tool the counter is absent.

#include "engine/foundation/AudioDecoder.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/Wav.h"

#include "tests/support/Mp3FrameWriter.h"
#include "tests/support/SignalGenerators.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace raredazo;

constexpr double kSeconds = 60.0;

void ReportPerAudioSecond(benchmark::State& state, double audioSeconds) {
    state.counters["s_per_audio_s"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::vector<uint8_t> MakeWav(double seconds) {
    const auto frames = static_cast<size_t>(seconds * 44100);
    const auto left = test::Sine<float>(220.0, 44100.0, frames, 0.7);
    const auto right = test::Sine<float>(330.0, 44100.0, frames, 0.7);
    return util::EncodeStereo16BitWav(left, right, 44100);
}

void BM_DecodeWav60sStereo(benchmark::State& state) {
    const std::vector<uint8_t> bytes = MakeWav(kSeconds);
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

// The benchmark files, written once beside each other in a temporary folder
// that is removed at exit.
class BenchFiles {
public:
    static const BenchFiles& Get() {
        static const BenchFiles files;
        return files;
    }
    std::filesystem::path wav;
    std::filesystem::path mp3;

private:
    BenchFiles() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qm-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder_ = pattern;
        wav = folder_ / "backing-60s.wav";
        mp3 = folder_ / "backing-60s.mp3";
        if (!util::WriteFileAtomic(wav, MakeWav(kSeconds)) || !util::WriteFileAtomic(mp3, MakeMp3(kSeconds)))
            std::abort();
    }
    ~BenchFiles() {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    std::filesystem::path folder_;
};

// Runs a command line tool with its output thrown away; its wall time in
// seconds, or nothing when it is not installed or fails.
std::optional<double> RunTool(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Loads and decodes `file` as the program does. Each iteration also runs
// `tool` (outside the timed part), so that both medians come from the same
// stretch of time on a machine whose load may change.
void LoadAndDecode(benchmark::State& state, const std::filesystem::path& file, const std::vector<std::string>& tool) {
    std::vector<double> ours;
    std::vector<double> theirs;
    bool toolRuns = true;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto decoded = util::DecodeAudioFile(file);
        ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!decoded) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(decoded);
        state.PauseTiming();
        decoded.reset();
        if (toolRuns) {
            const auto t = RunTool(tool);
            toolRuns = t.has_value();
            if (t) theirs.push_back(*t);
        }
        state.ResumeTiming();
    }
    if (toolRuns && !theirs.empty()) {
        state.counters["ours_median_ms"] = Median(ours) * 1e3;
        state.counters["tool_median_ms"] = Median(theirs) * 1e3;
        state.counters["speed_vs_tool"] = Median(theirs) / Median(ours);
    }
    ReportPerAudioSecond(state, kSeconds);
}

void BM_LoadWavFile60sStereoVsSox(benchmark::State& state) {
    const auto& files = BenchFiles::Get();
    LoadAndDecode(state, files.wav, {"sox", files.wav.string(), "-t", "raw", "/dev/null"});
}
BENCHMARK(BM_LoadWavFile60sStereoVsSox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);

void BM_LoadMp3File60sStereoVsMpg123(benchmark::State& state) {
    const auto& files = BenchFiles::Get();
    LoadAndDecode(state, files.mp3, {"mpg123", "-q", "-s", files.mp3.string()});
}
BENCHMARK(BM_LoadMp3File60sStereoVsMpg123)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(11);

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

}  // namespace
