// The model cache and the neural amp node's second model, on model files made
// in code.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/effects/neural/MultiModelNAMAmpEffect.h"
#include "engine/effects/neural/NamModelCache.h"
#include "engine/effects/neural/OptimizedNAMAmpEffect.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/FileSystem.h"
#include "engine/foundation/SessionLog.h"
#include "engine/graph/SignalGraph.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/NamModelFiles.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

namespace fs = std::filesystem;

// A small model of each architecture whose file sets its channel counts, with
// `in` input and `out` output channels and weights of 0.1 (the count the
// architecture reads for that shape).
nlohmann::json ModelWithChannels(const std::string& architecture, int in, int out) {
    // Each branch must give exactly the weights its architecture reads, so that a refusal comes
    // from the channel counts and not from a wrong weight count. `config` is shared by the three
    // plain architectures, which get their channel counts below. The WaveNet branch returns a
    // finished document of its own instead.
    nlohmann::json config;
    std::size_t weights = 0;
    if (architecture == "Linear") {
        config = {{"receptive_field", 3}, {"bias", true}};
        // Three taps plus one bias, whatever `in` and `out` are.
        weights = 4;
    } else if (architecture == "LSTM") {
        // The layer input is held at 1 or more so that its matrices keep a valid shape, while
        // `in_channels` below still says 0 when the test asks for 0.
        const int inputs = std::max(in, 1), hidden = 2;
        config = {{"num_layers", 1}, {"input_size", inputs}, {"hidden_size", hidden}};
        // The gate matrix takes 4 * hidden * (inputs + hidden) weights, the gate biases and the
        // starting states 6 * hidden, and the head one weight per hidden unit plus a bias for each
        // output. With 1 in and 1 out that is 24 + 12 + 3 = 39.
        weights =
            static_cast<std::size_t>(4 * hidden * (inputs + hidden) + 6 * hidden + std::max(out, 0) * (hidden + 1));
    } else if (architecture == "ConvNet") {
        config = {{"channels", 2}, {"dilations", {1}}, {"batchnorm", false}, {"activation", "ReLU"}};
        // With two channels, one layer reads 4 weights per input and 2 biases, and the head reads
        // 3 per output, so 1 in and 1 out makes 4 + 2 + 3 = 9.
        weights = static_cast<std::size_t>(std::max(4 * in + 2 + 3 * out, 0));
    } else {
        // The counts appear twice here: inside the layer array, which settles how many weights the
        // helper writes, and as `in_channels`, set on the finished document. The output count is
        // carried by the head size.
        test::NamLayerArraySpec spec;
        spec.inputSize = in;
        spec.conditionSize = in;
        spec.channels = 2;
        spec.headSize = out;
        spec.kernelSize = 1;
        spec.dilations = {1};
        auto doc = test::MakeWaveNetModel({spec});
        doc["config"]["in_channels"] = in;
        return doc;
    }
    config["in_channels"] = in;
    config["out_channels"] = out;
    return {{"version", "0.5.4"},
            {"architecture", architecture},
            {"config", config},
            {"weights", std::vector<float>(weights, 0.1f)},
            {"sample_rate", 48000}};
}

