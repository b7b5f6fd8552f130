// The four analysis requests through the controller's messages: response
// curves, impulse export into the library, the cabinet fit and IR alignment,
// on impulse files written in the test.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "engine/effects/cabinets/IRWav.h"
#include "engine/foundation/Base64.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/Wav.h"
#include "engine/monitoring/EffectAnalysis.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/support/AnalysisTestEffect.h"

namespace raredazo::test {
namespace {

using nlohmann::json;

// The id the session log is expected to show for exports requested as "cab_simple", so the log
// check proves that the short name was resolved first.
constexpr const char* kCabId = "27e0eaa3-b023-4b5a-b783-cce65254c0d3";

// A decaying two-tone burst: energy inside the alignment's 100 Hz - 6 kHz band.
std::vector<float> Burst(std::size_t length = 4800, std::size_t delay = 0) {
    std::vector<float> x(length, 0.0f);
    for (std::size_t i = delay; i < length; ++i) {
        // Time runs from the delay, so Burst(4824, 24) is 24 zeros followed by exactly the samples
        // of Burst(4800). The alignment test relies on this to know the true shift.
        const double t = static_cast<double>(i - delay);
        // The two tones together stay within 0.3 * 1.5 = 0.45, so a doubled burst still fits below
        // full scale in a 16-bit file.
        x[i] = static_cast<float>(0.3 * std::exp(-t / 300.0) *
                                  (std::sin(2.0 * 3.141592653589793 * 700.0 * t / 48000.0) +
                                   0.5 * std::sin(2.0 * 3.141592653589793 * 2300.0 * t / 48000.0 + 0.3)));
    }
    return x;
}

// The text carries raw 32-bit floats in the machine's own byte order. The sample count is the byte
// count divided by four, rounded down, so the copy never reads past the decoded bytes.
std::vector<float> DecodeWaveform(const std::string& text) {
    const auto bytes = util::DecodeBase64(text);
    std::vector<float> samples(bytes.size() / 4);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
    return samples;
}

// Each helper clears the host's record before it sends a request and reads the record straight
// afterwards, so a reply has to be sent before HandleUIMessage returns.
class AnalysisRequests : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        RegisterAnalysisTestEffects();
        MakeController();
        // Drops whatever was sent while the controller was being made, so a test starts from an
        // empty record.
        host.ClearSent();
    }
    // Writes a 16-bit WAV of the channels; returns its path.
    std::filesystem::path WriteIr(const std::string& name, const std::vector<std::vector<float>>& channels,
                                  int rate = 48000) {
        // The encoder takes pointers to the channels. They point into the caller's vectors, which
        // outlive this call.
        std::vector<const std::vector<float>*> pointers;
        for (const auto& c : channels) pointers.push_back(&c);
        const auto bytes = util::Encode16BitWav(pointers, rate);
        EXPECT_FALSE(bytes.empty());
        const auto path = home.Path() / name;
        // The stream is a temporary, closed at the end of this statement, so the whole file is on
        // disk before the path is handed to a reader.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::vector<float> ReadBack(const std::filesystem::path& path, std::size_t channel = 0) {
        IRWavData data;
        EXPECT_TRUE(irwav::LoadAudioFile(path, data));
        std::vector<float> samples;
        // Samples are interleaved: channel 1 of a stereo file is at indices 1, 3, 5 and so on.
        for (std::size_t i = channel; i < data.samples.size(); i += data.channels) samples.push_back(data.samples[i]);
        return samples;
    }
    json Ask(const json& request) {
        host.ClearSent();
        controller->HandleUIMessage(request.dump());
        const auto sent = host.SentJson();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. Without a reply the caller gets a null json.
        EXPECT_EQ(sent.size(), 1u) << request.dump();
        return sent.empty() ? json() : sent.back();
    }
    // A null argument leaves its key out of the request altogether, which is how the tests ask
    // about one impulse or none.
    json Align(const json& a, const json& b) {
        json request = {{"type", "analyzeIrAlignment"}, {"requestId", "r"}};
        if (!a.is_null()) request["irA"] = a;
        if (!b.is_null()) request["irB"] = b;
        return Ask(request);
    }
    static json Ref(const std::filesystem::path& path) { return {{"filePath", path.string()}}; }
    // Exports and returns "resourceImported" (or the last message).
    json Export(const json& request) {
        host.ClearSent();
        json message = request;
        message["type"] = "exportEffectAsIr";
        controller->HandleUIMessage(message.dump());
        // An export can send other messages too, such as the "error" before a failure, so this
        // searches for the outcome instead of demanding a single reply as Ask does.
        for (const auto& sent : host.SentJson())
            if (sent["type"] == "resourceImported" || sent["type"] == "resourceImportFailed") return sent;
        // With neither outcome among the messages the result is a null json.
        return {};
    }
};

