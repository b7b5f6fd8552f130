// The loader against arbitrary and damaged model files: every input either
// loads and runs or is refused with an exception; nothing crashes. Run under
// AddressSanitizer and UndefinedBehaviorSanitizer it also catches reads past
// buffers and undefined conversions.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/nam/get_dsp.h"
#include "tests/nam/NamTestUtil.h"
#include "tests/nam/WaveNetReference.h"
#include "tests/support/NamModelFiles.h"

namespace {

using nlohmann::json;

// Model documents are damaged in three ways and pushed through the loader. SeedModels supplies
// documents that load; Mutate edits their JSON tree, MutateText edits their serialised bytes, and
// RandomJson makes up values from nothing. Each result that is valid JSON goes to TryModel, which
// loads it, runs it briefly and takes a std::exception as a refusal. The generators use fixed
// seeds and are shared by a whole loop, so a failing case is reached again only by replaying the
// iterations before it.
std::vector<json> SeedModels() {
    std::vector<json> seeds;
    seeds.push_back(
        nam_test::ModelDocument("Linear", {{"receptive_field", 4}, {"bias", true}}, nam_test::RandomWeights(5, 1)));
    // By layer, with 3 hidden units: 4*3*(1+3) = 48 gate weights and 12 + 3 + 3 = 18 biases and
    // states, then 4*3*(3+3) = 72 and 18 again. The head adds 3 weights and a bias, 160 in all.
    seeds.push_back(nam_test::ModelDocument("LSTM", {{"num_layers", 2}, {"input_size", 1}, {"hidden_size", 3}},
                                            nam_test::RandomWeights(4 * 3 * 4 + 18 + 4 * 3 * 6 + 18 + 4, 2)));
    {
        nam_test::RefModel m;
        nam_test::RefArray a;
        a.gates = {nam_test::Gate::Gated, nam_test::Gate::Blended, nam_test::Gate::None};
        a.head1x1 = true;
        a.head1x1Out = 2;
        a.headSize = 2;
        a.headKernel = 2;
        a.films["conv_pre_film"] = {true, true};
        a.films["activation_post_film"] = {true, false};
        m.arrays.push_back(a);
        m.head.present = true;
        m.head.kernels = {2, 1};
        // The pool is larger than needed. The reference model reads from its front and reports how
        // many weights it used, and the document gets exactly that many, since a wrong count would
        // be refused.
        const auto pool = nam_test::RandomWeights(5000, 3);
        nam_test::ReferenceWaveNet reference(m, pool);
        seeds.push_back(nam_test::ModelDocument(
            "WaveNet", nam_test::RefConfig(m),
            std::vector<float>(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(reference.WeightCount()))));
    }
    {
        raredazo::test::NamLayerArraySpec first;
        first.channels = 4;
        first.headSize = 2;
        first.dilations = {1, 2};
        raredazo::test::NamLayerArraySpec second;
        // The second array takes the first one's 4 channels as input, and its own 2 channels equal
        // the first one's head size.
        second.inputSize = 4;
        second.channels = 2;
        second.headSize = 1;
        second.headBias = true;
        second.dilations = {1, 4};
        auto doc = raredazo::test::MakeWaveNetModel({first, second}, 4);
        seeds.push_back(doc);
        auto conditioned = doc;
        // The Linear seed is nested whole inside the config, so mutations can also land inside an
        // inner model.
        conditioned["config"]["condition_dsp"] = seeds[0];
        seeds.push_back(conditioned);
    }
    return seeds;
}

// The values include some just outside the int range (2147483648 and -2147483649), some far beyond
// any integer type (1e300), and empty containers, so range and type checks are both met.
json RandomScalar(std::mt19937& rng) {
    static const std::vector<json> values = {
        0,       -1,      1,   2,    3,    7,     64,      1000, 65537,  1e9,     2147483648.0,  -2147483649.0,
        1e300,   -1e300,  0.5, -0.0, true, false, nullptr, "x",  "Tanh", "gated", json::array(), json::object(),
        "0.5.0", "\x01\n"};
    return values[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(rng)];
}

json RandomJson(std::mt19937& rng, int depth) {
    // Beyond depth 3 only kind 0 is possible, which ends the recursion. Otherwise a quarter of the
    // values are scalars, a quarter arrays and half objects.
    const int kind = std::uniform_int_distribution<int>(0, depth > 3 ? 0 : 3)(rng);
    if (kind == 0) {
        return RandomScalar(rng);
    }
    static const std::vector<std::string> keys = {
        "version",   "architecture", "config",     "weights",       "layers",     "head", "channels",
        "dilations", "kernel_size",  "activation", "condition_dsp", "num_layers", "x"};
    json value = kind == 1 ? json::array() : json::object();
    const int count = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < count; ++i) {
        if (value.is_array()) {
            value.push_back(RandomJson(rng, depth + 1));
        } else {
            // A key drawn twice replaces its earlier value, so an object can end up with fewer
            // members than count.
            value[keys[std::uniform_int_distribution<std::size_t>(0, keys.size() - 1)(rng)]] =
                RandomJson(rng, depth + 1);
        }
    }
    return value;
}