// Fixture for tests that load models through the cache. The cache, its budget, its statistics and
// the platform root are shared by the whole process, so they are set to known values before a test
// and put back after it. Without that, hit and miss counts would depend on which tests ran
// earlier.
class ModelFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep test processes running side by side out
        // of each other's files.
        dir = fs::temp_directory_path() / ("qm-nam-cache-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        FileSystem::SetPlatformRootOverride(dir / "home");  // the session log lands there
        nammodelcache::Clear();
        // 512 MiB, far more than these small models need, so nothing is evicted unless a test
        // lowers the budget.
        nammodelcache::SetBudgetBytes(536870912);
        // Reset last, so that whatever clearing and setting the budget may count does not show up
        // in a test's numbers.
        nammodelcache::ResetStats();
    }
    void TearDown() override {
        nammodelcache::Clear();
        nammodelcache::SetBudgetBytes(536870912);
        // The override points into `dir`, so it is dropped before the directory goes.
        FileSystem::SetPlatformRootOverride({});
        std::error_code ec;
        // The error code overload reports failure without throwing, so a leftover file cannot fail
        // a test during clean-up.
        fs::remove_all(dir, ec);
    }

    // A Linear model of `taps` weights (all 1/taps), optionally with levels,
    // declaring the rate given as number text.
    fs::path Write(const std::string& name, int taps, const std::string& extraMetadata = "",
                   const std::string& rate = "48000") {
        // Equal weights of 1/taps add up to about 1, so the model is a moving average that passes
        // slow signals at nearly unchanged level. `std::to_string` writes six decimals: 8 taps
        // give 0.125000, 5 taps 0.200000.
        std::string weights;
        for (int i = 0; i < taps; ++i) weights += (i ? "," : "") + std::to_string(1.0 / taps);
        const fs::path path = dir / name;
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete when the path is returned. Writing a name again replaces the old content.
        // `rate` and `extraMetadata` go in as raw JSON text, which lets a case declare numbers
        // such as 1e300; the metadata must be members without their braces.
        std::ofstream(path) << R"({"version":"0.5.4","architecture":"Linear","config":{"receptive_field":)" << taps
                            << R"(,"bias":false},"weights":[)" << weights << R"(],"sample_rate":)" << rate
                            << R"(,"metadata":{)" << extraMetadata << "}}";
        return path;
    }

    // Returns the whole session log, which grows over a test, so callers must look for text that
    // belongs to their own case. A log that does not exist yet reads as an empty string.
    std::string Log() const {
        std::ifstream in(util::SessionLogPath(FileSystem().ResolveSettingsDirectory()));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path dir;
};

TEST_F(ModelFiles, SameFileTwiceIsAMissThenAHitWithDistinctModels) {
    const auto path = Write("a.nam", 4);
    auto first = nammodelcache::GetModel(path);
    // The detour through the parent directory spells the same file differently. A hit here shows
    // that the entry is found by the resolved file and not by the text of the path.
    auto second = nammodelcache::GetModel(dir / "." / ".." / dir.filename() / "a.nam");
    ASSERT_TRUE(first && second);
    // A hit still has to build a new model, because a model carries running state that two users
    // must not share.
    EXPECT_NE(first.get(), second.get());
    const auto stats = nammodelcache::GetStats();
    EXPECT_EQ(stats.misses, 1u);
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.entries, 1u);
    // A symbolic link leads to the same entry too, so hits rise to 2 and no second copy is stored.
    fs::create_symlink(path, dir / "link.nam");
    EXPECT_TRUE(nammodelcache::GetModel(dir / "link.nam"));
    EXPECT_EQ(nammodelcache::GetStats().hits, 2u);
}

TEST_F(ModelFiles, ChangedFileIsReadAgain) {
    const auto path = Write("a.nam", 4);
    ASSERT_TRUE(nammodelcache::GetModel(path));
    const auto before = nammodelcache::GetStats().bytes;
    // Going from 4 to 40 weights makes the file longer, so the change shows in its size even if
    // both writes fall into one tick of the file time.
    Write("a.nam", 40);
    ASSERT_TRUE(nammodelcache::GetModel(path));
    const auto stats = nammodelcache::GetStats();
    EXPECT_EQ(stats.misses, 2u);
    // The new content replaces the old entry under the same path; a stale one left beside it would
    // make this 2.
    EXPECT_EQ(stats.entries, 1u);
    EXPECT_GT(stats.bytes, before);
}

TEST_F(ModelFiles, MissingAndBrokenFiles) {
    EXPECT_FALSE(nammodelcache::GetModel(dir / "none.nam"));
    // A file that is not there counts as no miss, whereas the broken one below is counted as a
    // miss but leaves no entry behind.
    EXPECT_EQ(nammodelcache::GetStats().misses, 0u);
    std::ofstream(dir / "bad.nam") << "{ not json";
    EXPECT_FALSE(nammodelcache::GetModel(dir / "bad.nam"));
    const auto stats = nammodelcache::GetStats();
    EXPECT_EQ(stats.misses, 1u);
    EXPECT_EQ(stats.entries, 0u);
}

