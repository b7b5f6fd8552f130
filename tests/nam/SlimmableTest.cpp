// The slimmable WaveNet: sizes to channel lists, the slimmed weights cut from
// the full list, staging and hand-over of the narrower model, and size changes
// while audio runs.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "engine/nam/get_dsp.h"
#include "engine/nam/model.h"
#include "engine/nam/slimmable.h"
#include "tests/nam/NamTestUtil.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/NamModelFiles.h"

namespace {

using nam::slimmable_wavenet::SlimmableWavenet;
using nam::wavenet::GatingMode;
using nam::wavenet::LayerArrayParams;
using nam_test::ErrorOf;
using nlohmann::json;
using raredazo::test::NamLayerArraySpec;

// Three layers with a head bias; tests that compute weight counts by hand rely on these three
// dilations.
NamLayerArraySpec Array(int input, int channels, int head) {
    NamLayerArraySpec spec;
    spec.inputSize = input;
    spec.channels = channels;
    spec.headSize = head;
    spec.dilations = {1, 2, 4};
    spec.headBias = true;
    return spec;
}

// One array of 16 channels, or 16 then 8, with the given "slimmable" marks.
json SlimmableDocument(const std::vector<json>& marks, std::uint32_t seed = 1) {
    std::vector<NamLayerArraySpec> arrays;
    if (marks.size() == 1) {
        arrays = {Array(1, 16, 1)};
    } else {
        // The arrays must fit each other: the second takes the first's 16 channels as input, and
        // its own 8 channels equal the first's head size.
        arrays = {Array(1, 16, 8), Array(16, 8, 1)};
    }
    json doc = raredazo::test::MakeWaveNetModel(arrays, seed, 0.2f);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        // A null mark leaves the key out altogether, so that array keeps its full width at every
        // size.
        if (!marks[i].is_null()) {
            doc["config"]["layers"][i]["slimmable"] = marks[i];
        }
    }
    return doc;
}

// Without kwargs no list limits the width, so counts such as 9 of 16 are possible.
const json kUniform = {{"method", "slice_channels_uniform"}};