// Every value in the document, depth first.
void Collect(json& value, std::vector<json*>& out) {
    // The root goes in first, so the list is never empty and Mutate may draw an index up to size()
    // - 1.
    out.push_back(&value);
    if (value.is_structured()) {
        for (auto& child : value) {
            Collect(child, out);
        }
    }
}

void Mutate(json& doc, std::mt19937& rng) {
    const int edits = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int e = 0; e < edits; ++e) {
        // Collected afresh for each edit, because an erase, insertion or replacement can
        // invalidate pointers taken before it.
        std::vector<json*> nodes;
        Collect(doc, nodes);
        // Skip the long weight arrays' elements most of the time: structure matters more.
        json& node = *nodes[std::uniform_int_distribution<std::size_t>(0, nodes.size() - 1)(rng)];
        switch (std::uniform_int_distribution<int>(0, 5)(rng)) {
            case 0:
                // The chosen node may be the root, in which case the whole document becomes a
                // scalar.
                node = RandomScalar(rng);
                break;
            case 1:
                // The emptiness check comes before size() - 1, which would wrap to a huge bound on
                // an empty object.
                if (node.is_object() && !node.empty()) {
                    auto it = node.begin();
                    std::advance(it, std::uniform_int_distribution<std::size_t>(0, node.size() - 1)(rng));
                    node.erase(it.key());
                }
                break;
            case 2:
                if (node.is_array() && !node.empty()) {
                    node.erase(std::uniform_int_distribution<std::size_t>(0, node.size() - 1)(rng));
                }
                break;
            case 3:
                // Repeats the first element, giving for example one more dilation. Arrays of 64 or
                // more elements, such as long weight lists, are left alone.
                if (node.is_array() && !node.empty() && node.size() < 64) {
                    node.push_back(node[0]);
                }
                break;
            case 4:
                // The value stays but its type changes: 3 becomes [3].
                node = json::array({node});
                break;
            default:
                if (node.is_number()) {
                    // Grows the number and makes it floating point: a receptive field of 4 becomes
                    // 9.0, which no longer agrees with the weight count.
                    node = node.get<double>() * 2 + 1;
                } else {
                    // Starting at depth 2 limits the inserted value to two levels of containers.
                    node = RandomJson(rng, 2);
                }
                break;
        }
    }
}

std::string MutateText(std::string text, std::mt19937& rng) {
    const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
    // A truncation at position 0 or a long erase can empty the text. The loop must stop there,
    // since size() - 1 would wrap.
    for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t at = std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng);
        switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
            case 0:
                text[at] = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(rng));
                break;
            case 1:
                // erase cuts the length at the end of the string, so up to 16 characters may be
                // asked for anywhere.
                text.erase(at, std::uniform_int_distribution<std::size_t>(1, 16)(rng));
                break;
            case 2:
                // The literal holds 20 characters, matching the index range 0 to 19; a change to
                // one needs a change to the other. They are the pieces of numbers and JSON
                // structure, so the text often still parses with another meaning.
                text.insert(at,
                            std::string(1, "0123456789-.e,[]{}\":"[std::uniform_int_distribution<int>(0, 19)(rng)]));
                break;
            default:
                text.resize(at);
                break;
        }
    }
    return text;
}

