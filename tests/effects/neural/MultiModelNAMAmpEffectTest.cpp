/*
 * Runs the blend of several neural models on small models that are made up from file names.
 * TestBlend replaces the function that opens a file, Load passes names to it as paths, and each
 * test then moves the blend and looks at the selected models, their state or the sound. Many
 * outputs can be worked out by hand, since a fake model just multiplies by its gain. A model that
 * has just been selected warms up unheard and then fades in, so tests that want the new blend at
 * once call Reset after setting it. The last tests cover the worker thread and the deferred
 * rebuild, which goes through take, build and commit in that order.
 */
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/effects/neural/MultiModelNAMAmpEffect.h"
#include "engine/foundation/RealtimeParallel.h"
#include "engine/graph/SignalGraph.h"
#include "engine/nam/get_dsp.h"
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

// On the thread that made it, waits for the dual-lane worker to stall.
class AwaitingModel : public test::FakeNamModel {
public:
    explicit AwaitingModel(std::thread::id caller) : mCaller(caller) {}
    void process(double** input, double** output, int n) QM_NONBLOCKING override {
        // The wait is skipped on the worker, which is the thread to be stalled. The calling thread
        // holds back its own channel until that has happened, so the outcome does not depend on
        // thread timing.
        if (std::this_thread::get_id() == mCaller) test::DualLaneStall::AwaitStall();
        FakeNamModel::process(input, output, n);
    }

private:
    std::thread::id mCaller;
};

// Model files are described by their names: "<rate>-<gain>[-<prewarm>][-in<dBu>][-out<dBu>].nam",
// "wavenet-<seed>.nam", or "linear-<rate>.nam" (the model engine's identity model at that rate).
class TestBlend : public MultiModelNAMAmpEffect {
protected:
    ModelOpenFunction ModelOpener() const override {
        // The returned function captures this, so it must not be used after the TestBlend is gone.
        return [this](const std::filesystem::path& path) { return Open(path); };
    }

    std::unique_ptr<nam::DSP> Open(const std::filesystem::path& path) const {
        const std::string name = path.stem().string();
        // A null model stands for a file that cannot be loaded.
        if (name == "broken") return nullptr;
        if (name == "await") return std::make_unique<AwaitingModel>(std::this_thread::get_id());
        if (name.rfind("wavenet-", 0) == 0)  // the standard WaveNet of that seed
            return nam::get_dsp(test::MakeStandardWaveNetModel(static_cast<std::uint32_t>(std::stoi(name.substr(8)))));
        if (name.rfind("linear-", 0) == 0)
            return nam::get_dsp(test::MakeLinearModel({1.0f}, std::stod(name.substr(7))));
        double rate = 48000.0, gain = 1.0;
        int prewarm = 0;
        // Fields missing from the name keep their defaults: "48000-1" sets rate and gain and
        // leaves prewarm at 0. "48000-1-0-in14-out20" reads all three, and the levels are searched
        // for separately below.
        std::sscanf(name.c_str(), "%lf-%lf-%d", &rate, &gain, &prewarm);
        auto model = std::make_unique<test::FakeNamModel>(rate, gain);
        model->prewarmSamples = prewarm;
        if (auto at = name.find("in"); at != std::string::npos) model->SetInputLevel(std::stod(name.substr(at + 2)));
        if (auto at = name.find("out"); at != std::string::npos) model->SetOutputLevel(std::stod(name.substr(at + 3)));
        // Counts fake models alone; the other kinds have returned before this line.
        ++opened;
        return model;
    }

public:
    // Mutable because Open is const.
    mutable int opened = 0;
};

ResourceRef Ref(std::optional<double> value = std::nullopt, std::map<std::string, double> params = {},
                std::string parameterId = {}) {
    ResourceRef r;
    r.parameterId = std::move(parameterId);
    r.parameterValue = value;
    r.parameters = std::move(params);
    return r;
}

