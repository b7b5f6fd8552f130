#include "engine/composite/CompositeEffectProcessor.h"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/effects/catalog/RegisterAllEffects.h"

namespace raredazo {
namespace {

const std::string kGainType = "0bcd895e-5d36-4247-a351-6bed1fcb37a8";

CompositeEffectDefinition Definition()
{
    CompositeEffectDefinition definition;
    definition.id = "Stack";
    definition.category = "amp";
    GraphNode gain;
    gain.id = "g";
    gain.type = kGainType;
    definition.innerGraph.nodes.push_back(gain);
    GraphEdge in;
    in.from = "__input__";
    in.to = "g";
    GraphEdge out;
    out.from = "g";
    out.to = "__output__";
    definition.innerGraph.edges = {in, out};
    ExposedParameter drive;
    drive.paramId = "drive";
    drive.nodeId = "g";
    drive.nodeParamKey = "gainDb";
    drive.minValue = -12.0;
    drive.maxValue = 6.0;
    drive.defaultValue = 0.25;
    definition.exposedParams.push_back(drive);
    return definition;
}

class CompositeProcessor : public ::testing::Test {
protected:
    void SetUp() override { RegisterAllEffects(); }
};

TEST_F(CompositeProcessor, ExposedParametersClampOntoTheInnerNode)
{
    CompositeEffectProcessor composite(Definition());
    const std::pair<double, double> cases[] = {{-40.0, -12.0}, {NAN, -12.0}, {20.0, 6.0}, {3.0, 3.0}};
    for (const auto& [value, expected] : cases) {
        composite.SetParam("drive", value);
        EXPECT_EQ(composite.GetInnerExecutor().GetGraph().nodes[1].params.at("gainDb"), expected) << value;
    }
    EXPECT_EQ(composite.GetParam("drive"), 0.25);
    composite.SetParam("gainDb", 1.0);
    EXPECT_EQ(composite.GetInnerExecutor().GetGraph().nodes[1].params.at("gainDb"), 3.0);
    EXPECT_EQ(composite.GetType(), "composite:Stack");
    EXPECT_TRUE(composite.KeepsChannelsSeparate());
}

TEST_F(CompositeProcessor, RunsTheInnerGraphOrPassesThroughWhenBypassed)
{
    CompositeEffectProcessor composite(Definition());
    composite.Prepare(48000.0, 32);
    composite.SetParam("drive", 20.0 * std::log10(0.5));
    std::vector<float> left(32, 0.5f), right(32, 0.25f);
    float* io[2] = {left.data(), right.data()};
    composite.Process(io, io, 32);
    EXPECT_NEAR(left[5], 0.25f, 1e-6f);
    EXPECT_NEAR(right[5], 0.125f, 1e-6f);
    composite.enabled = false;
    composite.Process(io, io, 32);
    EXPECT_NEAR(left[5], 0.25f, 1e-6f);
}

TEST_F(CompositeProcessor, ResourcesMapOntoExposedSlotsByPosition)
{
    auto definition = Definition();
    CompositeEffectProcessor noSlots(definition);
    EXPECT_FALSE(noSlots.LoadResources({ResourceRef{}}, {}));

    ExposedResource slot;
    slot.nodeId = "g";
    slot.resourceType = "ir";
    definition.exposedResources = {slot, slot};
    CompositeEffectProcessor composite(definition);
    EXPECT_TRUE(composite.LoadResources({ResourceRef{}, ResourceRef{}, ResourceRef{}}, {}));
}

} // namespace
} // namespace raredazo