TEST_F(ModelFiles, DeclaredRatesOutsideTheAudioRangeAreRefusedAtLoad) {
    // Models come from archives, shared presets and imports: a file that
    // declares a positive rate outside the audio range is refused by both
    // nodes before anything is sized from its rate, and the session log names
    // the file and the rate. A rate of 0 or below says the rate is unknown.
    struct Case {
        const char* rate;
        bool loads;
    };
    // 4294967297 is 2^32 + 1, which would wrap to 1 in 32 bits, and 1e300 fits no integer type.
    // The rows of 0 and below load because they stand for an unknown rate.
    const Case cases[] = {{"-48000", true}, {"0", true},     {"1", false},    {"4294967297", false}, {"1e12", false},
                          {"1e300", false}, {"44100", true}, {"48000", true}, {"96000", true}};
    for (const Case& c : cases) {
        // The rate is part of the file name, so the path found in the log ties a refusal to this
        // case and not to an earlier one.
        const auto path = Write(std::string("rate ") + c.rate + ".nam", 5, "", c.rate);
        OptimizedNAMAmpEffect amp;
        ASSERT_EQ(amp.LoadResource(path), c.loads) << c.rate;
        MultiModelNAMAmpEffect blend;
        EXPECT_EQ(blend.LoadResources({ResourceRef{}}, {path}), c.loads) << c.rate;
        if (c.loads) {
            EXPECT_EQ(amp.GetModel()->GetExpectedSampleRate(), std::stod(c.rate));
            continue;
        }
        const std::string log = Log();
        const std::string refusal = "[NamModelCache] ERROR: failed to load model: Model sample rate ";
        EXPECT_NE(log.find(refusal), std::string::npos) << c.rate << "\n" << log;
        EXPECT_NE(log.find(util::PathToUtf8(path)), std::string::npos) << c.rate << "\n" << log;
        // The amp node adds a line of its own after the cache's, so one refused load can be
        // followed through both.
        EXPECT_NE(log.find("[OptimizedNAMAmpEffect] ERROR: Failed to parse NAM model file: " + util::PathToUtf8(path)),
                  std::string::npos)
            << c.rate;
    }
}

