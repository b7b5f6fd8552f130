// The fixed-shape (A2) WaveNet: shape detection, weight loading, agreement
// with the general WaveNet built from the same file, and the architecture
// selection that routes "WaveNet" files.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "engine/nam/a2_fast.h"
#include "engine/nam/get_dsp.h"
#include "engine/nam/model.h"
#include "tests/nam/NamTestUtil.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/NamModelFiles.h"

namespace {

using nam::wavenet::a2_fast::is_a2_fast_dsp;
using nam::wavenet::a2_fast::is_a2_shape;
using nam_test::ErrorOf;
using nlohmann::json;

// Model documents generated with a chosen channel count and seed are turned into processors along
// two paths, the fixed-shape config and the general WaveNet parser, and their outputs are compared
// sample by sample. The general network acts as the reference for the fast one, and the fast one
// then serves as its own reference for block size, cloning and stride. The remaining tests probe
// what surrounds the audio path: the weight count, the shape test that admits a config, and the
// choice get_dsp makes. Reset comes before each measured run, because output depends on earlier
// input.
std::unique_ptr<nam::DSP> MakeFast(const json& doc) {
    auto config = nam::wavenet::a2_fast::create_a2_fast_config(doc.at("config"), 48000.0);
    return config->create(doc.at("weights").get<std::vector<float>>(), 48000.0);
}

// Takes config and weights from the same document as the fast path, so any difference in output
// comes from the engines and not from their data.
std::unique_ptr<nam::DSP> MakeGeneral(const json& doc) {
    auto config = nam::wavenet::parse_config_json(doc.at("config"), 48000.0);
    return config.create(doc.at("weights").get<std::vector<float>>(), 48000.0);
}

// Iterates over a's length, so b must hold at least as many samples. Two empty vectors give 0.
double MaxDifference(const std::vector<double>& a, const std::vector<double>& b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    }
    return worst;
}

// Lets a comparison first rule out silence, since two silent outputs would agree trivially.
double Peak(const std::vector<double>& a) {
    double peak = 0.0;
    for (const double v : a) {
        peak = std::max(peak, std::fabs(v));
    }
    return peak;
}

TEST(A2Fast, MatchesTheGeneralWaveNetOnTheSameFile) {
    const json doc = raredazo::test::MakeA2WaveNetModel(3, 7);
    const auto input = nam_test::RandomSignal(12000, 3);
    for (const int scale : {1, 2}) {
        auto fast = MakeFast(doc);
        auto general = MakeGeneral(doc);
        fast->SetTimeScale(scale);
        general->SetTimeScale(scale);
        // The prewarm length already follows the time scale before Reset: 6346 samples at scale 1
        // and 12692 at scale 2.
        EXPECT_EQ(fast->PrewarmSamples(), 6346 * scale);
        fast->Reset(48000.0, 256);
        general->Reset(48000.0, 256);
        // The fast model gets uneven blocks and the general one regular blocks, so agreement also
        // covers history carried across block borders.
        const auto a = nam_test::RunMono(*fast, input, {256, 1, 3, 100, 17});
        const auto b = nam_test::RunMono(*general, input, {256});
        ASSERT_GT(Peak(b), 0.05) << "the model must produce a signal to compare";
        EXPECT_LE(MaxDifference(a, b), 1e-5) << "time scale " << scale;
    }
}