json Allowed(std::vector<int> list) {
    return {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", std::move(list)}}}};
}

// Loads through the general loader and throws unless it chose the slimmable class, so each caller
// also checks that choice.
std::unique_ptr<SlimmableWavenet> Load(const json& doc) {
    auto model = nam::get_dsp(doc);
    auto* slim = dynamic_cast<SlimmableWavenet*>(model.get());
    if (slim == nullptr) {
        throw std::runtime_error("not a slimmable WaveNet");
    }
    // Ownership moves only after the cast has succeeded; when the throw above is taken, the first
    // pointer still owns the model and frees it.
    model.release();
    return std::unique_ptr<SlimmableWavenet>(slim);
}

TEST(Slimmable, SizesMapToChannelCounts) {
    struct Case {
        json mark;
        double size;
        int channels;
    };
    // With three allowed counts the sizes straddle the thirds: 0.33 * 3 = 0.99 still gives the
    // first entry and 0.34 * 3 = 1.02 the second, 0.66 and 0.67 do the same around 2, and 1.0
    // stays on the last entry instead of running past it.
    const std::vector<Case> cases = {
        {kUniform, 0.0, 1},
        {kUniform, 0.5, 9},
        {kUniform, 1.0, 16},
        {Allowed({4, 8, 16}), 0.0, 4},
        {Allowed({4, 8, 16}), 0.33, 4},
        {Allowed({4, 8, 16}), 0.34, 8},
        {Allowed({4, 8, 16}), 0.66, 8},
        {Allowed({4, 8, 16}), 0.67, 16},
        {Allowed({4, 8, 16}), 1.0, 16},
    };
    for (const auto& c : cases) {
        auto model = Load(SlimmableDocument({c.mark}));
        EXPECT_EQ(model->ChannelsForSize(c.size), std::vector<int>{c.channels}) << c.mark.dump() << " " << c.size;
    }
    // Only the second array is slimmable: the first keeps its 16 channels.
    auto two = Load(SlimmableDocument({nullptr, kUniform}));
    EXPECT_EQ(two->ChannelsForSize(0.0), (std::vector<int>{16, 1}));
    // ChannelsForSize only answers a question: after asking for size 0.0 the model still runs at
    // full width.
    EXPECT_EQ(two->GetActiveChannels(), (std::vector<int>{16, 8}));

    // A slimmable mark wins over the fixed A2 shape.
    json a2 = raredazo::test::MakeA2WaveNetModel(3);
    a2["config"]["layers"][0]["slimmable"] = kUniform;
    EXPECT_EQ(Load(a2)->ChannelsForSize(0.0), std::vector<int>{1});
}

TEST(Slimmable, ConfigurationErrors) {
    const auto load = [](const json& doc) { return ErrorOf([&] { nam::get_dsp(doc); }); };
    // The repeated 8 is refused too, so ascending means strictly ascending.
    EXPECT_EQ(load(SlimmableDocument({Allowed({8, 8, 16})})),
              "SlimmableWavenet: allowed_channels must be sorted ascending");
    EXPECT_EQ(load(SlimmableDocument({Allowed({4, 8})})),
              "SlimmableWavenet: last allowed_channels entry must equal the full channel count for that array");
    EXPECT_EQ(load(SlimmableDocument({Allowed({0, 16})})), "SlimmableWavenet: allowed_channels entries must be >= 1");
    // A null list counts as no list, and as this is the only array, nothing is left to slim.
    json none = {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", nullptr}}}};
    EXPECT_EQ(load(SlimmableDocument({none})), "SlimmableWavenet: at least one layer array must have allowed_channels");
    // The first array already makes the model slimmable, so the second array's mark is checked as
    // well, and its missing method reads as an empty name.
    EXPECT_EQ(load(SlimmableDocument({kUniform, json::object()})), "SlimmableWavenet: unsupported slimmable method ''");

    json headed = SlimmableDocument({kUniform});
    headed["config"]["head"] = {{"channels", 2}, {"out_channels", 1}, {"kernel_sizes", {1}}, {"activation", "ReLU"}};
    EXPECT_EQ(load(headed), "SlimmableWavenet: post-stack head is not supported");

    json wrapped = SlimmableDocument({kUniform});
    // The layer config may also sit one level down under "model"; create_config is called directly
    // here, without the general loader.
    wrapped["config"] = {{"model", wrapped["config"]}};
    const auto direct = nam::slimmable_wavenet::create_config(wrapped["config"], 48000.0)
                            ->create(wrapped["weights"].get<std::vector<float>>(), 48000.0);
    EXPECT_NE(dynamic_cast<SlimmableWavenet*>(direct.get()), nullptr);

    EXPECT_EQ(
        ErrorOf([] {
            // One layer array against an empty list of allowed channels: 0 entries do not match 1
            // array.
            SlimmableWavenet(
                nam::wavenet::parse_config_json(SlimmableDocument({kUniform})["config"], 48000.0).layer_array_params,
                {}, 1, 1.0f, false, nullptr, {}, 48000.0);
        }),
        "SlimmableWavenet: per_array_allowed_channels size must match number of layer arrays");
}

// Builds a record directly, without JSON. Every dilation is 1, the condition has one channel and
// the head 1x1 is off, which keeps the weight layout short enough to count by hand.
LayerArrayParams Record(int input, int channels, int bottleneck, std::vector<int> kernels,
                        std::vector<GatingMode> gates, bool layer1x1, int head, bool headBias) {
    // Read before the call below, where kernels is moved from and its size can no longer be relied
    // on.
    const std::size_t d = kernels.size();
    std::vector<int> dilations(d, 1);
    const auto act = nam::activations::ActivationConfig::simple(nam::activations::ActivationType::Tanh);
    return LayerArrayParams(input, 1, head, 1, channels, bottleneck, std::move(kernels), std::move(dilations),
                            std::vector(d, act), std::move(gates), headBias, 1, 1, {layer1x1, 1}, {false, channels, 1},
                            std::vector(d, act), {}, {}, {}, {}, {}, {}, {}, {});
}

// Weights whose values are their own positions show which ones were kept.
std::vector<float> Positions(std::size_t n) {
    // A float holds whole numbers exactly up to 2^24, far above the counts used here, so positions
    // can be compared with plain equality.
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = static_cast<float>(i);
    }
    return w;
}

TEST(SlimmedDerivation, KeepsTheLeadingRowsAndColumns) {
    // C = B = 16, no layer 1x1, one ungated layer of kernel 3, head 16 -> 1 without bias.
    const std::vector<LayerArrayParams> arrays{Record(1, 16, 16, {3}, {GatingMode::NONE}, false, 1, false)};
    // The blocks start at 0 (rechannel), 16 (conv weights), 784 (conv bias), 800 (mix-in), 816
    // (head rechannel) and 832 (head scale), 833 values in all.
    const std::size_t total = 16 + (16 * 16 * 3 + 16) + 16 + 16 + 1;
    const auto weights = Positions(total);
    std::vector<float> expected;
    for (int r = 0; r < 8; ++r) {
        expected.push_back(static_cast<float>(r));  // rechannel rows 0..7
    }
    // Values run by output row, then input column, then kernel tap. Row 0 keeps 16 to 39, the 24
    // values of columns 8 to 15 are skipped, and row 1 starts at 16 + 16 * 3 = 64.
    for (int r = 0; r < 8; ++r) {
        for (int c = 0; c < 8; ++c) {
            for (int t = 0; t < 3; ++t) {
                expected.push_back(static_cast<float>(16 + (r * 16 + c) * 3 + t));
            }
        }
    }
    for (int r = 0; r < 8; ++r) {
        expected.push_back(static_cast<float>(16 + 768 + r));  // conv bias
    }
    for (int r = 0; r < 8; ++r) {
        expected.push_back(static_cast<float>(800 + r));  // mix-in rows
    }
    // The head has one output row, so here the input columns are cut: 816 to 823 stay.
    for (int c = 0; c < 8; ++c) {
        expected.push_back(static_cast<float>(816 + c));  // head rechannel columns
    }
    expected.push_back(832.0f);  // head scale
    EXPECT_EQ(nam::slimmable_wavenet::extract_slimmed_weights(arrays, weights, {8}), expected);
    // At full width the cut must give the list back unchanged, which shows that no block is missed
    // or reordered.
    EXPECT_EQ(nam::slimmable_wavenet::extract_slimmed_weights(arrays, weights, {16}), weights);
    // One value short, the list ends before the head scale and must be refused rather than read
    // past its end.
    auto shorter = weights;
    shorter.pop_back();
    EXPECT_THROW(nam::slimmable_wavenet::extract_slimmed_weights(arrays, shorter, {8}), std::runtime_error);
}

TEST(SlimmedDerivation, DoubledOutputsAreCutAsOneBlock) {
    // Gated layer, kernel 1, B = 8 of C = 16 with a layer 1x1: 8 channels give B' = 4.
    const std::vector<LayerArrayParams> arrays{Record(1, 16, 8, {1}, {GatingMode::GATED}, true, 1, false)};
    // Gating doubles the conv outputs to 2 * 8 = 16 rows. The source blocks start at 16 (conv),
    // 272 (its bias), 288 (mix-in) and 304 (layer 1x1), followed by 8 head values and the scale.
    const std::size_t total = 16 + (16 * 16 + 16) + 16 + (8 * 16 + 16) + 8 + 1;
    const auto cut = nam::slimmable_wavenet::extract_slimmed_weights(arrays, Positions(total), {8});
    // After 8 rechannel values: conv rows 0..7 (of 16) by columns 0..7, then biases 0..7.
    ASSERT_GT(cut.size(), 80u);
    EXPECT_EQ(cut[8], 16.0f);
    // The last kept conv value is row 7, column 7: 16 + 7 * 16 + 7 = 135. Taking 4 rows from each
    // half of the doubled outputs would put a value from row 11 here instead.
    EXPECT_EQ(cut[8 + 63], static_cast<float>(16 + 7 * 16 + 7));
    for (int r = 0; r < 8; ++r) {
        EXPECT_EQ(cut[static_cast<std::size_t>(72 + r)], static_cast<float>(16 + 256 + r));
    }
    // The layer 1x1 keeps 8 rows by B' = 4 columns.
    const std::size_t layer1x1 = 72 + 8 + 8;
    EXPECT_EQ(cut[layer1x1], static_cast<float>(16 + 272 + 16));
    // Four places on is row 1, column 0. The source row is 8 wide, so its position is 304 + 8 =
    // 312.
    EXPECT_EQ(cut[layer1x1 + 4], static_cast<float>(16 + 272 + 16 + 8));
}

TEST(Slimmable, ReducedModelRunsLikeAWaveNetBuiltFromTheCutWeights) {
    const json doc = SlimmableDocument({nullptr, Allowed({4, 8})}, 5);
    auto slim = Load(doc);
    slim->Reset(48000.0, 64);
    // Of the two allowed counts, 0.2 picks the first, 4. Reset came before, so the narrow model is
    // staged for blocks of 64.
    slim->SetSlimmableSize(0.2);
    const auto input = nam_test::RandomSignal(1500, 4);
    const auto slimOut = nam_test::RunMono(*slim, input, {64});
    // Checked after the run, because the staged model takes over only when a block is processed.
    EXPECT_EQ(slim->GetActiveChannels(), (std::vector<int>{16, 4}));

    // The same records by hand: the first array's head and the second array
    // shrink to 4 channels.
    json reduced = doc;
    // Adjoining arrays must agree, so narrowing the second array to 4 channels also narrows the
    // head of the first.
    reduced["config"]["layers"][0]["head_size"] = 4;
    reduced["config"]["layers"][1]["channels"] = 4;
    // With the mark left in, the document would be refused: the last allowed count, 8, would no
    // longer equal the array's 4 channels.
    reduced["config"]["layers"][1].erase("slimmable");
    // The cut needs the shapes of the full model, so they are parsed from doc and not from
    // reduced.
    const auto parsed = nam::wavenet::parse_config_json(doc["config"], 48000.0);
    reduced["weights"] = nam::slimmable_wavenet::extract_slimmed_weights(
        parsed.layer_array_params, doc["weights"].get<std::vector<float>>(), {16, 4});
    auto plain = nam::get_dsp(reduced);
    plain->Reset(48000.0, 64);
    // The slimmed model was reset (and prewarmed) when it was built; the
    // plain one likewise, so both start from silence.
    const auto plainOut = nam_test::RunMono(*plain, input, {64});
    double worst = 0.0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        worst = std::max(worst, std::fabs(slimOut[i] - plainOut[i]));
    }
    EXPECT_LT(worst, 1e-6);
}