TEST_F(ModelFiles, ModelsOfOtherThanOneChannelInAndOutAreRefusedByEveryNode) {
    // The nodes run every model on one channel in and one out, so a file
    // that declares other counts is refused where they load it: the session
    // log names the file and its counts, and the nodes play on without it.
    struct Case {
        int in, out;
        // An empty text also means refused, but then the wording is left unchecked.
        const char* refusal;  // nullptr: the model loads
    };
    const Case cases[] = {
        {1, 1, nullptr},
        {1, 2, "Model has 1 input channel and 2 output channels"},
        {2, 1, "Model has 2 input channels and 1 output channel"},
        {2, 2, "Model has 2 input channels and 2 output channels"},
        {0, 1, ""},  // refused while the model is built, in the architecture's words
        {1, 0, ""},
    };
    const std::string playable = "; neural nodes play models of one input and one output channel";
    const auto input = test::Sine<float>(440.0, 48000.0, 512);
    for (const char* architecture : {"Linear", "LSTM", "WaveNet", "ConvNet"}) {
        for (const Case& c : cases) {
            const std::string name =
                std::string(architecture) + " " + std::to_string(c.in) + "x" + std::to_string(c.out);
            const fs::path path = dir / (name + ".nam");
            std::ofstream(path) << ModelWithChannels(architecture, c.in, c.out).dump();
            OptimizedNAMAmpEffect amp;
            OptimizedNAMFXEffect fx;
            MultiModelNAMAmpEffect blend;
            // The results are not looked at here; the `HasResource` checks below decide for all
            // three nodes at once.
            amp.LoadResource(path);
            fx.LoadResource(path);
            blend.LoadResources({ResourceRef{}}, {path});
            ASSERT_EQ(amp.HasResource(), c.refusal == nullptr) << name;
            ASSERT_EQ(fx.HasResource(), c.refusal == nullptr) << name;
            ASSERT_EQ(blend.HasResource(), c.refusal == nullptr) << name;
            // Refused nodes are rendered as well: a node without a model must still prepare and
            // give finite output.
            for (EffectProcessor* node : {static_cast<EffectProcessor*>(&amp), static_cast<EffectProcessor*>(&fx),
                                          static_cast<EffectProcessor*>(&blend)}) {
                node->Prepare(48000.0, 128);
                const auto out = test::RenderStereo(*node, input, input);
                for (float v : out.right) ASSERT_TRUE(std::isfinite(v)) << name;
            }
            if (c.refusal == nullptr) continue;
            const std::string prefix = "[NamModelCache] ERROR: failed to load model: ";
            const std::string file = ": " + util::PathToUtf8(path);
            // Several nodes log the same refusal, so the last matching line is kept. Matching on
            // the path at the end picks this case out of the growing log, and cutting at the
            // prefix drops the time, which could not be compared.
            std::string refused;
            std::istringstream log(Log());
            for (std::string line; std::getline(log, line);) {
                // Each log line starts with its time.
                const auto at = line.find(prefix);
                if (at != std::string::npos && line.ends_with(file)) refused = line.substr(at);
            }
            ASSERT_FALSE(refused.empty()) << name << "\n" << Log();
            // Tests for a non-empty text. For 1 in and 2 out the line must read: prefix, the
            // channel counts, the sentence on playable models, then the path.
            if (*c.refusal) {
                EXPECT_EQ(refused, prefix + c.refusal + playable + file) << name;
            }
        }
    }
}

TEST_F(ModelFiles, AModelOfUnknownRateRunsAsA48kHzModel) {
    // A file declaring a rate of 0 or below does not know its rate: every
    // node plays it exactly as the same model declaring 48 kHz, directly at
    // a 48 kHz host and resampled at 44.1 kHz.
    const auto reference = Write("48000.nam", 5, "", "48000");
    const auto input = test::Sine<float>(440.0, 48000.0, 2048, 0.5);
    // Prepares again for the given host rate before rendering, so both nodes of a pair start from
    // the same state.
    const auto render = [&](EffectProcessor& node, double hostRate) {
        node.Prepare(hostRate, 128);
        return test::RenderStereo(node, input, input);
    };
    for (const char* unknown : {"0", "-48000"}) {
        const auto path = Write(std::string("rate ") + unknown + ".nam", 5, "", unknown);
        for (double hostRate : {48000.0, 44100.0}) {
            // New nodes for each host rate, so no filter or resampler history carries over from
            // the previous one.
            OptimizedNAMAmpEffect amp, ampReference;
            ASSERT_TRUE(amp.LoadResource(path)) << unknown;
            ASSERT_TRUE(ampReference.LoadResource(reference));
            MultiModelNAMAmpEffect blend, blendReference;
            blend.LoadResources({ResourceRef{}}, {path});
            blendReference.LoadResources({ResourceRef{}}, {reference});
            ASSERT_TRUE(blend.HasResource()) << unknown;
            EXPECT_EQ(amp.GetLatencySamples(), ampReference.GetLatencySamples()) << unknown << " " << hostRate;
            const std::pair<EffectProcessor*, EffectProcessor*> pairs[] = {{&amp, &ampReference},
                                                                           {&blend, &blendReference}};
            for (const auto& [node, expected] : pairs) {
                const auto got = render(*node, hostRate);
                const auto want = render(*expected, hostRate);
                double energy = 0.0;
                for (float v : want.left) energy += static_cast<double>(v) * v;
                // Two silent outputs would also be equal, so the reference has to carry real
                // signal before the comparison means anything.
                ASSERT_GT(energy, 100.0) << "the 48 kHz model sounds";
                // Exact equality is intended: if the unknown rate is taken as 48 kHz, both nodes
                // do the same arithmetic sample for sample.
                EXPECT_EQ(got.left, want.left) << unknown << " " << hostRate << " " << node->GetType();
                EXPECT_EQ(got.right, want.right) << unknown << " " << hostRate << " " << node->GetType();
            }
        }
    }
}