void Load(TestBlend& fx, const std::vector<std::string>& names, std::vector<ResourceRef> refs = {}) {
    std::vector<std::filesystem::path> paths(names.begin(), names.end());
    // Without refs, each name gets an empty one, and the models end up evenly spaced over the
    // blend range in the order given.
    if (refs.empty()) refs.resize(names.size());
    EXPECT_TRUE(fx.LoadResources(refs, paths));
}

TEST(BlendSelection, ByPosition) {
    TestBlend fx;
    Load(fx, {"48000-1.nam", "48000-1.nam", "48000-1.nam"});
    struct Case {
        double blend;
        std::uint64_t a, b;
        double wa, wb;
    };
    // The three models sit at 0, 0.5 and 1. Blend 0.25 is half way between the first two, hence
    // equal weights. Blend 0.5 falls on the middle model, which is then the upper partner with the
    // full weight. At either end both indices name the same model.
    for (const Case& c : {Case{0.5, 0, 1, 0.0, 1.0}, Case{0.25, 0, 1, 0.5, 0.5}, Case{0.0, 0, 0, 1.0, 0.0},
                          Case{1.0, 2, 2, 1.0, 0.0}, Case{0.75, 1, 2, 0.5, 0.5}}) {
        fx.SetParam("blend", c.blend);
        const auto s = fx.SelectBlendModels();
        EXPECT_EQ(s.indexA, c.a) << c.blend;
        EXPECT_EQ(s.indexB, c.b) << c.blend;
        EXPECT_NEAR(s.weightA, c.wa, 1e-12) << c.blend;
        EXPECT_NEAR(s.weightB, c.wb, 1e-12) << c.blend;
    }
    fx.SetConfig("blendMode", "snap");
    fx.SetParam("blend", 0.25);  // exactly half way: the lower model
    EXPECT_EQ(fx.SelectBlendModels().indexA, 0u);
    fx.SetConfig("blendModeOverride", "interpolate");
    // The override wins over blendMode, which is still "snap", so the same blend of 0.25 is split
    // evenly again.
    EXPECT_EQ(fx.SelectBlendModels().weightB, 0.5);
}

TEST(BlendSelection, ByParameters) {
    TestBlend fx;
    Load(fx, {"48000-1.nam", "48000-1.nam", "48000-1.nam"},
         {Ref(std::nullopt, {{"gain", 0.0}}), Ref(std::nullopt, {{"gain", 1.0}}), Ref(std::nullopt, {{"gain", 5.0}})});
    fx.SetParam("gain", 0.0);
    // The model at gain 5 is the farthest and stays out of the pair. Even an exact match leaves
    // its partner about a millionth of the weight.
    auto s = fx.SelectBlendModels();
    EXPECT_EQ(s.indexA, 0u);
    EXPECT_EQ(s.indexB, 1u);
    EXPECT_NEAR(s.weightA, 0.999999, 1e-6);
    EXPECT_NEAR(s.weightB, 0.000001, 1e-6);
    // A key no model knows: selection falls back to position.
    TestBlend other;
    Load(other, {"48000-1.nam", "48000-1.nam"}, {Ref(std::nullopt, {{"a", 1}}), Ref(std::nullopt, {{"a", 1}})});
    other.SetParam("drive", 3.0);
    other.SetParam("blend", 0.5);
    EXPECT_EQ(other.SelectBlendModels().weightB, 0.5);
    other.SetParam("a", 1.0);  // both exact: half and half
    s = other.SelectBlendModels();
    EXPECT_NEAR(s.weightA, 0.5, 1e-12);
    EXPECT_NEAR(s.weightB, 0.5, 1e-12);
}