TEST_F(AnalysisRequests, ResponseCurvesHonourTheirPointCount) {
    struct Case {
        json points;
        std::size_t expected;
    };
    // Integers are held between 2 and 1024: 1 and -4 become 2, 5000 becomes 1024, and 7 stays. A
    // missing value gives the default of 160, and so do a string and 300.0, which is written with
    // its decimal point and therefore parsed as a float, not an integer.
    const Case cases[] = {{1, 2}, {5000, 1024}, {300.0, 160}, {"12", 160}, {nullptr, 160}, {7, 7}, {-4, 2}};
    for (const Case& c : cases) {
        json request = {{"type", "getEffectResponse"}, {"requestId", "q"}, {"effectType", "cab_simple"}};
        if (!c.points.is_null()) request["points"] = c.points;
        const json reply = Ask(request);
        SCOPED_TRACE(c.points.dump());
        EXPECT_EQ(reply["effectType"], "cab_simple");
        EXPECT_EQ(reply["requestId"], "q");
        ASSERT_EQ(reply["supported"], true);
        EXPECT_EQ(reply["frequencies"].size(), c.expected);
        ASSERT_EQ(reply["magnitudesDb"].size(), c.expected);
        for (const auto& value : reply["magnitudesDb"]) {
            // Levels are sent rounded to 0.01 dB, so a hundred times a level is a whole number:
            // -12.34 gives -1234. The tolerance covers the error of the binary fraction.
            const double scaled = value.get<double>() * 100.0;
            EXPECT_NEAR(scaled, std::round(scaled), 1e-6);
        }
    }
    for (const char* type : {"input_analyzer", "no-such-type"}) {
        const json reply = Ask({{"type", "getEffectResponse"}, {"effectType", type}});
        // Comparing the whole message also proves that no curve is attached. A request without an
        // id is answered with an empty one.
        EXPECT_EQ(reply,
                  json({{"type", "effectResponse"}, {"requestId", ""}, {"effectType", type}, {"supported", false}}));
    }
    // Only numbers among the parameters reach the effect.
    TakeFixedStepParamKeys();
    Ask({{"type", "getEffectResponse"},
         {"effectType", kFixedStepType},
         {"params", {{"gain", 0.5}, {"flag", true}, {"label", "x"}, {"right", 2}}}});
    // The boolean and the string are dropped, while the integer 2 passes as a number just like
    // 0.5.
    EXPECT_EQ(TakeFixedStepParamKeys(), (std::vector<std::string>{"gain", "right"}));
}

