#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/effects/neural/NamModelCache.h"
#include "engine/effects/neural/OptimizedNAMAmpEffect.h"
#include "engine/foundation/RealtimeParallel.h"
#include "tests/effects/neural/FakeNamModel.h"
#include "tests/effects/neural/PhaseDelay.h"
#include "tests/effects/neural/SameThenParted.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/DualLaneStall.h"
#include "tests/support/EffectRender.h"
#include "tests/support/NamModelFiles.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

using test::FakeNamModel;

std::unique_ptr<FakeNamModel> Fake(double rate = 48000.0, double gain = 1.0) {
    return std::make_unique<FakeNamModel>(rate, gain);
}

double Db(double gain) {
    return 20.0 * std::log10(gain);
}

TEST(OptimizedNAMAmpEffect, ConfigurationTexts) {
    struct Case {
        const char* key;
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"oversampling", "3", 3},         {"oversampling", "7", 5},     {"oversampling", "-1", 0},
        {"oversampling", "2.5", 3},       {"oversampling", "nan", 0},   {"oversampling", "abc", 0},
        {"antiAliasPhase", "1.5", 2},     {"antiAliasPhase", "9", 2},   {"antiAliasPhase", " 1", 1},
        {"slimmableSize", "2", 1},        {"slimmableSize", "-0.5", 0}, {"slimmableSize", "inf", 1},
        {"slimmableSize", "0.25x", 0.25},
    };
    for (const Case& c : cases) {
        OptimizedNAMAmpEffect fx;
        fx.SetConfig(c.key, c.text);
        const std::string key = c.key;
        const double got = key == "oversampling"     ? fx.GetOversamplingIndex()
                           : key == "antiAliasPhase" ? fx.GetAntiAliasPhaseIndex()
                                                     : fx.GetSlimmableSize();
        EXPECT_EQ(got, c.expected) << c.key << " " << c.text;
    }
    OptimizedNAMAmpEffect fx;
    fx.SetConfig("slimmableSize", "0.4");
    fx.SetConfig("slimmableSize", "big");
    EXPECT_EQ(fx.GetSlimmableSize(), 0.4);
    for (const char* text : {"yes", "on", "0", "true "}) {
        fx.SetConfig("useCalibration", text);
        EXPECT_FALSE(fx.GetUseCalibration()) << text;
    }
    for (const char* text : {"TRUE", "True", "true", "1"}) {
        fx.SetConfig("useCalibration", "0");
        fx.SetConfig("useCalibration", text);
        EXPECT_TRUE(fx.GetUseCalibration()) << text;
    }
}