TEST(MultiModelNAMAmpEffect, CalibrationFromTheSelectedModels) {
    TestBlend fx;
    Load(fx, {"48000-1-0-in14-out20.nam"});
    fx.SetParam("calibrationInputLevel", 10.0);
    // The gain makes up the gap between the level set here and the model's own: 10 - 14 = -4 dB, a
    // factor of 0.63. The output side goes the other way, 20 - 10 = 10 dB, a factor of 3.16.
    EXPECT_NEAR(fx.GetEffectiveInputGain(), std::pow(10.0, -4.0 / 20.0), 1e-12);
    EXPECT_NEAR(fx.GetEffectiveOutputGain(), std::pow(10.0, 10.0 / 20.0), 1e-12);
    fx.SetParam("calibrationInputLevelEnabled", 0.0);
    EXPECT_EQ(fx.GetEffectiveInputGain(), 1.0);
    fx.SetParam("inputGain", 30.0);
    EXPECT_NEAR(fx.GetParam("inputGain"), 24.0, 1e-9);
}

TEST(MultiModelNAMAmpEffect, LoadingMakesTwoInstancesPerModelAndSkipsOthers) {
    TestBlend fx;
    fx.SetConfig("parameterId", "gain");
    Load(fx, {"48000-1.nam", "broken.nam", "48000-2.nam", "48000-3.nam"},
         {Ref(2.0, {}, "gain"), Ref(1.0, {}, "gain"), Ref(0.5, {}, "gain"), Ref(0.0, {}, "other")});
    // Of four files one does not open and one belongs to another parameter. The values 2.0 and 0.5
    // remain and are put in ascending order.
    ASSERT_EQ(fx.ModelCount(), 2u);
    EXPECT_EQ(fx.Model(0).position, 0.5);  // sorted
    // The ref came with an empty map: its single value has been filed under its parameter name.
    EXPECT_EQ(fx.Model(0).parameters.at("gain"), 0.5);
    EXPECT_NE(fx.Model(0).modelL.get(), fx.Model(0).modelR.get());
    EXPECT_FALSE(fx.LoadResources({}, {}));
    EXPECT_FALSE(fx.LoadResources({Ref()}, {"broken.nam"}));  // nothing loaded is a failure
    // The two models loaded earlier are gone too; after these failed loads the effect holds none.
    EXPECT_FALSE(fx.HasResource());
}

// Renders a mono DC signal in blocks and returns the output.
std::vector<float> RenderDc(MultiModelNAMAmpEffect& fx, int frames, int block, float level = 0.5f) {
    std::vector<float> in(static_cast<std::size_t>(frames), level), out(in.size());
    for (int at = 0; at < frames; at += block)
        fx.ProcessMono(in.data() + at, out.data() + at, std::min(block, frames - at));
    // Nothing is reset between calls, so a second call goes on from where the first stopped,
    // warm-ups and fades included.
    return out;
}

TEST(MultiModelNAMAmpEffect, WarmUpThenThirtyMillisecondFade) {
    TestBlend fx;
    Load(fx, {"48000-0.nam", "48000-1.nam"});
    fx.Prepare(48000.0, 64);
    // 2880 samples are 60 ms, or 45 blocks of 64, so the warm-up ends exactly on a block edge.
    EXPECT_EQ(fx.Model(0).warmupLength, 2880);
    // Model A has gain 0 and is running before the blend moves, so whatever is heard afterwards
    // comes from B.
    RenderDc(fx, 640, 64);
    fx.SetParam("blend", 1.0);
    const auto out = RenderDc(fx, 2880 + 2000, 64);
    for (int i = 0; i < 2880; ++i) ASSERT_EQ(out[static_cast<std::size_t>(i)], 0.0f) << i;  // B warms silently
    // 720 of 1440 fade steps are done, so B is at half weight: 0.5 * 0.5 = 0.25.
    EXPECT_NEAR(out[2880 + 719], 0.25f, 1e-3);                                              // half way through the fade
    EXPECT_LT(out[2880 + 1438], 0.5f);
    EXPECT_NEAR(out[2880 + 1439], 0.5f, 1e-6);  // 1440 samples from 0 to 1
    EXPECT_FALSE(fx.Model(0).active);           // A retired at weight 0

    TestBlend slow;
    Load(slow, {"48000-1-24000.nam"});
    slow.Prepare(48000.0, 64);
    // A model that asks for 24000 samples of prewarm gets 12000, a quarter of a second at this
    // rate.
    EXPECT_EQ(slow.Model(0).warmupLength, 12000);
}