TEST_F(AnalysisRequests, ExportScalesAHotImpulseAndWritesWhatWasRendered) {
    struct Case {
        double gain;
        double right;
        float scale;  // what the export applies to the render
    };
    // The first render peaks at 2.0, too hot for a 16-bit file, and is scaled by 0.999 / 2 =
    // 0.4995 to peak at 0.999. The second peaks at 0.5 and must be left at its own level, not
    // raised.
    for (const Case c : {Case{1.0, 2.0, 0.999f / 2.0f}, Case{0.5, 1.0, 1.0f}}) {
        SCOPED_TRACE(c.right);
        const json params = {{"gain", c.gain}, {"right", c.right}};
        const json reply = Export({{"requestId", "e"}, {"effectType", kFixedStepType}, {"params", params}});
        ASSERT_EQ(reply["type"], "resourceImported") << reply.dump();
        EXPECT_EQ(reply["requestId"], "e");
        EXPECT_EQ(reply["resourceType"], "ir");
        // Renders the same effect again with the same parameters and length, as the reference for
        // the file's samples.
        const auto render =
            effect_analysis::RenderImpulse(kFixedStepType, {{"gain", c.gain}, {"right", c.right}}, 8192);
        ASSERT_TRUE(render.has_value());
        // The reply's path is UTF-8. Building a path from the plain string would use the
        // platform's narrow encoding, which can differ on Windows.
        const std::filesystem::path file = std::filesystem::u8path(reply["filePath"].get<std::string>());
        IRWavData data;
        ASSERT_TRUE(irwav::LoadAudioFile(file, data));
        EXPECT_EQ(data.sampleRate, 48000.0);
        ASSERT_EQ(data.channels, render->size());
        float peak = 0.0f;
        // Both channels are checked with one common scale, so scaling each to its own peak, which
        // would change the stereo balance, fails here.
        for (std::size_t ch = 0; ch < render->size(); ++ch) {
            const auto back = ReadBack(file, ch);
            ASSERT_EQ(back.size(), 8192u);
            for (std::size_t i = 0; i < back.size(); ++i) {
                // Sends the reference through the same 16-bit rounding as the file. For example
                // 0.5 * 32767 = 16383.5 rounds to 16384, which reads back as about 0.500015.
                const float expected =
                    static_cast<float>(std::lround((*render)[ch][i] * c.scale * 32767.0f)) / 32767.0f;
                ASSERT_NEAR(back[i], expected, 1e-6f) << ch << " " << i;
                peak = std::max(peak, std::abs(back[i]));
            }
        }
        // Rounding moves the peak by up to half a 16-bit step, so one step is allowed.
        EXPECT_NEAR(peak, c.scale == 1.0f ? 0.5f : 0.999f, 1.0f / 32767.0f);
    }
}

TEST_F(AnalysisRequests, ExportsAreNamedUniquelyAndLogTheResolvedType) {
    std::vector<std::string> names;
    // Different sizes: the library keeps one entry per content, so equal renders would share one.
    for (const double size : {0.2, 0.4, 0.6}) {
        const json reply = Export({{"effectType", "cab_simple"}, {"params", {{"size", size}}}});
        ASSERT_EQ(reply["type"], "resourceImported");
        // Unlike the response request, an export sent without a request id is answered without
        // that key.
        EXPECT_FALSE(reply.contains("requestId"));
        names.push_back(reply["name"]);
        // The request said "cab_simple", but the log must give the id it resolves to, along with
        // the new library entry's id.
        EXPECT_NE(SessionLog().find(std::string("Exported ") + kCabId + " as IR " + reply["id"].get<std::string>()),
                  std::string::npos);
    }
    // The first export takes the plain name and later ones count from 2.
    EXPECT_EQ(names, (std::vector<std::string>{"Simple Cabinet IR", "Simple Cabinet IR 2", "Simple Cabinet IR 3"}));
    for (const auto& resource : controller->resourceLibrary.GetAllResources())
        if (resource.name == "Simple Cabinet IR 2") {
            EXPECT_EQ(resource.category, "cab");
            EXPECT_EQ(resource.description, "Exported from Simple Cabinet");
            EXPECT_EQ(resource.tags, (std::vector<std::string>{"exported"}));
        }

    // A name: an "ir" entry with the same file name blocks it, another type's entry does not.
    LibraryResource blocking;
    blocking.type = "ir";
    blocking.id = "other";
    // The name is deliberately different, so that a clash can come only from the file name: "Room
    // IR" would be stored as Room_IR.wav. No such file is written, so the library entry alone has
    // to block it.
    blocking.name = "Unrelated";
    blocking.filePath = home.Path() / "Room_IR.wav";
    controller->AppendUserLibraryResource(blocking);
    LibraryResource model;
    model.type = "nam";
    model.id = "m";
    // Exactly the name requested below, but on an entry of another type, so the export may still
    // use it.
    model.name = "Hall IR";
    controller->AppendUserLibraryResource(model);
    EXPECT_EQ(Export({{"effectType", "cab_simple"}, {"name", "Room IR"}})["name"], "Room IR 2");
    EXPECT_EQ(Export({{"effectType", "cab_simple"}, {"name", "Hall IR"}})["name"], "Hall IR");
}

