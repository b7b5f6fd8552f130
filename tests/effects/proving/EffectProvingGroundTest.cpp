// The proving ground: every registered effect type, created through the
// registry, driven the same hostile way. Rates 44.1, 48 and 96 kHz; prepared
// block sizes 1, 17, 128 and 2048, then a block larger than prepared; default
// parameters, each parameter at its minimum and maximum, NaN and ±inf; signals
// of silence, full-scale noise, DC, an impulse, a denormal-range decay and a
// block holding NaN and inf samples.
//
// What every type must show:
//  - every output sample is written, finite and within ±64 (+36 dBFS), except
//    inside the poisoned block itself, and nothing is written past the block;
//  - the first sample after the poisoned block is finite again;
//  - Process, ProcessMono and Reset make no heap operation after Prepare;
//  - a type that needs a resource and has none passes audio or silence;
//  - a type that needs a resource holds to all of the above with its resource
//    loaded (a model, impulse or module made here).
//
// A new effect class is held to all of it the moment its factory replaces the
// stand-in: the cases are read from the registry, never listed here.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/composite/CompositeEffectLibrary.h"
#include "engine/effects/catalog/RegisterAllEffects.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/effects/framework/PassthroughProcessor.h"
#include "engine/graph/SignalGraph.h"
#include "engine/hosted/JuceHostedPluginEffect.h"
#include "engine/wasm/WasmEffect.h"
#include "tests/effects/proving/ProvingResources.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/WasmModules.h"
#ifdef QM_HOSTED_PROVING_FIXTURE
#include "engine/hosted/HostedPluginState.h"
#include "engine/hosted/juce/JuceHostedPluginNode.h"
#endif

