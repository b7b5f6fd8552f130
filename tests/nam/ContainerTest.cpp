// The container model ("SlimmableContainer"): reading, selection by size,
// preparation of the selected submodel and switching while audio runs.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>

#include "engine/nam/container.h"
#include "engine/nam/get_dsp.h"
#include "tests/nam/NamTestUtil.h"
#include "tests/support/AllocationCounter.h"

namespace {

using nam::container::ContainerModel;
using nam::container::Submodel;
using nam_test::ErrorOf;
using nlohmann::json;

// A gain with a record of what was asked of it.
class SpyModel : public nam::DSP {
public:
    // One input and one output channel, and 48000 unless told otherwise: the container turns away
    // submodels that are not mono or whose rate differs from its own.
    explicit SpyModel(double gain, double rate = 48000.0) : DSP(1, 1, rate), gain_(gain) {}

    // busy_ stays raised for the whole loop, so a Reset that starts on another thread during the
    // block finds it set.
    void process(double** input, double** output, int n) QM_NONBLOCKING override {
        busy_.store(true);
        for (int t = 0; t < n; ++t) {
            output[0][t] = gain_ * input[0][t];
        }
        busy_.store(false);
    }
    // The flag is looked at before anything is recorded. resetWhileBusy goes from false to true
    // and is not cleared here, so one overlap among thousands of switches can still be read at the
    // end of the run.
    void Reset(double sample_rate, int max_buffer_size) override {
        if (busy_.load()) {
            resetWhileBusy.store(true);
        }
        ++resets;
        lastRate = sample_rate;
        lastSize = max_buffer_size;
        DSP::Reset(sample_rate, max_buffer_size);
    }
    void SetTimeScale(int scale) override { lastScale = scale; }

    std::atomic<bool> resetWhileBusy{false};
    int resets = 0;
    double lastRate = 0.0;
    int lastSize = 0;
    // Starts at 0 so that a 1 found here shows that the container passed on a corrected scale, not
    // that no call came.
    int lastScale = 0;

private:
    double gain_;
    std::atomic<bool> busy_{false};
};

// The container owns the spies; the raw pointers in `models` are for looking at their records and
// are valid while `container` lives. Moving a Spies moves the owning pointer but leaves the heap
// objects where they are.
struct Spies {
    std::vector<SpyModel*> models;
    std::unique_ptr<ContainerModel> container;
};

// Gives submodel i the gain i + 1, so an output for an input of 1.0 names the submodel that ran.
// Bounds {0.3, 0.7, 1.2} give gains 1, 2 and 3.
Spies MakeSpies(const std::vector<double>& bounds) {
    Spies spies;
    std::vector<Submodel> list;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        auto model = std::make_unique<SpyModel>(static_cast<double>(i + 1));
        // The pointer has to be taken before the move below, which leaves `model` null.
        spies.models.push_back(model.get());
        list.push_back({bounds[i], std::move(model)});
    }
    spies.container = std::make_unique<ContainerModel>(std::move(list), 48000.0);
    return spies;
}

// With a receptive field of 1 and no bias the single weight is the whole model: output = gain *
// input. Passing std::nullopt leaves the sample_rate key out, which is not the same as giving a
// wrong rate.
json LinearDocument(float gain, std::optional<double> rate = 48000.0) {
    json doc = {{"version", "0.5.4"},
                {"architecture", "Linear"},
                {"config", {{"receptive_field", 1}, {"bias", false}}},
                {"weights", {gain}}};
    if (rate) {
        doc["sample_rate"] = *rate;
    }
    return doc;
}

// Writes the submodels in the order given and checks nothing, so unsorted, empty or otherwise
// invalid lists reach the reader as they are. The weights array is empty but present, because a
// document without that key is refused.
json ContainerDocument(const std::vector<std::pair<double, json>>& submodels, std::optional<double> rate = 48000.0) {
    json list = json::array();
    for (const auto& [bound, model] : submodels) {
        list.push_back({{"max_value", bound}, {"model", model}});
    }
    json doc = {{"version", "0.5.4"},
                {"architecture", "SlimmableContainer"},
                {"config", {{"submodels", list}}},
                {"weights", json::array()}};
    if (rate) {
        doc["sample_rate"] = *rate;
    }
    return doc;
}

// Runs one frame of 1.0, so the output is the gain itself. This moves the model on by a frame,
// which does not matter for the gains used here, as they keep no past samples.
double GainOf(nam::DSP& model) {
    double in = 1.0;
    double out = 0.0;
    double* ip = &in;
    double* op = &out;
    model.process(&ip, &op, 1);
    return out;
}