TEST(OptimizedNAMAmpEffect, ParametersClampAndIgnoreNonFiniteGains) {
    OptimizedNAMAmpEffect fx;
    fx.SetParam("inputGain", 30.0);
    EXPECT_NEAR(fx.GetParam("inputGain"), 24.0, 1e-9);
    fx.SetParam("inputGain", std::numeric_limits<double>::quiet_NaN());
    EXPECT_NEAR(fx.GetParam("inputGain"), 24.0, 1e-9);
    fx.SetParam("outputGain", -6.0);
    fx.SetParam("outputGain", -std::numeric_limits<double>::infinity());
    EXPECT_NEAR(fx.GetParam("outputGain"), -6.0, 1e-9);
    fx.SetParam("mix", 0.3);
    fx.SetParam("mix", std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(fx.GetParam("mix"), 0.3);
    fx.SetParam("bass", 12.0);
    EXPECT_EQ(fx.GetParam("bass"), 10.0);
    fx.SetParam("calibrationInputLevel", 7.0);
    EXPECT_EQ(fx.GetParam("calibrationInputLevel"), 0.0);
    EXPECT_EQ(fx.GetParam("unknown"), 0.0);
}

TEST(OptimizedNAMAmpEffect, CalibrationGains) {
    struct Case {
        double interface;
        bool enabled;
        bool levels;
        double inDb, outDb;
    };
    const Case cases[] = {
        {18.0, true, true, 6.0, 12.0},
        {52.0, true, true, 24.0, -22.0},
        {18.0, true, false, 0.0, 0.0},
        {18.0, false, true, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        OptimizedNAMAmpEffect fx;
        auto model = Fake();
        if (c.levels) {
            model->SetInputLevel(12.0);
            model->SetOutputLevel(30.0);
        }
        fx.InstallModels(std::move(model), nullptr, "model.nam");
        fx.SetParam("calibrationInputLevelEnabled", c.enabled ? 1.0 : 0.0);
        fx.SetParam("calibrationInputLevel", c.interface);
        EXPECT_NEAR(Db(fx.GetEffectiveInputGain()), c.inDb, 1e-9) << c.interface;
        EXPECT_NEAR(Db(fx.GetEffectiveOutputGain()), c.outDb, 1e-9) << c.interface;
    }
}

TEST(OptimizedNAMAmpEffect, WithoutAModelItIsAnInputGainStage) {
    OptimizedNAMAmpEffect fx;
    std::vector<float> l(64, 0.25f), r(64, -0.5f), ol(64), orr(64);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    fx.Process(in, out, 64);  // before Prepare: passes through
    EXPECT_EQ(ol[3], 0.25f);
    fx.Prepare(48000.0, 64);
    fx.SetParam("inputGain", 6.0);
    fx.SetParam("mix", 0.0);
    fx.SetParam("outputGain", -12.0);
    fx.Process(in, out, 64);
    EXPECT_NEAR(ol[10] / 0.25f, 1.99526, 1e-5);
    EXPECT_NEAR(orr[10] / -0.5f, 1.99526, 1e-5);
    EXPECT_EQ(fx.GetLatencySamples(), 0);
}

// Renders mono through the node in blocks of `block`.
std::vector<float> RenderMono(OptimizedNAMAmpEffect& fx, const std::vector<float>& in, int block) {
    std::vector<float> out(in.size());
    for (std::size_t at = 0; at < in.size(); at += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(block, in.size() - at));
        fx.ProcessMono(const_cast<float*>(in.data()) + at, out.data() + at, n);
    }
    return out;
}

TEST(OptimizedNAMAmpEffect, MixZeroIsTheDryInputDelayedByTheLatency) {
    OptimizedNAMAmpEffect fx;
    fx.SetInputLayout(ChannelLayout::Mono);
    fx.InstallModels(Fake(48000.0, 0.5), nullptr, "model.nam");
    fx.Prepare(44100.0, 128);
    const int latency = fx.GetLatencySamples();
    EXPECT_EQ(latency, 66);
    EXPECT_EQ(fx.GetDryDelay(), latency);
    fx.SetParam("mix", 0.0);
    std::vector<float> in(1024, 0.0f);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    const auto out = RenderMono(fx, in, 100);
    for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], i < static_cast<std::size_t>(latency) ? 0.0f : in[i - static_cast<std::size_t>(latency)])
            << i;
}

TEST(OptimizedNAMAmpEffect, LinearPhaseResamplingLinesUpWithTheDryPath) {
    // An identity model at another rate than the host's, linear-phase
    // resampling. The reference is the same node with the model at the host
    // rate (no resampler, the same DC blocker): the resampled output must be
    // that reference delayed by the reported latency, and at mix 0.5 the dry
    // path, delayed by the same latency, must add to the wet one without a
    // comb notch.
    struct Ratio {
        double host, model;
    };
    for (const Ratio& r : {Ratio{44100, 48000}, Ratio{48000, 44100}, Ratio{96000, 48000}, Ratio{44100, 96000}}) {
        auto node = [&](double modelRate, double mix) {
            auto fx = std::make_unique<OptimizedNAMAmpEffect>();
            fx->SetInputLayout(ChannelLayout::Mono);
            fx->SetConfig("antiAliasPhase", "1");
            fx->InstallModels(Fake(modelRate, 1.0), nullptr, "model.nam");
            fx->SetParam("mix", mix);
            fx->Prepare(r.host, 128);
            return fx;
        };
        const int latency = node(r.model, 1.0)->GetLatencySamples();
        ASSERT_GT(latency, 0);
        const std::size_t begin = 8192, n = 16384;
        for (double f : {1000.0, 2500.0, 5000.0, 8000.0, 12000.0, 15000.0}) {
            const auto in = test::Sine<float>(f, r.host, begin + n, 0.5);
            const auto reference = RenderMono(*node(r.host, 1.0), in, 128);
            const auto wet = RenderMono(*node(r.model, 1.0), in, 128);
            const auto half = RenderMono(*node(r.model, 0.5), in, 128);
            if (f == 1000.0 || f == 5000.0) {
                EXPECT_NEAR(test::PhaseDelaySamples(reference, wet, f, r.host, begin, n, latency), latency, 0.1)
                    << r.host << "→" << r.model << " at " << f;
            }
            // Dry and wet in phase: the mix is the mean of their amplitudes.
            const double a = std::abs(test::ToneComponent(in, f, r.host, begin, n));
            const double aw = std::abs(test::ToneComponent(wet, f, r.host, begin, n));
            const double ah = std::abs(test::ToneComponent(half, f, r.host, begin, n));
            EXPECT_NEAR(Db(ah / (0.5 * (a + aw))), 0.0, 0.05) << r.host << "→" << r.model << " at " << f;
        }
    }
}