namespace raredazo {
namespace {

constexpr double kRates[] = {44100.0, 48000.0, 96000.0};
constexpr int kBlockSizes[] = {1, 17, 128, 2048};
constexpr float kBound = 64.0f;
constexpr int kGuard = 64;
// Written into the output before each call: a quiet NaN whose payload marks a
// frame the effect never wrote, and a plain value that must survive past the end.
constexpr std::uint32_t kUnwrittenBits = 0x7fc0deadu;
constexpr float kPastEndMark = 4242.0f;

struct TypeCase {
    std::string id;
    std::string alias;
    double rate = 48000.0;
};

// A composite type as the library registers one: a drive, an equaliser and a
// gain inside, two of their parameters exposed (one with a log curve).
void RegisterProvingComposite() {
    CompositeEffectDefinition d;
    d.id = "proving-stack";
    d.name = "Proving Stack";
    d.category = "drive";
    for (const char* type : {"overdrive", "eq_parametric", "0bcd895e-5d36-4247-a351-6bed1fcb37a8"}) {
        GraphNode node;
        node.id = "n" + std::to_string(d.innerGraph.nodes.size());
        node.type = type;
        d.innerGraph.edges.push_back(
            {d.innerGraph.nodes.empty() ? "__input__" : d.innerGraph.nodes.back().id, node.id, 0, 0, 1.0});
        d.innerGraph.nodes.push_back(node);
    }
    d.innerGraph.edges.push_back({"n2", "__output__", 0, 0, 1.0});
    ExposedParameter drive;
    drive.paramId = "drive";
    drive.nodeId = "n0";
    drive.nodeParamKey = "drive";
    drive.defaultValue = 0.5;
    ExposedParameter level;
    level.paramId = "level";
    level.nodeId = "n2";
    level.nodeParamKey = "gainDb";
    level.minValue = -24.0;
    level.maxValue = 6.0;
    level.curve = "log";
    d.exposedParams = {drive, level};
    static CompositeEffectLibrary library;
    library.AddDefinition(d);
}

// Every type the engine registers at start: the built-in types and the
// WebAssembly type (RegisterAllEffects), the hosted plug-in type that the
// processor adapter adds, and a composite type of the kind the library adds.
std::vector<EffectTypeInfo> RegisteredTypes() {
    RegisterAllEffects();
    RegisterJuceHostedPluginEffect();
    RegisterProvingComposite();
#ifdef QM_HOSTED_PROVING_FIXTURE
    // With JUCE the hosted plug-in node is held to the ground with a plug-in
    // loaded (a small LV2 fixture of tests/hosted/juce), not only empty. The
    // node's own input and output gains reach +48 dB together, beyond the
    // ground's +36 dBFS bound for full-scale noise, so the fixture plays at its
    // own -12 dB (gain 0.25 of its 0..4 range).
    RegisterHostedPluginEffectType([] {
        auto node = std::make_unique<JuceHostedPluginEffect>();
        hosted::HostedPluginStateSnapshot quarterGain;
        quarterGain.parameters = {{0, "", 0.25f / 4.0f}};
        node->SetConfig("pluginStateBase64", hosted::EncodeHostedPluginStateBase64(quarterGain));
        node->LoadPluginFromPath(QM_HOSTED_PROVING_FIXTURE);
        return node;
    });
#endif
    return EffectRegistry::Instance().GetAllTypes();
}

std::string ReadableName(const EffectTypeInfo& info) {
    return info.aliases.empty() ? info.id : info.aliases.front();
}

std::vector<TypeCase> Cases(bool needingResourceOnly) {
    std::vector<TypeCase> cases;
    for (const auto& info : RegisteredTypes()) {
        if (needingResourceOnly && !info.requiresResource) continue;
        for (double rate : kRates) cases.push_back({info.id, ReadableName(info), rate});
    }
    return cases;
}

void PrintTo(const TypeCase& c, std::ostream* os) {
    *os << c.id;
}

std::string CaseName(const ::testing::TestParamInfo<TypeCase>& param) {
    std::string name = param.param.alias;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name + "_" + std::to_string(static_cast<int>(param.param.rate)) + "Hz";
}

// Problems found, counted by kind; the first few of each kind are kept with
// where they happened.
class Findings {
public:
    void Note(const std::string& kind, const std::string& where) {
        for (auto& entry : entries_)
            if (entry.kind == kind) {
                if (++entry.count <= 3) entry.examples.push_back(where);
                return;
            }
        entries_.push_back({kind, 1, {where}});
    }
    bool Empty() const { return entries_.empty(); }
    std::string Report() const {
        std::string text;
        for (const auto& entry : entries_) {
            text += entry.kind + " (" + std::to_string(entry.count) + "x), first at:\n";
            for (const auto& example : entry.examples) text += "    " + example + "\n";
        }
        return text;
    }

private:
    struct Entry {
        std::string kind;
        int count = 0;
        std::vector<std::string> examples;
    };
    std::vector<Entry> entries_;
};

enum class Check { Everything, Nothing };

// The signals, made before the effect sees them.
enum class Signal { Silence, Noise, Dc, Impulse, DenormalDecay, Poisoned, Sine };

const char* SignalName(Signal s) {
    switch (s) {
        case Signal::Silence:
            return "silence";
        case Signal::Noise:
            return "full-scale noise";
        case Signal::Dc:
            return "DC";
        case Signal::Impulse:
            return "impulse";
        case Signal::DenormalDecay:
            return "denormal decay";
        case Signal::Poisoned:
            return "NaN/inf block";
        case Signal::Sine:
            return "sine";
    }
    return "?";
}

void Fill(Signal signal, std::vector<float>& left, std::vector<float>& right, int frames, std::mt19937& random,
          double rate, float level = 1.0f) {
    left.assign(static_cast<std::size_t>(frames), 0.0f);
    right.assign(static_cast<std::size_t>(frames), 0.0f);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (int i = 0; i < frames; ++i) {
        const auto k = static_cast<std::size_t>(i);
        switch (signal) {
            case Signal::Silence:
                break;
            case Signal::Noise:
            case Signal::Poisoned:
                left[k] = noise(random);
                right[k] = noise(random);
                break;
            case Signal::Dc:
                left[k] = right[k] = 1.0f;
                break;
            case Signal::Impulse:
                left[k] = right[k] = i == 0 ? 1.0f : 0.0f;
                break;
            case Signal::DenormalDecay: {
                // From 1e-36 down through the subnormal range (below 1.2e-38, after
                // about 370 frames) to zero (after about 1700), alternating in sign.
                const float value = static_cast<float>(1e-36 * std::pow(0.988, i));
                left[k] = (i % 2 == 0) ? value : -value;
                right[k] = -left[k];
                break;
            }
            case Signal::Sine:
                left[k] = right[k] = static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * 220.0 * i / rate));
                break;
        }
    }
    if (level != 1.0f && signal != Signal::DenormalDecay) {
        for (auto* channel : {&left, &right})
            for (float& v : *channel) v *= level;
    }
    if (signal == Signal::Poisoned) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        const int spots[] = {1, 5, 9, 2, 6, 13};
        const float values[] = {nan, inf, -inf, nan, -inf, inf};
        for (int j = 0; j < 6; ++j) {
            const auto k = static_cast<std::size_t>(spots[j] % frames);
            (j < 3 ? left : right)[k] = values[j];
        }
    }
}

