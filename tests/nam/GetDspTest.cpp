// Model file reading, the version rules, the architecture registry and model
// creation.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "engine/nam/get_dsp.h"
#include "tests/nam/NamTestUtil.h"

namespace {

using nam_test::ErrorOf;
using nam_test::ModelDocument;

// A valid document that the tests below alter one member at a time, so an error can be put down to
// that change. Its three weights match a receptive field of 3 without a bias, and it also carries
// a sample rate of 48000.
nlohmann::json LinearDocument(const std::string& version = "0.5.4") {
    return ModelDocument("Linear", {{"receptive_field", 3}, {"bias", false}}, {0.5f, 0.25f, 0.125f}, version);
}

// A file in the test's temporary folder, removed at the end of the test.
class TempFile {
public:
    // The object's own address is part of the file name, so two instances alive in one test, as in
    // FileErrors, get different files.
    explicit TempFile(const std::string& text) {
        path_ = std::filesystem::temp_directory_path() /
                ("nam_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".nam");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a test opens it.
        std::ofstream(path_) << text;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

TEST(NamVersion, SupportLevelsFollowTheVersionRules) {
    // Level 2 is full support, 1 partial and 0 none. Components compare as numbers, so "00.07.00"
    // counts as 0.7.0 and "0.6.99" lies below it. From 0.5.0 to 0.7.0 the level is 2, later 0.7
    // patches give 1, and text that isn't exactly three numbers, even by one space or newline,
    // gives 0 instead of an exception.
    const std::vector<std::pair<std::string, int>> cases = {
        {"0.5.0", 2},      {"0.6.99", 2}, {"0.7.0", 2},   {"0.5.4", 2}, {"00.07.00", 2}, {"0.7.1", 1},
        {"0.7.12", 1},     {"0.4.9", 0},  {"0.8.0", 0},   {"1.0.0", 0}, {"0.7", 0},      {" 0.7.0", 0},
        {"0.7.0-beta", 0}, {"", 0},       {"0.7.0\n", 0}, {"a.b.c", 0}, {"0.7.0.1", 0}};
    for (const auto& [text, level] : cases) {
        EXPECT_EQ(nam::is_version_supported(text), level) << text;
    }
}

TEST(NamVersion, VerifyWarnsOnPartialAndRefusesUnsupported) {
    EXPECT_NO_THROW(nam::verify_config_version("0.7.0"));
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(nam::verify_config_version("0.7.1"));
    // Reading the captured text also ends the capture, so the refusals below write to the real
    // stderr. The whole text is compared, so a second warning would fail here.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Model config is a partially-supported version 0.7.1. Continuing with partial support.\n");
    EXPECT_EQ(ErrorOf([] { nam::verify_config_version("0.8.0"); }), "Model config is an unsupported version 0.8.0.");
    // 99999999999 doesn't fit in a 32-bit integer. The overflow gets its own message instead of
    // wrapping or being called unsupported.
    EXPECT_EQ(ErrorOf([] { nam::verify_config_version("0.99999999999.0"); }),
              "Version string out of range: 0.99999999999.0");
    // Text from the file is quoted with its control characters escaped.
    EXPECT_EQ(ErrorOf([] { nam::verify_config_version("0.7\n\x1b[2J"); }),
              "Model config is an unsupported version 0.7\\n\\x1b[2J.");
}

TEST(NamVersion, ParseVersionReadsComponentsAndRejectsBadText) {
    // Three different values, so that swapped components would show.
    const nam::Version v = nam::ParseVersion("12.34.56");
    EXPECT_EQ(v.major, 12);
    EXPECT_EQ(v.minor, 34);
    EXPECT_EQ(v.patch, 56);
    EXPECT_EQ(ErrorOf([] { nam::ParseVersion("x.1.2"); }), "Invalid version string: x.1.2");
    EXPECT_EQ(ErrorOf([] { nam::ParseVersion("1.-2.3"); }), "Negative version component: 1.-2.3");
    EXPECT_EQ(ErrorOf([] { nam::ParseVersion("1.2"); }), "Invalid version string: 1.2");
}

TEST(NamVersion, RegisteredCheckersCanOnlyRaiseALevel) {
    EXPECT_EQ(ErrorOf([] { nam::register_version_support_checker(nullptr); }),
              "version support checker cannot be null");
    struct Lenient : nam::IVersionSupportChecker {
        int support(const std::string& v) const override { return v == "9.9.9" ? 2 : 0; }
    };
    // Nothing here takes the checker out again, so it stays for later tests in the same process.
    // It therefore raises only 9.9.9, a version no other test in this file uses.
    nam::register_version_support_checker(std::make_shared<Lenient>());
    EXPECT_EQ(nam::is_version_supported("9.9.9"), 2);
    // Lenient answers 0 for this version and the result is still 2: the highest level among the
    // checkers wins, so an added one can't withdraw support.
    EXPECT_EQ(nam::is_version_supported("0.6.0"), 2);
}

TEST(NamGetDsp, ReadsAFileIntoTheRecordAndBuildsTheModel) {
    // Text after the first complete JSON value is not read.
    TempFile file(LinearDocument().dump() + "\nnot json at all {");
    nam::dspData record;
    auto model = nam::get_dsp(file.path(), record);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(record.version, "0.5.4");
    EXPECT_EQ(record.architecture, "Linear");
    // Loading from a path leaves the weights in the record, unlike the call on the record alone
    // further down.
    EXPECT_EQ(record.weights, (std::vector<float>{0.5f, 0.25f, 0.125f}));
    EXPECT_EQ(record.expected_sample_rate, 48000.0);
    EXPECT_TRUE(record.metadata.is_null());
    EXPECT_EQ(model->GetExpectedSampleRate(), 48000.0);

    // Building from the record itself takes its weights.
    auto second = nam::get_dsp(record);
    ASSERT_NE(second, nullptr);
    // The weights are gone after this call, so the record must be given new ones before it can
    // describe the same model again.
    EXPECT_TRUE(record.weights.empty());
}

TEST(NamGetDsp, FileErrors) {
    EXPECT_EQ(ErrorOf([] { nam::get_dsp(std::filesystem::path("/nonexistent/model.nam")); }),
              "Config file doesn't exist!\n");
    // An empty file exists but holds no JSON value, so it ends in the parser's own exception and
    // not in the message for a missing file.
    TempFile empty("");
    EXPECT_THROW(nam::get_dsp(empty.path()), nlohmann::json::parse_error);
    TempFile broken("{\"version\": ");
    EXPECT_THROW(nam::get_dsp(broken.path()), nlohmann::json::parse_error);
}

TEST(NamGetDsp, DocumentErrorsInTheirOrder) {
    using nlohmann::json;
    auto doc = LinearDocument();
    doc["version"] = 0.7;
    EXPECT_THROW(nam::get_dsp(doc), json::type_error);

    // An unsupported version is reported before the missing weights.
    doc = LinearDocument("0.8.0");
    // The document now has two faults, and the message shows which check runs first.
    doc.erase("weights");
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(doc); }), "Model config is an unsupported version 0.8.0.");