TEST(OptimizedNAMAmpEffect, AHostRateChangeAloneRePrepares) {
    // 96 kHz → 88.2 kHz with one-frame blocks keeps render rate (48 kHz) and
    // render block (2): the model path must still follow the new host rate.
    OptimizedNAMAmpEffect fx;
    fx.SetInputLayout(ChannelLayout::Mono);
    fx.InstallModels(Fake(48000.0), nullptr, "m.nam");
    fx.Prepare(96000.0, 1);
    EXPECT_EQ(fx.GetLeftProcessorHostRate(), 96000.0);
    fx.Prepare(88200.0, 1);
    EXPECT_EQ(fx.GetLeftProcessorHostRate(), 88200.0);
}

TEST(OptimizedNAMAmpEffect, RendersTheModelAndTheDcBlocker) {
    // Identity model at the host rate: the node is the 5 Hz Butterworth high-pass.
    OptimizedNAMAmpEffect fx;
    fx.SetInputLayout(ChannelLayout::Mono);
    fx.InstallModels(Fake(48000.0, 1.0), nullptr, "model.nam");
    fx.Prepare(48000.0, 512);
    EXPECT_EQ(fx.GetLatencySamples(), 0);
    const auto in = test::Sine<float>(5.0, 48000.0, 48000 * 4, 0.5);
    const auto out = RenderMono(fx, in, 512);
    double si = 0.0, so = 0.0;
    for (std::size_t i = 48000 * 2; i < in.size(); ++i) si += double(in[i]) * in[i], so += double(out[i]) * out[i];
    EXPECT_NEAR(10.0 * std::log10(so / si), -3.0103, 0.02);
    const auto dc = RenderMono(fx, std::vector<float>(48000, 0.5f), 512);
    EXPECT_LT(std::fabs(dc.back()), 1e-3);
}

TEST(OptimizedNAMAmpEffect, ToneBandAtZeroIsIdentity) {
    OptimizedNAMAmpEffect a, b;
    for (auto* fx : {&a, &b}) {
        fx->SetInputLayout(ChannelLayout::Mono);
        fx->InstallModels(Fake(), nullptr, "m.nam");
        fx->Prepare(48000.0, 256);
    }
    b.SetParam("mid", 4.0);
    b.SetParam("mid", 0.0);
    b.SetParam("bass", 5e-7);  // within 1e-6 dB counts as flat
    const auto noise = test::Sine<float>(1000.0, 48000.0, 2048, 0.4);
    EXPECT_EQ(RenderMono(a, noise, 256), RenderMono(b, noise, 256));
    // A +6 dB mid band measures +6 dB at 500 Hz.
    OptimizedNAMAmpEffect c;
    c.SetInputLayout(ChannelLayout::Mono);
    c.InstallModels(Fake(), nullptr, "m.nam");
    c.Prepare(48000.0, 256);
    c.SetParam("mid", 6.0);
    const auto tone = test::Sine<float>(500.0, 48000.0, 48000, 0.2);
    const auto out = RenderMono(c, tone, 256);
    double si = 0.0, so = 0.0;
    for (std::size_t i = 24000; i < tone.size(); ++i) si += double(tone[i]) * tone[i], so += double(out[i]) * out[i];
    EXPECT_NEAR(10.0 * std::log10(so / si), 6.0, 0.05);
}

