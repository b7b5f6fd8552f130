/*
 * Drives the impulse-response reverb through its public calls: impulses are synthesised, written
 * as WAV files into a temporary home, loaded, and judged by what the effect renders. A unit
 * impulse as input makes the output the impulse response itself, so delays, gains and fades can be
 * read off sample by sample. Several tests turn on the deferred rebuild cycle: SetParam raises a
 * global request counter, TakeDeferredRebuild hands out a record or null, the record's Build makes
 * the new convolvers, and CommitDeferredRebuild puts them to use. The remaining tests hold the
 * effect to its duties on failed loads, oversized blocks, heap use and non-finite input.
 */
#include "engine/effects/cabinets/IRReverbEffect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include "engine/effects/catalog/CatalogRegistrations.h"
#include "engine/effects/framework/EffectRegistry.h"
#include "engine/foundation/FileIO.h"
#include "tests/effects/cabinets/CabTestSupport.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/EffectRender.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo {
namespace {

using test::FloatWav;
using test::Render;
using test::UnitImpulse;

// Shared by all tests here. The home is a fresh member for each test, so files and log lines of
// one test are not seen by the next.
class IRReverb : public testing::Test {
protected:
    // Writes interleaved samples as a float WAV into the temporary home and returns its path,
    // ready for LoadResource. The samples of a multichannel file must already be interleaved,
    // which test::Interleave does.
    std::filesystem::path Wav(const std::string& name, const std::vector<float>& samples, std::uint16_t channels = 1,
                              std::uint32_t rate = 48000) {
        return home.folder().Write(name, FloatWav(samples, channels, rate));
    }
    test::ScopedHome home;
};

TEST_F(IRReverb, DefaultsAndToneCoefficient) {
    IRReverbEffect reverb;
    EXPECT_EQ(reverb.GetType(), "reverb_ir");
    EXPECT_EQ(reverb.GetCategory(), "reverb");
    EXPECT_DOUBLE_EQ(reverb.GetParam("mix"), 0.3);
    EXPECT_DOUBLE_EQ(reverb.GetParam("tone"), 1.0);
    EXPECT_DOUBLE_EQ(reverb.GetParam("quality"), 1.0);
    EXPECT_DOUBLE_EQ(reverb.GetParam("lowLatency"), 1.0);
    EXPECT_DOUBLE_EQ(reverb.GetParam("outputGain"), 0.0);
    reverb.Prepare(48000, 256);
    // The coefficient is compared exactly at tone 1, where it has to be 1 and not just close to
    // it. The value for tone 0 is the one at the 48 kHz given to Prepare.
    EXPECT_EQ(reverb.ToneCoefficient(), 1.0f);
    reverb.SetParam("tone", 0);
    EXPECT_NEAR(reverb.ToneCoefficient(), 0.178275, 1e-6);
}

TEST_F(IRReverb, MonoFileHasNoCrossPathsAndFourChannelsAreTrueStereo) {
    IRReverbEffect reverb;
    reverb.Prepare(48000, 256);
    // One channel feeds two straight paths, convolvers 0 and 1; the cross paths 2 and 3 stay
    // unbuilt, which is what TrueStereo() being false stands for.
    ASSERT_TRUE(reverb.LoadResource(Wav("mono.wav", test::DecayingNoise(3000, 1))));
    EXPECT_FALSE(reverb.TrueStereo());
    EXPECT_TRUE(reverb.CurrentConvolvers()[0].ready);
    EXPECT_TRUE(reverb.CurrentConvolvers()[1].ready);
    EXPECT_FALSE(reverb.CurrentConvolvers()[2].ready);
    EXPECT_FALSE(reverb.CurrentConvolvers()[3].ready);

    // Four channels, each a unit impulse at its own delay: 0 LL, 1 RL, 2 LR, 3 RR.
    std::vector<std::vector<float>> channels(4, std::vector<float>(400, 0.0f));
    // Channel c has its only sample at 10 + 100 * c, that is at 10, 110, 210 and 310, so the
    // position of a peak in the output tells which path it came through.
    for (int c = 0; c < 4; ++c) channels[c][10 + 100 * c] = 1.0f;
    ASSERT_TRUE(reverb.LoadResource(Wav("four.wav", test::Interleave(channels), 4)));
    EXPECT_TRUE(reverb.TrueStereo());
    // Fully wet, so that the dry impulse cannot be mistaken for a path.
    reverb.SetParam("mix", 1);
    const std::vector<float> silence(2048, 0.0f);
    const auto y = Render(reverb, UnitImpulse(2048), silence, 256);  // left input only
    const int latency = reverb.GetLatencySamples();
    // Left input reaches the left output through path 0 and the right output through path 2.
    EXPECT_GT(std::abs(y.left[latency + 10]), 0.3f);
    EXPECT_GT(std::abs(y.right[latency + 210]), 0.3f);
    // Frame 110 belongs to channel 1, right input to left output. The right input is silent, so
    // anything here would mean that the channel order was mixed up.
    EXPECT_NEAR(y.left[latency + 110], 0.0f, 1e-5);

    // Dual mono has to switch the cross paths off even with a true-stereo impulse loaded: the peak
    // at 210 on the right, present a moment ago, must be gone. Reset comes first so that the
    // earlier render leaves nothing behind in this one.
    reverb.SetDualMono(true);
    reverb.Reset();
    const auto dual = Render(reverb, UnitImpulse(2048), silence, 256);
    EXPECT_NEAR(dual.right[latency + 210], 0.0f, 1e-5);
}

TEST_F(IRReverb, QualityCapsAndFadesTheImpulse) {
    // 10 s of steady noise at 48 kHz: "Standard" keeps 3 s and fades the last 2048 samples.
    IRReverbEffect::ImpulseSet set;
    // The build is called directly, with no effect or file around it. Without true stereo the two
    // straight slots are filled, 0 (LL) and 3 (RR), and the cross slots stay empty.
    set.impulses[0] = test::DecayingNoise(480000, 8, 0.0f);
    set.impulses[3] = set.impulses[0];
    IRReverbEffect::ConvolverBuildSettings settings;
    settings.sampleRate = 48000;
    settings.blockSize = 512;
    settings.lowLatency = false;
    IRReverbEffect::Convolvers convolvers;
    ASSERT_TRUE(IRReverbEffect::BuildConvolvers(settings, set, false, convolvers));
    const int latency = convolvers[0].LatencySamples();
    // 144000 samples are the 3 s that are kept. The 4096 beyond them make room for the convolver's
    // latency and for a stretch that must be silent.
    const std::size_t length = 144000 + 4096;
    const auto x = UnitImpulse(length);
    std::vector<float> y(length);
    convolvers[0].Process(x.data(), y.data(), static_cast<int>(length));
    // Normalised to 48000/fs = 1: the scale of every kept sample.
    double energy = 0.0;
    for (float v : y) energy += static_cast<double>(v) * v;
    EXPECT_NEAR(energy, 1.0, 1e-3);
    // Sample 1000 lies far ahead of the fade, so its ratio to the source is the normalising gain
    // alone. The fade checks below multiply by it to predict the output from the original noise.
    const double gain = y[latency + 1000] / set.impulses[0][1000];
    // The fade is linear over 2048 samples and reaches both ends: k = 0 keeps a factor of
    // 2047/2047 = 1, k = 1024 gives 1023/2047, about 0.5, and k = 2047 gives exactly 0.
    for (std::size_t k : {0u, 1024u, 2000u, 2047u}) {
        const std::size_t i = 144000 - 2048 + k;
        EXPECT_NEAR(y[latency + i], gain * set.impulses[0][i] * (2047.0 - k) / 2047.0, 1e-5) << k;
    }
    for (std::size_t i = latency + 144000; i < length; ++i) ASSERT_NEAR(y[i], 0.0f, 1e-5) << i;

    // A length of 0 gives an empty impulse. A length beyond the input keeps all 5000 samples, yet
    // the end is still faded: the fade covers 2952 to 4999, so index 2951 is the last one before
    // it and must be untouched.
    const auto faded = IRReverbEffect::TruncateAndFade(std::vector<float>(5000, 1.0f), 0, 2048);
    EXPECT_TRUE(faded.empty());
    const auto full = IRReverbEffect::TruncateAndFade(std::vector<float>(5000, 1.0f), 99999, 2048);
    ASSERT_EQ(full.size(), 5000u);
    EXPECT_EQ(full.back(), 0.0f);
    EXPECT_EQ(full[5000 - 2049], 1.0f);
}

TEST_F(IRReverb, QualityChangeRebuildsAllConvolversAtOnce) {
    // The counter is shared by all reverbs in the process, so only differences from a value read
    // beforehand mean anything.
    auto& requests = DeferredRebuild::Requests();
    IRReverbEffect reverb;
    reverb.Prepare(48000, 128);
    ASSERT_TRUE(reverb.LoadResource(Wav("room.wav", test::DecayingNoise(20000, 3))));
    const auto before = requests.load();
    // Quality is already 1, and setting a parameter to the value it has must not ask for a
    // rebuild.
    reverb.SetParam("quality", 1);
    EXPECT_EQ(requests.load(), before);
    reverb.SetParam("lowLatency", 0);
    EXPECT_EQ(requests.load(), before + 1);
    // The old convolvers stay in use until the commit, so the latency is still the old 128 after
    // SetParam and turns to 256 only once the new ones are in. A host reading the latency in
    // between gets the one that matches the sound.
    EXPECT_EQ(reverb.GetLatencySamples(), 128);
    auto record = reverb.TakeDeferredRebuild();
    ASSERT_NE(record, nullptr);
    record->Build();
    reverb.CommitDeferredRebuild(*record);
    EXPECT_EQ(reverb.GetLatencySamples(), 256);
    EXPECT_EQ(reverb.GetParam("lowLatency"), 0.0);
    // The commit settles the request; a second take without a further change finds nothing to do.
    EXPECT_EQ(reverb.TakeDeferredRebuild(), nullptr);

    // Each of the two changes raises the counter, giving before + 3 with the earlier one, but the
    // take compares what is wanted now with what is running. As they agree again, it returns null
    // and nothing is built.
    reverb.SetParam("quality", 2);
    reverb.SetParam("quality", 1);  // back before the take
    EXPECT_EQ(requests.load(), before + 3);
    EXPECT_EQ(reverb.TakeDeferredRebuild(), nullptr);
}

// New convolvers cut the tail of the old ones, but as a fade. A +-0.3 tone
// burst rings in a one-second room for 300 ms, then a rebuild of "quality" or
// "lowLatency" is taken, built and committed, or a new impulse is loaded,
// under silence: the largest step where the new convolvers come in stays
// within the ringing tail's own steps, and 5 ms later the output is silent
// (the new convolvers have heard nothing but silence). Nothing on the way
// allocates; the faded-out convolvers leave with the next rebuild cycle, which
// asks for it, and after it the reverb answers an impulse as a twin given the
// same change before any sound does.
TEST_F(IRReverb, NewConvolversFadeTheOldTailOutWithinFiveMilliseconds) {
    // Returns a function that runs one whole rebuild cycle on the reverb it is given. The inner
    // lambda must return void, since ASSERT_NE leaves a function by a plain return; a failure
    // there ends only the lambda, not the test.
    const auto rebuild = [](const char* key, double value) {
        return [key, value](IRReverbEffect& reverb) {
            reverb.SetParam(key, value);
            auto record = reverb.TakeDeferredRebuild();
            ASSERT_NE(record, nullptr);
            record->Build();
            reverb.CommitDeferredRebuild(*record);
            EXPECT_EQ(reverb.GetParam(key), value);
        };
    };
    const auto room = Wav("room.wav", test::DecayingNoise(48000, 3, 1e-4f));
    // Four different seeds, so that each of the four paths has a tail of its own.
    std::vector<std::vector<float>> paths;
    for (unsigned seed : {4u, 5u, 6u, 7u}) paths.push_back(test::DecayingNoise(48000, seed, 1e-4f));
    const auto trueStereo = Wav("true-stereo.wav", test::Interleave(paths), 4);
    const auto other = Wav("other.wav", test::DecayingNoise(48000, 9, 1e-4f));
    struct Case {
        const char* name;
        std::filesystem::path room;
        std::function<void(IRReverbEffect&)> change;
    };
    // The last case goes from four paths to a mono impulse, so the old cross paths have to fade
    // out although the new impulse has none to take their place.
    const Case cases[] = {
        {"quality", room, rebuild("quality", 2)},
        {"lowLatency", room, rebuild("lowLatency", 0)},
        {"quality, true stereo", trueStereo, rebuild("quality", 0)},
        {"new impulse", room, [&](IRReverbEffect& reverb) { ASSERT_TRUE(reverb.LoadResource(other)); }},
        {"new impulse after a true-stereo one", trueStereo,
         [&](IRReverbEffect& reverb) { ASSERT_TRUE(reverb.LoadResource(other)); }},
    };
    // kChange (112 blocks) and kAfter (75 blocks) are whole multiples of kBlock. The change thus
    // falls on a block boundary, and the processing loop below never reads or writes past its
    // buffers.
    constexpr std::size_t kChange = 14336, kFade = 240, kAfter = 9600;  // kFade: 5 ms at 48 kHz
    constexpr int kBlock = 128;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IRReverbEffect reverb;
        reverb.Prepare(48000, kBlock);
        ASSERT_TRUE(reverb.LoadResource(c.room));
        // With the dry signal gone, what is measured is the convolvers' output alone.
        reverb.SetParam("mix", 1);
        std::vector<float> input = test::ToneBurst(220.0, 48000.0, 4800, 0.3);
        input.resize(kChange, 0.0f);
        const auto before = Render(reverb, input, input, kBlock);

        c.change(reverb);
        // Read after the change, so that the one further request expected below can only come from
        // Process, which raises it once the old convolvers have faded out.
        const auto requests = DeferredRebuild::Requests().load();
        const std::vector<float> silence(kAfter, 0.0f);
        std::vector<float> after[2] = {std::vector<float>(kAfter), std::vector<float>(kAfter)};
        // All buffers exist before the counting starts, so any heap operation counted belongs to
        // Process, including the blocks in which the fade runs and ends.
        const auto heap = test::CountHeapOperations([&] {
            for (std::size_t at = 0; at < kAfter; at += kBlock) {
                float* in[2] = {const_cast<float*>(silence.data() + at), const_cast<float*>(silence.data() + at)};
                float* out[2] = {after[0].data() + at, after[1].data() + at};
                reverb.Process(in, out, kBlock);
            }
        });
        EXPECT_EQ(heap, 0u);
        EXPECT_EQ(DeferredRebuild::Requests().load(), requests + 1);
        // No parameter has changed since the last commit, but the take still returns a record,
        // because the faded-out convolvers are waiting to be carried away.
        auto spent = reverb.TakeDeferredRebuild();
        ASSERT_NE(spent, nullptr);
        spent->Build();
        reverb.CommitDeferredRebuild(*spent);
        // After the commit the record owns the old convolvers, so they are freed along with it
        // here and not inside Process. Only paths 0 and 1 are checked, as those are present with
        // mono and true-stereo impulses alike.
        const auto& retired = dynamic_cast<IRReverbEffect::ConvolverRebuild&>(*spent).retired;
        ASSERT_NE(retired, nullptr);
        EXPECT_TRUE((*retired)[0].ready && (*retired)[1].ready);
        EXPECT_EQ(reverb.TakeDeferredRebuild(), nullptr);
        IRReverbEffect twin;
        twin.Prepare(48000, kBlock);
        ASSERT_TRUE(twin.LoadResource(c.room));
        twin.SetParam("mix", 1);
        c.change(twin);
        // The twin's own change starts a fade as well. 1024 silent frames take it well past the
        // 240 of the fade, so that only its new convolvers answer the impulse.
        const std::vector<float> fadeOut(1024, 0.0f);
        Render(twin, fadeOut, fadeOut, kBlock);
        const auto impulse = UnitImpulse(8192);
        const auto heard = Render(reverb, impulse, impulse, kBlock), expected = Render(twin, impulse, impulse, kBlock);
        float peak = 0.0f, deviation = 0.0f;
        for (std::size_t i = 0; i < impulse.size(); ++i) {
            peak = std::max(peak, std::fabs(expected.left[i]));
            deviation = std::max({deviation, std::fabs(heard.left[i] - expected.left[i]),
                                  std::fabs(heard.right[i] - expected.right[i])});
        }
        // Guards the comparison that follows: two silent renders would agree perfectly and prove
        // nothing.
        EXPECT_GT(peak, 0.01f);
        EXPECT_LT(deviation, 1e-5f * peak);

        for (int side = 0; side < 2; ++side) {
            const test::TailCut cut = test::MeasureTailCut(side == 0 ? before.left : before.right, after[side], kFade);
            // The allowed step is relative to the tail's own, so the tail must still be clearly
            // sounding at the change for the limit to mean anything.
            ASSERT_GT(cut.tailStep, 1e-3);
            EXPECT_LT(cut.stepAtCut, 1.5 * cut.tailStep) << "side " << side;
            // Exactly zero, not merely small: after the fade the old convolvers must no longer be
            // mixed in at all.
            EXPECT_EQ(cut.leftAfterFade, 0.0f) << "side " << side;
        }
    }
}