// Loads and, when that succeeds, runs the model a little.
void TryModel(const json& doc, int& loaded) {
    try {
        auto model = nam::get_dsp(doc);
        // Counted once get_dsp returns, before the model is run.
        ++loaded;
        const int inputs = model->NumInputChannels();
        const int outputs = model->NumOutputChannels();
        // Buffers follow the channel counts the model reports, since a mutated config may load
        // with more than one. Each holds 33 frames, the largest block used below.
        std::vector<std::vector<double>> in(static_cast<std::size_t>(inputs), nam_test::RandomSignal(33, 1));
        std::vector<std::vector<double>> out(static_cast<std::size_t>(outputs), std::vector<double>(33));
        std::vector<double*> inPointers, outPointers;
        for (auto& c : in) {
            inPointers.push_back(c.data());
        }
        for (auto& c : out) {
            outPointers.push_back(c.data());
        }
        // Set before Reset, whose rate of 96000 is twice the 48000 that ModelDocument writes, in
        // step with the time scale.
        model->SetTimeScale(2);
        model->Reset(96000.0, 33);
        model->process(inPointers.data(), outPointers.data(), 33);
        model->process(inPointers.data(), outPointers.data(), 7);
        // A model may give no clone, so the pointer is tested. The clone has its own Reset with a
        // limit of 16 frames, well inside the 33-frame buffers.
        if (auto clone = model->CloneForPhase()) {
            clone->Reset(48000.0, 16);
            clone->process(inPointers.data(), outPointers.data(), 16);
        }
    } catch (const std::exception&) {
        // Refused: fine.
    }
}

// The mutation tests rely on this: had a seed been refused to begin with, its mutants would mostly
// exercise the same refusal.
TEST(NamLoaderFuzz, SeedsLoad) {
    int loaded = 0;
    for (const auto& seed : SeedModels()) {
        TryModel(seed, loaded);
    }
    EXPECT_EQ(loaded, static_cast<int>(SeedModels().size()));
}

TEST(NamLoaderFuzz, MutatedModelsNeverCrash) {
    std::mt19937 rng(20261218);
    const auto seeds = SeedModels();
    int loaded = 0;
    for (int i = 0; i < 3000; ++i) {
        // Each round edits a fresh copy, so damage does not pile up. The five seeds take turns,
        // 600 rounds each.
        json doc = seeds[static_cast<std::size_t>(i) % seeds.size()];
        Mutate(doc, rng);
        TryModel(doc, loaded);
    }
    // Some mutations leave a loadable model (weights changed, unused keys), so
    // both roads are exercised.
    EXPECT_GT(loaded, 0);
}

TEST(NamLoaderFuzz, DamagedTextNeverCrashes) {
    std::mt19937 rng(7);
    const auto seeds = SeedModels();
    int loaded = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string text = MutateText(seeds[static_cast<std::size_t>(i) % seeds.size()].dump(), rng);
        // With exceptions turned off, parse returns a discarded value on a syntax error, and only
        // text that is still JSON reaches the loader.
        const json doc = json::parse(text, nullptr, false);
        if (!doc.is_discarded()) {
            TryModel(doc, loaded);
        }
    }
    SUCCEED();
}

TEST(NamLoaderFuzz, ArbitraryJsonNeverCrashes) {
    std::mt19937 rng(11);
    int loaded = 0;
    for (int i = 0; i < 3000; ++i) {
        json doc = RandomJson(rng, 0);
        // Even rounds replace the random value with a framed one. The architecture steps through
        // the three names (i = 0, 2, 4, then again from 6), and the weight count runs over the
        // even numbers from 0 to 48.
        if (i % 2 == 0) {
            // Often a valid frame around a random inside.
            doc = {
                {"version", "0.5.0"},
                {"architecture",
                 std::vector<std::string>{"WaveNet", "LSTM", "Linear"}[static_cast<std::size_t>(i / 2) % 3]},
                {"config", RandomJson(rng, 1)},
                {"weights", nam_test::RandomWeights(static_cast<std::size_t>(i % 50), static_cast<std::uint32_t>(i))}};
        }
        TryModel(doc, loaded);
    }
    // Nothing is asserted about how many loaded; getting here without a crash is the result.
    SUCCEED();
}

}  // namespace
