// The polyphase oversampled model: the loader's polyphase form, the
// distribution of samples over phases, preparation, and worker threads.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/nam/container.h"
#include "engine/nam/get_dsp.h"
#include "engine/nam/polyphase.h"
#include "tests/nam/NamTestUtil.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/NamModelFiles.h"

namespace {

using nam::PolyphaseOversampledDSP;
using nam_test::ErrorOf;
using nlohmann::json;

// Output = 10 x input + its own number; remembers what it was given.
class PhaseSpy : public nam::DSP {
public:
    explicit PhaseSpy(int id, int outputs = 1) : DSP(1, outputs, 48000.0), id_(id) {}
    // The output tells both the sample and the phase: sample 3 through phase 1 gives 31. Samples
    // are recorded only while reserved space is left, so the spy does not allocate and can be used
    // in heap-counting tests.
    void process(double** input, double** output, int n) QM_NONBLOCKING override {
        ++calls;
        largestBlock = std::max(largestBlock, n);
        for (int t = 0; t < n; ++t) {
            if (received.size() < received.capacity()) {
                received.push_back(input[0][t]);
            }
            output[0][t] = 10.0 * input[0][t] + id_;
        }
    }
    // Notes the arguments before passing them on. The recorded samples are kept, so counts run on
    // across a Reset.
    void Reset(double rate, int size) override {
        resetRate = rate;
        resetSize = size;
        DSP::Reset(rate, size);
    }
    // Counts the call without running any frames, so received holds only what the polyphase model
    // dealt out.
    void prewarm() override { ++prewarms; }