// A model whose process waits (briefly) for its partner to be running too.
class RendezvousModel : public FakeNamModel {
public:
    RendezvousModel(std::atomic<int>& running, std::atomic<bool>& overlapped)
        : mRunning(running), mOverlapped(overlapped) {}
    void process(double** input, double** output, int n) QM_NONBLOCKING override {
        if (armed) {
            QM_RTSAN_ALLOW("test rendezvous: yields while it waits for its partner lane");
            mRunning.fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
            while (mRunning.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            if (mRunning.load() >= 2) mOverlapped = true;
        }
        FakeNamModel::process(input, output, n);
        if (armed) mRunning.fetch_sub(1);
    }
    bool armed = false;

private:
    std::atomic<int>& mRunning;
    std::atomic<bool>& mOverlapped;
};

TEST(OptimizedNAMAmpEffect, TwoModelsShareTheDualLaneFrom96Frames) {
    for (int n : {95, 96}) {
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        auto left = std::make_unique<RendezvousModel>(running, overlapped);
        auto right = std::make_unique<RendezvousModel>(running, overlapped);
        RendezvousModel* l = left.get();
        RendezvousModel* r = right.get();
        OptimizedNAMAmpEffect fx;
        fx.InstallModels(std::move(left), std::move(right), "m.nam");
        fx.Prepare(48000.0, 128);
        l->armed = r->armed = true;
        std::vector<float> a(static_cast<std::size_t>(n), 0.1f), b(a), oa(a.size()), ob(a.size());
        float* in[2] = {a.data(), b.data()};
        float* out[2] = {oa.data(), ob.data()};
        fx.Process(in, out, n);
        EXPECT_EQ(overlapped.load(), n == 96) << n;
    }
}

// Holds the process-wide dual-lane executor busy while it lives, as another
// effect running its lanes would: every node then runs both of its models itself.
class DualLaneHolder {
public:
    DualLaneHolder()
        : mThread([this] {
              auto wait = [this] {
                  while (!mRelease.load()) std::this_thread::yield();
              };
              rtparallel::DualLaneExecutor::Instance().Run(
                  this,
                  [&] {
                      mInside = true;
                      wait();
                  },
                  wait);
              mInside = true;
          }) {
        while (!mInside.load()) std::this_thread::yield();
    }
    ~DualLaneHolder() {
        mRelease = true;
        mThread.join();
    }

private:
    std::atomic<bool> mInside{false};
    std::atomic<bool> mRelease{false};
    std::thread mThread;
};

// The right model on the dual-lane worker (or taken back by the audio thread
// when the worker is late) must give the very samples of both models run in
// turn on one thread.
TEST(OptimizedNAMAmpEffect, DualLaneStereoMatchesBothModelsRunInline) {
    const auto path = std::filesystem::temp_directory_path() / ("qm-dual-lane-" + std::to_string(::getpid()) + ".nam");
    std::ofstream(path) << test::MakeStandardWaveNetModelText(3);
    auto render = [&](bool inlineOnly) {
        OptimizedNAMAmpEffect fx;
        fx.InstallModels(nammodelcache::GetModel(path), nammodelcache::GetModel(path), path);
        fx.Prepare(48000.0, 128);
        const auto left = test::Sine<float>(220.0, 48000.0, 128 * 40, 0.5);
        const auto right = test::Sine<float>(331.0, 48000.0, 128 * 40, 0.3);
        std::vector<float> outL(left.size()), outR(left.size());
        std::unique_ptr<DualLaneHolder> busy;
        if (inlineOnly) busy = std::make_unique<DualLaneHolder>();
        for (std::size_t at = 0; at < left.size(); at += 128) {
            float* in[2] = {const_cast<float*>(left.data() + at), const_cast<float*>(right.data() + at)};
            float* out[2] = {outL.data() + at, outR.data() + at};
            fx.Process(in, out, 128);
        }
        return std::make_pair(outL, outR);
    };
    const auto shared = render(false);
    const auto alone = render(true);
    std::filesystem::remove(path);
    ASSERT_EQ(shared.first.size(), alone.first.size());
    EXPECT_EQ(shared.first, alone.first);
    EXPECT_EQ(shared.second, alone.second);
    EXPECT_NE(shared.first, shared.second);  // the two channels really ran different input
}

// The same samples on both channels run the left model alone; when the
// channels part, the right model goes on from the left one's state. Each
// channel's output is, throughout, that of a mono node fed that channel alone.
TEST(OptimizedNAMAmpEffect, SameInputOnBothChannelsRunsOneModelUntilTheyPart) {
    const auto path = std::filesystem::temp_directory_path() / ("qm-one-model-" + std::to_string(::getpid()) + ".nam");
    std::ofstream(path) << test::MakeStandardWaveNetModelText(3);
    test::ExpectOneModelUntilTheChannelsPart<OptimizedNAMAmpEffect>([&](bool stereo) {
        auto fx = std::make_unique<OptimizedNAMAmpEffect>();
        fx->InstallModels(nammodelcache::GetModel(path), stereo ? nammodelcache::GetModel(path) : nullptr, path);
        fx->Prepare(48000.0, 128);
        return fx;
    });
    std::filesystem::remove(path);
}

// The left model waits for the worker to stall on the right one; the right
// model counts its blocks where the test can read them after the node is gone.
class StallAwaitingModel : public FakeNamModel {
public:
    void process(double** input, double** output, int n) QM_NONBLOCKING override {
        test::DualLaneStall::AwaitStall();
        FakeNamModel::process(input, output, n);
    }
};
class CountingModel : public FakeNamModel {
public:
    explicit CountingModel(std::atomic<int>& blocks) : FakeNamModel(48000.0, 0.5), mBlocks(blocks) {}
    void process(double** input, double** output, int n) QM_NONBLOCKING override {
        FakeNamModel::process(input, output, n);
        mBlocks.fetch_add(1);
    }

private:
    std::atomic<int>& mBlocks;
};

// A worker that loses its processor in the middle of the right model's lane
// does not hold up the block: the right channel takes the left model's output
// while the lane is the worker's, the right model comes back once the worker
// is done, and a node destroyed meanwhile waits for the worker first.
TEST(OptimizedNAMAmpEffectConcurrency, StalledRightLaneLeavesTheBlockToTheLeftModel) {
    rtparallel::DualLaneExecutor::EnsureStarted();
    if (!rtparallel::DualLaneExecutor::Instance().HasWorker()) GTEST_SKIP() << "one core: no worker";
    std::atomic<int> rightBlocks{0};
    auto fx = std::make_unique<OptimizedNAMAmpEffect>();
    fx->InstallModels(std::make_unique<StallAwaitingModel>(), std::make_unique<CountingModel>(rightBlocks), "m.nam");
    fx->Prepare(48000.0, 128);
    test::StereoBlocks blocks(*fx, test::Sine<float>(220.0, 48000.0, 128 * 4, 0.5),
                              test::Sine<float>(331.0, 48000.0, 128 * 4, 0.3));
    {
        test::DualLaneStall stall;
        const bool first = blocks.Process(0);
        ASSERT_TRUE(rtparallel::DualLaneExecutor::Instance().Holds(fx.get())) << "the worker never took the lane";
        const bool second = blocks.Process(1);
        EXPECT_TRUE(first);
        EXPECT_TRUE(second);
        EXPECT_EQ(rightBlocks.load(), 0);
        stall.Release();
        rtparallel::DualLaneExecutor::Instance().Release(fx.get());
    }
    EXPECT_EQ(rightBlocks.load(), 1);  // the late lane ran once the worker went on
    const bool third = blocks.Process(2);
    EXPECT_EQ(rightBlocks.load(), 2);
    EXPECT_FALSE(third);

    // Destroyed while the worker holds its lane: the destructor waits for it.
    {
        test::DualLaneStall stall;
        blocks.Process(3);
        ASSERT_TRUE(rtparallel::DualLaneExecutor::Instance().Holds(fx.get()));
        std::thread later([&stall] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stall.Release();
        });
        fx.reset();
        EXPECT_EQ(rightBlocks.load(), 3);
        later.join();
    }
}