TEST(Slimmable, StagingHandOverResetAndTimeScale) {
    auto model = Load(SlimmableDocument({kUniform}));
    // Kept only to compare identity later: it tells whether the full model is still the one in
    // use.
    const nam::DSP* full = model->GetActiveModel();
    model->Reset(48000.0, 128);

    model->SetSlimmableSize(0.5);
    const nam::DSP* staged = model->GetPendingModel();
    ASSERT_NE(staged, nullptr);
    EXPECT_EQ(staged->GetMaxBufferSize(), 128) << "a model staged after Reset is reset before it is published";
    model->SetSlimmableSize(0.5);
    EXPECT_EQ(model->GetPendingModel(), staged) << "the same size builds nothing";
    model->Reset(44100.0, 256);
    EXPECT_EQ(model->GetPendingModel()->GetMaxBufferSize(), 256) << "Reset reaches the staged model";
    model->SetSlimmableSize(1.0);
    EXPECT_EQ(model->GetPendingModel(), nullptr) << "back to the size in use: the staged model is dropped";

    std::vector<double> in(256, 0.1);
    std::vector<double> out(256);
    double* ip = in.data();
    double* op = out.data();
    model->process(&ip, &op, 256);
    EXPECT_EQ(model->GetActiveModel(), full);

    // Built here on the calling side, so the counted block below contains the hand-over alone.
    model->SetSlimmableSize(0.0);
    EXPECT_EQ(raredazo::test::CountHeapOperations([&] { model->process(&ip, &op, 256); }), 0u)
        << "the hand-over frees nothing on the audio thread";
    EXPECT_EQ(model->GetActiveChannels(), std::vector<int>{1});
    EXPECT_NE(model->GetActiveModel(), full);
    // The block after the hand-over is counted as well, since work put off by the swap would show
    // up there.
    EXPECT_EQ(raredazo::test::CountHeapOperations([&] { model->process(&ip, &op, 256); }), 0u);
    for (const double v : out) {
        EXPECT_TRUE(std::isfinite(v));
    }

    // The accessor gives a const pointer and PrewarmSamples is not const, hence the cast.
    const int base = const_cast<nam::DSP*>(model->GetActiveModel())->PrewarmSamples();
    // A scale of 0 must change nothing; a scale of 2 lengthens the history and with it the
    // warm-up.
    model->SetTimeScale(0);
    EXPECT_EQ(const_cast<nam::DSP*>(model->GetActiveModel())->PrewarmSamples(), base);
    model->SetTimeScale(2);
    EXPECT_GT(const_cast<nam::DSP*>(model->GetActiveModel())->PrewarmSamples(), base);
    model->SetSlimmableSize(1.0);
    // The active model has 1 channel and the staged one 16, yet their warm-up lengths can be
    // compared, because they follow from kernels and dilations and not from the width.
    EXPECT_EQ(const_cast<nam::DSP*>(model->GetPendingModel())->PrewarmSamples(),
              const_cast<nam::DSP*>(model->GetActiveModel())->PrewarmSamples())
        << "a model built later carries the time scale";

    EXPECT_EQ(model->CloneForPhase(), nullptr);
    // The wrapper itself asks for no warm-up, although the model inside reports a length above
    // zero.
    EXPECT_EQ(model->PrewarmSamples(), 0);
}

