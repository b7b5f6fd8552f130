// A plucked phrase made in code runs through a signal graph: the guitar-to-MIDI
// node's note blocks reach a note-taking node downstream through the
// executor's note routing, with the notes, bends and offsets the phrase implies.
#include <cmath>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/effects/catalog/CabHarmonizerMidiCatalog.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/graph/SignalGraph.h"
#include "engine/graph/SignalGraphExecutor.h"
#include "tests/effects/pitch/GuitarSignals.h"

namespace raredazo {
namespace {

const std::string kSinkType = "qm-test-note-sink";

struct HeardNote {
    NoteEvent event;
    int at = 0;
};

// Takes notes; passes audio; writes down every event with its absolute position.
class NoteSink : public EffectProcessor {
public:
    void Prepare(double rate, int block) override {
        sampleRate = rate;
        maxBlockSize = block;
        heard.reserve(4096);
    }
    void Reset() override {}
    void Process(float** in, float** out, int n) override {
        for (const NoteBlock* b : blocks_) {
            for (int i = 0; i < b->count; ++i) {
                const NoteEvent& e = b->events[static_cast<std::size_t>(i)];
                heard.push_back({e, position + e.offset});
            }
        }
        position += n;
        CopyStereoInputToOutput(in, out, n);
    }
    bool AcceptsNoteInput() const override { return true; }
    void SetNoteInput(std::span<const NoteBlock* const> blocks) override {
        blocks_.assign(blocks.begin(), blocks.end());
    }
    void SetParam(const std::string&, double) override {}
    void SetConfig(const std::string&, const std::string&) override {}
    double GetParam(const std::string&) const override { return 0.0; }
    std::string GetType() const override { return kSinkType; }
    std::string GetCategory() const override { return "utility"; }

    std::vector<HeardNote> heard;

private:
    std::vector<const NoteBlock*> blocks_;
    int position = 0;
};

void RegisterSink() {
    static bool done = false;
    if (done) return;
    done = true;
    RegisterAllEffects();
    EffectTypeInfo info;
    info.id = kSinkType;
    info.name = kSinkType;
    info.category = "utility";
    EffectRegistry::Instance().Register(kSinkType, info, [] { return std::make_unique<NoteSink>(); });
}

GraphNode Node(const std::string& id, const std::string& type) {
    GraphNode node;
    node.id = id;
    node.type = type;
    return node;
}

GraphEdge Edge(const std::string& from, const std::string& to) {
    GraphEdge edge;
    edge.from = from;
    edge.to = to;
    return edge;
}

TEST(GuitarToMidiRouting, PluckedPhraseReachesANoteTakingNode) {
    RegisterSink();
    SignalGraph graph;
    graph.nodes = {Node("g2m", guitar_to_midi::kTypeId), Node("sink", kSinkType)};
    graph.edges = {Edge("__input__", "g2m"), Edge("g2m", "sink"), Edge("sink", "__output__")};
    SignalGraphExecutor executor;
    executor.SetGraph(graph);
    executor.Prepare(48000.0, 128);

    // A2 picked, D3 picked, a slide up a whole tone to E3, E3 picked again, silence.
    const double d3 = 146.83, e3 = 164.81;
    test::GuitarPhrase phrase(48000.0);
    phrase.Silence(0.02)
        .Pick(110.0, 0.35)
        .Pick(d3, 0.3)
        .Glide(d3, e3, 0.2)
        .Glide(e3, e3, 0.15)
        .Pick(e3, 0.35)
        .Silence(0.3);
    const auto& x = phrase.Samples();
    const auto& picks = phrase.Picks();

    std::vector<float> l(128), r(128), ol(128), orr(128);
    for (int start = 0; start + 128 <= phrase.Length(); start += 128) {
        std::copy(x.begin() + start, x.begin() + start + 128, l.begin());
        std::copy(x.begin() + start, x.begin() + start + 128, r.begin());
        float* in[2] = {l.data(), r.data()};
        float* out[2] = {ol.data(), orr.data()};
        executor.Process(in, out, 128);
    }
    auto* sink = dynamic_cast<NoteSink*>(executor.GetNodeProcessor("sink"));
    ASSERT_NE(sink, nullptr);

    std::vector<HeardNote> notes, bends;
    for (const auto& h : sink->heard) {
        (h.event.type == static_cast<std::uint8_t>(NoteEvent::Type::PitchBend) ? bends : notes).push_back(h);
    }
    struct Expected {
        NoteEvent::Type type;
        int note;
    };
    const std::vector<Expected> expected = {{NoteEvent::Type::NoteOn, 45}, {NoteEvent::Type::NoteOff, 45},
                                            {NoteEvent::Type::NoteOn, 50}, {NoteEvent::Type::NoteOff, 50},
                                            {NoteEvent::Type::NoteOn, 52}, {NoteEvent::Type::NoteOff, 52}};
    ASSERT_EQ(notes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(notes[i].event.type, static_cast<std::uint8_t>(expected[i].type)) << i;
        EXPECT_EQ(notes[i].event.note, expected[i].note) << i;
        EXPECT_EQ(notes[i].event.channel, 0) << i;
    }
    // The first note's delay after its pick is the detection latency; the
    // other picks are heard after the same delay, give or take one 5 ms reading.
    const int latency = notes[0].at - picks[0];
    EXPECT_GT(latency, 0);
    EXPECT_LT(latency, 2400);
    EXPECT_NEAR(notes[2].at, picks[1] + latency, 240);
    // A repeat of the sounding pitch needs no new track: it is heard at the
    // first stable reading a re-trigger window (0.75 periods of D2) after the pick.
    EXPECT_GE(notes[4].at, picks[2] + 514);
    EXPECT_LE(notes[4].at, picks[2] + 514 + 240);
    EXPECT_EQ(notes[1].at, notes[2].at);
    EXPECT_EQ(notes[3].at, notes[4].at);
    EXPECT_GT(notes[5].at, picks[2] + static_cast<int>(0.35 * 48000));

    // The slide is sent as bends on D3 that reach a whole tone (8191 at range 2).
    int highest = 0;
    for (const auto& b : bends) {
        if (b.at > notes[2].at && b.at < notes[3].at) highest = std::max<int>(highest, b.event.value);
    }
    EXPECT_GT(highest, 8000);
    // The repick of E3 resets the bend together with the new note.
    bool reset = false;
    for (const auto& b : bends) reset = reset || (b.at == notes[4].at && std::abs(b.event.value) < 100);
    EXPECT_TRUE(reset);
}

}  // namespace
}  // namespace raredazo
