// The WaveNet model: agreement with a direct-sum reference, weight loading,
// configuration reading and its messages.

#include <gtest/gtest.h>

#include <tuple>

#include "engine/nam/get_dsp.h"
#include "engine/nam/model.h"
#include "tests/nam/NamTestUtil.h"
#include "tests/nam/WaveNetReference.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/NamModelFiles.h"

namespace {

using nam_test::ErrorOf;
using nam_test::Gate;
using nam_test::RefArray;
using nam_test::RefModel;

struct ReferenceCase {
    const char* name;
    RefModel model;
};

std::vector<ReferenceCase> ReferenceCases() {
    std::vector<ReferenceCase> cases;
    {
        RefModel m;
        m.arrays.push_back(RefArray{});
        cases.push_back({"ungated", m});
    }
    {
        RefModel m;
        RefArray a;
        a.channels = 3;
        a.bottleneck = 3;
        a.gates = {Gate::Gated, Gate::Gated, Gate::Gated};
        a.headKernel = 3;
        a.headBias = true;
        a.headSize = 2;
        m.arrays.push_back(a);
        cases.push_back({"gated, two outputs, head kernel 3", m});
    }
    {
        RefModel m;
        RefArray a;
        a.channels = 5;
        a.bottleneck = 2;
        a.kernels = {2, 3, 1, 4};
        a.dilations = {3, 1, 1, 5};
        a.gates = {Gate::Blended, Gate::None, Gate::Gated, Gate::Blended};
        a.head1x1 = true;
        a.head1x1Out = 3;
        a.headSize = 3;
        m.arrays.push_back(a);
        RefArray b;
        b.inputSize = 5;
        b.channels = 3;
        b.bottleneck = 3;
        b.layer1x1 = false;
        b.dilations = {2, 7};
        b.kernels = {3, 2};
        b.gates = {Gate::None, Gate::Gated};
        b.headBias = true;
        m.arrays.push_back(b);
        cases.push_back({"mixed gating, bottleneck, head 1x1, no layer 1x1", m});
    }
    {
        RefModel m;
        RefArray a;
        a.channels = 4;
        a.bottleneck = 2;
        a.gates = {Gate::None, Gate::Gated, Gate::Blended};
        a.head1x1 = true;
        a.head1x1Out = 2;
        a.headSize = 2;
        a.headKernel = 2;
        bool shift = false;
        for (const auto& key : nam_test::FiLMKeys()) {
            a.films[key] = {true, shift};
            shift = !shift;
        }
        m.arrays.push_back(a);
        RefArray b = a;
        b.inputSize = 4;
        b.channels = 2;
        b.bottleneck = 2;
        b.headSize = 2;
        b.headKernel = 1;
        b.films["conv_pre_film"] = {false, true};
        m.arrays.push_back(b);
        cases.push_back({"every FiLM point, two arrays", m});
    }
    {
        RefModel m;
        RefArray a;
        a.gates = {Gate::Gated, Gate::None, Gate::None};
        a.films["activation_post_film"] = {true, true};
        a.headSize = 3;
        m.arrays.push_back(a);
        m.head.present = true;
        m.head.channels = 4;
        m.head.outChannels = 1;
        m.head.kernels = {2, 3};
        cases.push_back({"post-stack head with FiLM", m});
    }
    return cases;
}

// Runs a model of c's shape and the reference on one signal in blocks of
// varied sizes (each at most 256, enough frames for the histories to wrap
// several times) and compares every output frame. With a time scale the model
// runs with its dilations stretched and the reference with stretched ones
// (head kernels of 1 only: the reference's head convolution has no dilation).
void ExpectMatchesReference(const ReferenceCase& c, int timeScale = 1) {
    SCOPED_TRACE(c.name);
    auto pool = nam_test::RandomWeights(200000, 99, 0.35f);
    // The head scale is the last weight; a larger one keeps the output well above the tolerance.
    pool[nam_test::ReferenceWaveNet(c.model, pool).WeightCount() - 1] = 2.0f;
    RefModel stretched = c.model;
    for (auto& array : stretched.arrays) {
        for (int& d : array.dilations) {
            d *= timeScale;
        }
    }
    nam_test::ReferenceWaveNet reference(stretched, pool);
    const std::vector<float> weights(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(reference.WeightCount()));

    auto model = nam::get_dsp(nam_test::ModelDocument("WaveNet", nam_test::RefConfig(c.model), weights));
    ASSERT_NE(model, nullptr);
    model->SetTimeScale(timeScale);
    model->Reset(48000.0, 256);
    const int outputs = model->NumOutputChannels();
    const auto input = nam_test::RandomSignal(10000, 5, 0.9);

    const auto out = nam_test::RunOutputs(*model, input, {256, 1, 17, 128, 255, 64});

    // The engine was warmed up with silence; so is the reference, for as
    // long as the model looks back.
    for (int t = 0; t < model->PrewarmSamples(); ++t) {
        reference.Step(0.0);
    }
    double largest = 0.0;
    for (std::size_t t = 0; t < input.size(); ++t) {
        const auto expected = reference.Step(input[t]);
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(outputs));
        for (int ch = 0; ch < outputs; ++ch) {
            ASSERT_NEAR(out[static_cast<std::size_t>(ch)][t], expected[static_cast<std::size_t>(ch)], 1e-5)
                << "frame " << t << " channel " << ch;
            largest = std::max(largest, std::abs(expected[static_cast<std::size_t>(ch)]));
        }
    }
    // The comparison means something only when the output is not tiny.
    EXPECT_GT(largest, 0.05);
}

