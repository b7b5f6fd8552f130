// Neural model engine: the cost of running models at 48 kHz in 128-frame
// blocks. "core_%" is the share of one core: time per block / (128 / 48000 s).
// The WaveNets also report "GFLOPs" (two per multiply-add of the model, per
// second of processing time); BM_FmaPeak/256 and /512 measure, in the same
// run, what one core's multiply-add units deliver at each vector width, so the
// two counters read as a share of the peak. BM_StandardWaveNetPeakRounds
// gives that share from alternated turns of the two, steadier on a shared
// machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/nam/activations.h"
#include "engine/nam/get_dsp.h"
#include "engine/nam/kernels.h"
#include "engine/nam/model.h"
#include "engine/nam/slimmable.h"
#include "tests/support/NamModelFiles.h"

namespace {

constexpr int kBlock = 128;
constexpr double kRate = 48000.0;

// Multiply-adds per sample of a document made by MakeWaveNetModel: per array
// the rechannel, per layer the dilated convolution, the condition mix-in and
// the layer 1x1, then the array's head convolution.
double WaveNetMultiplyAdds(const nlohmann::json& doc) {
    double total = 0.0;
    for (const auto& array : doc.at("config").at("layers")) {
        const double c = array.at("channels").get<double>();
        const double layers = static_cast<double>(array.at("dilations").size());
        total += array.at("input_size").get<double>() * c;
        total += layers *
                 (c * c * array.at("kernel_size").get<double>() + array.at("condition_size").get<double>() * c + c * c);
        total += c * array.at("head_size").get<double>();
    }
    return total;
}

void RunModel(benchmark::State& state, nam::DSP& model, double multiplyAddsPerSample = 0.0) {
    model.Reset(kRate, kBlock);
    std::vector<double> input(kBlock);
    std::vector<double> output(kBlock);
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> dist(-0.5, 0.5);
    for (auto& v : input) {
        v = dist(rng);
    }
    double* in = input.data();
    double* out = output.data();
    for (auto _ : state) {
        model.process(&in, &out, kBlock);
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    // Seconds per block x blocks per second of audio x 100.
    state.counters["core_%"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / (100.0 * kRate),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (multiplyAddsPerSample > 0.0) {
        state.counters["GFLOPs"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * kBlock * multiplyAddsPerSample * 2.0 * 1e-9,
                               benchmark::Counter::kIsRate);
    }
}

// The middle value of a paired-rounds benchmark's rounds (the upper one of an even count).
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One turn of a paired-rounds benchmark: 8 untimed blocks, then 400 timed
// ones, of the same noise each turn; the time per block in microseconds.
class ModelTurns {
public:
    ModelTurns() : input(kBlock), output(kBlock) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<double> dist(-0.5, 0.5);
        for (auto& v : input) v = dist(rng);
    }
    double BlockMicros(nam::DSP& model) {
        double* in = input.data();
        double* out = output.data();
        for (int i = 0; i < 8; ++i) model.process(&in, &out, kBlock);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kTimedBlocks; ++i) {
            model.process(&in, &out, kBlock);
            benchmark::ClobberMemory();
        }
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
               kTimedBlocks;
    }

private:
    static constexpr int kTimedBlocks = 400;
    std::vector<double> input;
    std::vector<double> output;
};

#if defined(__GNUC__) && defined(__x86_64__)
// The multiply-add peak: independent accumulators held in registers, enough
// of them to cover the latency of both multiply-add units, each updated by
// acc = acc * a + b (a just below 1 keeps the values bounded).
template <int Width>
std::int64_t FmaPeakLoop(std::int64_t rounds, float* sink);

template <>
__attribute__((target("avx2,fma"), noinline)) std::int64_t FmaPeakLoop<256>(std::int64_t rounds, float* sink) {
    constexpr int kAcc = 12;
    __m256 acc[kAcc];
    for (int i = 0; i < kAcc; ++i) {
        acc[i] = _mm256_set1_ps(static_cast<float>(i));
    }
    const __m256 a = _mm256_set1_ps(0.999f);
    const __m256 b = _mm256_set1_ps(0.001f);
    for (std::int64_t r = 0; r < rounds; ++r) {
        for (int i = 0; i < kAcc; ++i) {
            acc[i] = _mm256_fmadd_ps(acc[i], a, b);
        }
    }
    __m256 sum = acc[0];
    for (int i = 1; i < kAcc; ++i) {
        sum = _mm256_add_ps(sum, acc[i]);
    }
    _mm256_storeu_ps(sink, sum);
    return rounds * kAcc * 8;
}

template <>
__attribute__((target("avx512f"), noinline)) std::int64_t FmaPeakLoop<512>(std::int64_t rounds, float* sink) {
    constexpr int kAcc = 16;
    __m512 acc[kAcc];
    for (int i = 0; i < kAcc; ++i) {
        acc[i] = _mm512_set1_ps(static_cast<float>(i));
    }
    const __m512 a = _mm512_set1_ps(0.999f);
    const __m512 b = _mm512_set1_ps(0.001f);
    for (std::int64_t r = 0; r < rounds; ++r) {
        for (int i = 0; i < kAcc; ++i) {
            acc[i] = _mm512_fmadd_ps(acc[i], a, b);
        }
    }
    __m512 sum = acc[0];
    for (int i = 1; i < kAcc; ++i) {
        sum = _mm512_add_ps(sum, acc[i]);
    }
    _mm512_storeu_ps(sink, sum);
    return rounds * kAcc * 16;
}

// Arg: vector width in bits (256: AVX2 with FMA, 512: AVX-512).
void BM_FmaPeak(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    __builtin_cpu_init();
    if ((width == 256 && !(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))) ||
        (width == 512 && !__builtin_cpu_supports("avx512f"))) {
        state.SkipWithError("the processor lacks this vector width");
        return;
    }
    alignas(64) float sink[16];
    constexpr std::int64_t kRounds = 1 << 16;
    std::int64_t multiplyAdds = 0;
    for (auto _ : state) {
        multiplyAdds += width == 256 ? FmaPeakLoop<256>(kRounds, sink) : FmaPeakLoop<512>(kRounds, sink);
        benchmark::DoNotOptimize(sink);
    }
    state.counters["GFLOPs"] =
        benchmark::Counter(static_cast<double>(multiplyAdds) * 2.0 * 1e-9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FmaPeak)->Arg(256)->Arg(512);
#endif

// The standard WaveNet (2 arrays x 10 layers, 16 then 8 channels, kernel 3)
// with the fast tanh the running program uses.
void BM_StandardWaveNet(benchmark::State& state) {
    nam::activations::Activation::enable_fast_tanh();
    const auto doc = raredazo::test::MakeStandardWaveNetModel();
    auto model = nam::get_dsp(doc);
    RunModel(state, *model, WaveNetMultiplyAdds(doc));
}
BENCHMARK(BM_StandardWaveNet);

#if defined(__GNUC__) && defined(__x86_64__)
// The standard WaveNet's share of the multiply-add peak in paired rounds: a
// turn of the peak loop at the vector width of the copy in use, then a turn
// of the model (400 blocks after 8 untimed ones), each about 40 ms. On a
// shared machine a core's speed changes from one second to the next, so a
// model and a peak measured a benchmark apart can disagree by a third;
// "peak_share_%" is the median of the rounds' shares, "GFLOPs" and
// "peak_GFLOPs" the medians of each.
void BM_StandardWaveNetPeakRounds(benchmark::State& state) {
    nam::activations::Activation::enable_fast_tanh();
    const auto doc = raredazo::test::MakeStandardWaveNetModel();
    auto model = nam::get_dsp(doc);
    model->Reset(kRate, kBlock);
    const double flopsPerBlock = WaveNetMultiplyAdds(doc) * 2.0 * kBlock;
    const bool wide = nam::kernels::ActiveCopy() == nam::kernels::Copy::kAvx512;
    if (!wide && nam::kernels::ActiveCopy() != nam::kernels::Copy::kAvx2) {
        state.SkipWithError("the kernels run their plain copy: no peak to compare");
        return;
    }
    state.SetLabel(wide ? "AVX-512" : "AVX2");
    ModelTurns turns;
    alignas(64) float sink[16];
    using Clock = std::chrono::steady_clock;
    auto peakGflops = [&] {
        std::int64_t multiplyAdds = 0;
        const auto start = Clock::now();
        for (int i = 0; i < 256; ++i) {
            multiplyAdds += wide ? FmaPeakLoop<512>(1 << 15, sink) : FmaPeakLoop<256>(1 << 16, sink);
            benchmark::DoNotOptimize(sink);
        }
        return static_cast<double>(multiplyAdds) * 2.0 * 1e-9 /
               std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<double> peaks, models, shares;
    for (auto _ : state) {
        const double peak = peakGflops();
        const double gflops = flopsPerBlock * 1e-3 / turns.BlockMicros(*model);
        peaks.push_back(peak);
        models.push_back(gflops);
        shares.push_back(100.0 * gflops / peak);
    }
    state.counters["peak_share_%"] = Median(shares);
    state.counters["GFLOPs"] = Median(models);
    state.counters["peak_GFLOPs"] = Median(peaks);
}
BENCHMARK(BM_StandardWaveNetPeakRounds)->Iterations(16)->Unit(benchmark::kMillisecond);
#endif

void BM_StandardWaveNetExactTanh(benchmark::State& state) {
    nam::activations::Activation::disable_fast_tanh();
    const auto doc = raredazo::test::MakeStandardWaveNetModel();
    auto model = nam::get_dsp(doc);
    RunModel(state, *model, WaveNetMultiplyAdds(doc));
}
BENCHMARK(BM_StandardWaveNetExactTanh);

// The exact activations against the fast ones in paired rounds: a model
// built with each (a model takes its activations when it is built), timed in
// turns, 400 blocks each after 8 untimed ones; "exact_ratio" is the median of
// the rounds' ratios, steadier on a shared machine than two benchmarks run apart.
void BM_StandardWaveNetTanhRounds(benchmark::State& state) {
    const auto doc = raredazo::test::MakeStandardWaveNetModel();
    nam::activations::Activation::enable_fast_tanh();
    auto fastModel = nam::get_dsp(doc);
    nam::activations::Activation::disable_fast_tanh();
    auto exactModel = nam::get_dsp(doc);
    nam::activations::Activation::enable_fast_tanh();
    fastModel->Reset(kRate, kBlock);
    exactModel->Reset(kRate, kBlock);
    ModelTurns turns;
    std::vector<double> fastUs, ratios;
    for (auto _ : state) {
        const double fast = turns.BlockMicros(*fastModel);
        const double exact = turns.BlockMicros(*exactModel);
        fastUs.push_back(fast);
        ratios.push_back(exact / fast);
    }
    state.counters["fast_us"] = Median(fastUs);
    state.counters["exact_ratio"] = Median(ratios);
}
BENCHMARK(BM_StandardWaveNetTanhRounds)->Iterations(12)->Unit(benchmark::kMillisecond);

void BM_Lstm1x16(benchmark::State& state) {
    nam::activations::Activation::enable_fast_tanh();
    const int h = 16;
    std::vector<float> weights(static_cast<std::size_t>(4 * h * (1 + h) + 6 * h + h + 1), 0.05f);
    nlohmann::json doc = {{"version", "0.5.4"},
                          {"architecture", "LSTM"},
                          {"config", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", h}}},
                          {"weights", weights},
                          {"sample_rate", kRate}};
    auto model = nam::get_dsp(doc);
    RunModel(state, *model);
}
BENCHMARK(BM_Lstm1x16);

// A ConvNet of 16 channels, eight blocks (dilations 1 to 128, kernel 2), ReLU.
void BM_ConvNet16(benchmark::State& state) {
    const int c = 16;
    const std::vector<int> dilations{1, 2, 4, 8, 16, 32, 64, 128};
    std::size_t count = 0;
    for (std::size_t b = 0; b < dilations.size(); ++b) {
        const int in = b == 0 ? 1 : c;
        count += static_cast<std::size_t>(c * in * 2 + c);
    }
    count += static_cast<std::size_t>(c + 1);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
    std::vector<float> weights(count);
    for (auto& w : weights) {
        w = dist(rng);
    }
    nlohmann::json doc = {{"version", "0.5.4"},
                          {"architecture", "ConvNet"},
                          {"config",
                           {{"channels", c},
                            {"dilations", dilations},
                            {"batchnorm", false},
                            {"activation", "ReLU"},
                            {"in_channels", 1},
                            {"out_channels", 1}}},
                          {"weights", weights},
                          {"sample_rate", kRate}};
    auto model = nam::get_dsp(doc);
    RunModel(state, *model);
}
BENCHMARK(BM_ConvNet16);

// A2-layout files (23 leaky-ReLU layers, 3 or 8 channels): the fixed-shape
// model the loader picks for three channels, against the general WaveNet on
// the same weights, which is what eight-channel files load as. Compare them in
// paired rounds before moving a channel count from one to the other.
void BM_A2Fast(benchmark::State& state) {
    auto model = nam::get_dsp(raredazo::test::MakeA2WaveNetModel(3));
    RunModel(state, *model);
}
BENCHMARK(BM_A2Fast);

void BM_A2General(benchmark::State& state) {
    const auto doc = raredazo::test::MakeA2WaveNetModel(static_cast<int>(state.range(0)));
    auto config = nam::wavenet::parse_config_json(doc.at("config"), kRate);
    auto model = config.create(doc.at("weights").get<std::vector<float>>(), kRate);
    RunModel(state, *model);
}
BENCHMARK(BM_A2General)->Arg(3)->Arg(8);

// The standard WaveNet with both layer arrays slimmable, at a size in percent
// (100: every channel; 50: 9 of 16 and 5 of 8).
void BM_SlimmableWaveNet(benchmark::State& state) {
    nam::activations::Activation::enable_fast_tanh();
    auto doc = raredazo::test::MakeStandardWaveNetModel();
    for (auto& array : doc["config"]["layers"]) {
        array["slimmable"] = {{"method", "slice_channels_uniform"}};
    }
    auto model = nam::get_dsp(doc);
    model->Reset(kRate, kBlock);
    dynamic_cast<nam::SlimmableModel&>(*model).SetSlimmableSize(static_cast<double>(state.range(0)) / 100.0);
    RunModel(state, *model, state.range(0) == 100 ? WaveNetMultiplyAdds(doc) : 0.0);
}
BENCHMARK(BM_SlimmableWaveNet)->Arg(100)->Arg(50)->Arg(0);

}  // namespace