// The same samples on both channels run the left models alone; when the
// channels part, each right model goes on from its left one's state. Each
// channel's output is, throughout, that of a mono blend fed that channel
// alone, with the blend moved while the channels are alike and after.
TEST(MultiModelNAMAmpEffect, SameInputOnBothChannelsRunsOneModelEachUntilTheyPart) {
    // The first function builds a fresh prepared blend, and the second moves the blend at given
    // block numbers. Blend 0.5 has both models running, and the moves to 1 and back to 0 start
    // fades in each direction.
    test::ExpectOneModelUntilTheChannelsPart<TestBlend>(
        [](bool) {
            auto fx = std::make_unique<TestBlend>();
            Load(*fx, {"wavenet-3.nam", "wavenet-4.nam"});
            fx->Prepare(48000.0, 128);
            return fx;
        },
        [](TestBlend& fx, std::size_t block) {
            if (block == 0) fx.SetParam("blend", 0.5);
            if (block == 10) fx.SetParam("blend", 1.0);
            if (block == 30) fx.SetParam("blend", 0.0);
        });

    // Models that cannot give their state keep both channels' models running.
    TestBlend fake;
    Load(fake, {"48000-1.nam"});
    fake.Prepare(48000.0, 128);
    EXPECT_FALSE(fake.RunsOneModelForBoth());
}

TEST(MultiModelNAMAmpEffect, SmallPartnerWeightIsDropped) {
    TestBlend fx;
    Load(fx, {"48000-1.nam", "48000-3.nam"});
    fx.Prepare(48000.0, 64);
    fx.SetParam("blend", 0.019);
    auto out = RenderDc(fx, 64, 64);
    // With the partner kept, the output would be 0.5 * (0.981 * 1 + 0.019 * 3) = 0.519, far
    // outside the tolerance.
    EXPECT_NEAR(out[10], 0.5f, 1e-6);
    fx.SetParam("blend", 0.981);
    // Without this Reset the 64 frames would lie wholly within the 2880-sample warm-up of the new
    // model, and the old one would still be heard.
    fx.Reset();
    out = RenderDc(fx, 64, 64);
    EXPECT_NEAR(out[10], 1.5f, 1e-6);
}

TEST(MultiModelNAMAmpEffect, AtMostFourModelsRun) {
    TestBlend fx;
    Load(fx, {"48000-1.nam", "48000-1.nam", "48000-1.nam", "48000-1.nam", "48000-1.nam", "48000-1.nam", "48000-1.nam"});
    fx.Prepare(48000.0, 32);
    RenderDc(fx, 32, 32);
    for (int step = 0; step < 40; ++step) {
        // The blend steps through the positions of all seven models, a new one per block of 32.
        // All 40 steps last 1280 samples, less than one warm-up, so selected models would pile up
        // beyond four without a limit.
        fx.SetParam("blend", (step % 7) / 6.0);
        RenderDc(fx, 32, 32);
        int active = 0;
        for (std::size_t i = 0; i < fx.ModelCount(); ++i) active += fx.Model(i).active ? 1 : 0;
        ASSERT_LE(active, 4) << step;
    }
}