    doc = LinearDocument();
    doc.erase("weights");
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(doc); }), "Corrupted model file is missing weights.");

    doc = LinearDocument();
    // A null rate is a type error, whereas a missing one is accepted and means unknown, as
    // SampleRateDefaultsToUnknown shows.
    doc["sample_rate"] = nullptr;
    EXPECT_THROW(nam::get_dsp(doc), json::type_error);

    doc = LinearDocument();
    doc["architecture"] = 3;
    EXPECT_THROW(nam::get_dsp(doc), json::type_error);

    EXPECT_THROW(nam::get_dsp(json::array()), json::type_error);

    doc = LinearDocument();
    // Names are matched with their case: "WaveNet" is registered, "wavenet" isn't.
    doc["architecture"] = "wavenet";
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(doc); }), "No config parser registered for architecture: wavenet");
    doc["architecture"] = "SlimmableWavenet";
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(doc); }), "No config parser registered for architecture: SlimmableWavenet");
    doc["architecture"] = "Evil\r\nName";
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(doc); }), "No config parser registered for architecture: Evil\\r\\nName");
}

TEST(NamGetDsp, SampleRateDefaultsToUnknown) {
    auto doc = LinearDocument();
    doc.erase("sample_rate");
    nam::dspData record;
    auto model = nam::get_dsp(doc, record);
    EXPECT_EQ(record.expected_sample_rate, -1.0);
    EXPECT_EQ(model->GetExpectedSampleRate(), -1.0);
}

