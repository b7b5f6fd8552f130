// Every architecture, loaded from a file and prepared, processes blocks up to
// its prepared size (and, where it runs long blocks in pieces, longer ones)
// without a heap operation.

#include <gtest/gtest.h>

#include <cmath>

#include "engine/nam/get_dsp.h"
#include "engine/nam/slimmable.h"
#include "tests/nam/NamTestUtil.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/NamModelFiles.h"

namespace {

using nlohmann::json;

// Four taps and one bias make the 5 values, so the list must grow with receptive_field.
json Linear() {
    return nam_test::ModelDocument("Linear", {{"receptive_field", 4}, {"bias", true}}, {0.1f, 0.2f, 0.3f, 0.4f, 0.0f});
}

// For h = 4 the count is 4 * 4 * 5 + 6 * 4 + 4 + 1 = 80 + 24 + 5 = 109, so a new hidden size
// changes the list length through h.
json Lstm() {
    const int h = 4;
    return nam_test::ModelDocument("LSTM", {{"num_layers", 1}, {"input_size", 1}, {"hidden_size", h}},
                                   nam_test::RandomWeights(4 * h * (1 + h) + 6 * h + h + 1, 3, 0.2f));
}

// With batchnorm off each convolution carries a bias per channel: 1 to 2 channels at kernel 2
// takes 4 + 2 = 6 values, 2 to 2 takes 8 + 2 = 10, and the output stage 2 + 1 = 3, so 19 in all.
json ConvNet() {
    return nam_test::ModelDocument(
        "ConvNet", {{"channels", 2}, {"dilations", {1, 2}}, {"batchnorm", false}, {"activation", "Tanh"}},
        nam_test::RandomWeights(2 * 1 * 2 + 2 + 2 * 2 * 2 + 2 + 2 + 1, 4, 0.3f));
}

json Slimmable() {
    json doc = raredazo::test::MakeStandardWaveNetModel(2);
    doc["config"]["layers"][1]["slimmable"] = {{"method", "slice_channels_uniform"}};
    return doc;
}

// The weights sit inside the two submodels, which is why the container's own list is empty.
json Container() {
    return {{"version", "0.5.4"},
            {"architecture", "SlimmableContainer"},
            {"config",
             {{"submodels", {{{"max_value", 0.5}, {"model", Linear()}}, {{"max_value", 1.0}, {"model", ConvNet()}}}}}},
            {"weights", json::array()},
            {"sample_rate", 48000}};
}

struct Case {
    const char* name;
    json document;
    nam::DSPLoadOptions options;
    bool longBlocks;  // blocks longer than the prepared size run in pieces
};

TEST(NamProcessHeap, EveryArchitectureProcessesWithoutTheHeap) {
    nam::DSPLoadOptions oversampled;
    oversampled.oversampleFactor = 2;
    oversampled.numThreads = 2;
    const std::vector<Case> cases = {
        {"Linear", Linear(), {}, false},
        {"LSTM", Lstm(), {}, false},
        {"WaveNet", raredazo::test::MakeStandardWaveNetModel(), {}, true},
        {"A2 WaveNet, 3 channels", raredazo::test::MakeA2WaveNetModel(3), {}, true},
        {"A2 WaveNet, 8 channels", raredazo::test::MakeA2WaveNetModel(8), {}, true},
        {"ConvNet", ConvNet(), {}, true},
        {"slimmable WaveNet", Slimmable(), {}, true},
        {"container", Container(), {}, true},
        {"polyphase WaveNet", raredazo::test::MakeStandardWaveNetModel(), oversampled, true},
    };
    // Long enough for the longest block below. 1000 is not a multiple of 128 (7 * 128 = 896,
    // remainder 104), so a long block cannot be cut into full pieces alone.
    std::vector<double> in = nam_test::RandomSignal(1000, 1);
    std::vector<double> out(1000);
    double* ip = in.data();
    double* op = out.data();
    for (const auto& c : cases) {
        auto model = nam::get_dsp(c.document, c.options);
        // Loading, Reset and the size change stay outside the counted lambda because they may
        // allocate; only process is held to zero.
        model->Reset(48000.0, 128);
        if (auto* slimmable = dynamic_cast<nam::SlimmableModel*>(model.get())) {
            slimmable->SetSlimmableSize(0.3);  // the next block takes the smaller model over
        }
        // A full block, a single sample and an odd length run in a row on the same model, so state
        // carries over between unequal blocks.
        EXPECT_EQ(raredazo::test::CountHeapOperations([&] {
                      model->process(&ip, &op, 128);
                      model->process(&ip, &op, 1);
                      model->process(&ip, &op, 77);
                      if (c.longBlocks) {
                          model->process(&ip, &op, 1000);
                      }
                  }),
                  0u)
            << c.name;
        // The buffer is shared by all cases, and each call writes from its start. A failed ASSERT
        // ends the whole test, so later cases do not run.
        for (const double v : out) {
            ASSERT_TRUE(std::isfinite(v)) << c.name;
        }
    }
}

}  // namespace