TEST(MultiModelNAMAmpEffect, MixedRateModelsAreAligned) {
    TestBlend fx;
    fx.SetConfig("antiAliasPhase", "1");
    Load(fx, {"48000-1.nam", "44100-1.nam"});
    fx.Prepare(48000.0, 128);
    const int latency = fx.GetLatencySamples();
    EXPECT_GT(latency, 0);
    // The model at the host rate needs no resampling and so has no latency of its own. It is the
    // one that must be delayed to meet the other.
    const auto& m48 = fx.Model(0).processorL.GetLatency() == 0 ? fx.Model(0) : fx.Model(1);
    const auto& m441 = fx.Model(0).processorL.GetLatency() == 0 ? fx.Model(1) : fx.Model(0);
    EXPECT_EQ(m48.alignL.GetDelay(), latency);
    EXPECT_EQ(m441.alignL.GetDelay(), 0);
    EXPECT_EQ(m441.processorL.GetLatency(), latency);
    // Dry (mix 0) is delayed by the node latency.
    fx.SetParam("mix", 0.0);
    std::vector<float> in(512, 0.0f), out(512);
    in[10] = 1.0f;
    for (int at = 0; at < 512; at += 128) fx.ProcessMono(in.data() + at, out.data() + at, 128);
    EXPECT_EQ(out[static_cast<std::size_t>(10 + latency)], 1.0f);
}

TEST(MultiModelNAMAmpEffect, MixedRateIdentityModelsBlendWithoutLoss) {
    // Identity models at 48 and 44.1 kHz on a 48 kHz host, half and half,
    // linear-phase resampling: in time with each other the blend is the input
    // delayed by the node's latency, at full level at every frequency; and the
    // dry path lines up with it at mix 0.5.
    for (const char* phase : {"1", "2"}) {
        TestBlend fx;
        fx.SetConfig("antiAliasPhase", phase);
        Load(fx, {"48000-1.nam", "44100-1.nam"});
        fx.SetParam("blend", 0.5);
        fx.Prepare(48000.0, 128);
        const int latency = fx.GetLatencySamples();
        ASSERT_GT(latency, 0);
        // The first 8192 samples are left out so that start-up and latency do not enter the
        // measurement.
        const std::size_t begin = 8192, n = 16384;
        for (double f : {440.0, 1870.0, 4100.0, 10300.0}) {
            const auto in = test::Sine<float>(f, 48000.0, begin + n, 0.5);
            for (double mix : {1.0, 0.5}) {
                fx.SetParam("mix", mix);
                fx.Reset();
                std::vector<float> out(in.size());
                for (std::size_t at = 0; at < in.size(); at += 128)
                    fx.ProcessMono(const_cast<float*>(in.data()) + at, out.data() + at, 128);
                // Compares the size of the same tone in input and output and ignores its phase, so
                // a pure delay counts as no loss.
                const double loss = 20.0 * std::log10(std::abs(test::ToneComponent(out, f, 48000.0, begin, n)) /
                                                      std::abs(test::ToneComponent(in, f, 48000.0, begin, n)));
                EXPECT_NEAR(loss, 0.0, 0.1) << "phase " << phase << " mix " << mix << " at " << f;
                // At mix 1 the dry path is silent, and this measures the blend's own delay. At
                // 4100 Hz a period is 11.7 samples, so 0.1 sample is less than one percent of a
                // cycle.
                if (mix == 1.0 && f < 5000.0) {
                    EXPECT_NEAR(test::PhaseDelaySamples(in, out, f, 48000.0, begin, n, latency), latency, 0.1)
                        << "phase " << phase << " at " << f;
                }
            }
        }
    }
}