// What is played just after new convolvers come in is heard through them
// alone, as in a reverb that had them from the start: the old ones' tail fades
// out beside them, fed nothing more. A burst rings in the room for 300 ms, the
// change lands, and k frames later an impulse arrives. Its contribution (the
// render minus a twin's without the impulse, convolution being linear) carries
// the energy of the new convolvers' answer to the impulse in a reverb that
// made the same change before any sound.
TEST_F(IRReverb, InputRightAfterNewConvolversIsHeardThroughThemAlone) {
    const auto rebuildQuality = [](IRReverbEffect& reverb) {
        reverb.SetParam("quality", 2);
        auto record = reverb.TakeDeferredRebuild();
        ASSERT_NE(record, nullptr);
        record->Build();
        reverb.CommitDeferredRebuild(*record);
    };
    const auto room = Wav("room.wav", test::DecayingNoise(48000, 3, 1e-4f));
    const auto other = Wav("other.wav", test::DecayingNoise(48000, 9, 1e-4f));
    const auto loadOther = [&](IRReverbEffect& reverb) { ASSERT_TRUE(reverb.LoadResource(other)); };
    struct Case {
        const char* name;
        std::function<void(IRReverbEffect&)> change;
    };
    const Case cases[] = {{"quality, the same impulse", rebuildQuality}, {"new impulse", loadOther}};
    // 60000 frames are longer than the 48000 of the impulses, so the whole answer is inside the
    // render.
    constexpr std::size_t kChange = 14336, kListen = 60000;
    constexpr int kBlock = 128;
    // Sums the squared difference over both channels. Given silence as the second signal it yields
    // the plain energy of the first, which is how the reference is computed. The second signal
    // must be at least as long as the first.
    const auto energyOfDifference = [](const test::Stereo& a, const test::Stereo& b) {
        double sum = 0.0;
        for (std::size_t i = 0; i < a.left.size(); ++i) {
            const double l = double(a.left[i]) - b.left[i], r = double(a.right[i]) - b.right[i];
            sum += l * l + r * r;
        }
        return sum;
    };
    const auto prepared = [&](IRReverbEffect& reverb) {
        reverb.Prepare(48000, kBlock);
        ASSERT_TRUE(reverb.LoadResource(room));
        reverb.SetParam("mix", 1);
    };
    for (const Case& c : cases) {
        IRReverbEffect fresh;
        prepared(fresh);
        c.change(fresh);
        const std::vector<float> quiet(kListen, 0.0f);
        // Lets the fade started by the change run out before the reference is taken.
        Render(fresh, std::vector<float>(1024, 0.0f), std::vector<float>(1024, 0.0f), kBlock);
        const auto answer = UnitImpulse(kListen);
        const double expected = energyOfDifference(Render(fresh, answer, answer, kBlock), {quiet, quiet});
        ASSERT_GT(expected, 0.1);
        // The offsets sit around the edges of the 240-frame fade: its first two frames, its
        // middle, its last frame 239, the first one after it, and one long past it.
        for (const std::size_t k : {0, 1, 100, 239, 240, 1000}) {
            SCOPED_TRACE(testing::Message() << c.name << ", impulse " << k << " frames after");
            IRReverbEffect played, twin;
            std::vector<float> burst = test::ToneBurst(220.0, 48000.0, 4800, 0.3);
            burst.resize(kChange, 0.0f);
            // Both reverbs get the same burst and the same change, so the fading tail is identical
            // in the two and cancels in the subtraction.
            for (IRReverbEffect* r : {&played, &twin}) {
                prepared(*r);
                Render(*r, burst, burst, kBlock);
                c.change(*r);
            }
            // The render grows by k, so the impulse is always followed by the same 60000 frames
            // and the energies stay comparable for every offset.
            const auto impulse = UnitImpulse(kListen + k, k);
            const std::vector<float> silence(kListen + k, 0.0f);
            const double energy =
                energyOfDifference(Render(played, impulse, impulse, kBlock), Render(twin, silence, silence, kBlock));
            std::printf("%s, impulse %zu frames after: energy %.3f, fresh %.3f\n", c.name, k, energy, expected);
            // If the old convolvers also heard the impulse, or the new ones were faded in and
            // swallowed part of it, the ratio would leave the 3 % band around 1.
            EXPECT_NEAR(energy / expected, 1.0, 0.03);
        }
    }
}