TEST_F(ModelFiles, BudgetEvictsLeastRecentlyUsed) {
    const auto a = Write("a.nam", 4), b = Write("b.nam", 4);
    // Ten bytes are fewer than either entry needs, so an entry is evicted as soon as it is stored.
    // The caller still gets its model, and the count reaches 2.
    nammodelcache::SetBudgetBytes(10);
    EXPECT_TRUE(nammodelcache::GetModel(a));
    EXPECT_TRUE(nammodelcache::GetModel(b));
    auto stats = nammodelcache::GetStats();
    EXPECT_EQ(stats.entries, 0u);
    EXPECT_EQ(stats.evictions, 2u);
    nammodelcache::SetBudgetBytes(1u << 20);
    nammodelcache::GetModel(a);
    nammodelcache::GetModel(b);
    // Lowering the budget evicts at once, without waiting for the next load: both entries go,
    // which takes the running count from 2 to 4.
    nammodelcache::SetBudgetBytes(0);
    stats = nammodelcache::GetStats();
    EXPECT_EQ(stats.entries, 0u);
    EXPECT_EQ(stats.bytes, 0u);
    EXPECT_EQ(stats.evictions, 4u);
}

TEST_F(ModelFiles, LoadingWhileStereoTakesTwoInstances) {
    const auto path = Write("amp.nam", 8, R"("input_level_dbu":12,"output_level_dbu":30)");
    OptimizedNAMAmpEffect fx;
    ASSERT_TRUE(fx.LoadResource(path));
    // No layout was set, so this also shows that a new node counts as stereo and takes its right
    // model during the load. The file is read once: the left model is the miss, the right one the
    // hit.
    EXPECT_TRUE(fx.HasRightModel());
    EXPECT_NE(fx.GetModel(), fx.GetRightModel());
    const auto stats = nammodelcache::GetStats();
    EXPECT_EQ(stats.misses, 1u);
    EXPECT_EQ(stats.hits, 1u);
    fx.SetParam("calibrationInputLevel", 18.0);
    // The input gain is the calibration level less the model's own input level: 18 - 12 = 6 dB.
    // The output level of 30 must not enter into it.
    EXPECT_NEAR(20.0 * std::log10(fx.GetEffectiveInputGain()), 6.0, 1e-4);
    EXPECT_FALSE(fx.LoadResource(dir / "missing.nam"));
    // A failed load keeps the model and path already in place.
    EXPECT_EQ(fx.GetResourcePath(), path);
}

