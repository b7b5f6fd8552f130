/*
 * Checks how presets enter, change and leave the mixer's slots. A voice is built and staged, then
 * a commit swaps it in for the whole set, adds it beside the others, or replaces one slot; the
 * voices it displaces stay in the pool as retiring for a while. Most tests drive this path with
 * one mixer, then read slot settings, pool contents or probe effects. Deferred rebuilds follow a
 * path of their own, taken, built and committed in that order, and must still find the executor
 * they came from.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/mixer/MultiPresetMixer.h"
#include "tests/mixer/MixerTestSupport.h"

namespace raredazo {
namespace {

using namespace mixer_test;

// Mix is held to 0..1 and pan to -1..1, but NaN is treated differently: a NaN mix stores 1.0,
// while a NaN pan leaves the stored value alone. The pan rows depend on their order, since the NaN
// row expects the 0.25 set just before it.
TEST(MultiPresetMixerPresets, SlotSettingsAreClamped) {
    auto mixer = PreparedMixer();
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({}), "a", "A"));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<double, double> mixes[] = {{1.5, 1.0}, {-0.2, 0.0}, {0.3, 0.3}, {nan, 1.0}};
    for (const auto& [in, stored] : mixes) {
        mixer->SetPresetMix("a", in);
        EXPECT_EQ(mixer->GetPresetConfig("a")->mix, stored) << in;
    }
    const std::pair<double, double> pans[] = {{-3.0, -1.0}, {0.25, 0.25}, {nan, 0.25}, {7.0, 1.0}};
    for (const auto& [in, stored] : pans) {
        mixer->SetPresetPan("a", in);
        EXPECT_EQ(mixer->GetPresetConfig("a")->pan, stored) << in;
    }
    // An unknown id is ignored and must not create a slot.
    mixer->SetPresetMute("missing", true);
    EXPECT_FALSE(mixer->GetPresetConfig("missing").has_value());
}

// Nothing is rendered after the swap, so the fade-out cannot advance and a is still in the pool as
// a retiring voice. That lets the test look at its effect through the old pointer while lookups by
// id already miss it.
TEST(MultiPresetMixerPresets, RetiringVoicesCannotBeReached) {
    auto mixer = PreparedMixer();
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
    auto* oldProcessor = AsTest(mixer->GetNodeProcessor("a", "fx"));
    mixer->PreparePresetSwap(ChainPreset({{"fx", kScale}}), "b", "b");
    ASSERT_TRUE(mixer->CommitPresetSwap());
    // This edit must go nowhere: the id a no longer names an active voice, so the retiring effect
    // keeps its gain of 1.0 and its fade-out is not disturbed.
    mixer->SetNodeParam("a", "fx", "gain", 0.25);
    EXPECT_EQ(oldProcessor->gain.load(), 1.0);
    EXPECT_EQ(mixer->GetNodeProcessor("a", "fx"), nullptr);
    EXPECT_EQ(mixer->GetActivePresetIds(), std::vector<std::string>{"b"});
    EXPECT_EQ(mixer->GetPresetCount(), 1);
    EXPECT_EQ(mixer->GetRetiringPresetCount(), 1);
    EXPECT_FALSE(mixer->LoadNodeResource("a", "fx", ResourceRef{}));
    EXPECT_EQ(mixer->GetNodeConfig("a", "fx", "k"), "");
}

TEST(MultiPresetMixerPresets, AdditionSoundsAtOnceAndSwapResetsTheMixGain) {
    auto mixer = PreparedMixer();
    mixer->PreparePresetSwap(ChainPreset({}), "a", "a");
    // The id has to match the staged voice. A mismatch is refused without dropping the stage,
    // which is why the next commit, with the right id, still succeeds.
    EXPECT_FALSE(mixer->CommitPresetAddition("b"));
    EXPECT_TRUE(mixer->CommitPresetAddition("a"));
    mixer->SetPresetPan("a", -1.0);
    // Hard left gives a gain of 1 on that side, so a full 1.0 in the very first sample shows that
    // an addition has no fade-in, unlike a swap.
    EXPECT_FLOAT_EQ(Render(*mixer, 64, 1.0f, 1.0f).left[0], 1.0f);
    EXPECT_FALSE(mixer->AddActivePreset(ChainPreset({}), "a", "again"));

    mixer->SetMixGainDb(-12.0);
    // Nothing is staged any more, so the swap fails, and a failed swap must leave the mix gain at
    // -12 dB. Only the successful one below resets it to 0 dB.
    EXPECT_FALSE(mixer->CommitPresetSwap());
    EXPECT_EQ(mixer->GetMixGainDb(), -12.0);
    mixer->PreparePresetSwap(ChainPreset({}), "b", "b");
    EXPECT_TRUE(mixer->CommitPresetSwap());
    EXPECT_EQ(mixer->GetMixGainDb(), 0.0);
    EXPECT_EQ(mixer->GetMixGain(), 1.0);
}

// A voice staged before the mixer is prepared again (a new block size or
// rate from the host) is brought to the sizes in force when it is committed:
// the whole of every larger block is processed, nothing is read past a buffer.
// Committed inside a commit scope, as preset management commits, the voice is
// brought up to date when the scope opens, before the engine mutex is taken.
TEST(MultiPresetMixerPresets, VoiceStagedBeforeAPreparationIsPreparedAgainAtCommit) {
    enum class Commit { Swap, Addition, Replacement };
    struct Case {
        int stagedAt;  // block the mixer was prepared for when the voice was built; 0: not yet prepared
        double rate;
        int block;
        Commit commit;
        bool inScope;
    };
    // The rows cover a block that grows after staging, a change of rate alone (1024 stays 1024
    // while 44.1 kHz becomes 96 kHz), and a voice staged before the mixer had any sizes. Some are
    // repeated inside a commit scope.
    const Case cases[] = {
        {128, 44100.0, 1024, Commit::Swap, false},        {128, 44100.0, 1024, Commit::Addition, false},
        {128, 48000.0, 1024, Commit::Replacement, false}, {1024, 96000.0, 1024, Commit::Swap, false},
        {0, 48000.0, 2048, Commit::Addition, false},      {128, 44100.0, 1024, Commit::Swap, true},
        {128, 48000.0, 1024, Commit::Replacement, true},  {0, 48000.0, 2048, Commit::Addition, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stagedAt << " -> " << c.block << " at " << c.rate
                                        << (c.inScope ? " in a commit scope" : ""));
        RegisterMixerTestEffects();
        MultiPresetMixer mixer;
        mixer.SetMultiThreadedProcessingEnabled(false);
        if (c.stagedAt > 0) mixer.Prepare(44100.0, c.stagedAt);
        // A replacement needs an active slot to put the voice in; the other two commits work on an
        // empty mixer.
        if (c.commit == Commit::Replacement) {
            ASSERT_TRUE(mixer.AddActivePreset(ChainPreset({}), "a", "a"));
        }
        Preset preset = ChainPreset({{"fx", kScale}});
        preset.graph.nodes[1].params["gain"] = 0.5;
        mixer.PreparePresetSwap(preset, "a", "a");

        // From here on the staged voice is out of date: it was built for the earlier sizes, or for
        // none.
        mixer.Prepare(c.rate, c.block);
        std::optional<MultiPresetMixer::CommitScope> scope;
        if (c.inScope) {
            // Opening the scope is what brings the staged voice up to date, so the checks below
            // see the new block size before a commit has run.
            scope.emplace(mixer);
            PresetInstance* staged = mixer.Pool().StagedVoice();
            ASSERT_NE(staged, nullptr);
            EXPECT_EQ(AsTest(staged->executor.GetNodeProcessor("fx"))->maxBlockSize, c.block);
            EXPECT_EQ(staged->outL.size(), static_cast<std::size_t>(c.block));
        }
        switch (c.commit) {
            case Commit::Swap:
                ASSERT_TRUE(mixer.CommitPresetSwap());
                break;
            case Commit::Addition:
                ASSERT_TRUE(mixer.CommitPresetAddition("a"));
                break;
            case Commit::Replacement:
                ASSERT_TRUE(mixer.CommitPresetReplacement("a"));
                break;
        }
        // Closes the scope before rendering, as preset management would once its commit is done;
        // without a scope this does nothing.
        scope.reset();
        auto* fx = AsTest(mixer.GetNodeProcessor("a", "fx"));
        ASSERT_NE(fx, nullptr);
        EXPECT_EQ(fx->maxBlockSize, c.block);
        EXPECT_EQ(fx->sampleRate, c.rate);
        // Four blocks are at least 4096 samples, which lets the fade-in of a swapped voice finish
        // before the level is compared.
        Stereo out = Render(mixer, c.block, 1.0f, 1.0f, 4);
        // The last index matters most: a voice still sized for 128 frames could not fill sample
        // 1023. The expected level is 0.5 x 0.7071 = 0.3536.
        for (const int i : {0, 100, c.block / 2, c.block - 1})
            EXPECT_FLOAT_EQ(out.left[static_cast<std::size_t>(i)], 0.5f * 0.70710678f) << i;
    }
}

// Voices a commit takes out (here the oldest of five quick swaps, cut by the
// retiring limit) wait in the pool while the engine mutex may still be held,
// and reach the retirement thread when the commit scope closes.
TEST(MultiPresetMixerPresets, ACommitScopeHandsTheVoicesTakenOutOnWhenItCloses) {
    auto mixer = PreparedMixer();
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        mixer->PreparePresetSwap(ChainPreset({}), id, id);
        {
            MultiPresetMixer::CommitScope scope(*mixer);
            ASSERT_TRUE(mixer->CommitPresetSwap());
            // No block is rendered between the swaps, so no fade ends. After d three voices are
            // retiring (a, b, c); e would make it four, so the oldest is cut and waits here until
            // the scope closes.
            EXPECT_EQ(mixer->Pool().RetiredWaiting(), std::string_view(id) == "e" ? 1u : 0u) << id;
        }
        EXPECT_EQ(mixer->Pool().RetiredWaiting(), 0u) << id;
    }
    EXPECT_EQ(mixer->GetRetiringPresetCount(), 3);
}

// An effect whose Prepare throws is logged and passes audio through; the
// mixer's own preparation goes on with every later voice.
TEST(MultiPresetMixerPresets, AnEffectThatCannotPrepareIsLoggedAndPassedBy) {
    auto mixer = PreparedMixer(128);
    std::vector<std::string> lines;
    // The lambda writes to a local vector by reference, so the vector is declared before the log
    // function is set and outlives its use in this test.
    mixer->SetLogFunction([&](const std::string& line) { lines.push_back(line); });
    Preset bad = ChainPreset({{"bad", kThrows}});
    bad.graph.nodes[1].params["gain"] = 3.0;  // would show if it ran
    EXPECT_NO_THROW(mixer->AddActivePreset(bad, "a", "a"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("refuses to prepare"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("a"), std::string::npos);
    Preset good = ChainPreset({{"fx", kScale}});
    good.graph.nodes[1].params["gain"] = 0.5;
    ASSERT_TRUE(mixer->AddActivePreset(good, "b", "b"));

    // Preparing again gives the throwing effect another try, hence the second log line. Voice b
    // comes after a, so its new block size shows that the exception did not end the loop over the
    // voices.
    EXPECT_NO_THROW(mixer->Prepare(44100.0, 1024));
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(AsTest(mixer->GetNodeProcessor("b", "fx"))->maxBlockSize, 1024);
    mixer->SetPresetMute("b", true);
    // With b muted, a is heard alone at 0.7071. Had its gain of 3 been applied, the sample would
    // be 2.12.
    EXPECT_FLOAT_EQ(Render(*mixer, 1024, 1.0f, 1.0f).left[1000], 0.70710678f);
    mixer->SetPresetMute("b", false);
    mixer->SetPresetMute("a", true);
    EXPECT_FLOAT_EQ(Render(*mixer, 1024, 1.0f, 1.0f).left[1000], 0.5f * 0.70710678f);
}

// Solo and pan belong to the slot and outlive the graph in it, while the name comes from the
// replacing call. An unknown id is refused rather than added.
TEST(MultiPresetMixerPresets, ReplaceInPlaceKeepsTheSlot) {
    auto mixer = PreparedMixer();
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({}), "a", "first"));
    mixer->SetPresetSolo("a", true);
    mixer->SetPresetPan("a", -0.5);
    EXPECT_FALSE(mixer->ReplaceActivePresetInPlace(ChainPreset({}), "missing", "x"));
    ASSERT_TRUE(mixer->ReplaceActivePresetInPlace(ChainPreset({{"fx", kScale}}), "a", "second"));
    const auto config = mixer->GetPresetConfig("a");
    ASSERT_TRUE(config.has_value());
    EXPECT_TRUE(config->solo);
    EXPECT_EQ(config->pan, -0.5);
    EXPECT_EQ(config->name, "second");
    // Three types: the two boundary nodes and fx, so the new graph is really in place.
    EXPECT_EQ(mixer->GetPresetNodeTypes("a").size(), 3u);
    // After the rename the slot answers to z, and the removal below has to use that id.
    EXPECT_TRUE(mixer->RenameActivePreset("a", "z", "zed"));
    EXPECT_EQ(mixer->GetActivePresetIds(), std::vector<std::string>{"z"});
    mixer->RemoveActivePreset("z");
    EXPECT_EQ(mixer->GetPresetCount(), 0);
}

// Cost is the estimate that feeds the decision to run voices in parallel, and hasTail tells
// whether a voice may ring on after a swap. A graph with just its boundary nodes still costs 1, so
// no voice counts as free. The tail is also found one level down, in the composite whose inner
// graph holds an echo.
TEST(MultiPresetMixerPresets, CostAndTailOfABuiltVoice) {
    auto mixer = PreparedMixer();
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> nodes;
        int cost;
        bool tail;
    } cases[] = {
        {"boundary only", {}, 1, false},
        {"neural amp", {{"amp", "amp_nam"}}, 14, false},
        {"cabinet and eq",
         {{"cab", "94fa2577-e904-43b8-968b-9c569c511160"}, {"eq", "4b4025ca-64cd-4180-be79-81873b618dba"}},
         15,
         false},
        {"delay alias", {{"d", "delay_digital"}}, 2, true},
        {"test echo", {{"e", kEcho}}, 2, true},
        {"delay inside a composite", {{"c", kComposite}}, 2, true},
        {"wasm", {{"w", "b96693c3-b1f4-44f8-99b4-016620f89d95"}}, 2, true},
    };
    for (const auto& c : cases) {
        // The caller owns the built voice and it never enters the pool, so the cases cannot affect
        // one another.
        auto voice = mixer->BuildInstance(ChainPreset(c.nodes), "v", "v");
        EXPECT_EQ(voice->cost, c.cost) << c.name;
        EXPECT_EQ(voice->hasTail, c.tail) << c.name;
        // Buffers take the mixer's block size of 512 already at build time, and the executor is
        // prepared as well, so a commit has little left to do.
        EXPECT_EQ(voice->outL.size(), 512u);
        EXPECT_TRUE(voice->executor.IsPrepared());
    }
}

TEST(MultiPresetMixerPresets, BuiltVoiceGetsBoundaryGainsAndTypeDefaults) {
    auto mixer = PreparedMixer();
    // Set before the build, because the voice picks up the defaults known to the mixer at that
    // moment.
    mixer->SetNodeTypeConfigDefault(kScale, "mode", "x");
    Preset preset = ChainPreset({{"fx", kScale}});
    // The front node loses its parameters on purpose; the build has to put gainDb back.
    preset.graph.nodes.front().params.clear();
    auto voice = mixer->BuildInstance(preset, "v", "name");
    EXPECT_EQ(voice->config.id, "v");
    EXPECT_EQ(voice->config.name, "name");
    EXPECT_EQ(voice->executor.GetGraph().nodes.front().params.count("gainDb"), 1u);
    EXPECT_EQ(voice->executor.GetNodeTypeConfigDefaults().at(kScale).at("mode"), "x");
}

TEST(MultiPresetMixerPresets, NodeAccessByType) {
    auto mixer = PreparedMixer();
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({{"x", kEcho}}), "a", "a"));
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({{"s1", kScale}, {"s2", kScale}}), "b", "b"));
    const auto first = mixer->FindFirstEnabledNodeOfType(kScale);
    ASSERT_TRUE(first.has_value());
    // Voice a comes first but holds just an echo, so the search must go on to b.
    EXPECT_EQ(first->first, "b");
    EXPECT_FALSE(mixer->FindFirstEnabledNodeOfType("nothing").has_value());

    EXPECT_TRUE(mixer->SetNodeParamByType(kScale, "gain", 0.5));
    EXPECT_FALSE(mixer->SetNodeParamByType("nothing", "gain", 0.5));
    // Both kScale nodes of b are reported, and a key the effect does not know still gets its
    // place, so each entry has two values in the order of the keys.
    const auto readouts = mixer->ReadNodeParamsForType(kScale, {"gain", "other"});
    ASSERT_EQ(readouts.size(), 2u);
    EXPECT_EQ(readouts[0].scope, "preset");
    EXPECT_EQ(readouts[0].presetId, "b");
    EXPECT_EQ(readouts[0].values.size(), 2u);
    // Setting by type changes one node only: 0.5 + 1.0 = 1.5. Had both been set, the sum would be
    // 1.0. Adding them keeps the check free of the order of the readouts.
    EXPECT_DOUBLE_EQ(readouts[0].values[0] + readouts[1].values[0], 1.5);
    EXPECT_TRUE(mixer->ReadNodeParamsForType(kScale, {}).empty());
    EXPECT_TRUE(mixer->ReadNodeParamsForType("", {"gain"}).empty());

    // The search also covers the global chain, whose equaliser reports the scope post instead of a
    // preset.
    const auto eqReadout = mixer->ReadNodeParamsForType(global_chain::kEqType, {"lowGain"});
    ASSERT_EQ(eqReadout.size(), 1u);
    EXPECT_EQ(eqReadout[0].scope, "post");
    EXPECT_EQ(eqReadout[0].nodeId, "global_eq");
}

TEST(MultiPresetMixerPresets, SpectrumScopes) {
    auto mixer = PreparedMixer();
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({{"fx", kScale}}), "a", "a"));
    std::array<float, SpectrumTap::kBands> bands{};
    EXPECT_FALSE(mixer->ReadNodeSpectrum("global", "", "fx", bands));
    EXPECT_FALSE(mixer->ReadNodeSpectrum("preset", "missing", "fx", bands));
    // Reading has a side effect that is the point here: the voice's executor starts to watch the
    // node. The result is not checked, as no audio has been rendered.
    mixer->ReadNodeSpectrum("preset", "", "fx", bands);
    EXPECT_EQ(mixer->Pool().Voices()[0]->executor.GetWatchedNodeId(), "fx");
    // Ends the watch, so executors do not go on tapping a node nobody reads.
    mixer->ClearSpectrumTaps();
    EXPECT_EQ(mixer->Pool().Voices()[0]->executor.GetWatchedNodeId(), "");
}

TEST(MultiPresetMixerPresets, DeferredRebuildOfASwappedOutVoiceIsDropped) {
    auto mixer = PreparedMixer();
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({{"r", kRebuild}}), "a", "a"));
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({{"r", kRebuild}}), "b", "b"));
    auto* a = AsTest(mixer->GetNodeProcessor("a", "r"));
    auto* b = AsTest(mixer->GetNodeProcessor("b", "r"));
    mixer->SetNodeParam("a", "r", "rebuild", 1.0);
    mixer->SetNodeParam("b", "r", "rebuild", 1.0);
    std::vector<MultiPresetMixer::GraphRebuildWork> work;
    mixer->TakeDeferredRebuilds(work);
    ASSERT_EQ(work.size(), 2u);
    // Build works on the rebuild object alone and stands for the slow step between taking and
    // committing, during which presets may change.
    for (auto& entry : work) entry.rebuild->Build();
    // Voice a is replaced while its rebuild is pending. The commit must then drop that entry and
    // still apply the one for b.
    mixer->Pool().Stage(mixer->BuildInstance(ChainPreset({}), "a", "a"));
    ASSERT_TRUE(mixer->CommitPresetReplacement("a"));
    mixer->CommitDeferredRebuilds(work);
    EXPECT_EQ(a->commits, 0);
    EXPECT_EQ(b->commits, 1);
}

// An address can be reused once an executor is gone, so a pending rebuild also carries the
// generation of its executor, and both must fit before it is committed.
TEST(MultiPresetMixerPresets, DeferredRebuildsFindTheirExecutorByGenerationNotAddress) {
    auto mixer = PreparedMixer();
    ASSERT_TRUE(mixer->AddActivePreset(ChainPreset({{"r", kRebuild}}), "a", "a"));
    auto* a = AsTest(mixer->GetNodeProcessor("a", "r"));
    mixer->SetNodeParam("a", "r", "rebuild", 1.0);
    std::vector<MultiPresetMixer::GraphRebuildWork> work;
    mixer->TakeDeferredRebuilds(work);
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0].executorGeneration, work[0].executor->Generation());
    work[0].rebuild->Build();
    // As if the executor had been retired and a new one built at the same address.
    ++work[0].executorGeneration;
    // The address still matches and only the generation is off by one, so the refusal comes from
    // the generation.
    mixer->CommitDeferredRebuilds(work);
    EXPECT_EQ(a->commits, 0);
    --work[0].executorGeneration;
    // The refused entry was left intact, so the same work commits once its generation is right
    // again.
    mixer->CommitDeferredRebuilds(work);
    EXPECT_EQ(a->commits, 1);
}

// The swap is not rendered, so the pool holds two voices, a retiring and b active. Both must get
// the settings, or the outgoing voice would change level or tempo against the new one during the
// cross-fade.
TEST(MultiPresetMixerPresets, TrimsTempoAndDiagnosticsReachEveryVoice) {
    auto mixer = PreparedMixer();
    LoadSettled(*mixer, ChainPreset({{"fx", kScale}}), "a");
    mixer->PreparePresetSwap(ChainPreset({{"fx", kScale}}), "b", "b");
    mixer->CommitPresetSwap();
    mixer->SetInputTrim(-6.0);
    mixer->SetOutputTrim(3.0);
    mixer->SetTempo(133.0);
    mixer->SetSignalDiagnosticsEnabled(false);
    for (const auto& voice : mixer->Pool().Voices()) {
        EXPECT_EQ(voice->executor.GetInputGainDb(), -6.0);
        EXPECT_EQ(voice->executor.GetOutputGainDb(), 3.0);
        EXPECT_EQ(voice->executor.GetTempo(), 133.0);
        EXPECT_FALSE(voice->executor.IsTelemetryEnabled());
    }
    EXPECT_FALSE(mixer->GlobalChain().preExecutor->IsTelemetryEnabled());
    // Trims belong to the voices. Applied to the global chain as well, the -6 dB would count
    // twice.
    EXPECT_EQ(mixer->GlobalChain().preExecutor->GetInputGainDb(), 0.0);
    EXPECT_FALSE(mixer->MakeExecutorSetup().telemetryEnabled);
    auto built = mixer->BuildInstance(ChainPreset({}), "c", "c");
    EXPECT_FALSE(built->executor.IsTelemetryEnabled());
    // A freshly built voice inherits the telemetry switch but not the input trim, which still
    // reads 0 dB here although the mixer is set to -6.
    EXPECT_EQ(built->executor.GetInputGainDb(), 0.0);
}

}  // namespace
}  // namespace raredazo