TEST(A2Fast, BlockSizesStridesAndClonesGiveTheSameOutput) {
    const json doc = raredazo::test::MakeA2WaveNetModel(3, 11);
    const auto input = nam_test::RandomSignal(9000, 5);
    auto model = MakeFast(doc);
    model->Reset(48000.0, 4096);
    const auto reference = nam_test::RunMono(*model, input, {4096});
    // The first element spells out its type so that the list's type can be deduced; the bare
    // braces after it then convert. The size 5000 exceeds the 4096 given to Reset and covers
    // oversized blocks.
    for (const std::vector<int>& blocks : {std::vector<int>{1}, {3}, {4}, {64}, {5000}}) {
        // Puts the model back in the state the reference run started from; history left by the
        // previous block size would otherwise shift the first outputs.
        model->Reset(48000.0, 4096);
        EXPECT_LE(MaxDifference(nam_test::RunMono(*model, input, blocks), reference), 1e-6) << blocks[0];
    }

    model->Reset(48000.0, 4096);
    // Cloned while the original still exists, then run after the original is destroyed. Matching
    // the earlier reference shows the clone needs nothing that the original alone owned.
    auto clone = model->CloneForPhase();
    ASSERT_TRUE(clone);
    EXPECT_TRUE(is_a2_fast_dsp(clone.get()));
    clone->Reset(48000.0, 4096);
    model.reset();  // the clone keeps the shared weights alive
    EXPECT_LE(MaxDifference(nam_test::RunMono(*clone, input, {4096}), reference), 1e-6);

    // Strided: every second input sample is read, every second output written.
    std::vector<double> interleaved(input.size() * 2, 0.0);
    for (std::size_t i = 0; i < input.size(); ++i) {
        interleaved[2 * i] = input[i];
        // A filler far larger than the signal: if the stride were ignored, these values would
        // enter the network and the outputs would miss the reference.
        interleaved[2 * i + 1] = 99.0;
    }
    // The fill value marks slots that must stay untouched. The odd ones are checked for it
    // afterwards.
    std::vector<double> out(input.size() * 2, -7.0);
    clone->Reset(48000.0, 4096);
    ASSERT_TRUE(clone->SupportsStridedProcess());
    // pos counts frames while the buffers hold two values per frame, hence the offset 2 * pos.
    // Frame 1000 starts at element 2000. The min would shorten the last piece if the length were
    // not a multiple of 1000.
    for (std::size_t pos = 0; pos < input.size(); pos += 1000) {
        const int len = static_cast<int>(std::min<std::size_t>(1000, input.size() - pos));
        clone->process_strided(interleaved.data() + 2 * pos, 2, out.data() + 2 * pos, 2, len);
    }
    for (std::size_t i = 0; i < input.size(); ++i) {
        EXPECT_NEAR(out[2 * i], reference[i], 1e-6);
        // Exact comparison, because an unwritten slot keeps its fill value bit for bit. ASSERT
        // stops at the first overwritten slot instead of reporting thousands.
        ASSERT_EQ(out[2 * i + 1], -7.0);
    }
}

TEST(A2Fast, SilenceAfterResetIsSteadyAndProcessDoesNotTouchTheHeap) {
    auto model = MakeFast(raredazo::test::MakeA2WaveNetModel(3, 2));
    model->Reset(48000.0, 4096);
    const auto out = nam_test::RunMono(*model, std::vector<double>(2000, 0.0), {128});
    // The constant output need not be zero, so samples are compared with the first one. A drift at
    // the start would mean that Reset left the history unsettled.
    for (const double v : out) {
        EXPECT_DOUBLE_EQ(v, out[0]);
    }
    // Reset runs outside the counted lambda, so memory it takes to prepare for 128 frames does not
    // count; just the processing calls must stay off the heap.
    model->Reset(48000.0, 128);
    std::vector<double> in(300, 0.25);
    std::vector<double> o(300);
    double* ip = in.data();
    double* op = o.data();
    EXPECT_EQ(raredazo::test::CountHeapOperations([&] {
                  model->process(&ip, &op, 128);
                  model->process(&ip, &op, 300);  // longer than prepared: runs in pieces
                  model->process_strided(ip, 1, op, 1, 7);
              }),
              0u);
}

TEST(A2Fast, TimeScaleBelowOneCountsAsOne) {
    auto model = MakeFast(raredazo::test::MakeA2WaveNetModel(3));
    for (const int s : {0, -3, 1}) {
        model->SetTimeScale(s);
        EXPECT_EQ(model->PrewarmSamples(), 6346) << s;
    }
    model->SetTimeScale(2);
    EXPECT_EQ(model->PrewarmSamples(), 12692);
}

// The weight list must be consumed exactly. One float missing exhausts the stream, and one float
// too many leaves its four bytes over.
TEST(A2Fast, WeightCountIsExact) {
    const json doc = raredazo::test::MakeA2WaveNetModel(3);
    auto weights = doc.at("weights").get<std::vector<float>>();
    EXPECT_EQ(weights.size(), 1871u);
    auto config = nam::wavenet::a2_fast::create_a2_fast_config(doc.at("config"), 48000.0);
    EXPECT_NO_THROW(config->create(weights, 48000.0));
    auto shorter = weights;
    shorter.pop_back();
    EXPECT_EQ(ErrorOf([&] { config->create(shorter, 48000.0); }), "A2FastModel: weight stream exhausted");
    auto longer = weights;
    longer.push_back(0.0f);
    EXPECT_EQ(ErrorOf([&] { config->create(longer, 48000.0); }), "A2FastModel: weight stream has 4 trailing bytes");
    for (const int channels : {4, 8}) {
        // The weight list is empty here, yet the error names the channel count, so that check
        // comes before any weight is read.
        EXPECT_EQ(ErrorOf([&] { nam::wavenet::a2_fast::A2FastConfig(channels).create({}, 48000.0); }),
                  "A2FastConfig: unsupported channel count " + std::to_string(channels));
    }
    // An empty object reports the shape mismatch, not a JSON lookup error, so absent keys are
    // handled by the shape test.
    EXPECT_EQ(ErrorOf([] { nam::wavenet::a2_fast::create_a2_fast_config(json::object(), 48000.0); }),
              "create_a2_fast_config: config does not match A2 shape");
}