TEST(Slimmable, AModelStagedBeforeAnyResetIsWarmedUp) {
    auto model = Load(SlimmableDocument({kUniform}));
    model->SetSlimmableSize(0.5);
    ASSERT_NE(model->GetPendingModel(), nullptr);
    // No Reset has given a block size yet, so a positive value shows that staging prepared the
    // model by itself.
    EXPECT_GT(model->GetPendingModel()->GetMaxBufferSize(), 0);
    const auto out = nam_test::RunMono(*model, nam_test::RandomSignal(256, 3), {128});
    EXPECT_NE(out.back(), 0.0);
}

TEST(Slimmable, ShapesThatCannotBeSlimmedStillRunAtFullSize) {
    json doc = SlimmableDocument({kUniform});
    doc["config"]["layers"][0]["groups_input"] = 2;
    // Two groups store half of each of the three convolutions.
    doc["weights"] = nam_test::RandomWeights(doc["weights"].size() - 3 * 16 * 16 * 3 / 2, 6, 0.2f);
    auto model = Load(doc);
    model->Reset(48000.0, 64);
    EXPECT_NO_THROW(model->SetSlimmableSize(0.99));  // still every channel
    EXPECT_EQ(model->GetPendingModel(), nullptr);
    // The shape is refused when a narrower size is asked for, not at load, and the run below shows
    // that the full model still works after the throw.
    EXPECT_EQ(ErrorOf([&] { model->SetSlimmableSize(0.5); }), "SlimmableWavenet: groups_input > 1 not supported");
    const auto out = nam_test::RunMono(*model, nam_test::RandomSignal(200, 1), {64});
    EXPECT_TRUE(std::isfinite(out.back()));

    auto record = Record(1, 16, 16, {3}, {GatingMode::NONE}, false, 1, false);
    // Active, with shift, in two groups.
    record.activation_post_film_params = {true, true, 2};
    EXPECT_EQ(ErrorOf([&] { nam::slimmable_wavenet::extract_slimmed_weights({record}, Positions(900), {8}); }),
              "SlimmableWavenet: grouped FiLM blocks (groups > 1) not supported");
}