TEST(NamGetDsp, DeclaredSampleRateMustBeAnAudioRate) {
    // A model runs at the rate its file declares, resampled to and from the
    // host's; a positive rate outside 8 kHz to 1 MHz is a corrupt or hostile
    // file. A rate of 0 or below is kept: it says the rate is unknown.
    struct Case {
        // Kept as text so that it goes into the file exactly as written, exponent or fraction
        // included.
        const char* rate;
        const char* refusal;  // nullptr: the model loads at that rate
    };
    // Both limits are themselves allowed. Messages show six significant digits, so 1000000.5 is
    // refused but appears as 1e+06. 4294967297 is 2^32 + 1, which would turn into 1 if it were cut
    // to 32 bits.
    const Case cases[] = {
        {"-48000", nullptr},
        {"0", nullptr},
        {"0.5", "Model sample rate 0.5 Hz is outside 8 kHz to 1 MHz"},
        {"1", "Model sample rate 1 Hz is outside 8 kHz to 1 MHz"},
        {"7999.5", "Model sample rate 7999.5 Hz is outside 8 kHz to 1 MHz"},
        {"1000000.5", "Model sample rate 1e+06 Hz is outside 8 kHz to 1 MHz"},
        {"4294967297", "Model sample rate 4.29497e+09 Hz is outside 8 kHz to 1 MHz"},
        {"1e12", "Model sample rate 1e+12 Hz is outside 8 kHz to 1 MHz"},
        {"1e300", "Model sample rate 1e+300 Hz is outside 8 kHz to 1 MHz"},
        {"8000", nullptr},
        {"44100", nullptr},
        {"48000", nullptr},
        {"96000", nullptr},
        {"1000000", nullptr},
    };
    for (const Case& c : cases) {
        auto text = LinearDocument().dump();
        const std::string member = "\"sample_rate\":48000";
        // This relies on dump() writing no spaces and on LinearDocument using 48000. If the member
        // weren't found, replace would throw std::out_of_range.
        text.replace(text.find(member), member.size(), std::string("\"sample_rate\":") + c.rate);
        TempFile file(text);
        nam::dspData record;
        if (c.refusal) {
            EXPECT_EQ(ErrorOf([&] { nam::get_dsp(file.path(), record); }), c.refusal) << c.rate;
        } else {
            const auto model = nam::get_dsp(file.path(), record);
            ASSERT_NE(model, nullptr) << c.rate;
            EXPECT_EQ(model->GetExpectedSampleRate(), std::stod(c.rate));
        }
    }
    // Model text cannot say NaN or infinity (the JSON reader refuses 1e400);
    // a document made in code can.
    auto doc = LinearDocument();
    // NaN compares false with both limits, so a test for "too low or too high" alone would let it
    // through.
    doc["sample_rate"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(doc); }), "Model sample rate nan Hz is outside 8 kHz to 1 MHz");
    doc["sample_rate"] = std::numeric_limits<double>::infinity();
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(doc); }), "Model sample rate inf Hz is outside 8 kHz to 1 MHz");
}

TEST(NamGetDsp, MetadataSetsLoudnessAndLevels) {
    auto doc = LinearDocument();
    doc["metadata"] = {{"loudness", -17.5}, {"input_level_dbu", 12.3}, {"output_level_dbu", 4.0}, {"other", "x"}};
    auto model = nam::get_dsp(doc);
    EXPECT_TRUE(model->HasLoudness());
    EXPECT_EQ(model->GetLoudness(), -17.5);
    EXPECT_TRUE(model->HasInputLevel());
    // The level passes through a float, so 12.3 comes back as the nearest float widened to double.
    // The values -17.5 and 4.0 are exact in either type.
    EXPECT_EQ(model->GetInputLevel(), static_cast<double>(12.3f));
    EXPECT_TRUE(model->HasOutputLevel());
    EXPECT_EQ(model->GetOutputLevel(), 4.0);

    // A null loudness counts as absent. The getters then differ: GetLoudness throws, while
    // GetInputLevel returns 0.0, so callers need HasInputLevel to tell a real 0 from none.
    doc["metadata"] = {{"loudness", nullptr}};
    model = nam::get_dsp(doc);
    EXPECT_FALSE(model->HasLoudness());
    EXPECT_EQ(ErrorOf([&] { model->GetLoudness(); }),
              "Asked for loudness of a model that doesn't know how loud it is!");
    EXPECT_FALSE(model->HasInputLevel());
    EXPECT_EQ(model->GetInputLevel(), 0.0);

    doc["metadata"] = {{"loudness", "loud"}};
    EXPECT_THROW(nam::get_dsp(doc), nlohmann::json::type_error);
    // Metadata that isn't an object is ignored as a whole, while a wrongly typed member inside an
    // object is an error.
    for (const auto& value : {nlohmann::json::array({1, 2}), nlohmann::json("text")}) {
        doc["metadata"] = value;
        EXPECT_FALSE(nam::get_dsp(doc)->HasLoudness());
    }
}

TEST(NamGetDsp, OptionsAreCheckedFirst) {
    nam::dspData record;
    // This version is unsupported too, so getting the message about the options proves that they
    // are checked before the record.
    record.version = "0.1.0";
    nam::DSPLoadOptions options;
    options.oversampleFactor = 0;
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(record, options); }), "DSPLoadOptions::oversampleFactor must be >= 1.");
}

TEST(NamGetDsp, RegistryRefusesADuplicateName) {
    EXPECT_EQ(ErrorOf([] {
                  nam::ConfigParserRegistry::instance().registerParser(
                      "Linear", [](const nlohmann::json&, double) { return std::unique_ptr<nam::ModelConfig>(); });
              }),
              "Config parser already registered for: Linear");
    for (const char* name : {"Linear", "LSTM", "WaveNet"}) {
        EXPECT_TRUE(nam::ConfigParserRegistry::instance().has(name)) << name;
    }
}