TEST_F(ModelFiles, SecondModelThroughTheDeferredRebuild) {
    const auto path = Write("amp.nam", 8);
    OptimizedNAMAmpEffect fx;
    // Mono at load time means one model is taken, which leaves the second to the deferred rebuild.
    fx.SetInputLayout(ChannelLayout::Mono);
    ASSERT_TRUE(fx.LoadResource(path));
    fx.Prepare(44100.0, 64);
    // The request counter is shared by the process, so the tests compare differences and not
    // absolute values.
    const auto requests = DeferredRebuild::Requests().load();
    fx.SetInputLayout(ChannelLayout::Stereo);
    fx.SetInputLayout(ChannelLayout::Stereo);
    // Both calls ask, even though the second changes nothing, because the right model is still
    // missing. The requests still end in a single build.
    EXPECT_EQ(DeferredRebuild::Requests().load(), requests + 2);
    auto build = fx.TakeDeferredRebuild();
    ASSERT_TRUE(build);
    // The work is split in three: take captures what to build, `Build` does the slow part apart
    // from the node, and commit installs the result if the node still matches it.
    build->Build();
    fx.CommitDeferredRebuild(*build);
    EXPECT_TRUE(fx.HasRightModel());
    EXPECT_FALSE(fx.TakeDeferredRebuild());  // one build only

    // A load between take and commit, or a changed oversampling or host rate,
    // rejects the build.
    for (const char* what : {"load", "oversampling", "rate"}) {
        OptimizedNAMAmpEffect node;
        node.SetInputLayout(ChannelLayout::Mono);
        ASSERT_TRUE(node.LoadResource(path));
        node.Prepare(48000.0, 64);
        node.SetInputLayout(ChannelLayout::Stereo);
        auto taken = node.TakeDeferredRebuild();
        ASSERT_TRUE(taken);
        taken->Build();
        const std::string change = what;
        if (change == "load") {
            // Back to mono first, so the new load does not take a right model itself. Otherwise
            // `HasRightModel` below would be true even with the old build rejected.
            node.SetInputLayout(ChannelLayout::Mono);
            ASSERT_TRUE(node.LoadResource(path));
            node.SetInputLayout(ChannelLayout::Stereo);
        } else if (change == "oversampling") {
            node.SetConfig("oversampling", "1");
        } else {
            node.Prepare(96000.0, 64);
        }
        // Read after the change, so that requests made by the change itself are not counted as the
        // commit's.
        const auto before = DeferredRebuild::Requests().load();
        node.CommitDeferredRebuild(*taken);
        EXPECT_FALSE(node.HasRightModel()) << what;
        if (change != "load") {
            EXPECT_EQ(DeferredRebuild::Requests().load(), before + 1) << what;  // asks once more
        }
    }
}

TEST_F(ModelFiles, StandardWaveNetRunsWithoutHeapOperations) {
    const fs::path path = dir / "wavenet.nam";
    std::ofstream(path) << test::MakeStandardWaveNetModelText();
    for (double rate : {48000.0, 44100.0}) {
        for (int phase : {0, 1, 10, 11}) {
            // Tens digit: oversampling index 1 (a cascade around the model).
            OptimizedNAMAmpEffect amp;
            // The units digit is the phase setting: 11 means phase 1 with oversampling index 1,
            // and 10 means phase 0 with the same index.
            amp.SetConfig("antiAliasPhase", std::to_string(phase % 10));
            amp.SetConfig("oversampling", std::to_string(phase / 10));
            ASSERT_TRUE(amp.LoadResource(path));
            amp.Prepare(rate, 128);
            MultiModelNAMAmpEffect blend;
            blend.SetConfig("antiAliasPhase", std::to_string(phase % 10));
            blend.SetConfig("oversampling", std::to_string(phase / 10));
            // This node is prepared before its models are loaded, the amp after, so both orders
            // are covered.
            blend.Prepare(rate, 128);
            ResourceRef a, b;
            ASSERT_TRUE(blend.LoadResources({a, b}, {path, path}));
            // Halfway between the two slots, so that both models contribute to the output.
            blend.SetParam("blend", 0.5);
            std::vector<float> l(300), r(300), ol(300), orr(300);
            for (std::size_t i = 0; i < l.size(); ++i) l[i] = r[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
            float* in[2] = {l.data(), r.data()};
            float* out[2] = {ol.data(), orr.data()};
            // Buffers and nodes are set up outside the counted part. Blocks of 300 exceed the
            // prepared 128, so the nodes must manage oversized blocks without allocating, and mono
            // and stereo calls alternate to cover the switch between them.
            const auto ops = test::CountHeapOperations([&] {
                for (int k = 0; k < 4; ++k) {
                    amp.Process(in, out, 300);
                    amp.ProcessMono(l.data(), ol.data(), 128);
                    blend.Process(in, out, 300);
                    blend.ProcessMono(l.data(), ol.data(), 96);
                }
            });
            EXPECT_EQ(ops, 0u) << rate << " phase " << phase;
            // The mono calls write into `ol`, so `orr` still holds the right channel of the last
            // stereo block.
            for (float v : orr) ASSERT_TRUE(std::isfinite(v));
        }
    }
}

}  // namespace
}  // namespace raredazo