// A control thread moves the size while the audio thread processes.
TEST(SlimmableConcurrency, SizeChangesWhileAudioRuns) {
    auto model = Load(SlimmableDocument({nullptr, Allowed({2, 4, 8})}, 3));
    model->Reset(48000.0, 64);
    // The two threads share the model and these atomics; the signal buffers belong to the audio
    // thread alone.
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0};
    std::atomic<bool> finite{true};
    std::thread audio([&] {
        const auto input = nam_test::RandomSignal(64, 9);
        std::vector<double> in = input;
        std::vector<double> out(64);
        double* ip = in.data();
        double* op = out.data();
        while (!stop.load()) {
            model->process(&ip, &op, 64);
            for (const double v : out) {
                if (!std::isfinite(v)) {
                    // Noted in a flag and checked after the join, so the audio loop goes on and
                    // the failure is reported from the test's own thread.
                    finite.store(false);
                }
            }
            blocks.fetch_add(1);
        }
    });
    // With counts 2, 4 and 8 these sizes move up and down, and the step from 1.0 to 0.9 asks for
    // the same 8 channels again.
    const double sizes[] = {0.1, 0.5, 1.0, 0.5, 0.1, 1.0, 0.9};
    // Both limits must be met: at least 300 size changes, and changes going on until 300 blocks
    // have run, so neither thread can finish before the other has started.
    for (int i = 0; i < 300 || blocks.load() < 300; ++i) {
        model->SetSlimmableSize(sizes[i % 7]);
    }
    // Must come before the join, as the audio loop has no other way to end.
    stop.store(true);
    audio.join();
    EXPECT_TRUE(finite.load());
}

}  // namespace