TEST_F(AnalysisRequests, ExportWithoutAFixedResponseFails) {
    for (const char* type : {"no-such-type", "input_analyzer"}) {
        host.ClearSent();
        controller->HandleUIMessage(
            json({{"type", "exportEffectAsIr"}, {"requestId", "x"}, {"effectType", type}}).dump());
        const auto sent = host.SentJson();
        // Read directly instead of through Export, because both messages and their order matter:
        // the general error first, then the failure that carries the request id.
        ASSERT_EQ(sent.size(), 2u) << type;
        EXPECT_EQ(sent[0], json({{"type", "error"},
                                 {"message", "Local resource save failed"},
                                 {"detail", "This effect has no fixed response to capture as an IR"}}));
        EXPECT_EQ(sent[1]["type"], "resourceImportFailed");
        EXPECT_EQ(sent[1]["requestId"], "x");
    }
}

TEST_F(AnalysisRequests, CabinetFitAnswersEveryOutcome) {
    const auto match = [&](const std::string& id) {
        return Ask({{"type", "matchSimpleCabToIr"}, {"requestId", "m"}, {"resourceId", id}});
    };
    // With no resource id in the request the reply has no "resourceId" key either. The next case
    // shows an id being echoed even though the library does not hold it.
    EXPECT_EQ(Ask({{"type", "matchSimpleCabToIr"}}),
              json({{"type", "simpleCabIrMatch"}, {"requestId", ""}, {"error", "No IR chosen"}}));
    EXPECT_EQ(match("nothing"), json({{"type", "simpleCabIrMatch"},
                                      {"requestId", "m"},
                                      {"resourceId", "nothing"},
                                      {"error", "The IR's file is missing"}}));
    const auto add = [&](const std::string& id, const std::filesystem::path& path) {
        LibraryResource resource;
        resource.type = "ir";
        resource.id = id;
        resource.name = id;
        resource.filePath = path;
        controller->AppendUserLibraryResource(resource);
    };
    { std::ofstream(home.Path() / "junk.wav") << "not audio at all"; }
    // The stream above lives in its own block, so it is closed and its text written before the fit
    // opens the file.
    add("junk", home.Path() / "junk.wav");
    EXPECT_EQ(match("junk")["error"], "The IR could not be read");
    // A rate outside 8 kHz to 1 MHz is refused as read; the log says which file and why.
    const auto oneHertz = WriteIr("one-hertz.wav", {Burst(16)}, 1);
    add("one-hertz", oneHertz);
    EXPECT_EQ(match("one-hertz")["error"], "The IR could not be read");
    EXPECT_NE(SessionLog().find("[EffectAnalysis] IR could not be read: " + util::PathToUtf8(oneHertz) +
                                " (sample rate 1 Hz is outside 8 kHz to 1 MHz)"),
              std::string::npos)
        << SessionLog();

    // Four channels are fitted on their mean: 2x, 0, x, x fits like x alone.
    const auto x = Burst();
    // Each sample is rounded to a 16-bit step before doubling, so the mean is exactly the mono
    // file's value. A sample of 10.4 steps is stored as 10 in the mono file and as 20 here, and
    // (20 + 0 + 10 + 10) / 4 = 10. Doubling first would give 20.8, stored as 21, and the exact
    // comparisons below could fail.
    std::vector<float> twice(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        twice[i] = static_cast<float>(std::lround(x[i] * 32767.0f) * 2) / 32767.0f;
    add("quad", WriteIr("quad.wav", {twice, std::vector<float>(x.size(), 0.0f), x, x}));
    add("mono", WriteIr("mono.wav", {x}));
    const json quad = match("quad");
    const json mono = match("mono");
    ASSERT_TRUE(quad.contains("params")) << quad.dump();
    EXPECT_EQ(quad["params"], mono["params"]);
    EXPECT_EQ(quad["rmsErrorDb"], mono["rmsErrorDb"]);
    std::set<std::string> keys;
    for (const auto& [key, value] : quad["params"].items()) keys.insert(key);
    // The full set of keys is compared, so a parameter that is added to the fit or lost from it
    // fails here.
    EXPECT_EQ(keys, (std::set<std::string>{"cabinet", "size", "bass", "mids", "presence", "brightness", "micType",
                                           "micPosition", "micDistance", "mic2Blend", "mic2Type", "mic2Position",
                                           "mic2Distance", "mic2Polarity", "spread", "mix"}));
    EXPECT_GE(quad["rmsErrorDb"].get<double>(), 0.0);

    // The designed cabinet's own impulse is fitted closely.
    const json exported = Export({{"effectType", "cab_simple"}});
    const json own = match(exported["id"]);
    ASSERT_TRUE(own.contains("rmsErrorDb")) << own.dump();
    EXPECT_LT(own["rmsErrorDb"].get<double>(), 1.5);
}

// A cabinet-like impulse the designed cabinet cannot fit exactly: decaying
// noise through a resonant low-pass and a high-pass, its peak at `peak`.
std::vector<float> NoiseCabinet(double rate, double peak, std::uint32_t seed) {
    // 40 ms of samples, 1920 at 48 kHz. With the 4 ms decay below, the envelope has fallen to
    // about e^-10, or 0.00005, by the end, so the cut leaves no audible step.
    std::vector<double> x(static_cast<std::size_t>(rate * 0.04));
    std::uint32_t state = seed;
    for (std::size_t i = 0; i < x.size(); ++i) {
        // A fixed generator instead of a library one, so a seed gives the same impulse on each
        // platform. The unsigned product wraps at 32 bits by definition.
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits divided by 2^23, less one, give noise from -1 up to just under 1.
        const double noise = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
        x[i] = noise * std::exp(-static_cast<double>(i) / (0.004 * rate));
    }
    // Low-pass at 3.5 kHz, Q 2 (the cookbook's), then a one-pole high-pass at 90 Hz.
    const double w = 2.0 * 3.141592653589793 * 3500.0 / rate, alpha = std::sin(w) / 4.0, c = std::cos(w);
    // The coefficients are already divided by a0. The third feed-forward one equals the first,
    // which is why b0 is used twice in the loop.
    const double a0 = 1.0 + alpha, b0 = (1.0 - c) / 2.0 / a0, b1 = (1.0 - c) / a0, a1 = -2.0 * c / a0,
                 a2 = (1.0 - alpha) / a0;
    const double hp = std::exp(-2.0 * 3.141592653589793 * 90.0 / rate);
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0, lastIn = 0, lastOut = 0, top = 0;
    std::vector<double> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double low = b0 * x[i] + b1 * x1 + b0 * x2 - a1 * y1 - a2 * y2;
        // Older values are moved before newer ones overwrite them. Swapping either pair would lose
        // the sample from two steps back.
        x2 = x1, x1 = x[i], y2 = y1, y1 = low;
        // Needs the previous low-pass output, so lastIn is updated after this line.
        lastOut = hp * (lastOut + low - lastIn);
        lastIn = low;
        y[i] = lastOut;
        top = std::max(top, std::abs(lastOut));
    }
    std::vector<float> out(y.size());
    // Scales the largest absolute sample to `peak`. The filters change the level, so it can be set
    // only once the whole impulse is known.
    for (std::size_t i = 0; i < y.size(); ++i) out[i] = static_cast<float>(y[i] * peak / top);
    return out;
}

