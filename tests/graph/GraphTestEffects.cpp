/*
 * Provides one effect class that takes on the different test roles by comparing its type string,
 * and registers it under each test type. The executor creates instances through the registry;
 * tests get at them with AsTest and read the counters, logs and thread ids that the calls left
 * behind. RegisterTestEffects therefore has to run before a graph with these types is built. The
 * remaining helpers build nodes, edges, serial graphs and stereo buffers.
 */
#include "tests/graph/GraphTestEffects.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"

namespace raredazo::graph_test {

namespace {

// Build only leaves a mark, by which CommitDeferredRebuild can tell that it ran between taking and
// committing.
class TestRebuild : public DeferredRebuild {
public:
    void Build() override { built = true; }
    bool built = false;
};

}  // namespace

void RegisterTestEffects() {
    static std::once_flag once;
    // Each test may call this; later calls do nothing, and a concurrent one waits until the
    // registration is complete.
    std::call_once(once, [] {
        RegisterAllEffects();
        for (const auto& type : {kGain, kDelay, kWidener, kNoteProducer, kNoteAcceptor, kMainThread, kRebuilder,
                                 kThrowing, kBurner, kTempo, kStereoKeeper, kScribbler}) {
            EffectTypeInfo info;
            info.id = type;
            info.name = type;
            info.category = "utility";
            info.tempoSync = type == kTempo;
            if (type == kGain) {
                ParameterDef gain;
                gain.key = "gain";
                gain.defaultValue = 1.0;
                gain.legacyKeys = {"level", "volume"};
                info.parameters.push_back(gain);
            }
            // The type is captured by value because the factory outlives the loop variable.
            EffectRegistry::Instance().Register(type, info, [type] { return std::make_unique<TestEffect>(type); });
        }
    });
}

TestEffect::TestEffect(std::string t) : type(std::move(t)) {}

void TestEffect::Prepare(double rate, int block) {
    // Thrown before anything is recorded, so a failed call does not show in prepareCalls.
    if (type == kThrowing) throw std::runtime_error("cannot prepare");
    sampleRate = rate;
    maxBlockSize = block;
    // One slot more than the latency, as the ring in Process needs. A latency set later is
    // reported at once but changes the sound only after the next Prepare.
    delayL.assign(static_cast<std::size_t>(latency) + 1, 0.0f);
    delayR.assign(static_cast<std::size_t>(latency) + 1, 0.0f);
    delayPos = 0;
    prepareThread = std::this_thread::get_id();
    prepareCalls.fetch_add(1);
}

void TestEffect::Reset() {
    ++resetCalls;
    // delayPos can stay where it is, since with both lines zeroed the starting slot makes no
    // difference.
    std::fill(delayL.begin(), delayL.end(), 0.0f);
    std::fill(delayR.begin(), delayR.end(), 0.0f);
}

void TestEffect::Process(float** inputs, float** outputs, int n) {
    ++processCalls;
    const auto g = static_cast<float>(gain);
    for (int i = 0; i < n; ++i) {
        const float l = inputs[0] ? inputs[0][i] : 0.0f;
        const float r = inputs[1] ? inputs[1][i] : 0.0f;
        float outL = g * l;
        float outR = g * r;
        if (type == kWidener) {
            // Derived from the left input alone, so even a mono signal leaves with two different
            // channels.
            outR = -l;
        } else if (type == kDelay && !delayL.empty()) {
            const std::size_t length = delayL.size();
            delayL[delayPos] = l;
            delayR[delayPos] = r;
            // The slot after the one just written holds the oldest sample. With latency 2 there
            // are 3 slots: the sample written to slot 0 is read two steps later, when slot 2 is
            // written. With latency 0 the single slot returns the sample at once.
            const std::size_t read = (delayPos + 1) % length;
            outL = delayL[read];
            outR = delayR[read];
            delayPos = read;
        } else if (type == kBurner) {
            float acc = l;
            for (int k = 0; k < work; ++k) acc = std::sin(acc) * 0.999f + l * 0.001f;
            // Adding zero times acc keeps the loop's result in use without changing the signal, so
            // this type passes its input through whatever the gain.
            outL = l + 0.0f * acc;
            outR = r + 0.0f * acc;
        }
        if (outputs[0]) outputs[0][i] = outL;
        if (outputs[1]) outputs[1][i] = outR;
    }
    if (type == kNoteProducer) notes.count = 1;
    if (type == kScribbler)
        for (int c = 0; c < 2; ++c)
            if (inputs[c] != nullptr) std::fill_n(inputs[c], n, 999.0f);
}

void TestEffect::ProcessMono(float* input, float* output, int n) {
    ++monoCalls;
    for (int i = 0; i < n; ++i) output[i] = static_cast<float>(gain) * input[i];
}

void TestEffect::SetParam(const std::string& key, double value) {
    params[key] = value;
    if (key == "gain")
        gain = value;
    else if (key == "latency")
        latency = static_cast<std::int32_t>(value);
    else if (key == "work")
        work = static_cast<int>(value);
    else if (key == "hasResource")
        hasResource = value > 0.5;
}

void TestEffect::SetConfig(const std::string& key, const std::string& value) {
    configLog.emplace_back(key, value);
}

double TestEffect::GetParam(const std::string& key) const {
    const auto it = params.find(key);
    return it != params.end() ? it->second : 0.0;
}

std::string TestEffect::GetConfig(const std::string& key) const {
    // Only the rebuild effect keeps its config values.
    if (type != kRebuilder) return {};
    // Searched from the back so that the latest value set for a key wins.
    for (auto it = configLog.rbegin(); it != configLog.rend(); ++it)
        if (it->first == key) return it->second;
    return {};
}

std::unique_ptr<DeferredRebuild> TestEffect::TakeDeferredRebuild() {
    // Clearing the flag makes each request yield one rebuild.
    if (!rebuildPending) return nullptr;
    rebuildPending = false;
    return std::make_unique<TestRebuild>();
}

void TestEffect::CommitDeferredRebuild(DeferredRebuild& rebuild) {
    if (auto* ours = dynamic_cast<TestRebuild*>(&rebuild); ours != nullptr && ours->built) ++commits;
}

bool TestEffect::LoadResources(const std::vector<ResourceRef>& refs, const std::vector<std::filesystem::path>& files) {
    ++loadCalls;
    loadedRefs = refs;
    loadedPaths = files;
    loadThread = std::this_thread::get_id();
    // The files are not opened, so tests can pass paths that do not exist.
    return !files.empty();
}

void TestEffect::SetNoteInput(std::span<const NoteBlock* const> blocks) {
    lastNoteInputs = static_cast<int>(blocks.size());
}

TestEffect* AsTest(EffectProcessor* processor) {
    return dynamic_cast<TestEffect*>(processor);
}

GraphNode Node(const std::string& id, const std::string& type) {
    GraphNode node;
    node.id = id;
    node.type = type;
    return node;
}

GraphEdge Edge(const std::string& from, const std::string& to, double gain, int toPort) {
    GraphEdge edge;
    edge.from = from;
    edge.to = to;
    edge.gain = gain;
    edge.toPort = toPort;
    return edge;
}

SignalGraph Chain(const std::vector<std::pair<std::string, std::string>>& nodes) {
    SignalGraph graph;
    // The boundary nodes are named by edges but not added to nodes. An empty list gives one edge
    // straight from input to output.
    std::string previous = "__input__";
    for (const auto& [id, type] : nodes) {
        graph.nodes.push_back(Node(id, type));
        graph.edges.push_back(Edge(previous, id));
        previous = id;
    }
    graph.edges.push_back(Edge(previous, "__output__"));
    return graph;
}

// The pointers refer to this object's own vectors, so use the block in place: a copy would still
// point at the original's buffers.
StereoBlock::StereoBlock(int frames, float l, float r)
    : left(static_cast<std::size_t>(frames), l),
      right(static_cast<std::size_t>(frames), r),
      pointers{left.data(), right.data()} {}

}  // namespace raredazo::graph_test
