#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/composite/CompositeEffectLibrary.h"
#include "engine/composite/CompositeEffectProcessor.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/graph/SignalGraphExecutor.h"

namespace raredazo {
namespace {

CompositeEffectDefinition Definition(int generation) {
    CompositeEffectDefinition d;
    d.id = "cc-stack";
    d.name = "Generation " + std::to_string(generation);
    GraphNode gain;
    gain.id = "g";
    gain.type = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";
    d.innerGraph.nodes.push_back(gain);
    d.innerGraph.edges = {{"__input__", "g", 0, 0, 1.0}, {"g", "__output__", 0, 0, 1.0}};
    ExposedParameter level;
    level.paramId = "level";
    level.nodeId = "g";
    level.nodeParamKey = "gainDb";
    level.minValue = -12.0;
    d.exposedParams.push_back(level);
    return d;
}

// The message thread replaces and removes the composite type while a builder
// thread makes voices that hold it, as off-lock preset builds do: every build
// gets either a whole composite or the pass-through, and nothing races.
TEST(CompositeConcurrency, TypesChangeWhileVoicesAreBuilt) {
    RegisterAllEffects();
    CompositeEffectLibrary library;
    std::atomic<bool> done{false};
    std::atomic<int> composites{0};

    std::thread builder([&] {
        SignalGraph graph;
        GraphNode node;
        node.id = "c";
        node.type = "composite:cc-stack";
        node.params["level"] = -6.0;
        graph.nodes.push_back(node);
        graph.edges = {{"__input__", "c", 0, 0, 1.0}, {"c", "__output__", 0, 0, 1.0}};
        std::vector<float> left(64, 0.5f), right(64, 0.5f);
        float* io[2] = {left.data(), right.data()};
        while (!done.load()) {
            SignalGraphExecutor voice;
            voice.SetGraph(graph);
            voice.Prepare(48000.0, 64);
            voice.Process(io, io, 64);
            if (dynamic_cast<CompositeEffectProcessor*>(voice.GetNodeProcessor("c")) != nullptr)
                composites.fetch_add(1);
            (void)EffectRegistry::Instance().GetTypeInfo("composite:cc-stack");
        }
    });

    for (int generation = 0; generation < 300; ++generation) {
        library.AddDefinition(Definition(generation));
        if (generation % 3 == 2) library.RemoveDefinition("cc-stack");
        std::this_thread::yield();
    }
    // Let the builder see the type at least once before stopping.
    library.AddDefinition(Definition(300));
    while (composites.load() == 0) std::this_thread::yield();
    done = true;
    builder.join();
    library.RemoveDefinition("cc-stack");
    EXPECT_GT(composites.load(), 0);
}

}  // namespace
}  // namespace raredazo