// Runs one effect block by block with guarded buffers and checks every call.
class Rig {
public:
    Rig(EffectProcessor& effect, const std::string& label, Findings& findings)
        : fx_(effect), label_(label), findings_(findings) {}

    void Prepare(double rate, int block) {
        rate_ = rate;
        block_ = block;
        fx_.Prepare(rate, block);
        const auto capacity = static_cast<std::size_t>(2 * block + 3 + kGuard);
        for (auto* buffer : {&inL_, &inR_, &outL_, &outR_}) buffer->assign(capacity, 0.0f);
        RunDeferredRebuild();
    }

    // Heavy work an effect hands out (a new convolver, a model) is built and
    // committed the way the controller's idle tick does it.
    void RunDeferredRebuild() {
        if (auto rebuild = fx_.TakeDeferredRebuild()) {
            rebuild->Build();
            fx_.CommitDeferredRebuild(*rebuild);
        }
    }

    void SetParam(const std::string& key, double value) {
        fx_.SetParam(key, value);
        setting_ = key + " = " + std::to_string(value);
    }
    void SetSetting(const std::string& text) { setting_ = text; }
    // Scales every signal but the denormal decay.
    void SetSignalLevel(float level) { level_ = level; }

    void Reset() {
        test::AllocationGuard guard;
        fx_.Reset();
        if (guard.HeapOperations() != 0) findings_.Note("heap operations in Reset", Where("Reset", 0));
    }

    // Feeds `frames` of the signal in calls of `call` frames (stereo or mono).
    // Returns the output (left channel) for checks of its own.
    const std::vector<float>& Run(Signal signal, int frames, int call, Check check, bool mono = false) {
        Fill(signal, sigL_, sigR_, frames, random_, rate_, level_);
        resultL_.assign(static_cast<std::size_t>(frames), 0.0f);
        for (int done = 0; done < frames;) {
            const int n = std::min(call, frames - done);
            Call(signal, done, n, check, mono);
            done += n;
        }
        return resultL_;
    }

    // One call with only one channel present: the other pointer is null.
    void RunOneChannel(int presentChannel) {
        Fill(Signal::Noise, sigL_, sigR_, block_, random_, rate_, level_);
        const int n = block_;
        auto& in = presentChannel == 0 ? inL_ : inR_;
        auto& out = presentChannel == 0 ? outL_ : outR_;
        std::copy_n(sigL_.begin(), n, in.begin());
        PrepareOutput(out, n);
        float* inputs[2] = {nullptr, nullptr};
        float* outputs[2] = {nullptr, nullptr};
        inputs[presentChannel] = in.data();
        outputs[presentChannel] = out.data();
        {
            test::AllocationGuard guard;
            fx_.Process(inputs, outputs, n);
            if (guard.HeapOperations() != 0)
                findings_.Note("heap operations in Process", Where("one channel absent", 0));
        }
        CheckOutput(out, n, Check::Everything, "one channel absent", 0, presentChannel == 0 ? "left" : "right");
    }

private:
    void PrepareOutput(std::vector<float>& out, int n) {
        std::fill_n(out.begin(), n, std::bit_cast<float>(kUnwrittenBits));
        std::fill_n(out.begin() + n, kGuard, kPastEndMark);
    }