TEST(MultiModelNAMAmpEffect, MixedRateBlendKeepsItsLevelAtEveryPhase) {
    // Identity models of the model engine at 48 and 44.1 kHz, blended half
    // and half: in time with each other the blend sounds as either model
    // alone, on either host rate, with and without oversampling, whatever the
    // anti-alias phase. Out of time, the two sines cancel in part: a delay
    // of d samples between them costs 20·log10|cos(pi·f·d/fs)| dB. The last
    // case loads into a prepared node and reaches phase 0 through the
    // deferred rebuild.
    const std::size_t begin = 4096, n = 4096;
    for (double host : {48000.0, 44100.0}) {
        for (const char* oversampling : {"0", "1"}) {
            for (const std::string phase : {"0", "1", "2", "2 then 0"}) {
                TestBlend fx;
                // The first character of the case is the phase at the start; for "2 then 0" the
                // last character is the phase switched to later.
                fx.SetConfig("antiAliasPhase", phase.substr(0, 1));
                fx.SetConfig("oversampling", oversampling);
                if (phase.size() == 1) {
                    Load(fx, {"linear-48000.nam", "linear-44100.nam"});
                    fx.Prepare(host, 128);
                } else {
                    fx.Prepare(host, 128);
                    Load(fx, {"linear-48000.nam", "linear-44100.nam"});
                    fx.SetConfig("antiAliasPhase", phase.substr(phase.size() - 1));
                    // Taking, building and committing are separate steps: the new phase is in
                    // force once the commit has run, and until then the change stays pending.
                    auto build = fx.TakeDeferredRebuild();
                    ASSERT_NE(build, nullptr);
                    build->Build();
                    fx.CommitDeferredRebuild(*build);
                    ASSERT_FALSE(fx.IsQualityChangePending());
                }
                for (double f : {100.0, 440.0, 1000.0, 1870.0, 3000.0, 4100.0, 6000.0, 8000.0}) {
                    const auto in = test::Sine<float>(f, host, begin + n, 0.5);
                    const double input = std::abs(test::ToneComponent(in, f, host, begin, n));
                    // Blend 0 and 1 play one model alone, 0.5 both. Reset after the blend change
                    // starts the new weights at once, so no fade from the previous setting enters
                    // the measurement.
                    auto level = [&](double blend) {
                        fx.SetParam("blend", blend);
                        fx.Reset();
                        std::vector<float> out(in.size());
                        for (std::size_t at = 0; at < in.size(); at += 128)
                            fx.ProcessMono(const_cast<float*>(in.data()) + at, out.data() + at, 128);
                        return 20.0 * std::log10(std::abs(test::ToneComponent(out, f, host, begin, n)) / input);
                    };
                    const double alone48 = level(0.0), alone441 = level(1.0), half = level(0.5);
                    // By the formula above, 0.5 dB at 8 kHz on a 48 kHz host corresponds to about
                    // 0.64 samples between the two models.
                    EXPECT_NEAR(half, alone48, 0.5) << host << " Hz host, oversampling " << oversampling << ", phase "
                                                    << phase << ", at " << f << " Hz";
                    EXPECT_NEAR(half, alone441, 0.5) << host << " Hz host, oversampling " << oversampling << ", phase "
                                                     << phase << ", at " << f << " Hz";
                }
            }
        }
    }
}

TEST(MultiModelNAMAmpEffect, PassThroughAndNoHeapOperations) {
    TestBlend fx;
    std::vector<float> l(300, 0.25f), r(300, -0.25f), ol(300), orr(300);
    float* in[2] = {l.data(), nullptr};
    float* out[2] = {ol.data(), orr.data()};
    fx.Process(in, out, 300);  // before Prepare
    // The right input is null, and the left one stands in for it even on the unprepared
    // pass-through path.
    EXPECT_EQ(orr[5], 0.25f);
    Load(fx, {"48000-1.nam", "44100-2.nam"});
    // 300 frames are far more than the prepared 17, so the counted calls also cover blocks that
    // must be processed in pieces.
    fx.Prepare(44100.0, 17);
    fx.SetParam("blend", 0.5);
    // One NaN goes into the input; the finite check below covers the output of the mono call that
    // runs last.
    l[3] = std::numeric_limits<float>::quiet_NaN();
    in[1] = r.data();
    const auto ops = test::CountHeapOperations([&] {
        fx.Process(in, out, 300);
        fx.ProcessMono(l.data(), ol.data(), 300);
        fx.Reset();
    });
    EXPECT_EQ(ops, 0u);
    for (float v : ol) ASSERT_TRUE(std::isfinite(v));
    fx.SetParam("enabled", 0.0);
    fx.Process(in, out, 300);
    // Disabled, the effect hands the right input through unchanged.
    EXPECT_EQ(orr[100], -0.25f);
}