TEST(Container, SelectsTheFirstSubmodelWhoseBoundIsAboveTheSize) {
    struct Case {
        std::vector<double> bounds;
        double size;
        std::size_t expected;
    };
    // The bound is exclusive: with {0.5, 1.0} a size of 0.49 picks index 0, but 0.5 is not below
    // 0.5 and picks index 1. A size of 1.0 lies below neither bound and falls to the last
    // submodel, while with {0.3, 0.7, 1.2} it is below 1.2 and picks index 2 directly.
    const std::vector<Case> cases = {{{0.5, 1.0}, 0.49, 0},     {{0.5, 1.0}, 0.5, 1},      {{0.5, 1.0}, 1.0, 1},
                                     {{0.3, 0.7, 1.2}, 1.0, 2}, {{0.3, 0.7, 1.2}, 0.0, 0}, {{0.3, 0.7, 1.2}, 0.69, 1}};
    for (const auto& c : cases) {
        auto spies = MakeSpies(c.bounds);
        EXPECT_EQ(spies.container->GetActiveIndex(), c.bounds.size() - 1) << "the largest runs first";
        spies.container->SetSlimmableSize(c.size);
        EXPECT_EQ(spies.container->GetActiveIndex(), c.expected) << c.size;
        // Checks the sound as well as the index: the block must be processed by the submodel that
        // GetActiveIndex reports.
        EXPECT_DOUBLE_EQ(GainOf(*spies.container), static_cast<double>(c.expected + 1));
    }
}

TEST(Container, PreparesTheSelectedSubmodelWithTheRecordedTimeScaleRateAndSize) {
    auto spies = MakeSpies({0.5, 1.0});
    // A scale of 0 arrives as 1, and it arrives at models[0] although models[1] is the active one:
    // the scale goes to inactive submodels as well, unlike Reset.
    spies.container->SetTimeScale(0);
    EXPECT_EQ(spies.models[0]->lastScale, 1);
    spies.container->SetTimeScale(2);
    spies.container->Reset(96000.0, 512);
    EXPECT_EQ(spies.models[1]->resets, 1);
    EXPECT_EQ(spies.models[0]->resets, 0) << "only the active submodel follows Reset";
    // 0.2 is below 0.5, so index 0 takes over. It missed the Reset above, so the switch itself
    // must reset it with the recorded 96000 and 512 before it can run.
    spies.container->SetSlimmableSize(0.2);
    EXPECT_EQ(spies.models[0]->lastScale, 2);
    EXPECT_EQ(spies.models[0]->resets, 1);
    EXPECT_EQ(spies.models[0]->lastRate, 96000.0);
    EXPECT_EQ(spies.models[0]->lastSize, 512);
    spies.container->SetSlimmableSize(0.3);  // the same submodel: nothing is reset
    EXPECT_EQ(spies.models[0]->resets, 1);
    EXPECT_EQ(spies.models[1]->resets, 1);
    EXPECT_EQ(spies.container->PrewarmSamples(), 0);
}

TEST(Container, LoadsFromAFileAndRunsWithoutTheHeap) {
    auto model = nam::get_dsp(ContainerDocument({{0.5, LinearDocument(0.5f)}, {1.0, LinearDocument(2.0f)}}));
    auto* container = dynamic_cast<ContainerModel*>(model.get());
    ASSERT_NE(container, nullptr);
    ASSERT_NE(dynamic_cast<nam::SlimmableModel*>(model.get()), nullptr);
    EXPECT_EQ(model->NumInputChannels(), 1);
    EXPECT_EQ(model->NumOutputChannels(), 1);
    model->Reset(48000.0, 128);
    EXPECT_DOUBLE_EQ(GainOf(*model), 2.0);
    // The switch prepares the other submodel for the recorded block size of 128. It happens before
    // the heap count starts, so memory taken while preparing is not counted.
    container->SetSlimmableSize(0.1);
    EXPECT_DOUBLE_EQ(GainOf(*model), 0.5);

    std::vector<double> in(128, 0.5);
    std::vector<double> out(128);
    double* ip = in.data();
    double* op = out.data();
    // The block is exactly as long as the size given to Reset, and the count covers the process
    // call alone.
    EXPECT_EQ(raredazo::test::CountHeapOperations([&] { model->process(&ip, &op, 128); }), 0u);

    EXPECT_FALSE(model->SupportsStridedProcess());
    EXPECT_EQ(ErrorOf([&] { model->process_strided(ip, 1, op, 1, 4); }),
              "ContainerModel active child does not support strided processing.");
    EXPECT_EQ(model->CloneForPhase(), nullptr);
}