TEST(NamGetDsp, NestedModelsAreLimitedInDepth) {
    // A WaveNet conditioned on a WaveNet conditioned on ... each level valid.
    const auto waveNet = [](nlohmann::json condition) {
        nlohmann::json layer = {{"input_size", 1},      {"condition_size", 1}, {"channels", 1},
                                {"head_size", 1},       {"kernel_size", 1},    {"dilations", {1}},
                                {"activation", "Tanh"}, {"head_bias", false}};
        nlohmann::json config = {{"layers", {layer}}, {"head_scale", 1.0}};
        // The first document passed in is null, which makes the innermost model one without a
        // condition and ends the chain.
        if (!condition.is_null()) {
            config["condition_dsp"] = std::move(condition);
        }
        // rechannel 1, conv 1 + bias 1, mixin 1, 1x1 1 + 1, head 1, head scale.
        return ModelDocument("WaveNet", config, std::vector<float>(8, 0.1f));
    };
    nlohmann::json doc;
    // Each pass wraps the previous document once, so 16 passes give 16 models inside one another,
    // the deepest nesting accepted. The extra wrap below makes 17.
    for (int depth = 0; depth < 16; ++depth) {
        doc = waveNet(doc);
    }
    EXPECT_NO_THROW(nam::get_dsp(doc));
    doc = waveNet(doc);
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(doc); }), "Model file nests models deeper than 16 levels");
}

TEST(NamGetDsp, DeeplyNestedJsonIsRefused) {
    // The brackets are balanced, so the text is valid JSON and only its depth can be refused. The
    // empty weights and the array in place of a config object are never reported, because the
    // depth error comes first.
    std::string text = "{\"version\":\"0.5.4\",\"architecture\":\"Linear\",\"weights\":[],\"config\":";
    for (int i = 0; i < 100000; ++i) {
        text += '[';
    }
    for (int i = 0; i < 100000; ++i) {
        text += ']';
    }
    text += '}';
    TempFile file(text);
    EXPECT_EQ(ErrorOf([&] { nam::get_dsp(file.path()); }), "Model file nests JSON deeper than 512 levels");
}

TEST(NamDsp, BaseModelPassesAudioAndPrewarms) {
    // Records the block length of each process call, which makes the blocks run by prewarm and
    // Reset visible.
    struct Counting : nam::DSP {
        Counting(int in, int out) : nam::DSP(in, out, 48000.0) {}
        int PrewarmSamples() override { return prewarmLength; }
        void process(double** input, double** output, int n) QM_NONBLOCKING override {
            calls.push_back(n);
            // The qualified name calls the base version; a plain call would recurse without end.
            nam::DSP::process(input, output, n);
        }
        int prewarmLength = 0;
        std::vector<int> calls;
    };
    // One input and two outputs: the first output gets a copy of the input and the second, having
    // no input, is silenced. The outputs start at 9 so that a buffer left unwritten would show.
    Counting model(1, 2);
    double in[3] = {1, 2, 3};
    double out0[3] = {9, 9, 9};
    double out1[3] = {9, 9, 9};
    double* ins[1] = {in};
    double* outs[2] = {out0, out1};
    model.process(ins, outs, 3);
    EXPECT_EQ(std::vector<double>(out0, out0 + 3), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(std::vector<double>(out1, out1 + 3), (std::vector<double>{0, 0, 0}));
    model.calls.clear();

    model.prewarm();
    EXPECT_EQ(model.GetMaxBufferSize(), 4096);
    // With zero samples to prewarm no block is run, yet the maximum buffer size has been set to
    // 4096.
    EXPECT_TRUE(model.calls.empty());
    model.prewarmLength = 10000;
    model.prewarm();
    // 10000 samples need 2.44 blocks of 4096. The count is rounded up and the last block isn't
    // shortened, so 12288 samples are run.
    EXPECT_EQ(model.calls, (std::vector<int>{4096, 4096, 4096}));
    model.calls.clear();
    model.Reset(96000, 512);
    EXPECT_EQ(model.GetMaxBufferSize(), 512);
    // Reset takes the new block size and prewarms again by itself: 10000 / 512 is 19.53, rounded
    // up to 20 blocks.
    EXPECT_EQ(model.calls.size(), 20u);

    EXPECT_EQ(ErrorOf([] { Counting(0, 1); }), "Channel counts must be positive");
    model.SetInputLevel(12.3);
    // The setter rounds to float as well: this is 12.3f written out as a double.
    EXPECT_EQ(model.GetInputLevel(), 12.300000190734863);
}

}  // namespace