TEST(NamWaveNet, AgreesWithDirectSumReference) {
    // Every kernel copy the processor has, each against the same reference.
    for (const auto copy : nam_test::KernelCopies()) {
        const nam_test::UsingCopy using_copy(copy);
        SCOPED_TRACE(nam_test::CopyName(copy));
        for (const auto& c : ReferenceCases()) {
            ExpectMatchesReference(c);
        }
    }
}

// Ungated arrays without FiLM or head 1x1 run in the fused layer kernel when
// their channels and width are multiples of 8 and in the planar one
// otherwise: row counts that are and are not multiples of their tiles, a
// bottleneck narrower than the channels, kernel sizes 1 to 5, every
// activation they compute themselves, two arrays passing their state on (head
// kernel 1) or through the matrices (head kernel 2), and a time scale; in
// every copy the processor has, and with the AVX-512 copy's 16-float vectors
// and tiles compiled for any processor.
TEST(NamWaveNet, PlanarAndFusedLayersAgreeWithDirectSumReference) {
    std::vector<ReferenceCase> cases;
    {
        RefModel m;
        RefArray a;
        a.channels = 16;
        a.bottleneck = 16;
        a.headSize = 8;
        a.kernels = {3, 3, 3, 3};
        a.dilations = {1, 2, 4, 8};
        a.gates.assign(4, Gate::None);
        a.activation = "Fasttanh";
        RefArray b = a;
        b.inputSize = 16;
        b.channels = 8;
        b.bottleneck = 8;
        b.headSize = 1;
        b.headBias = true;
        m.arrays = {a, b};
        cases.push_back({"16 then 8 channels, fast tanh, handed on", m});
        m.arrays[0].headSize = 5;
        m.arrays[1].channels = 5;
        m.arrays[1].bottleneck = 5;
        cases.push_back({"16 then 5 channels, fused then planar", m});
    }
    {
        RefModel m;
        RefArray a;
        a.channels = 6;
        a.bottleneck = 6;
        a.kernels = {1, 2, 5};
        a.dilations = {1, 7, 3};
        a.headSize = 5;
        a.headKernel = 2;
        a.activation = "ReLU";
        RefArray b = a;
        b.inputSize = 6;
        b.channels = 5;
        b.bottleneck = 5;
        b.headSize = 2;
        b.headKernel = 1;
        b.activation = "SiLU";
        m.arrays = {a, b};
        cases.push_back({"6 then 5 channels, kernels 1 to 5, head kernel 2", m});
    }
    for (const auto& [channels, bottleneck, activation, name] :
         {std::tuple{16, 8, "Sigmoid", "16 channels through a bottleneck of 8"},
          std::tuple{32, 16, "Fasttanh", "32 channels through a bottleneck of 16"},
          std::tuple{12, 5, "Sigmoid", "12 channels through a bottleneck of 5"}}) {
        RefModel m;
        RefArray a;
        a.channels = channels;
        a.bottleneck = bottleneck;
        a.kernels = {3, 2};
        a.dilations = {2, 5};
        a.gates.assign(2, Gate::None);
        a.headSize = 1;
        a.activation = activation;
        m.arrays.push_back(a);
        cases.push_back({name, m});
    }
    std::vector<std::string> names;
    for (const char* name : {"Tanh", "Sigmoid", "LeakyReLU", "Hardtanh", "Softsign"}) {
        names.emplace_back(name);
    }
    for (const auto& name : names) {
        RefModel m;
        RefArray a;
        a.channels = 9;
        a.bottleneck = 9;
        a.activation = name;
        a.headSize = 1;
        m.arrays.push_back(a);
        cases.push_back({name.c_str(), m});
    }
    const auto expectAllMatch = [&] {
        for (const auto& c : cases) {
            ExpectMatchesReference(c);
        }
        ExpectMatchesReference(cases[0], 3);
    };
    for (const auto copy : nam_test::KernelCopies()) {
        const nam_test::UsingCopy using_copy(copy);
        SCOPED_TRACE(nam_test::CopyName(copy));
        expectAllMatch();
    }
    // The AVX-512 copy's 16-float vectors and tiles, which the processor need not have.
    const nam_test::UsingCopy plain(nam::kernels::Copy::kPlain);
    nam::kernels::UsePlainCopyWithWideVectors();
    SCOPED_TRACE("plain with 16-float vectors");
    expectAllMatch();
}