// While the worker holds the right channel's lane of an earlier block, the
// right channel takes the left one's models; afterwards both run again.
TEST(MultiModelNAMAmpEffectConcurrency, StalledRightLaneLeavesTheBlockToTheLeftChannel) {
    rtparallel::DualLaneExecutor::EnsureStarted();
    if (!rtparallel::DualLaneExecutor::Instance().HasWorker()) GTEST_SKIP() << "one core: no worker";
    TestBlend fx;
    Load(fx, {"await.nam"});
    fx.Prepare(48000.0, 128);
    // Different tones left and right make it possible to tell whose signal the right output
    // carries.
    test::StereoBlocks blocks(fx, test::Sine<float>(220.0, 48000.0, 128 * 3, 0.5),
                              test::Sine<float>(331.0, 48000.0, 128 * 3, 0.3));
    {
        test::DualLaneStall stall;
        // The left model waits in this call until the worker is stalled, so the right lane is
        // certain to be unfinished when the block ends.
        EXPECT_TRUE(blocks.Process(0));
        ASSERT_TRUE(rtparallel::DualLaneExecutor::Instance().Holds(&fx)) << "the worker never took the lane";
        EXPECT_TRUE(blocks.Process(1));
        // The stall is lifted before the executor is told to release the lane, since the worker
        // that holds the lane is the one being stalled.
        stall.Release();
        rtparallel::DualLaneExecutor::Instance().Release(&fx);
    }
    EXPECT_FALSE(blocks.Process(2));
}

TEST(MultiModelNAMAmpEffect, OversamplingChangesAreBuiltOffTheAudioThread) {
    TestBlend fx;
    fx.Prepare(48000.0, 64);
    Load(fx, {"48000-1.nam", "48000-0.5.nam"});
    // Taken after the load, so the difference below counts just the rebuild: two models with a
    // left and a right instance each make four.
    const int opened = fx.opened;
    ASSERT_EQ(fx.Model(0).processorL.GetRenderRate(), 48000.0);
    fx.SetConfig("oversampling", "1");
    EXPECT_TRUE(fx.IsQualityChangePending());
    // The old models keep running at the old rate until the commit.
    EXPECT_EQ(fx.Model(0).processorL.GetRenderRate(), 48000.0);
    auto build = fx.TakeDeferredRebuild();
    ASSERT_NE(build, nullptr);
    build->Build();
    EXPECT_EQ(fx.opened, opened + 4);  // fresh instances, off the lock
    const nam::DSP* before = fx.Model(1).modelL.get();
    fx.CommitDeferredRebuild(*build);
    EXPECT_FALSE(fx.IsQualityChangePending());
    // The new instances were built while the old ones were still alive, so a new model cannot have
    // been given the old address, and the comparison is sound.
    EXPECT_NE(fx.Model(1).modelL.get(), before);
    for (std::size_t i = 0; i < fx.ModelCount(); ++i) {
        // Setting "1" doubles the rate: 2 * 48000.
        EXPECT_EQ(fx.Model(i).processorL.GetRenderRate(), 96000.0);
        EXPECT_EQ(fx.Model(i).processorR.GetRenderRate(), 96000.0);
    }
    // Both models now render at the same rate, so neither has to wait for the other and the node's
    // latency is that of either one.
    EXPECT_EQ(fx.GetLatencySamples(), fx.Model(0).processorL.GetLatency());
    // Nothing pending: nothing to build.
    EXPECT_EQ(fx.TakeDeferredRebuild(), nullptr);
}

}  // namespace
}  // namespace raredazo