TEST_F(IRReverb, FailedLoadKeepsThePreviousImpulse) {
    IRReverbEffect reverb;
    reverb.Prepare(48000, 256);
    const auto good = Wav("good.wav", test::DecayingNoise(3000, 1));
    ASSERT_TRUE(reverb.LoadResource(good));
    reverb.SetParam("mix", 1);
    const auto x = UnitImpulse(2048);
    // The reference for the end of the test: after all the refused loads, a reset and the same
    // input must give this output again, bit for bit.
    const auto before = Render(reverb, x, x, 256);

    // Four channels without a single frame: refused by the reader.
    test::Bytes empty4;
    // A frame of four 32-bit channels takes 16 bytes, and the data chunk has 4, so the header is
    // valid but no frame is complete.
    empty4.Append(test::FmtChunk(3, 4, 48000, 32));
    empty4.Tag("data").U32(4).F32(0.0f);
    EXPECT_FALSE(reverb.LoadResource(home.folder().Write("empty4.wav", test::Riff(empty4))));
    EXPECT_FALSE(reverb.LoadResource(home.folder().path() / "missing.wav"));
    EXPECT_FALSE(reverb.LoadResource(home.folder().Write("junk.wav", test::Bytes().Tag("JUNK"))));
    // 16 samples at 1 Hz: refused as read, not resampled to 768000 samples.
    const auto oneHertz = Wav("one-hertz.wav", test::DecayingNoise(16, 5), 1, 1);
    EXPECT_FALSE(reverb.LoadResource(oneHertz));
    // The path must go on naming the file that is actually heard, not the last one tried.
    EXPECT_EQ(reverb.GetResourcePath(), good);
    reverb.Reset();
    EXPECT_EQ(Render(reverb, x, x, 256).left, before.left);

    const std::string log = home.Log();
    for (const char* text :
         {"[IRReverbEffect] ERROR: IR file not found: ", "(the data chunk holds less than one frame)",
          "[IRReverbEffect] Failed to parse audio data from: ",
          "[IRReverbEffect] ERROR: Failed to load/parse IR WAV file: "}) {
        EXPECT_NE(log.find(text), std::string::npos) << text;
    }
    // The reader's reason has to reach the log together with the path of the file, so that a user
    // can tell which file was refused and why.
    EXPECT_NE(log.find("[IRReverbEffect] Failed to parse audio data from: " + util::PathToUtf8(oneHertz) +
                       " (sample rate 1 Hz is outside 8 kHz to 1 MHz)"),
              std::string::npos)
        << log;
}

