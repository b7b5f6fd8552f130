// Hosted plug-ins:
//   NodeProcess/<frames>      one block through the hosted node around swh's
//                             "Simple amplifier" (48 kHz, stereo in, mono plug-in)
//   DirectProcessBlock/<frames> the same plug-in's processBlock called directly,
//                             for the node's overhead (needs swh-lv2 and JUCE)
//   NoteMidiBuild/<events>    building one block's MIDI from note sources
//   StateEncode, StateDecode  the state envelope of a 1 MB plug-in state
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "engine/hosted/HostedNoteMidi.h"
#include "engine/hosted/HostedPluginState.h"

#ifdef QM_BENCH_HOSTED_NODE
#include "engine/hosted/juce/JuceHostedPluginNode.h"
#endif

namespace {

using namespace raredazo;

#ifdef QM_BENCH_HOSTED_NODE
const std::filesystem::path kSwhAmp = "/usr/lib/lv2/amp-swh.lv2";

void NodeProcess(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    // Without the plug-in on this machine the benchmark reports why and returns before its loop,
    // leaving the others to run.
    if (!std::filesystem::exists(kSwhAmp)) {
        state.SkipWithError("swh-lv2 is not installed");
        return;
    }
    JuceHostedPluginEffect node;
    // The node is prepared with the same frame count that the loop later passes to Process.
    node.Prepare(48000.0, frames);
    if (!node.LoadPluginFromPath(kSwhAmp)) {
        state.SkipWithError("the amplifier did not load");
        return;
    }
    // The other three buffers are copies of l, so they have its size and both inputs hold a
    // constant 0.25.
    std::vector<float> l(static_cast<std::size_t>(frames), 0.25f), r(l), ol(l), orr(l);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {ol.data(), orr.data()};
    for (auto _ : state) {
        node.Process(in, out, frames);
        benchmark::DoNotOptimize(ol.data());
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

// Loads the plug-in through the node as NodeProcess does, then calls the instance itself. The gap
// between the two results is roughly what the node adds.
void DirectProcessBlock(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    if (!std::filesystem::exists(kSwhAmp)) {
        state.SkipWithError("swh-lv2 is not installed");
        return;
    }
    JuceHostedPluginEffect node;
    node.Prepare(48000.0, frames);
    if (!node.LoadPluginFromPath(kSwhAmp)) {
        state.SkipWithError("the amplifier did not load");
        return;
    }
    // The reference points at the instance got from the node, so the node has to stay alive
    // through the loop.
    juce::AudioPluginInstance& plugin = *node.GetLoadedInstance();
    // Has at least two channels even when the plug-in reports a single output.
    juce::AudioBuffer<float> buffer(std::max(2, plugin.getTotalNumOutputChannels()), frames);
    juce::MidiBuffer midi;
    for (auto _ : state) {
        buffer.copyFrom(0, 0, buffer, 0, 0, 0);
        // processBlock works in place, so without this refill each pass would take the previous
        // pass's output as its input. The refill is part of the measured time.
        for (int i = 0; i < frames; ++i) buffer.setSample(0, i, 0.25f);
        plugin.processBlock(buffer, midi);
        benchmark::DoNotOptimize(buffer.getReadPointer(0));
    }
    state.SetItemsProcessed(state.iterations() * frames);
}

BENCHMARK(NodeProcess)->Arg(64)->Arg(128);
BENCHMARK(DirectProcessBlock)->Arg(64)->Arg(128);
#endif

void NoteMidiBuild(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    std::vector<NoteBlock> blocks(8);
    std::vector<const NoteBlock*> sources;
    int made = 0;
    for (NoteBlock& block : blocks) {
        // Fills one source up to kMaxEvents before moving to the next, so few events may leave the
        // later sources empty. The total is capped at eight times kMaxEvents. With an argument of
        // 0 no events are made, but the sources still carry a current note.
        for (int i = 0; i < NoteBlock::kMaxEvents && made < events; ++i, ++made) {
            NoteEvent& e = block.events[static_cast<std::size_t>(block.count++)];
            e.type = static_cast<std::uint8_t>(made % 2);
            // Notes cycle through 40 to 87.
            e.note = static_cast<std::uint8_t>(40 + made % 48);
            e.velocity = 90;
            // Offsets step by 7 and wrap within the 128-frame block: event 18 lands at 126 and
            // event 19 at 5, so a source reaching past that point has offsets out of order.
            e.offset = (made * 7) % 128;
        }
        block.currentNote = 60;
        block.velocity = 80;
        // The pointers stay valid because the vector of blocks got its full size at the start and
        // does not grow.
        sources.push_back(&block);
    }
    hosted::HostedNoteMidi midi;
    for (auto _ : state) {
        midi.Build(sources, 128, false);
        midi.Commit();
        benchmark::DoNotOptimize(midi.Events().data());
    }
}
BENCHMARK(NoteMidiBuild)->Arg(0)->Arg(32)->Arg(256);

// Builds a snapshot with 1 MiB of repeating, reproducible bytes plus 64 parameters, shared by the
// encode and decode benchmarks.
hosted::HostedPluginStateSnapshot MegabyteState() {
    hosted::HostedPluginStateSnapshot snapshot;
    snapshot.state.resize(1 << 20);
    for (std::size_t i = 0; i < snapshot.state.size(); ++i) snapshot.state[i] = static_cast<std::uint8_t>(i * 131u);
    snapshot.program = 2;
    for (int i = 0; i < 64; ++i) snapshot.parameters.push_back({i, "param" + std::to_string(i), 0.5f});
    return snapshot;
}

void StateEncode(benchmark::State& state) {
    const auto snapshot = MegabyteState();
    for (auto _ : state) benchmark::DoNotOptimize(hosted::EncodeHostedPluginStateBase64(snapshot));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(snapshot.state.size()));
}
BENCHMARK(StateEncode);

void StateDecode(benchmark::State& state) {
    const std::string text = hosted::EncodeHostedPluginStateBase64(MegabyteState());
    for (auto _ : state) {
        // Both steps are timed together: text to bytes, then bytes to a snapshot.
        auto bytes = hosted::DecodeStrictBase64(text);
        benchmark::DoNotOptimize(hosted::ReadHostedPluginState(*bytes));
    }
    // Counts characters of Base64 text, about a third more than the bytes they hold, while
    // StateEncode counts raw state bytes. The two rates are therefore not on the same scale.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(StateDecode);

}  // namespace