TEST(OptimizedNAMAmpEffect, StereoWithoutSecondModelFeedsTheLeftModelToBoth) {
    OptimizedNAMAmpEffect fx;
    fx.InstallModels(Fake(48000.0, 2.0), nullptr, "m.nam");
    fx.Prepare(48000.0, 64);
    std::vector<float> l(64, 0.1f), r(64, 0.3f), ol(64), orr(64);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    fx.Process(in, out, 64);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(ol[static_cast<std::size_t>(i)], orr[static_cast<std::size_t>(i)]);
    fx.SetInputLayout(ChannelLayout::Stereo);
    EXPECT_FALSE(fx.HasRightModel());  // no file behind it: nothing to build
}

TEST(OptimizedNAMAmpEffect, LongBlocksAndPoisonedInput) {
    OptimizedNAMAmpEffect fx;
    fx.InstallModels(Fake(48000.0, 1.0), Fake(48000.0, 1.0), "m.nam");
    fx.Prepare(44100.0, 17);
    std::vector<float> l(300, 0.2f), r(300, 0.2f), ol(300, 9.0f), orr(300, 9.0f);
    l[40] = std::numeric_limits<float>::quiet_NaN();
    r[41] = std::numeric_limits<float>::infinity();
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    std::uint64_t ops = test::CountHeapOperations([&] { fx.Process(in, out, 300); });
    EXPECT_EQ(ops, 0u);
    for (std::size_t i = 0; i < 300; ++i) {
        ASSERT_TRUE(std::isfinite(ol[i]) && std::isfinite(orr[i])) << i;
        ASSERT_NE(ol[i], 9.0f);
    }
    ops = test::CountHeapOperations([&] { fx.Reset(); });
    EXPECT_EQ(ops, 0u);
}

