/*
 * Exercises the reading of descriptive fields from NAM model files and the filling of a library
 * entry from them. Most tests hand a text to Extract, which writes it to a file in a temporary
 * folder and returns the record read back. A field that is absent or unusable comes out as an
 * empty string, and an unreadable file gives an empty record instead of an error.
 */
#include "engine/resources/NamMetadata.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/foundation/FoundationTestFolder.h"
#include "tests/resources/ResourceTestFiles.h"

namespace raredazo::test {
namespace {

using controller_detail::EnrichNamResourceMetadata;
using controller_detail::NamFileMetadata;
using controller_detail::TryExtractNamMetadata;
using raredazo::testing::TempFolder;
using raredazo::testing::WriteFile;

class NamMetadata : public ::testing::Test {
protected:
    // Each call writes the same file again, so a result depends on the text of its own call alone.
    NamFileMetadata Extract(const std::string& text) {
        WriteFile(file, text);
        return TryExtractNamMetadata(file);
    }

    // Must stay declared before the file path: members are initialised in order of declaration,
    // and the path is built from the folder.
    TempFolder folder;
    std::filesystem::path file = folder / "model.nam";
};

TEST_F(NamMetadata, ReadsEveryMemberAsWritten) {
    // The "}" inside a string must not end the settings object early, or final_loss after it would
    // be missed.
    const NamFileMetadata record = Extract(R"({"version": "0.5.4", "architecture": "WaveNet",
        "metadata": {"name": "Lead \"Hot\"", "modeled_by": "Ann", "gear_make": "Make", "gear_model": "Model",
                     "gear_type": "amp", "tone_type": "hi_gain", "input_level_dbu": -12.5, "output_level_dbu": 3,
                     "date": {"year": 2023, "month": 7, "day": 4, "hour": 1},
                     "training": {"settings": {"x": "}"}, "final_loss": 1e-3}},
        "weights": [1, 2], "sample_rate": 48000.0})");
    NamFileMetadata expected;
    expected.version = "0.5.4";
    expected.architecture = "WaveNet";
    // Numbers are kept as the text in the file, so 48000.0 does not become 48000 and 1e-3 is not
    // expanded.
    expected.sampleRate = "48000.0";
    expected.name = "Lead \"Hot\"";
    expected.modeledBy = "Ann";
    expected.gearMake = "Make";
    expected.gearModel = "Model";
    expected.gearType = "amp";
    expected.toneType = "hi_gain";
    expected.inputLevelDbu = "-12.5";
    expected.outputLevelDbu = "3";
    // Month and day are padded to two digits, and the hour is ignored.
    expected.date = "2023-07-04";
    expected.finalLoss = "1e-3";
    EXPECT_EQ(record, expected);
}

TEST_F(NamMetadata, TextScansFollowTheirRules) {
    // The pointer to member lets one table check different fields of the record.
    struct Case {
        std::string metadata;
        std::string NamFileMetadata::*field;
        std::string expected;
    };
    // A date needs a numeric year; a missing month or day counts as 0, and a year too large for a
    // 32-bit integer gives no date. The oversized 20231-123-00 is cut to eleven characters. An
    // unknown escape leaves the string as written. Each invalid UTF-8 byte becomes its own
    // replacement character, so the three bytes E0 80 80 give three. Strings and numbers are not
    // converted into each other.
    const Case cases[] = {
        {R"({"date": {"year": 2023}})", &NamFileMetadata::date, "2023-00-00"},
        {R"({"date": {"year": 2023.0, "month": 12, "day": 31}})", &NamFileMetadata::date, "2023-12-31"},
        {R"({"date": {"month": 7, "day": 4}})", &NamFileMetadata::date, ""},
        {R"({"date": {"year": "2023"}})", &NamFileMetadata::date, ""},
        {R"({"date": {"year": 2023, "month": -}})", &NamFileMetadata::date, ""},
        {R"({"date": {"year": 99999999999}})", &NamFileMetadata::date, ""},
        {R"({"date": {"year": 20231, "month": 123}})", &NamFileMetadata::date, "20231-123-0"},
        {R"({"name": "bad \q escape"})", &NamFileMetadata::name, R"(bad \q escape)"},
        {"{\"name\": \"caf\xFF!\"}", &NamFileMetadata::name, "caf\xEF\xBF\xBD!"},
        {"{\"name\": \"ok \xC3\xA9 \xE0\x80\x80\"}", &NamFileMetadata::name,
         "ok \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"({"name": "\u00e9"})", &NamFileMetadata::name, "\xC3\xA9"},
        {R"({"name": 12})", &NamFileMetadata::name, ""},
        {R"({"input_level_dbu": "-12"})", &NamFileMetadata::inputLevelDbu, ""},
        {R"({"input_level_dbu":-12.5e+1, "x": 1})", &NamFileMetadata::inputLevelDbu, "-12.5e+1"},
        {R"({"gear_type" : "pedal"})", &NamFileMetadata::gearType, "pedal"},
    };
    for (const Case& c : cases) EXPECT_EQ(Extract(MakeNamFileText(c.metadata)).*c.field, c.expected) << c.metadata;

    // A name outside "metadata" is not read; a quoted sample rate is not a number.
    const NamFileMetadata outside = Extract(R"({"name": "top", "sample_rate": "48000", "metadata": {}})");
    EXPECT_EQ(outside.name, "");
    EXPECT_EQ(outside.sampleRate, "");
    EXPECT_EQ(Extract(R"({"architecture": "Linear", "metadata": {}})").version, "");
    // An object or string cut off by the end of the text.
    EXPECT_EQ(Extract(R"({"metadata": {"gear_type": "amp", "name": "never closed)").gearType, "amp");
    // The name has no closing quote and is dropped, while gear_type before it is complete and
    // still read.
    EXPECT_EQ(Extract(R"({"metadata": {"gear_type": "amp", "name": "never closed)").name, "");
}

TEST_F(NamMetadata, OnlyTheFirst64KiBAreScanned) {
    // Each step adds 10 characters to the opening bracket, so the loop stops at 70001, past the
    // 65536 bytes that are scanned.
    std::string weights = "[";
    while (weights.size() < 70000) weights += "0.123456, ";
    weights += "0.5]";
    const NamFileMetadata record = Extract(MakeNamFileText(R"({"name": "Big"})", weights));
    EXPECT_EQ(record.name, "Big");
    EXPECT_EQ(record.version, "0.5.4");
    // The rate lies behind the weights and is out of reach, while the name and version come before
    // them.
    EXPECT_EQ(record.sampleRate, "");

    // A missing file, a folder and an empty file all give the default record.
    EXPECT_EQ(TryExtractNamMetadata(folder / "missing.nam"), NamFileMetadata{});
    EXPECT_EQ(TryExtractNamMetadata(folder.Path()), NamFileMetadata{});
    EXPECT_EQ(Extract(""), NamFileMetadata{});
}

TEST_F(NamMetadata, EnrichingAddsAndOnlyGearTypeReplaces) {
    WriteFile(file, MakeNamFileText(R"({"gear_type": "amp", "modeled_by": "File", "name": "N"})"));
    LibraryResource entry;
    entry.name = "Kept";
    entry.category = "pedal";
    // An empty value still counts as present, so namName stays "" although the file says "N". The
    // user's modeledBy stays as well, and only gear_type gives way to the file.
    entry.metadata = {{"gear_type", "pedal"}, {"modeledBy", "User"}, {"namName", ""}};
    EnrichNamResourceMetadata(entry, file);
    const std::map<std::string, std::string> expected = {
        {"architecture", "Linear"},  {"gear_type", "amp"}, {"modeledBy", "User"},
        {"namFileVersion", "0.5.4"}, {"namName", ""},      {"sampleRate", "48000"}};
    EXPECT_EQ(entry.metadata, expected);
    EXPECT_EQ(entry.name, "Kept");
    EXPECT_EQ(entry.category, "pedal");

    LibraryResource untouched = entry;
    // With no file to read, the entry must stay exactly as it was.
    EnrichNamResourceMetadata(untouched, folder / "missing.nam");
    EXPECT_EQ(untouched, entry);
}

// Opening a pipe for reading normally blocks until a writer appears, which would hang the caller.
// Only the prompt return matters here, so the result is dropped.
TEST_F(NamMetadata, ANamedPipeIsNotWaitedFor) {
    EXPECT_TRUE(raredazo::testing::ReturnsPromptlyOnNamedPipe(
        folder / "pipe.nam", [](const std::filesystem::path& path) { TryExtractNamMetadata(path); }));
}

}  // namespace
}  // namespace raredazo::test
