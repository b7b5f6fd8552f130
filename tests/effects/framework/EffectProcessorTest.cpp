/*
 * Pins down what an effect gets from the EffectProcessor base when it overrides only what it must.
 * MinimalEffect stands in for such an effect: its Process counts calls, records the buffer
 * pointers it was given and then copies the audio, while its LoadResource logs paths and returns a
 * result the test picks. The tests call the base defaults and then read those records, so they can
 * tell whether a default reached the override and with what arguments. The static stereo copy and
 * the shared rebuild request counter are checked directly.
 */
#include "engine/effects/framework/EffectProcessor.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <vector>

#include "engine/graph/SignalGraph.h"

namespace raredazo {
namespace {

// The least a derived class must write; everything else keeps the base defaults.
class MinimalEffect : public EffectProcessor {
public:
    void Prepare(double, int) override {}
    void Reset() override {}
    // Reads entries 0 and 1 of both arrays without a check, so a caller must pass two-entry
    // arrays; the entries themselves may be the same pointer, as they are when ProcessMono calls
    // in.
    void Process(float** inputs, float** outputs, int numSamples) override {
        ++processCalls;
        lastInputs = {inputs[0], inputs[1]};
        lastOutputs = {outputs[0], outputs[1]};
        CopyStereoInputToOutput(inputs, outputs, numSamples);
    }
    void SetParam(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string&) const override { return 0.0; }
    bool LoadResource(const std::filesystem::path& file) override {
        loaded.push_back(file);
        return loadResult;
    }
    std::string GetType() const override { return "minimal"; }
    std::string GetCategory() const override { return "utility"; }