// A quality change after Prepare is built off the audio thread: the node plays
// on as it was until the commit, and then plays exactly what a node prepared
// with the new setting from the start plays.
TEST(OptimizedNAMAmpEffect, OversamplingChangesAreBuiltOffTheAudioThread) {
    const auto path = std::filesystem::temp_directory_path() / ("qm-quality-" + std::to_string(::getpid()) + ".nam");
    std::ofstream(path) << test::MakeStandardWaveNetModelText(7);
    auto fresh = [&](const char* oversampling) {
        auto fx = std::make_unique<OptimizedNAMAmpEffect>();
        fx->SetInputLayout(ChannelLayout::Mono);
        fx->SetConfig("oversampling", oversampling);
        fx->Prepare(48000.0, 128);
        EXPECT_TRUE(fx->LoadResource(path));
        return fx;
    };
    auto fx = fresh("0");
    ASSERT_EQ(fx->GetRenderRate(), 48000.0);
    const auto requests = DeferredRebuild::Requests().load();
    fx->SetConfig("oversampling", "1");
    EXPECT_TRUE(fx->IsQualityChangePending());
    EXPECT_GT(DeferredRebuild::Requests().load(), requests);
    EXPECT_EQ(fx->GetRenderRate(), 48000.0);  // still the running configuration
    std::vector<float> block(128, 0.1f), out(128);
    {
        test::AllocationGuard guard;
        fx->ProcessMono(block.data(), out.data(), 128);
        EXPECT_EQ(guard.HeapOperations(), 0u);
    }

    // A build overtaken by another change is refused and asked for again.
    auto stale = fx->TakeDeferredRebuild();
    ASSERT_NE(stale, nullptr);
    stale->Build();
    fx->SetConfig("oversampling", "2");
    fx->CommitDeferredRebuild(*stale);
    EXPECT_TRUE(fx->IsQualityChangePending());
    EXPECT_EQ(fx->GetRenderRate(), 48000.0);

    auto build = fx->TakeDeferredRebuild();
    ASSERT_NE(build, nullptr);
    build->Build();
    fx->CommitDeferredRebuild(*build);
    EXPECT_FALSE(fx->IsQualityChangePending());
    EXPECT_EQ(fx->GetRenderRate(), 192000.0);

    auto reference = fresh("2");
    EXPECT_EQ(fx->GetLatencySamples(), reference->GetLatencySamples());
    EXPECT_EQ(fx->GetDryDelay(), reference->GetDryDelay());
    fx->Reset();
    reference->Reset();
    const auto in = test::Sine<float>(220.0, 48000.0, 4096, 0.3);
    const auto a = RenderMono(*fx, in, 128);
    const auto b = RenderMono(*reference, in, 128);
    for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6) << i;

    // A file gone since it was loaded: the change lands on the running models.
    std::filesystem::remove(path);
    fx->SetConfig("oversampling", "0");
    auto orphan = fx->TakeDeferredRebuild();
    ASSERT_NE(orphan, nullptr);
    orphan->Build();
    fx->CommitDeferredRebuild(*orphan);
    EXPECT_FALSE(fx->IsQualityChangePending());
    EXPECT_EQ(fx->GetRenderRate(), 48000.0);
}

}  // namespace
}  // namespace raredazo