    void Call(Signal signal, int offset, int n, Check check, bool mono) {
        std::copy_n(sigL_.begin() + offset, n, inL_.begin());
        std::copy_n(sigR_.begin() + offset, n, inR_.begin());
        // Reading past the block reads NaN, which then shows in the output.
        std::fill_n(inL_.begin() + n, kGuard, std::numeric_limits<float>::quiet_NaN());
        std::fill_n(inR_.begin() + n, kGuard, std::numeric_limits<float>::quiet_NaN());
        PrepareOutput(outL_, n);
        PrepareOutput(outR_, n);
        float* inputs[2] = {inL_.data(), inR_.data()};
        float* outputs[2] = {outL_.data(), outR_.data()};
        {
            test::AllocationGuard guard;
            if (fx_.AcceptsNoteInput()) fx_.SetNoteInput({});
            if (mono)
                fx_.ProcessMono(inL_.data(), outL_.data(), n);
            else
                fx_.Process(inputs, outputs, n);
            if (guard.HeapOperations() != 0)
                findings_.Note(mono ? "heap operations in ProcessMono" : "heap operations in Process",
                               Where(SignalName(signal), offset));
        }
        const char* name = SignalName(signal);
        CheckOutput(outL_, n, check, name, offset, "left");
        if (!mono)
            CheckOutput(outR_, n, check, name, offset, "right");
        else if (!std::all_of(outR_.begin(), outR_.begin() + n,
                              [](float v) { return std::bit_cast<std::uint32_t>(v) == kUnwrittenBits; }))
            findings_.Note("ProcessMono wrote into another buffer", Where(name, offset));
        std::copy_n(outL_.begin(), n, resultL_.begin() + offset);
    }

    void CheckOutput(const std::vector<float>& out, int n, Check check, const char* signal, int offset,
                     const char* channel) {
        for (int g = 0; g < kGuard; ++g)
            if (out[static_cast<std::size_t>(n + g)] != kPastEndMark) {
                findings_.Note("wrote past the end of the block", Where(signal, offset + n + g, channel));
                break;
            }
        for (int i = 0; i < n; ++i) {
            const float v = out[static_cast<std::size_t>(i)];
            if (std::bit_cast<std::uint32_t>(v) == kUnwrittenBits) {
                findings_.Note("output frame left unwritten", Where(signal, offset + i, channel));
                return;
            }
            if (check == Check::Nothing) continue;
            if (!std::isfinite(v)) {
                findings_.Note("output not finite", Where(signal, offset + i, channel, v));
                return;
            }
            if (std::fabs(v) > kBound) {
                findings_.Note("output beyond ±64", Where(signal, offset + i, channel, v));
                return;
            }
        }
    }

    std::string Where(const std::string& what, int frame, const char* channel = nullptr,
                      std::optional<float> value = std::nullopt) const {
        std::string text = label_ + ", " + std::to_string(static_cast<int>(rate_)) + " Hz, prepared for " +
                           std::to_string(block_) + " frames, " + (setting_.empty() ? "defaults" : setting_) + ", " +
                           what + ", frame " + std::to_string(frame);
        if (channel != nullptr) text += std::string(" (") + channel + ")";
        if (value) text += ": " + std::to_string(*value);
        return text;
    }

    EffectProcessor& fx_;
    std::string label_;
    Findings& findings_;
    double rate_ = 48000.0;
    int block_ = 512;
    float level_ = 1.0f;
    std::string setting_;
    std::mt19937 random_{20261217};
    std::vector<float> sigL_, sigR_, inL_, inR_, outL_, outR_, resultL_;
};

// The whole signal sequence at one prepared size; each signal runs for several
// calls and at least 2048 frames.
void RunSignals(Rig& rig, int block, bool mono) {
    const int frames = std::max(4 * block, 2048);
    for (Signal s : {Signal::Silence, Signal::Noise, Signal::Dc, Signal::Impulse, Signal::DenormalDecay})
        rig.Run(s, frames, block, Check::Everything, mono);
    // The poisoned block itself may carry NaN through; from the next frame on all is finite.
    rig.Run(Signal::Poisoned, std::max(block, 16), block, Check::Nothing, mono);
    rig.Run(Signal::Noise, frames, block, Check::Everything, mono);
    rig.Reset();
    rig.Run(Signal::Impulse, frames, block, Check::Everything, mono);
}

// A new node: created through the registry and given every parameter's
// default, as the executor configures it.
std::unique_ptr<EffectProcessor> CreateConfigured(const EffectTypeInfo& info) {
    auto fx = EffectRegistry::Instance().Create(info.id);
    for (const auto& param : info.parameters) fx->SetParam(param.key, param.defaultValue);
    return fx;
}