TEST(NamWaveNet, WeightCountMismatchMessages) {
    const auto doc = raredazo::test::MakeStandardWaveNetModel();
    const std::vector<float> weights = doc["weights"].get<std::vector<float>>();
    EXPECT_EQ(weights.size(), 13802u);
    EXPECT_NO_THROW(nam::get_dsp(doc));
    auto longer = doc;
    longer["weights"].push_back(0.0f);
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(longer); }),
              "Weight mismatch: assigned 13802 weights, but 13803 were provided.");
    auto shorter = doc;
    shorter["weights"].erase(shorter["weights"].size() - 1);
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(shorter); }),
              "Weight mismatch: provided 13801 weights, but the model expects more.");
    auto empty = doc;
    empty["weights"] = nlohmann::json::array();
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(empty); }),
              "Weight mismatch: provided 0 weights, but the model expects more.");
}

nlohmann::json A2Config(int n) {
    const std::vector<int> kernels = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 15, 15, 6, 6, 6, 6, 6, 6, 6};
    const std::vector<int> dilations = {1,   3,   7, 17, 41, 101, 239, 1,  3,  7,   17, 41,
                                        101, 239, 1, 13, 1,  3,   7,   17, 41, 101, 239};
    nlohmann::json activation = nlohmann::json::array();
    for (int i = 0; i < 23; ++i) {
        activation.push_back({{"type", "LeakyReLU"}, {"negative_slope", 0.01}});
    }
    nlohmann::json layer = {{"input_size", 1},
                            {"condition_size", 1},
                            {"channels", n},
                            {"bottleneck", n},
                            {"kernel_sizes", kernels},
                            {"dilations", dilations},
                            {"activation", activation},
                            {"layer1x1", {{"active", true}, {"groups", 1}}},
                            {"head", {{"out_channels", 1}, {"kernel_size", 16}, {"bias", true}}}};
    return {{"layers", {layer}}, {"head", nullptr}, {"head_scale", 0.5}};
}