    std::vector<double> received = Reserved();
    int calls = 0;
    int largestBlock = 0;
    double resetRate = 0.0;
    int resetSize = 0;
    int prewarms = 0;

private:
    // The vector is returned in place or moved, which keeps its reserved capacity; a copy need
    // not.
    static std::vector<double> Reserved() {
        std::vector<double> v;
        v.reserve(4096);
        return v;
    }
    int id_;
};

// The model owns the phases. The raw pointers are there to inspect them and are valid only as long
// as the model lives.
struct Spied {
    std::vector<PhaseSpy*> phases;
    std::unique_ptr<PolyphaseOversampledDSP> model;
};

Spied MakeSpied(int n, int threads = 1) {
    Spied spied;
    std::vector<std::unique_ptr<nam::DSP>> phases;
    for (int p = 0; p < n; ++p) {
        auto phase = std::make_unique<PhaseSpy>(p);
        // The pointer is taken before the move, which leaves phase empty.
        spied.phases.push_back(phase.get());
        phases.push_back(std::move(phase));
    }
    spied.model = std::make_unique<PolyphaseOversampledDSP>(std::move(phases), 96000.0, threads);
    return spied;
}

// Processes n frames starting at offset in both vectors, so a later call can go on where an
// earlier one ended.
void Feed(nam::DSP& model, std::vector<double>& in, std::vector<double>& out, int n, int offset = 0) {
    double* ip = in.data() + offset;
    double* op = out.data() + offset;
    model.process(&ip, &op, n);
}

TEST(Polyphase, LoaderBuildsThePolyphaseFormOnlyWhereItApplies) {
    nam::DSPLoadOptions options;
    options.oversampleFactor = 2;
    auto wavenet = nam::get_dsp(raredazo::test::MakeStandardWaveNetModel(), options);
    auto* poly = dynamic_cast<PolyphaseOversampledDSP*>(wavenet.get());
    ASSERT_NE(poly, nullptr);
    EXPECT_EQ(poly->NumPhases(), 2);
    // The model's 48000 times the oversampling factor of 2.
    EXPECT_EQ(poly->GetExpectedSampleRate(), 96000.0);
    EXPECT_TRUE(poly->HasLoudness());
    EXPECT_DOUBLE_EQ(poly->GetLoudness(), -18.0);

    json noRate = raredazo::test::MakeStandardWaveNetModel();
    noRate.erase("sample_rate");
    // The temporary model is destroyed at the end of the statement, so the pointer is only
    // compared and never kept. The same holds for the two checks below.
    EXPECT_EQ(dynamic_cast<PolyphaseOversampledDSP*>(nam::get_dsp(noRate, options).get()), nullptr);
    const json linear = nam_test::ModelDocument("Linear", {{"receptive_field", 2}, {"bias", false}}, {0.5f, 0.25f});
    EXPECT_EQ(dynamic_cast<PolyphaseOversampledDSP*>(nam::get_dsp(linear, options).get()), nullptr);
    nam::DSPLoadOptions mode1 = options;
    mode1.oversampleMode = 1;
    EXPECT_EQ(
        dynamic_cast<PolyphaseOversampledDSP*>(nam::get_dsp(raredazo::test::MakeStandardWaveNetModel(), mode1).get()),
        nullptr);
}

// Sample i goes to phase i modulo the phase count, and the position carries over between calls.
// Each output value names its phase: 11 is 10 * 1 + 1, from phase 1.
TEST(Polyphase, SamplesAreDealtToPhasesInTurnAcrossBlocks) {
    auto spied = MakeSpied(2);
    std::vector<double> in{0, 1, 2, 3, 4, 5, 6};
    std::vector<double> out(7, -1.0);
    Feed(*spied.model, in, out, 5);
    EXPECT_EQ(spied.phases[0]->received, (std::vector<double>{0, 2, 4}));
    EXPECT_EQ(spied.phases[1]->received, (std::vector<double>{1, 3}));
    // Only five frames were asked for, so the last two keep their -1.
    EXPECT_EQ(out, (std::vector<double>{0, 11, 20, 31, 40, -1, -1}));
    Feed(*spied.model, in, out, 2, 5);  // the cursor is at phase 1 now
    EXPECT_EQ(spied.phases[1]->received, (std::vector<double>{1, 3, 5}));
    EXPECT_EQ(out[5], 51.0);
    EXPECT_EQ(out[6], 60.0);
    // An empty block leaves the output as it was.
    Feed(*spied.model, in, out, 0);
    EXPECT_EQ(out[0], 0.0);

    // Single-frame blocks touch one phase each: after two of them phases 0 and 1 have one call and
    // phase 2 has none, not even an empty one.
    auto four = MakeSpied(4);
    Feed(*four.model, in, out, 1);
    Feed(*four.model, in, out, 1);
    EXPECT_EQ(four.phases[0]->calls, 1);
    EXPECT_EQ(four.phases[1]->calls, 1);
    EXPECT_EQ(four.phases[2]->calls, 0);
}

TEST(Polyphase, ResetPreparesEveryPhaseAtItsOwnRate) {
    auto spied = MakeSpied(2);
    std::vector<double> in(3, 1.0);
    std::vector<double> out(3);
    // An odd number of frames leaves the cursor at phase 1, which makes its return to phase 0
    // visible after Reset.
    Feed(*spied.model, in, out, 3);
    spied.model->Reset(96000.0, 512);
    for (auto* phase : spied.phases) {
        EXPECT_EQ(phase->resetRate, 48000.0);
        // Each phase takes half the block plus one frame: 512 / 2 + 1. Its rate is likewise 96000
        // / 2.
        EXPECT_EQ(phase->resetSize, 257);
        EXPECT_GE(phase->prewarms, 1);
    }
    Feed(*spied.model, in, out, 1);
    EXPECT_EQ(spied.phases[0]->received.back(), 1.0) << "Reset puts the cursor back at phase 0";
    // Two samples from the first three frames and one after Reset. Without the cursor going back,
    // that last one would have gone to phase 1.
    EXPECT_EQ(spied.phases[0]->received.size(), 3u);
}

TEST(Polyphase, ConstructionErrorsAndThreadCounts) {
    // Each number is a phase's output channel count, and 0 stands for a null phase.
    const auto phases = [](std::vector<int> outputs) {
        std::vector<std::unique_ptr<nam::DSP>> list;
        for (std::size_t i = 0; i < outputs.size(); ++i) {
            list.push_back(outputs[i] == 0 ? nullptr : std::make_unique<PhaseSpy>(static_cast<int>(i), outputs[i]));
        }
        return list;
    };
    EXPECT_EQ(ErrorOf([&] { PolyphaseOversampledDSP(phases({1}), 96000.0, 1); }),
              "PolyphaseOversampledDSP requires at least two phases.");
    EXPECT_EQ(ErrorOf([&] {
                  PolyphaseOversampledDSP(phases({1, 0}), 96000.0, 1);
              }),
              "PolyphaseOversampledDSP phases must be non-null mono DSPs.");
    EXPECT_EQ(ErrorOf([&] {
                  PolyphaseOversampledDSP(phases({1, 2}), 96000.0, 1);
              }),
              "PolyphaseOversampledDSP phases must be non-null mono DSPs.");
    // Thread counts below one become one, and more threads than phases are cut to the number of
    // phases.
    EXPECT_EQ(PolyphaseOversampledDSP(phases({1, 1}), 96000.0, 0).ThreadCount(), 1);
    EXPECT_EQ(PolyphaseOversampledDSP(phases({1, 1}), 96000.0, -2).ThreadCount(), 1);
    EXPECT_EQ(PolyphaseOversampledDSP(phases({1, 1, 1, 1}), 96000.0, 8).ThreadCount(), 4);
}

TEST(Polyphase, BlocksLongerThanThePhasesTakeRunInPiecesWithoutTheHeap) {
    auto spied = MakeSpied(2);
    spied.model->Reset(96000.0, 64);  // phases take 33 frames
    // 1000 frames mean 500 for each phase, so with at most 33 at a time the block has to be split
    // into at least 16 pieces. The spies have room for all 500 samples, so none of them allocates.
    std::vector<double> in(1000, 0.5);
    std::vector<double> out(1000);
    EXPECT_EQ(raredazo::test::CountHeapOperations([&] { Feed(*spied.model, in, out, 1000); }), 0u);
    for (auto* phase : spied.phases) {
        EXPECT_LE(phase->largestBlock, 33);
    }
    // Frame 999 is odd and so belongs to phase 1: 5 + 1.
    EXPECT_EQ(out[999], 10.0 * 0.5 + 1.0);
}

TEST(Polyphase, SlimmableSizeReachesSlimmablePhasesOnly) {
    auto spied = MakeSpied(2);
    spied.model->SetSlimmableSize(0.2);  // spies are not slimmable: nothing happens

    const json linear = nam_test::ModelDocument("Linear", {{"receptive_field", 1}, {"bias", false}}, {0.5f});
    json big = linear;
    // The two submodels differ only in gain, 0.5 against 2, so the output shows which one is
    // playing.
    big["weights"] = {2.0};
    const json container = {
        {"version", "0.5.4"},
        {"architecture", "SlimmableContainer"},
        {"config", {{"submodels", {{{"max_value", 0.5}, {"model", linear}}, {{"max_value", 1.0}, {"model", big}}}}}},
        {"weights", json::array()},
        {"sample_rate", 48000}};
    nam::DSPLoadOptions options;
    options.oversampleFactor = 2;
    auto model = nam::get_dsp(container, options);
    auto* poly = dynamic_cast<PolyphaseOversampledDSP*>(model.get());
    // A bare Linear model gets no polyphase form, but this container of Linear models does.
    ASSERT_NE(poly, nullptr);
    poly->Reset(96000.0, 64);
    std::vector<double> in(4, 1.0);
    std::vector<double> out(4);
    Feed(*poly, in, out, 4);
    EXPECT_EQ(out, (std::vector<double>(4, 2.0)));
    // Before this call the larger submodel plays. A size of 0.1 falls under the first limit of
    // 0.5, and all four samples must change, which needs both phases to have switched.
    poly->SetSlimmableSize(0.1);
    Feed(*poly, in, out, 4);
    EXPECT_EQ(out, (std::vector<double>(4, 0.5)));
}

// Workers process their phases while the calling thread processes its own;
// the result equals a single-threaded run sample for sample.
TEST(PolyphaseConcurrency, WorkersGiveTheSameOutputAsOneThread) {
    // Four phases at 48000 make the 192000 given to Reset. Only the thread count differs between
    // the models compared.
    const auto make = [](int threads) {
        nam::DSPLoadOptions options;
        options.oversampleFactor = 4;
        options.numThreads = threads;
        auto model = nam::get_dsp(raredazo::test::MakeStandardWaveNetModel(3), options);
        model->Reset(192000.0, 256);
        return model;
    };
    const auto input = nam_test::RandomSignal(6000, 2);
    auto single = make(1);
    // A block of 7 is not a multiple of 4, so the phases get uneven shares and the starting phase
    // moves from block to block.
    const auto expected = nam_test::RunMono(*single, input, {256, 7, 100});
    for (const int threads : {2, 4}) {
        auto parallel = make(threads);
        // Without this check, a model that fell back to one thread would pass the comparison
        // without testing anything.
        ASSERT_EQ(dynamic_cast<PolyphaseOversampledDSP*>(parallel.get())->ThreadCount(), threads);
        std::vector<double> block(256, 0.1);
        std::vector<double> out(256);
        double* ip = block.data();
        double* op = out.data();
        // Covers a first block, including handing work to the other threads and waiting for it.
        EXPECT_EQ(raredazo::test::CountHeapOperations([&] { parallel->process(&ip, &op, 256); }), 0u);
        // Clears the state left by the 256 frames above, so the run starts where the
        // single-threaded one did.
        parallel->Reset(192000.0, 256);
        EXPECT_EQ(nam_test::RunMono(*parallel, input, {256, 7, 100}), expected) << threads;
    }
}

}  // namespace