TEST(Container, ReadingAndConstructionErrors) {
    const auto load = [](const json& doc) { return ErrorOf([&] { nam::get_dsp(doc); }); };
    // Equal neighbours count as unsorted: the bounds must rise strictly, since a second 0.5 could
    // never be the first bound above a size.
    EXPECT_EQ(load(ContainerDocument({{0.5, LinearDocument(1)}, {0.5, LinearDocument(1)}, {1.0, LinearDocument(1)}})),
              "ContainerModel: submodels must be sorted by ascending max_value");
    EXPECT_EQ(load(ContainerDocument({{0.5, LinearDocument(1)}, {0.9, LinearDocument(1)}})),
              "ContainerModel: last submodel max_value must be >= 1.0");
    EXPECT_EQ(load(ContainerDocument({})), "SlimmableContainer: 'submodels' must be a non-empty array");
    json missing = ContainerDocument({{1.0, LinearDocument(1)}});
    // An object without the key and a null config give the same message as an empty list.
    missing["config"] = json::object();
    EXPECT_EQ(load(missing), "SlimmableContainer: 'submodels' must be a non-empty array");
    missing["config"] = nullptr;
    EXPECT_EQ(load(missing), "SlimmableContainer: 'submodels' must be a non-empty array");
    // An array cannot be read by key, so here the JSON library's own type_error comes out in place
    // of the container's message.
    missing["config"] = json::array();
    EXPECT_THROW(nam::get_dsp(missing), nlohmann::json::type_error);

    EXPECT_EQ(load(ContainerDocument({{1.0, LinearDocument(1, 44100.0)}})),
              "ContainerModel: submodel sample rate mismatch (expected 48000, got 44100)");
    // The rates are compared when both are known: a container without a rate takes a 44100
    // submodel, and a submodel without one fits a 48000 container.
    EXPECT_NO_THROW(nam::get_dsp(ContainerDocument({{1.0, LinearDocument(1, 44100.0)}}, std::nullopt)));
    EXPECT_NO_THROW(nam::get_dsp(ContainerDocument({{1.0, LinearDocument(1, std::nullopt)}})));

    json noBound = ContainerDocument({{1.0, LinearDocument(1)}});
    noBound["config"]["submodels"][0].erase("max_value");
    EXPECT_THROW(nam::get_dsp(noBound), nlohmann::json::out_of_range);
    json textBound = ContainerDocument({{1.0, LinearDocument(1)}});
    textBound["config"]["submodels"][0]["max_value"] = "one";
    EXPECT_EQ(load(textBound), "[json.exception.type_error.302] type must be number, but is string");

    json stereo = LinearDocument(1);
    stereo["config"]["in_channels"] = 2;
    stereo["config"]["out_channels"] = 2;
    EXPECT_EQ(load(ContainerDocument({{1.0, stereo}})),
              "ContainerModel: submodels must be mono models (one input and one output channel)");

    json noWeights = ContainerDocument({{1.0, LinearDocument(1)}});
    noWeights.erase("weights");
    EXPECT_EQ(load(noWeights), "Corrupted model file is missing weights.");

    // Built directly, without the reader and its own check for an empty array, so this message
    // comes from the constructor.
    EXPECT_EQ(ErrorOf([] { ContainerModel({}, 48000.0); }), "ContainerModel: no submodels provided");
}

// The audio thread processes while a control thread moves the size back and
// forth; no submodel may be reset while the audio thread is inside it.
TEST(ContainerConcurrency, SwitchingWhileAudioRunsNeverResetsASubmodelInUse) {
    // The three bounds give gains 1, 2 and 3, the values the audio thread accepts below.
    auto spies = MakeSpies({0.3, 0.6, 1.0});
    spies.container->Reset(48000.0, 64);
    std::atomic<bool> stop{false};
    std::atomic<int> wrongBlocks{0};
    std::atomic<int> blocks{0};
    std::thread audio([&] {
        std::vector<double> in(64, 1.0);
        std::vector<double> out(64);
        double* ip = in.data();
        double* op = out.data();
        while (!stop.load()) {
            spies.container->process(&ip, &op, 64);
            blocks.fetch_add(1);
            // One submodel per block: every sample has the same gain.
            for (const double v : out) {
                // The first test catches a switch in the middle of a block, the second a block
                // that is uniform but has a gain no submodel owns, such as silence. The break
                // counts a bad block once, however many samples are wrong.
                if (v != out[0] || (v != 1.0 && v != 2.0 && v != 3.0)) {
                    wrongBlocks.fetch_add(1);
                    break;
                }
            }
        }
    });
    // Against the bounds 0.3, 0.6 and 1.0 these select 0, 1, 2, 0, 0, 2: jumps across the middle
    // submodel, and one repeated selection (0.2, then 0.1) that should change nothing.
    const double sizes[] = {0.1, 0.5, 0.9, 0.2, 0.1, 0.95};
    // Goes on until there have been 3000 size changes and 3000 processed blocks. A fixed number of
    // changes alone could be over before the audio thread had started.
    for (int i = 0; i < 3000 || blocks.load() < 3000; ++i) {
        spies.container->SetSlimmableSize(sizes[i % 6]);
    }
    stop.store(true);
    // The thread uses locals of this test by reference, so it must end before they go; joining
    // first also makes the counts and flags below final.
    audio.join();
    EXPECT_EQ(wrongBlocks.load(), 0);
    for (const auto* model : spies.models) {
        EXPECT_FALSE(model->resetWhileBusy.load());
    }
}

}  // namespace