TEST(NamWaveNet, A2ShapeWeightCount) {
    // N + sum over layers (N^2 K + 3N + N^2) + 16N + 2.
    for (const auto& shape : std::vector<std::pair<int, std::size_t>>{{3, 1871}, {8, 12146}}) {
        const int n = shape.first;
        const std::size_t expected = shape.second;
        std::size_t formula = static_cast<std::size_t>(n) + 16 * n + 2;
        for (const int k : A2Config(n)["layers"][0]["kernel_sizes"].get<std::vector<int>>()) {
            formula += static_cast<std::size_t>(n * n * k + 3 * n + n * n);
        }
        EXPECT_EQ(formula, expected);
        const auto weights = nam_test::RandomWeights(expected, 4, 0.05f);
        // The loader runs such files on the fixed-shape model; the general
        // WaveNet is built here directly.
        const auto general = [&](const std::vector<float>& w) {
            return nam::wavenet::parse_config_json(A2Config(n), 48000.0).create(w, 48000.0);
        };
        auto model = general(weights);
        EXPECT_EQ(model->PrewarmSamples(), 1 + 6331 + 15);
        auto shorter = weights;
        shorter.pop_back();
        EXPECT_EQ(ErrorOf([&] { general(shorter); }), "Weight mismatch: provided " + std::to_string(expected - 1) +
                                                          " weights, but the model expects more.");
    }
}

TEST(NamWaveNet, HeadScaleTimeScaleAndPrewarm) {
    raredazo::test::NamLayerArraySpec spec;
    spec.channels = 2;
    spec.headSize = 1;
    spec.dilations = {1, 2, 4};
    auto doc = raredazo::test::MakeWaveNetModel({spec}, 3);
    doc["config"]["head_scale"] = 123.0;  // only the last weight counts
    auto model = nam::get_dsp(doc);
    auto* wavenet = dynamic_cast<nam::wavenet::WaveNet*>(model.get());
    ASSERT_NE(wavenet, nullptr);
    EXPECT_FLOAT_EQ(wavenet->GetHeadScale(), 0.02f);
    EXPECT_EQ(model->PrewarmSamples(), 15);
    model->SetTimeScale(2);
    EXPECT_EQ(model->PrewarmSamples(), 29);
    model->SetTimeScale(0);
    EXPECT_EQ(model->PrewarmSamples(), 15);
    model->SetTimeScale(-3);
    EXPECT_EQ(model->PrewarmSamples(), 15);
    EXPECT_TRUE(model->SupportsStridedProcess());

    // Strided processing gives what process gives.
    auto twin = nam::get_dsp(doc);
    model->Reset(48000.0, 64);
    twin->Reset(48000.0, 64);
    const auto input = nam_test::RandomSignal(64, 8);
    std::vector<double> interleaved(128, 0.0);
    for (int t = 0; t < 64; ++t) {
        interleaved[static_cast<std::size_t>(2 * t)] = input[static_cast<std::size_t>(t)];
    }
    std::vector<double> stridedOut(192, 0.0);
    model->process_strided(interleaved.data(), 2, stridedOut.data(), 3, 64);
    const auto plain = nam_test::RunMono(*twin, input, {64});
    for (int t = 0; t < 64; ++t) {
        EXPECT_EQ(stridedOut[static_cast<std::size_t>(3 * t)], plain[static_cast<std::size_t>(t)]);
    }
}

TEST(NamWaveNet, CloneComputesTheSameFunction) {
    auto model = nam::get_dsp(raredazo::test::MakeStandardWaveNetModel(7));
    auto clone = model->CloneForPhase();
    ASSERT_NE(clone, nullptr);
    model->Reset(48000.0, 128);
    clone->Reset(48000.0, 128);
    const auto input = nam_test::RandomSignal(2000, 9);
    EXPECT_EQ(nam_test::RunMono(*model, input, {128}), nam_test::RunMono(*clone, input, {128}));

    nam::wavenet::WaveNetConfig config =
        nam::wavenet::parse_config_json(raredazo::test::MakeStandardWaveNetModel(7)["config"], 48000.0);
    config.config_json = nlohmann::json::object();
    auto bare =
        config.create(raredazo::test::MakeStandardWaveNetModel(7)["weights"].get<std::vector<float>>(), 48000.0);
    EXPECT_EQ(bare->CloneForPhase(), nullptr);
}