// One edit to an otherwise matching config and the verdict expected after it.
struct ShapeCase {
    const char* name;
    std::function<void(json& config)> change;
    bool isShape;
};

TEST(A2Fast, ShapeDetection) {
    // The explicit json& return type matters: without it the lambda would return a copy, and the
    // edits below would never reach the config.
    const auto layer = [](json& c) -> json& { return c["layers"][0]; };
    const std::vector<ShapeCase> cases = {
        {"unchanged", [](json&) {}, true},
        {"two layer arrays", [](json& c) { c["layers"].push_back(c["layers"][0]); }, false},
        {"22 kernel sizes", [&](json& c) { layer(c)["kernel_sizes"].erase(0); }, false},
        {"24 kernel sizes", [&](json& c) { layer(c)["kernel_sizes"].push_back(6); }, false},
        {"kernel size written 6.0", [&](json& c) { layer(c)["kernel_sizes"][0] = 6.0; }, false},
        {"head scale as integer", [](json& c) { c["head_scale"] = 1; }, true},
        {"head scale as text", [](json& c) { c["head_scale"] = "1"; }, false},
        {"bottleneck absent", [&](json& c) { layer(c).erase("bottleneck"); }, false},
        {"four channels",
         [&](json& c) {
             // Channels and bottleneck change together so that they stay equal; the rejection then
             // comes from the width and not from a mismatch between the two.
             layer(c)["channels"] = 4;
             layer(c)["bottleneck"] = 4;
         },
         false},
        {"eight channels",
         [&](json& c) {
             layer(c)["channels"] = 8;
             layer(c)["bottleneck"] = 8;
         },
         false},
        {"slope absent", [&](json& c) { layer(c)["activation"][3].erase("negative_slope"); }, false},
        {"slope 0.02", [&](json& c) { layer(c)["activation"][3]["negative_slope"] = 0.02; }, false},
        {"activation as a name", [&](json& c) { layer(c)["activation"][3] = "LeakyReLU"; }, false},
        {"gating absent", [&](json& c) { layer(c).erase("gating_mode"); }, true},
        {"gating null", [&](json& c) { layer(c)["gating_mode"] = nullptr; }, true},
        {"22 gating modes", [&](json& c) { layer(c)["gating_mode"].erase(0); }, false},
        {"one gated layer", [&](json& c) { layer(c)["gating_mode"][5] = "gated"; }, false},
        {"gating as one text", [&](json& c) { layer(c)["gating_mode"] = "none"; }, false},
        {"legacy gated",
         [&](json& c) {
             // The per-layer list is removed first, leaving the older boolean key as the config's
             // sole statement about gating.
             layer(c).erase("gating_mode");
             layer(c)["gated"] = true;
         },
         false},
        {"legacy not gated",
         [&](json& c) {
             layer(c).erase("gating_mode");
             layer(c)["gated"] = false;
         },
         true},
        {"23 null secondary activations",
         [&](json& c) {
             layer(c)["secondary_activation"] = json::array();
             // One null for each of the 23 layers, which counts the same as having no secondary
             // activation.
             for (int i = 0; i < 23; ++i) layer(c)["secondary_activation"].push_back(nullptr);
         },
         true},
        {"one secondary activation",
         [&](json& c) {
             layer(c)["secondary_activation"] = json::array();
             for (int i = 0; i < 23; ++i) layer(c)["secondary_activation"].push_back(nullptr);
             layer(c)["secondary_activation"][2] = "Sigmoid";
         },
         false},
        {"head 1x1 active",
         [&](json& c) {
             layer(c)["head1x1"] = {{"active", true}};
         },
         false},
        {"head 1x1 as boolean", [&](json& c) { layer(c)["head1x1"] = true; }, true},
        {"grouped layer 1x1", [&](json& c) { layer(c)["layer1x1"]["groups"] = 2; }, false},
        {"head kernel 15", [&](json& c) { layer(c)["head"]["kernel_size"] = 15; }, false},
        {"FiLM false", [&](json& c) { layer(c)["conv_pre_film"] = false; }, true},
        {"FiLM inactive",
         [&](json& c) {
             layer(c)["activation_post_film"] = {{"active", false}};
         },
         true},
        {"FiLM true", [&](json& c) { layer(c)["conv_pre_film"] = true; }, false},
        {"grouped input", [&](json& c) { layer(c)["groups_input"] = 2; }, false},
        {"slimmable null", [&](json& c) { layer(c)["slimmable"] = nullptr; }, true},
        {"slimmable object", [&](json& c) { layer(c)["slimmable"] = json::object(); }, false},
        {"post-stack head",
         [](json& c) {
             c["head"] = {{"channels", 2}};
         },
         false},
        {"condition model",
         [](json& c) {
             c["condition_dsp"] = {{"architecture", "Linear"}};
         },
         false},
    };
    for (const auto& testCase : cases) {
        // A fresh config per case keeps one edit from leaking into the next.
        json config = raredazo::test::MakeA2WaveNetConfig(3);
        testCase.change(config);
        // The sentinel shows that the channel count is written on a match and left alone on a
        // rejection: 3 or still -1.
        int n = -1;
        EXPECT_EQ(is_a2_shape(config, &n), testCase.isShape) << testCase.name;
        EXPECT_EQ(n, testCase.isShape ? 3 : -1) << testCase.name;
        EXPECT_EQ(is_a2_shape(config, nullptr), testCase.isShape) << testCase.name;
    }
    json config = raredazo::test::MakeA2WaveNetConfig(3);
    config["layers"][0]["channels"] = "three";
    // A channel count of the wrong JSON type throws, unlike a head scale given as text, which
    // merely yields false.
    EXPECT_THROW(is_a2_shape(config), nlohmann::json::type_error);
}