// RMS of the output of `effect` (prepared at 48 kHz) over the second half of
// two seconds of noise with equal power in every band from 66 Hz to 8.5 kHz (a
// sum of 1500 tones at steps of equal ratio, at random phases): the band of the
// cabinet fit, its grid and half a sixth of an octave past each end.
double BandNoiseRms(EffectProcessor& effect) {
    constexpr int kTones = 1500;
    // The grid climbs from 70 Hz in 41 steps of a sixth of an octave to about 7.98 kHz. A twelfth
    // of an octave more at each end gives about 66 Hz and 8.46 kHz.
    const double lo = 70.0 * std::pow(2.0, -1.0 / 12.0), hi = 70.0 * std::pow(2.0, 41.0 / 6.0 + 1.0 / 12.0);
    const std::size_t length = 188 * 512;  // two seconds, in whole blocks
    std::vector<double> sum(length, 0.0);
    std::uint32_t state = 12345u;
    for (int k = 0; k < kTones; ++k) {
        state = state * 1664525u + 1013904223u;
        // The half centres each tone in its own slice of the band, so the tones lie evenly in
        // octaves and none sits on an edge.
        const double f = lo * std::pow(hi / lo, (k + 0.5) / kTones);
        const std::complex<double> step = std::polar(1.0, 2.0 * 3.141592653589793 * f / 48000.0);
        // A start phase from 24 bits of the generator, as a fraction of a full turn. Multiplying
        // by `step` then advances the tone one sample, which avoids computing a sine for each of
        // some 144 million tone samples.
        std::complex<double> phasor = std::polar(1.0, 2.0 * 3.141592653589793 * (state >> 8) / 16777216.0);
        for (std::size_t i = 0; i < length; ++i, phasor *= step) sum[i] += phasor.real();
    }
    std::vector<float> left(length), right(length), outL(length), outR(length);
    // Tones at random phases add in power, so 1500 of unit amplitude have an RMS of about
    // sqrt(750) = 27.4. Dividing by that and multiplying by 0.1 feeds the effect at an RMS near
    // 0.1, the same on both sides.
    for (std::size_t i = 0; i < length; ++i)
        left[i] = right[i] = static_cast<float>(sum[i] * 0.1 / std::sqrt(kTones / 2.0));
    // The length is a multiple of 512, so the last block is full. The blocks run in order through
    // one effect, whose state carries over between them.
    for (std::size_t at = 0; at < length; at += 512) {
        float* in[2] = {left.data() + at, right.data() + at};
        float* out[2] = {outL.data() + at, outR.data() + at};
        effect.Process(in, out, 512);
    }
    double energy = 0.0;
    // The first second is left out so that the effect's start-up does not count. The energy is the
    // mean of the two sides.
    for (std::size_t i = length / 2; i < length; ++i)
        energy += 0.5 * (double(outL[i]) * outL[i] + double(outR[i]) * outR[i]);
    return std::sqrt(energy / static_cast<double>(length / 2));
}