class EffectProvingGround : public ::testing::TestWithParam<TypeCase> {
protected:
    void SetUp() override {
        auto found = EffectRegistry::Instance().GetTypeInfo(GetParam().id);
        ASSERT_TRUE(found.has_value()) << GetParam().id;
        info = *found;
        fx = CreateConfigured(info);
        ASSERT_NE(fx, nullptr);
    }

    EffectTypeInfo info;
    std::unique_ptr<EffectProcessor> fx;
    Findings findings;
};

// Every prepared size, each followed by a block larger than prepared, on both
// channel paths, with default parameters.
void ProveEverySignalAtEveryBlockSize(EffectProcessor& fx, const std::string& label, double rate, Findings& findings) {
    Rig rig(fx, label, findings);
    for (int block : kBlockSizes) {
        rig.Prepare(rate, block);
        RunSignals(rig, block, false);
        if (fx.SupportsMonoProcessing()) RunSignals(rig, block, true);
        // More frames than prepared: the effect must work through them in parts,
        // writing every frame and reading none past the block.
        rig.Run(Signal::Noise, 2 * block + 3, 2 * block + 3, Check::Everything);
        rig.RunOneChannel(0);
        rig.RunOneChannel(1);
    }
}

TEST_P(EffectProvingGround, SurvivesEverySignalAtEveryBlockSize) {
    ProveEverySignalAtEveryBlockSize(*fx, GetParam().alias, GetParam().rate, findings);
    EXPECT_TRUE(findings.Empty()) << findings.Report();
}

// Each parameter at its minimum, its maximum, NaN, +inf and -inf (values a UI
// message can carry), then all at their minimum and all at their maximum.
// After each setting the parameter goes back to its default: nothing may latch.
void ProveEveryParameterValue(EffectProcessor& fx, const EffectTypeInfo& info, const std::string& label, double rate,
                              Findings& findings, float signalLevel = 1.0f) {
    constexpr int kBlock = 128;
    Rig rig(fx, label, findings);
    rig.SetSignalLevel(signalLevel);
    rig.Prepare(rate, kBlock);
    rig.Run(Signal::Noise, 1024, kBlock, Check::Everything);

    auto drive = [&] {
        rig.Run(Signal::Noise, 2048, kBlock, Check::Everything);
        rig.Run(Signal::Impulse, 2048, kBlock, Check::Everything);
        rig.RunDeferredRebuild();
        rig.Run(Signal::Noise, 1024, kBlock, Check::Everything);
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& param : info.parameters) {
        for (double value : {param.min, param.max, nan, inf, -inf}) {
            rig.SetParam(param.key, value);
            drive();
            rig.SetParam(param.key, param.defaultValue);
            rig.SetSetting(param.key + " back to its default after " + std::to_string(value));
            rig.RunDeferredRebuild();
            rig.Run(Signal::Noise, 1024, kBlock, Check::Everything);
        }
    }
    for (bool atMax : {false, true}) {
        for (const auto& param : info.parameters) fx.SetParam(param.key, atMax ? param.max : param.min);
        rig.SetSetting(atMax ? "every parameter at its maximum" : "every parameter at its minimum");
        drive();
    }
}

TEST_P(EffectProvingGround, SurvivesEveryParameterValue) {
    ProveEveryParameterValue(*fx, info, GetParam().alias, GetParam().rate, findings);
    EXPECT_TRUE(findings.Empty()) << findings.Report();
}

INSTANTIATE_TEST_SUITE_P(EveryType, EffectProvingGround, ::testing::ValuesIn(Cases(false)), CaseName);

// A type that needs a resource and has none lets the signal through (perhaps
// filtered or delayed) or is silent: a sine comes out as a sine of the same
// pitch, or as nothing.
class EffectWithoutResource : public EffectProvingGround {};