TEST(A2Fast, OtherOperationsOfTheNamespace) {
    EXPECT_FALSE(is_a2_fast_dsp(nullptr));
    auto general = MakeGeneral(raredazo::test::MakeA2WaveNetModel(3));
    EXPECT_FALSE(is_a2_fast_dsp(general.get()));
    // Checks nothing beyond the call being accepted and returning.
    nam::wavenet::a2_fast::SetFrameOMPRuntimeConfig(true, 4, 5, 6);
}

// ---------------------------------------------------------------- architecture selection

TEST(WaveNetSelection, ThreeChannelA2FilesLoadAsTheFastModelAndOthersAsTheGeneralOne) {
    auto fast = nam::get_dsp(raredazo::test::MakeA2WaveNetModel(3));
    EXPECT_TRUE(is_a2_fast_dsp(fast.get()));
    EXPECT_EQ(fast->NumInputChannels(), 1);
    EXPECT_EQ(fast->NumOutputChannels(), 1);
    // The eight-channel form of the layout runs on the general WaveNet.
    for (const json& doc : {raredazo::test::MakeA2WaveNetModel(8), raredazo::test::MakeStandardWaveNetModel()}) {
        auto general = nam::get_dsp(doc);
        EXPECT_FALSE(is_a2_fast_dsp(general.get()));
        // The cast confirms the concrete class, since not being the fast model would not by itself
        // prove that the general one was built.
        EXPECT_NE(dynamic_cast<nam::wavenet::WaveNet*>(general.get()), nullptr);
    }
}

TEST(WaveNetSelection, SlimmableMarksThatAreNotObjectsOrHaveNoMethodAreIgnored) {
    // An empty object, an empty method name and a plain boolean all have to load without an error.
    for (const json& mark : {json::object(), json{{"method", ""}}, json(true)}) {
        json doc = raredazo::test::MakeA2WaveNetModel(3);
        doc["config"]["layers"][0]["slimmable"] = mark;
        auto model = nam::get_dsp(doc);
        // An ignored mark still keeps the file off the fast path.
        EXPECT_FALSE(is_a2_fast_dsp(model.get())) << mark.dump();
    }
    json doc = raredazo::test::MakeA2WaveNetModel(3);
    doc["config"]["layers"][0]["slimmable"] = {{"method", "uniform"}};
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(doc); }), "SlimmableWavenet: unsupported slimmable method 'uniform'");
    // Replaces the whole mark from the step before. A method that is a number fails on its JSON
    // type before its name can be judged.
    doc["config"]["layers"][0]["slimmable"] = {{"method", 3}};
    EXPECT_THROW(nam::get_dsp(doc), nlohmann::json::type_error);
}

}  // namespace