// Beside the shape's error the fit reports the fitted cabinet's level against
// the impulse's as an IR Cabinet plays it (its impulse normalised), the figure
// the shape's error leaves out: measured here by playing the same band of noise
// through an IR Cabinet holding the impulse and through the fitted cabinet.
TEST_F(AnalysisRequests, TheFitReportsTheFittedCabinetsLevelAgainstTheImpulse) {
    struct Case {
        const char* id;
        int rate;
        double peak;
        std::uint32_t seed;
    };
    // "quiet" and "loud" share a seed and a rate and differ in peak alone, which normalising the
    // impulse should cancel. "cd" brings in another rate and another impulse.
    for (const Case& c : {Case{"quiet", 48000, 0.05, 7u}, Case{"loud", 48000, 0.9, 7u}, Case{"cd", 44100, 0.5, 99u}}) {
        SCOPED_TRACE(c.id);
        const auto path = WriteIr(std::string(c.id) + ".wav", {NoiseCabinet(c.rate, c.peak, c.seed)}, c.rate);
        LibraryResource resource;
        resource.type = "ir";
        resource.id = c.id;
        resource.name = c.id;
        resource.filePath = path;
        controller->AppendUserLibraryResource(resource);
        const json reply = Ask({{"type", "matchSimpleCabToIr"}, {"requestId", "m"}, {"resourceId", c.id}});
        ASSERT_TRUE(reply.contains("levelDb")) << reply.dump();
        const double levelDb = reply["levelDb"].get<double>();
        EXPECT_NEAR(levelDb * 100.0, std::round(levelDb * 100.0), 1e-6) << "to 0.01 dB";

        const auto ir = effect_analysis::CreateConfigured("cab_ir", {});
        ASSERT_TRUE(ir && ir->LoadResource(path));
        effect_analysis::ParamSet fitted;
        // The cabinet is rebuilt from the parameters in the reply, so the level is checked against
        // what a user of that reply would hear.
        for (const auto& [key, value] : reply["params"].items()) fitted[key] = value.get<double>();
        const auto cab = effect_analysis::CreateConfigured("cab_simple", fitted);
        ASSERT_TRUE(cab);
        // The cabinet over the impulse: positive when the fitted cabinet is louder, about +6 dB at
        // twice the RMS. Both calls generate identical noise, so the input cancels in the ratio.
        const double playedDb = 20.0 * std::log10(BandNoiseRms(*cab) / BandNoiseRms(*ir));
        std::printf("[ analysis ] %s: shape error %.2f dB, level %.2f dB, played %.2f dB\n", c.id,
                    reply["rmsErrorDb"].get<double>(), levelDb, playedDb);
        EXPECT_NEAR(levelDb, playedDb, 0.2);
    }
}