TEST_P(EffectWithoutResource, PassesAudioOrSilence) {
    constexpr int kBlock = 128;
    const double rate = GetParam().rate;
    Rig rig(*fx, GetParam().alias, findings);
    rig.Prepare(rate, kBlock);
    const int latency = std::max(0, fx->GetLatencySamples());
    const int period = static_cast<int>(std::ceil(rate / 220.0));
    const int warmUp = latency + 8192;
    const int window = 8192;
    const auto out = rig.Run(Signal::Sine, warmUp + window + latency + period, kBlock, Check::Everything);
    ASSERT_TRUE(findings.Empty()) << findings.Report();

    std::vector<float> in, unused;
    std::mt19937 random;
    Fill(Signal::Sine, in, unused, warmUp + window + latency + period, random, rate);
    float peak = 0.0f;
    for (int i = warmUp; i < warmUp + window; ++i) peak = std::max(peak, std::fabs(out[static_cast<std::size_t>(i)]));
    if (peak < 1e-4f) return;  // silence

    // The best normalised correlation with the input over lags up to the
    // latency and one period: near 1 only for a sine of the input's pitch.
    double best = -1.0;
    for (int lag = 0; lag <= latency + period; ++lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (int i = warmUp; i < warmUp + window; ++i) {
            const double x = in[static_cast<std::size_t>(i - lag)];
            const double y = out[static_cast<std::size_t>(i)];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        if (xx > 0.0 && yy > 0.0) best = std::max(best, xy / std::sqrt(xx * yy));
    }
    EXPECT_GT(best, 0.95) << GetParam().alias << " without its resource neither passes the signal nor is silent "
                          << "(output peak " << peak << ")";
}

INSTANTIATE_TEST_SUITE_P(EveryTypeNeedingAResource, EffectWithoutResource, ::testing::ValuesIn(Cases(true)), CaseName);

// Resources for the types that need one: ProvingResources.h. The hosted
// plug-in type is held to the ground with its fixture plug-in loaded above.

// A type that needs a resource, loaded with one (the NAM amp also as a stereo
// node, whose second model plays the right channel).
struct LoadedCase {
    TypeCase type;
    bool stereoPair = false;
};

void PrintTo(const LoadedCase& c, std::ostream* os) {
    *os << c.type.id << (c.stereoPair ? " (stereo pair)" : "");
}

std::vector<LoadedCase> LoadedCases() {
    std::vector<LoadedCase> cases;
    for (const TypeCase& type : Cases(true)) {
        const auto info = EffectRegistry::Instance().GetTypeInfo(type.id);
        if (info && info->resourceType != "nam" && info->resourceType != "ir" && info->resourceType != "wasm") continue;
        cases.push_back({type, false});
        if (type.alias == "amp_nam_optimized") cases.push_back({type, true});
    }
    return cases;
}

std::string LoadedCaseName(const ::testing::TestParamInfo<LoadedCase>& param) {
    return CaseName({param.param.type, param.index}) + (param.param.stereoPair ? "_stereoPair" : "");
}

class EffectWithItsResource : public ::testing::TestWithParam<LoadedCase> {
protected:
    void SetUp() override {
        auto found = EffectRegistry::Instance().GetTypeInfo(GetParam().type.id);
        ASSERT_TRUE(found.has_value()) << GetParam().type.id;
        info = *found;
        fx = CreateConfigured(info);
        ASSERT_NE(fx, nullptr);
        const std::vector<std::filesystem::path> files = test::Resources().FilesFor(info.resourceType);
        ASSERT_FALSE(files.empty()) << "no resource made for " << label() << " (" << info.resourceType << ")";
        const std::vector<ResourceRef> refs(files.size());
        if (GetParam().stereoPair) fx->SetInputLayout(ChannelLayout::Stereo);
        ASSERT_TRUE(fx->LoadResources(refs, files)) << label() << ": " << fx->GetConfig("lastError");
    }

    std::string label() const {
        return GetParam().type.alias + " with its resource" + (GetParam().stereoPair ? " (stereo pair)" : "");
    }

    EffectTypeInfo info;
    std::unique_ptr<EffectProcessor> fx;
    Findings findings;
};

TEST_P(EffectWithItsResource, SurvivesEverySignalAtEveryBlockSize) {
    ProveEverySignalAtEveryBlockSize(*fx, label(), GetParam().type.rate, findings);
    EXPECT_TRUE(findings.Empty()) << findings.Report();
    EXPECT_TRUE(fx->HasResource()) << label();
}

// The signals play at -40 dBFS here: with an impulse loaded and every
// parameter at its maximum, the cabinet's output and slot levels (+48 dB
// together), air and proximity boosts take full-scale noise to about +66 dB,
// beyond the ground's bound.
TEST_P(EffectWithItsResource, SurvivesEveryParameterValue) {
    ProveEveryParameterValue(*fx, info, label(), GetParam().type.rate, findings, 0.01f);
    EXPECT_TRUE(findings.Empty()) << findings.Report();
    EXPECT_TRUE(fx->HasResource()) << label();
}

INSTANTIATE_TEST_SUITE_P(EveryTypeWithItsResource, EffectWithItsResource, ::testing::ValuesIn(LoadedCases()),
                         LoadedCaseName);

// The ground itself: each kind of fault, planted in an effect of its own, is
// reported as that kind. Guards against a check that silently stops checking.
enum class Fault { Allocates, LeaksNan, LatchesNan, LeavesAFrame, WritesPastTheEnd, Explodes };

class FaultyEffect : public PassthroughProcessor {
public:
    explicit FaultyEffect(Fault fault) : fault_(fault) {}
    void Process(float** in, float** out, int n) override {
        PassthroughProcessor::Process(in, out, n);
        switch (fault_) {
            case Fault::Allocates:
                sink_ = std::make_unique<float[]>(static_cast<std::size_t>(n));
                break;
            case Fault::LeaksNan:
                out[0][n - 1] = std::numeric_limits<float>::quiet_NaN();
                break;
            case Fault::LatchesNan:
                for (int i = 0; i < n; ++i) {
                    state_ = 0.5f * state_ + in[0][i];
                    out[0][i] = state_;
                }
                break;
            case Fault::LeavesAFrame:
                out[1][n - 1] = std::bit_cast<float>(kUnwrittenBits);
                break;
            case Fault::WritesPastTheEnd:
                out[1][n] = 0.0f;
                break;
            case Fault::Explodes:
                out[0][0] *= 100.0f;
                break;
        }
    }

private:
    Fault fault_;
    float state_ = 0.0f;
    std::unique_ptr<float[]> sink_;
};

TEST(EffectProvingGroundSelfCheck, EachPlantedFaultIsReportedAsItsKind) {
#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
    GTEST_SKIP() << "the allocating fault would stop the real-time sanitizer's run";
#endif
#endif
    const std::pair<Fault, const char*> cases[] = {
        {Fault::Allocates, "heap operations in Process"},
        {Fault::LeaksNan, "output not finite"},
        {Fault::LatchesNan, "output not finite"},
        {Fault::LeavesAFrame, "output frame left unwritten"},
        {Fault::WritesPastTheEnd, "wrote past the end of the block"},
        {Fault::Explodes, "output beyond ±64"},
    };
    for (const auto& [fault, kind] : cases) {
        FaultyEffect fx(fault);
        Findings findings;
        Rig rig(fx, "faulty", findings);
        rig.Prepare(48000.0, 17);
        RunSignals(rig, 17, false);
        EXPECT_NE(findings.Report().find(kind), std::string::npos) << kind << "\n" << findings.Report();
    }
}

// The WebAssembly type with guests loaded: the identity guest and a biquad run
// through the same signals, block sizes and channel cases as every type.
TEST(EffectProvingGroundWasm, LoadedGuestsHoldToTheGround) {
    const auto dir = std::filesystem::temp_directory_path() / ("qm-proving-wasm-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const auto& [name, guest] :
         {std::pair{"identity", test::GuestSpec{}}, std::pair{"biquad", test::BiquadGuest()}}) {
        const auto path = test::WriteGuest(dir / (std::string(name) + ".wasm"), guest);
        for (double rate : kRates) {
            WasmEffect fx;
            ASSERT_TRUE(fx.LoadResources({ResourceRef{}}, {path})) << fx.GetConfig("lastError");
            Findings findings;
            Rig rig(fx, std::string("wasm_host with ") + name, findings);
            for (int block : kBlockSizes) {
                rig.Prepare(rate, block);
                RunSignals(rig, block, false);
                rig.Run(Signal::Noise, 2 * block + 3, 2 * block + 3, Check::Everything);
                rig.RunOneChannel(0);
                rig.RunOneChannel(1);
            }
            EXPECT_TRUE(findings.Empty()) << findings.Report();
            EXPECT_EQ(fx.GetConfig("lastError"), "") << name;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace raredazo