// A block of 1000 in a reverb prepared for 256 must give bit for bit what blocks of at most 256
// give.
TEST_F(IRReverb, LongBlocksRunInPreparedChunksAndMixZeroIsDry) {
    IRReverbEffect chunked, stepped;
    for (auto* r : {&chunked, &stepped}) {
        r->Prepare(48000, 256);
        ASSERT_TRUE(r->LoadResource(Wav("room.wav", test::DecayingNoise(5000, 4))));
    }
    const auto x = test::DecayingNoise(1000, 5, 0.0f);
    const auto a = Render(chunked, x, x, 1000);
    const auto b = Render(stepped, x, x, 256);
    EXPECT_EQ(a.left, b.left);
    // Rules out that the two renders agree only because both passed the input through.
    EXPECT_NE(a.left, x);

    chunked.SetParam("mix", 0);
    const auto dry = Render(chunked, x, x, 1000);
    // The dry signal equals the input sample for sample, so it is neither scaled nor delayed, and
    // the tail still ringing from the previous render adds nothing.
    EXPECT_EQ(dry.left, x);
}

TEST_F(IRReverb, AudioPathIsRealtimeSafeAndFinite) {
    RegisterIRReverbEffect();
    // Created by its type name, as a host would do it, which also shows that the registration
    // works.
    auto effect = EffectRegistry::Instance().Create("reverb_ir");
    ASSERT_NE(dynamic_cast<IRReverbEffect*>(effect.get()), nullptr);
    // The prepared rate and block size both differ from what follows: the file is at 48 kHz, and
    // 1000 frames arrive at once where 128 were announced.
    effect->Prepare(44100, 128);
    ASSERT_TRUE(effect->LoadResource(Wav("room.wav", test::DecayingNoise(30000, 4), 1, 48000)));
    effect->SetParam("tone", 0.2);
    std::vector<float> l = test::DecayingNoise(1000, 7, 0.0f), r = l;
    // One bad sample per channel, the NaN in the first 128 frames and the infinity several chunks
    // later. Each must be stopped before it enters state that is carried on, or it would spread to
    // the frames after it.
    l[5] = std::nanf("");
    r[700] = -INFINITY;
    std::vector<float> outL(1000), outR(1000);
    float* in[2] = {l.data(), r.data()};
    float* out[2] = {outL.data(), outR.data()};
    EXPECT_EQ(test::CountHeapOperations([&] { effect->Process(in, out, 1000); }), 0u);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(std::isfinite(outL[i]) && std::isfinite(outR[i])) << i;
}

}  // namespace
}  // namespace raredazo