TEST_F(AnalysisRequests, AlignmentOfOneOrTwoImpulses) {
    const auto x = Burst();
    const auto a = WriteIr("a.wav", {x});
    // The samples as stored, after 16-bit rounding. The energy and the waveforms below are
    // compared with these, because `x` itself differs slightly.
    const auto fileX = ReadBack(a);
    double energy = 0.0;
    for (const float s : fileX) energy += static_cast<double>(s) * s;

    EXPECT_EQ(Align(nullptr, nullptr),
              json({{"type", "irAlignment"}, {"requestId", "r"}, {"error", "No IR to analyse"}}));

    // One IR: its waveform (the first 2880 samples) and gain only.
    const json onlyB = Align(nullptr, Ref(a));
    EXPECT_FALSE(onlyB.contains("waveformA") || onlyB.contains("normalizeGainA") || onlyB.contains("match"));
    EXPECT_EQ(onlyB["sampleRate"], 48000.0);
    // The gain brings the impulse to unit energy: an energy of 4 would give 1 / sqrt(4) = 0.5.
    EXPECT_NEAR(onlyB["normalizeGainB"].get<double>(), 1.0 / std::sqrt(energy), 1e-9);
    EXPECT_EQ(DecodeWaveform(onlyB["waveformB"]), std::vector<float>(fileX.begin(), fileX.begin() + 2880));

    // A stereo IR with equal sides: the same gain and waveform.
    const json stereo = Align(Ref(WriteIr("stereo.wav", {x, x})), nullptr);
    // The energy is averaged over the sides, (E + E) / 2 = E, so a doubled mono file gets the gain
    // of the mono file.
    EXPECT_NEAR(stereo["normalizeGainA"].get<double>(), 1.0 / std::sqrt(energy), 1e-9);
    EXPECT_EQ(DecodeWaveform(stereo["waveformA"]), DecodeWaveform(onlyB["waveformB"]));

    // Four channels: only the first two count (2x and 0 average to x, with twice the energy per side).
    std::vector<float> twice(fileX.size());
    for (std::size_t i = 0; i < fileX.size(); ++i) twice[i] = fileX[i] * 2.0f;
    const json quad = Align(Ref(WriteIr("quad.wav", {twice, std::vector<float>(x.size(), 0.0f), x, x})), nullptr);
    // The first two channels give (4E + 0) / 2 = 2E. Counting all four would give (4E + 0 + E + E)
    // / 4 = 1.5E and a larger gain.
    EXPECT_NEAR(quad["normalizeGainA"].get<double>(), 1.0 / std::sqrt(2.0 * energy), 1e-9);

    // Identical, inverted and delayed pairs.
    const json same = Align(Ref(a), Ref(a));
    EXPECT_EQ(same["alignedOffsetMs"], 0.0);
    EXPECT_EQ(same["invertB"], false);
    EXPECT_NEAR(same["match"].get<double>(), 1.0, 1e-9);
    // The search covers 480 samples, 10 ms at 48 kHz, to either side. That makes 2 * 480 + 1 = 961
    // offsets, with no shift at index 480.
    EXPECT_EQ(same["maxOffsetSamples"], 480);
    EXPECT_EQ(same["matchByOffset"].size(), 961u);
    EXPECT_NEAR(same["matchByOffset"][480].get<double>(), 1.0, 1e-12);

    std::vector<float> inverted(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) inverted[i] = -x[i];
    EXPECT_EQ(Align(Ref(a), Ref(WriteIr("inv.wav", {inverted})))["invertB"], true);

    const json delayed = Align(Ref(a), Ref(WriteIr("late.wav", {Burst(4800 + 24, 24)})));
    // B starts 24 samples late, 24 / 48000 s = 0.5 ms, and the offset is the correction, so it is
    // negative. The onsets below report the delay itself and are positive. The tolerance is
    // roughly one sample.
    EXPECT_NEAR(delayed["alignedOffsetMs"].get<double>(), -0.5, 0.02);
    EXPECT_NEAR(delayed["onsetBMs"].get<double>() - delayed["onsetAMs"].get<double>(), 0.5, 0.02);

    // Silence: alone it is sent with gain 1; in a pair it cannot be aligned.
    const auto zero = WriteIr("zero.wav", {std::vector<float>(960, 0.0f)});
    // The formula for the gain would divide by zero here, so silence has its own answer.
    EXPECT_EQ(Align(Ref(zero), nullptr)["normalizeGainA"], 1.0);
    EXPECT_EQ(Align(Ref(zero), Ref(a))["error"], "One of the IRs is silent");

    // Load failures: A first.
    const json missing = Ref(home.Path() / "missing.wav");
    // Both paths are missing and the reply names A, which shows the order of the checks.
    EXPECT_EQ(Align(missing, missing)["error"], "IR A could not be read");
    EXPECT_EQ(Align(Ref(a), missing)["error"], "IR B could not be read");
    EXPECT_EQ(Align(missing, nullptr)["error"], "IR A could not be read");
    const auto oneHertz = WriteIr("one-hertz.wav", {Burst(16)}, 1);
    EXPECT_EQ(Align(Ref(a), Ref(oneHertz))["error"], "IR B could not be read");
    EXPECT_NE(SessionLog().find("[EffectAnalysis] IR could not be read: " + util::PathToUtf8(oneHertz) +
                                " (sample rate 1 Hz is outside 8 kHz to 1 MHz)"),
              std::string::npos);
}