    int processCalls = 0;
    std::array<float*, 2> lastInputs{};
    std::array<float*, 2> lastOutputs{};
    std::vector<std::filesystem::path> loaded;
    bool loadResult = true;
};

// The base's own LoadResource, for the "loads nothing, succeeds" default.
class NoLoaderEffect : public MinimalEffect {
public:
    // The qualified call skips virtual dispatch, so the path is not added to loaded and loadResult
    // has no say in the outcome.
    bool LoadResource(const std::filesystem::path& file) override { return EffectProcessor::LoadResource(file); }
};

TEST(EffectProcessor, FreshProcessorHasTheBaseDefaults) {
    MinimalEffect effect;
    EXPECT_TRUE(effect.enabled);
    EXPECT_EQ(effect.sampleRate, 44100.0);
    EXPECT_EQ(effect.maxBlockSize, 512);

    EXPECT_FALSE(effect.SupportsMonoProcessing());
    EXPECT_TRUE(effect.CanWiden());
    EXPECT_FALSE(effect.KeepsChannelsSeparate());
    EXPECT_EQ(effect.GetConfig("anything"), "");
    EXPECT_FALSE(effect.RequiresResource());
    EXPECT_TRUE(effect.HasResource());
    EXPECT_FALSE(effect.RequiresMainThreadLoad());
    EXPECT_TRUE(effect.GetResourcePath().empty());
    EXPECT_EQ(effect.GetLatencySamples(), 0);
    EXPECT_EQ(effect.GetNoteOutput(), nullptr);
    EXPECT_FALSE(effect.AcceptsNoteInput());
}

TEST(EffectProcessor, DefaultAutomationRangeLeavesThePrefilledRange) {
    MinimalEffect effect;
    // The range is filled in before the call because the default returns false and must not write
    // to it: a caller can prefill a fallback and keep it when the effect has no range of its own.
    ParamRange range{-12.0, 12.0, 0.5};
    EXPECT_FALSE(effect.GetAutomationRange("gain", range));
    EXPECT_EQ(range, (ParamRange{-12.0, 12.0, 0.5}));
}

TEST(EffectProcessor, DefaultFrequencyResponseLeavesTheOutput) {
    MinimalEffect effect;
    const std::array<double, 2> freqs{100.0, 1000.0};
    // The value 7.0 tells an untouched output from one that was cleared to zero.
    std::array<double, 2> mags{7.0, 7.0};
    EXPECT_FALSE(effect.GetFrequencyResponse(freqs, mags));
    EXPECT_EQ(mags, (std::array<double, 2>{7.0, 7.0}));
}

TEST(EffectProcessor, DefaultProcessMonoWithNullInputWritesExactlyTheCountOfZeros) {
    MinimalEffect effect;
    // Six slots for a count of four: the last two act as guards and must still hold 9 after the
    // call.
    std::array<float, 6> out{9, 9, 9, 9, 9, 9};
    effect.ProcessMono(nullptr, out.data(), 4);
    EXPECT_EQ(out, (std::array<float, 6>{0, 0, 0, 0, 9, 9}));
    // Silence for a null input is written by ProcessMono itself, without going through Process.
    EXPECT_EQ(effect.processCalls, 0);
}

TEST(EffectProcessor, DefaultProcessMonoWithNoOutputOrNoSamplesDoesNothing) {
    MinimalEffect effect;
    std::array<float, 2> in{1, 2};
    std::array<float, 2> out{9, 9};
    effect.ProcessMono(in.data(), nullptr, 2);
    effect.ProcessMono(in.data(), out.data(), 0);
    EXPECT_EQ(out, (std::array<float, 2>{9, 9}));
    EXPECT_EQ(effect.processCalls, 0);
}

TEST(EffectProcessor, DefaultProcessMonoFeedsBothChannelsFromTheOneBuffer) {
    MinimalEffect effect;
    std::array<float, 3> in{1, 2, 3};
    std::array<float, 3> out{};
    effect.ProcessMono(in.data(), out.data(), 3);
    EXPECT_EQ(effect.processCalls, 1);
    // Both channel slots carry the same pointer, for input and for output. Process therefore
    // writes the one output buffer twice, which gives the right result here because both passes
    // copy the same samples.
    EXPECT_EQ(effect.lastInputs, (std::array<float*, 2>{in.data(), in.data()}));
    EXPECT_EQ(effect.lastOutputs, (std::array<float*, 2>{out.data(), out.data()}));
    EXPECT_EQ(out, in);
}

TEST(EffectProcessor, DefaultLoadResourcesLoadsTheFirstFileOnly) {
    MinimalEffect effect;
    const std::vector<ResourceRef> noRefs;
    // With no files the result is false although loadResult is true, so an empty list counts as a
    // failed load and LoadResource is not reached.
    EXPECT_FALSE(effect.LoadResources(noRefs, {}));
    EXPECT_TRUE(effect.loaded.empty());

    EXPECT_TRUE(effect.LoadResources(noRefs, {"a.nam", "b.nam"}));
    EXPECT_EQ(effect.loaded, (std::vector<std::filesystem::path>{"a.nam"}));

    // The result of LoadResource is handed back as it is, so a refused first file makes the whole
    // call fail.
    effect.loadResult = false;
    EXPECT_FALSE(effect.LoadResources(noRefs, {"c.nam"}));

    NoLoaderEffect plain;
    EXPECT_TRUE(plain.LoadResources(noRefs, {"x.wav"}));
}

TEST(EffectProcessor, CopyStereoInputToOutputCopiesPresentChannelsOnly) {
    std::array<float, 3> inL{1, 2, 3};
    std::array<float, 3> outL{};
    std::array<float, 3> outR{7, 7, 7};
    // A null input channel leaves its output alone: outR keeps its 7s and is not filled with
    // silence.
    float* inputs[2] = {inL.data(), nullptr};
    float* outputs[2] = {outL.data(), outR.data()};
    EffectProcessor::CopyStereoInputToOutput(inputs, outputs, 3);
    EXPECT_EQ(outL, inL);
    EXPECT_EQ(outR, (std::array<float, 3>{7, 7, 7}));

    // One sample per present channel, nothing beyond it.
    std::array<float, 2> inR{5, 6};
    std::array<float, 2> outOne{0, 0};
    // With a count of 1 only the 5 is copied; the second slot stays 0 although inR holds a 6
    // there.
    float* in2[2] = {nullptr, inR.data()};
    float* out2[2] = {outL.data(), outOne.data()};
    EffectProcessor::CopyStereoInputToOutput(in2, out2, 1);
    EXPECT_EQ(outOne, (std::array<float, 2>{5, 0}));

    // Null arrays and empty blocks are ignored.
    EffectProcessor::CopyStereoInputToOutput(nullptr, outputs, 3);
    EffectProcessor::CopyStereoInputToOutput(inputs, nullptr, 3);
    EffectProcessor::CopyStereoInputToOutput(inputs, outputs, 0);
}

TEST(EffectProcessor, CopyStereoInputToOutputInPlaceAndOverlapping) {
    std::array<float, 5> buf{1, 2, 3, 4, 5};
    float* inputs[2] = {buf.data(), nullptr};
    // The output starts one sample into the input. A plain forward loop would read back what it
    // had just written and give 1, 1, 1, 1, 1, so the copy has to behave like memmove. Four
    // samples from offset 1 end exactly at the last of the five slots.
    float* outputs[2] = {buf.data() + 1, nullptr};
    EffectProcessor::CopyStereoInputToOutput(inputs, outputs, 4);
    EXPECT_EQ(buf, (std::array<float, 5>{1, 1, 2, 3, 4}));
}

TEST(EffectProcessor, WithoutAnOverrideNoRebuildWorkIsEverProduced) {
    MinimalEffect effect;
    // The counter belongs to the whole process and not to this effect, so the test compares
    // against the value read here and assumes no starting value.
    const auto before = DeferredRebuild::Requests().load();
    // Three pending requests give the call something it could wrongly consume; the default must
    // return null and leave them for others.
    DeferredRebuild::Requests().fetch_add(3);
    EXPECT_EQ(effect.TakeDeferredRebuild(), nullptr);
    EXPECT_EQ(DeferredRebuild::Requests().load(), before + 3);
}

}  // namespace
}  // namespace raredazo