TEST(NamWaveNet, ProcessAfterResetMakesNoHeapOperations) {
    RefModel m;
    RefArray a;
    a.gates = {Gate::Gated, Gate::Blended, Gate::None};
    a.films["conv_post_film"] = {true, true};
    a.headSize = 2;
    m.arrays.push_back(a);
    m.head.present = true;
    m.head.kernels = {2, 1};
    const auto pool = nam_test::RandomWeights(10000, 3);
    nam_test::ReferenceWaveNet reference(m, pool);
    const std::vector<float> weights(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(reference.WeightCount()));
    auto model = nam::get_dsp(nam_test::ModelDocument("WaveNet", nam_test::RefConfig(m), weights));
    model->Reset(48000.0, 128);
    const auto input = nam_test::RandomSignal(128, 4);
    std::vector<double> output(128);
    double* in = const_cast<double*>(input.data());
    double* out = output.data();
    raredazo::test::AllocationGuard guard;
    for (int block = 0; block < 100; ++block) {
        model->process(&in, &out, block % 3 == 0 ? 128 : 5);
    }
    EXPECT_EQ(guard.HeapOperations(), 0u);
}

TEST(NamWaveNet, BlocksLongerThanPreparedRunInPieces) {
    const auto doc = raredazo::test::MakeStandardWaveNetModel(5);
    auto model = nam::get_dsp(doc);
    auto twin = nam::get_dsp(doc);
    model->Reset(48000.0, 128);
    twin->Reset(48000.0, 128);
    const auto input = nam_test::RandomSignal(1000, 12);
    EXPECT_EQ(nam_test::RunMono(*model, input, {300, 700}), nam_test::RunMono(*twin, input, {128}));

    // Built without a block size (no warm-up): silent rather than out of bounds.
    auto config = nam::wavenet::parse_config_json(doc["config"], 48000.0);
    auto bare = config.create(doc["weights"].get<std::vector<float>>(), 48000.0);
    EXPECT_EQ(nam_test::RunMono(*bare, {0.5, 0.25}), (std::vector<double>{0.0, 0.0}));
}

// A model that took another instance's state goes on exactly as that one does,
// whatever it had played itself: planar, fused and layer-by-layer arrays,
// convolution heads, post-stack heads, histories rewound at different points.
TEST(NamWaveNet, TakesAnotherInstancesStateAndGoesOnAsIt) {
    std::vector<std::pair<std::string, nlohmann::json>> documents;
    documents.emplace_back("standard", raredazo::test::MakeStandardWaveNetModel(3));
    for (const auto& c : ReferenceCases()) {
        const auto pool = nam_test::RandomWeights(200000, 5, 0.35f);
        const auto count = nam_test::ReferenceWaveNet(c.model, pool).WeightCount();
        const std::vector<float> weights(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(count));
        documents.emplace_back(c.name, nam_test::ModelDocument("WaveNet", nam_test::RefConfig(c.model), weights));
    }
    for (const auto& [name, document] : documents) {
        SCOPED_TRACE(name);
        auto leader = nam::get_dsp(document);
        auto follower = nam::get_dsp(document);
        auto twin = nam::get_dsp(document);  // the leader's path, run apart as the reference
        for (auto* model : {leader.get(), follower.get(), twin.get()}) model->Reset(48000.0, 128);
        const auto played = nam_test::RandomSignal(3100, 21);
        nam_test::RunOutputs(*leader, played, {128, 37, 128, 5});
        nam_test::RunOutputs(*twin, played, {128, 37, 128, 5});
        nam_test::RunOutputs(*follower, nam_test::RandomSignal(2300, 22), {128, 64, 3});
        ASSERT_TRUE(follower->CopyStateFrom(*leader));
        const auto next = nam_test::RandomSignal(4000, 23);
        const auto expected = nam_test::RunOutputs(*twin, next, {128, 17});
        EXPECT_EQ(nam_test::RunOutputs(*follower, next, {128, 17}), expected);
        EXPECT_EQ(nam_test::RunOutputs(*leader, next, {128, 17}), expected);  // the leader itself is untouched
    }

    // Another model, or the same one at another block size, cannot give its state.
    auto a = nam::get_dsp(raredazo::test::MakeStandardWaveNetModel(3));
    auto b = nam::get_dsp(raredazo::test::MakeStandardWaveNetModel(4));
    auto c = nam::get_dsp(raredazo::test::MakeStandardWaveNetModel(3));
    a->Reset(48000.0, 128);
    b->Reset(48000.0, 128);
    c->Reset(48000.0, 64);
    EXPECT_FALSE(b->CopyStateFrom(*a));
    EXPECT_FALSE(c->CopyStateFrom(*a));
}

}  // namespace