TEST_F(AnalysisRequests, OnlyRatesMoreThanOneHertzAwayAreResampled) {
    const auto x = Burst(2000);
    const json resampled = Align(Ref(WriteIr("cd.wav", {x}, 44100)), nullptr);
    const auto wave = DecodeWaveform(resampled["waveformA"]);
    // 2000 samples at 44.1 kHz become about 2176.9 at 48 kHz. That is below the 2880 sent at most,
    // so the length shows the resampling and not the cut.
    EXPECT_NEAR(static_cast<double>(wave.size()), 2000.0 * 48000.0 / 44100.0, 1.0);

    // A 48000.5 Hz file (AIFF carries the fraction) is read as is: its own samples come back.
    const auto path = home.Path() / "near.aiff";
    {
        std::ofstream out(path, std::ios::binary);
        // AIFF stores numbers with the high byte first, so the bytes are written one by one,
        // whatever the machine's order.
        const auto be16 = [&](std::uint16_t v) { out.put(static_cast<char>(v >> 8)).put(static_cast<char>(v & 0xff)); };
        const auto be32 = [&](std::uint32_t v) {
            be16(static_cast<std::uint16_t>(v >> 16));
            be16(static_cast<std::uint16_t>(v));
        };
        const std::uint32_t frames = static_cast<std::uint32_t>(x.size());
        out.write("FORM", 4);
        // The bytes after this field: 4 for the form type, 8 + 18 for the COMM chunk, 8 + 8 for
        // the SSND header with its two fields, and two per frame. For 2000 frames that is 4046.
        be32(4 + 26 + 16 + frames * 2);
        out.write("AIFF", 4);
        out.write("COMM", 4);
        be32(18);
        be16(1);
        be32(frames);
        be16(16);
        // 48000.5 as an 80-bit extended float: exponent 16383 + 15, mantissa 48000.5 << (63 - 15).
        be16(16383 + 15);
        // 96001 is twice 48000.5, which keeps the sum in integers and takes one place off the
        // shift. It has 17 bits, so shifting by 47 puts its top bit at bit 63, the explicit
        // leading one this format requires.
        const std::uint64_t mantissa = static_cast<std::uint64_t>(96001) << (63 - 16);
        be32(static_cast<std::uint32_t>(mantissa >> 32));
        be32(static_cast<std::uint32_t>(mantissa));
        out.write("SSND", 4);
        // The chunk's size counts the offset and block size fields, both zero here, as well as the
        // samples.
        be32(8 + frames * 2);
        be32(0);
        be32(0);
        for (const float s : x) be16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f))));
    }
    IRWavData data;
    ASSERT_TRUE(irwav::LoadAudioFile(path, data));
    // Proves that the reader keeps the half hertz. If it rounded to 48000, the comparison below
    // would say nothing about the tolerance.
    ASSERT_EQ(data.sampleRate, 48000.5);
    const json kept = Align(Ref(path), nullptr);
    // The 2000 samples are below the cut, so the whole file is compared, and exactly: resampling
    // even by half a hertz would alter the values.
    EXPECT_EQ(DecodeWaveform(kept["waveformA"]), std::vector<float>(data.samples.begin(), data.samples.end()));
}

}  // namespace
}  // namespace raredazo::test
