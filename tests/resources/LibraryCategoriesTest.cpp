/*
 * Checks how library resources get their category: from words, from model metadata, from the audio
 * of an impulse response and from its folder path. The first tests call the mapping functions
 * directly, and the audio test feeds them synthetic WAV files written to a temporary folder. The
 * last test runs the same rules through a controller: raw rows go into the store first, loading
 * then normalises them, and the results are read back from the library, the store and the session
 * log. Rows have to be stored before the load that is meant to see them.
 */
#include "engine/resources/LibraryCategories.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/controller/PluginController.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/resources/ResourceTestFiles.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using namespace controller_detail;
using raredazo::testing::TempFolder;
using raredazo::testing::WriteFile;

// Uniform noise in [-1, 1) from a fixed seed.
std::vector<float> Noise(std::size_t n, std::uint32_t seed = 7) {
    std::vector<float> x(n);
    for (float& v : x) {
        // Unsigned arithmetic wraps modulo 2^32, which is well defined, so a seed gives the same
        // sequence on every platform.
        seed = seed * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^23 gives 0 up to
        // just under 2, and subtracting 1 centres that on zero: a shifted value of 2^23 becomes
        // 0.0.
        v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 23) - 1.0f;
    }
    return x;
}

// One second of noise whose level falls by 60 dB over that second.
std::vector<float> DecayingNoise(std::uint32_t rate) {
    std::vector<float> x = Noise(rate);
    // The factor is an amplitude, so 10^(-3) at the end of the second means -60 dB. Halfway
    // through, the exponent is -1.5 and the level has fallen by 30 dB.
    for (std::size_t n = 0; n < x.size(); ++n)
        x[n] *= static_cast<float>(std::pow(10.0, -3.0 * static_cast<double>(n) / rate));
    return x;
}

// A 20 ms burst followed by silence, half a second in all.
std::vector<float> Click(std::uint32_t rate) {
    // At 48000 Hz this makes 24000 samples with a burst of 960. At the rate of 16 used further
    // down, the burst length rounds down to 0 and all 8 samples are silent.
    std::vector<float> x(rate / 2, 0.0f);
    const std::vector<float> burst = Noise(rate / 50);
    std::copy(burst.begin(), burst.end(), x.begin());
    return x;
}

// Without a file the path stays empty, so only the metadata and the requested word can decide the
// category.
LibraryResource Entry(const std::string& type, const fs::path& file = {}) {
    LibraryResource entry;
    entry.type = type;
    entry.id = "x";
    entry.filePath = file;
    return entry;
}

TEST(LibraryCategories, WordsMapToTheModelVocabulary) {
    // A null category marks a word that must not map. Case, outer spaces and the separators "_",
    // "+" and "and" are tolerated, but matching is otherwise strict: "stompbox" is known while
    // "Stomp Box" is not, and a tab between words does not count as a separator.
    const std::pair<const char*, const char*> cases[] = {
        {" Full Rig ", "full-rig"}, {"amp_cab", "full-rig"}, {"AMP+CAB", "full-rig"}, {" amp and cab ", "full-rig"},
        {"Stomp Box", nullptr},     {"stompbox", "pedal"},   {"STOMP", "pedal"},      {"IR", "cab"},
        {"Outboard", "preamp"},     {"", nullptr},           {"  ", nullptr},         {"amp\tcab", nullptr},
    };
    for (const auto& [word, category] : cases) {
        const auto mapped = MapToLibraryCategory(word);
        EXPECT_EQ(mapped.has_value(), category != nullptr) << word;
        // Both sides are checked again because a failed EXPECT does not stop the loop, and reading
        // an empty optional or comparing with a null pointer would be undefined.
        if (mapped && category) {
            EXPECT_EQ(*mapped, category) << word;
        }
    }
    EXPECT_EQ(NormalizeCategoryToken(" Full_Rig\n"), "full-rig");
}

TEST(LibraryCategories, ModelsPreferTheirMetadataAndOtherTypesKeepTheRequest) {
    auto model = Entry("nam");
    model.metadata["gear_type"] = "amp";
    EXPECT_EQ(ResolveResourceLibraryCategory(model, "pedal"), "amp");
    // With neither metadata nor a known word to go by, a model ends up as "amp".
    EXPECT_EQ(ResolveResourceLibraryCategory(Entry("nam"), "whatever"), "amp");
    EXPECT_EQ(ResolveResourceLibraryCategory(Entry("nam"), "Stomp"), "pedal");
    // All three metadata keys are now present and disagree. tone3000Category wins over gear_type
    // and gear, and its value passes through the word mapping, which turns "Full Rig" into
    // "full-rig".
    model.metadata["gear"] = "pedal";
    model.metadata["tone3000Category"] = "Full Rig";
    EXPECT_EQ(ResolveResourceLibraryCategory(model, "cab"), "full-rig");
    // For a type without a vocabulary of its own the request comes back verbatim, even when it is
    // empty.
    EXPECT_EQ(ResolveResourceLibraryCategory(Entry("wasm"), ""), "");
    EXPECT_EQ(ResolveResourceLibraryCategory(Entry("wasm"), "My Modules"), "My Modules");
}

TEST(LibraryCategories, ImpulseResponseWordsAndTags) {
    EXPECT_EQ(MapToIrLibraryCategory("Cabinets"), "cab");
    EXPECT_EQ(MapToIrLibraryCategory("Rooms"), "reverb");
    EXPECT_FALSE(MapToIrLibraryCategory("Spring"));
    // Impulse responses have a separate vocabulary: the model mapping turns "IR" into "cab", but
    // here the word says nothing.
    EXPECT_FALSE(MapToIrLibraryCategory("IR"));
    EXPECT_TRUE(IsIrLibraryCategory("cab"));
    EXPECT_FALSE(IsIrLibraryCategory("Cab"));
    // A category is not worth a tag when it is generic or already maps to a category, as "Rooms"
    // does to reverb. The same check on "Spring" below keeps the word, because it would otherwise
    // be lost.
    for (const char* generic : {"user", "Imported", "BUILT IN", "", "Rooms"})
        EXPECT_FALSE(IrCategoryToKeepAsTag(generic)) << generic;
    EXPECT_EQ(IrCategoryToKeepAsTag("\tVintage 4x12 \r\n"), "Vintage 4x12");
    EXPECT_EQ(IrCategoryToKeepAsTag("Spring"), "Spring");
}

TEST(LibraryCategories, TheAudioTellsReverbFromCabinet) {
    TempFolder folder;
    constexpr std::uint32_t rate = 48000;
    WriteFloatWav(folder / "tail.wav", DecayingNoise(rate), 1, rate);
    WriteFloatWav(folder / "click.wav", Click(rate), 1, rate);
    WriteFloatWav(folder / "zeros.wav", std::vector<float>(rate, 0.0f), 1, rate);
    // Two samples on two channels make exactly one frame, the shortest input that still gets a
    // category. The next file has one sample for two channels and so no complete frame.
    WriteFloatWav(folder / "short.wav", {0.5f, 0.25f}, 2, rate);
    WriteFloatWav(folder / "half-frame.wav", {0.5f}, 2, rate);
    std::vector<float> stereo;
    for (float v : DecayingNoise(rate)) {
        stereo.push_back(v);
        // The right channel is inverted and at half level, so the channels differ but do not
        // cancel when added: v - 0.5v leaves 0.5v.
        stereo.push_back(-0.5f * v);
    }
    WriteFloatWav(folder / "stereo.WAV", stereo, 2, rate);
    WriteFloatWav(folder / "tail.flac", DecayingNoise(rate), 1, rate);

    EXPECT_EQ(ClassifyIrFileCategory(folder / "tail.wav"), "reverb");
    EXPECT_EQ(ClassifyIrFileCategory(folder / "stereo.WAV"), "reverb");
    EXPECT_EQ(ClassifyIrFileCategory(folder / "click.wav"), "cab");
    EXPECT_EQ(ClassifyIrFileCategory(folder / "zeros.wav"), "cab");
    EXPECT_EQ(ClassifyIrFileCategory(folder / "short.wav"), "cab");
    EXPECT_FALSE(ClassifyIrFileCategory(folder / "half-frame.wav"));  // not one whole frame
    // A rate outside 8 kHz to 1 MHz is refused by the reader: no category from the audio.
    WriteFloatWav(folder / "one-hertz.wav", Click(16), 1, 1);
    EXPECT_FALSE(ClassifyIrFileCategory(folder / "one-hertz.wav"));
    // The WAV reader decides for every extension but AIFF's: a WAV named .flac still reads.
    EXPECT_EQ(ClassifyIrFileCategory(folder / "tail.flac"), "reverb");
    // Nothing was written under this name. The empty path and the folder below must likewise give
    // no category instead of an error.
    EXPECT_FALSE(ClassifyIrFileCategory(folder / "tail.aiff"));
    EXPECT_FALSE(ClassifyIrFileCategory(""));
    EXPECT_FALSE(ClassifyIrFileCategory(folder.Path()));
    // Opening a named pipe for reading normally blocks until a writer appears, so the classifier
    // has to turn away anything that is not a regular file before it opens it.
    EXPECT_TRUE(raredazo::testing::ReturnsPromptlyOnNamedPipe(
        folder / "pipe.wav", [](const fs::path& path) { EXPECT_FALSE(ClassifyIrFileCategory(path)); }));

    // The request first, then the audio, then reverb words in the request and the folder path.
    EXPECT_EQ(ResolveIrLibraryCategory(Entry("ir", folder / "tail.wav"), "Cabinets"), "cab");
    // "Spring" maps to no category, so the audio decides, and it outranks the hint of reverb in
    // the word.
    EXPECT_EQ(ResolveIrLibraryCategory(Entry("ir", folder / "click.wav"), "Spring"), "cab");
    // The file does not exist, so there is no audio to ask. "Big Hall" counts although it is not
    // the direct parent folder.
    EXPECT_EQ(ResolveIrLibraryCategory(Entry("ir", "/irs/Big Hall/x/missing.flac"), ""), "reverb");
    // When no source gives an answer, the result is "cab".
    EXPECT_EQ(ResolveIrLibraryCategory(Entry("ir", "/irs/plain/missing.wav"), "user"), "cab");
    EXPECT_EQ(ResolveIrLibraryCategory(Entry("ir", "/irs/plain/missing.wav"), "Ambience"), "reverb");
}

using StartupCategories = ControllerFixture;

TEST_F(StartupCategories, TheStartUpPassNormalisesOnceAndStoresItsChanges) {
    const fs::path resources = SettingsFolder() / "resources";
    WriteFloatWav(resources / "irs" / "spring.wav", DecayingNoise(48000), 1, 48000);
    WriteFile(resources / "models" / "m.nam", MakeNamFileText(R"({"gear_type": "pedal"})"));
    {
        // Initialize is called further down, after the rows are in the store, so that the start-up
        // pass finds them.
        MakeController(false);
        storage::JsonStore& store = controller->Store();
        EXPECT_TRUE(
            store.PutRaw("resource", "ir:a", R"({"type":"ir","id":"a","category":"Room","filePath":"irs/none.wav"})"));
        EXPECT_TRUE(
            store.PutRaw("resource", "ir:b",
                         R"({"type":"ir","id":"b","category":"My Cabs","filePath":"irs/none.wav","tags":["x"]})"));
        EXPECT_TRUE(store.PutRaw("resource", "ir:d", R"({"type":"ir","id":"d","category":"cab"})"));
        EXPECT_TRUE(store.PutRaw("resource", "nam:m",
                                 R"({"type":"nam","id":"m","category":"pedal","filePath":"models/m.nam"})"));
        EXPECT_TRUE(store.PutRaw("resource", "wasm:w", R"({"type":"wasm","id":"w","category":"Odd"})"));
        controller->Initialize();
    }
    const std::string marker = "Normalized resource categories or NAM metadata at startup: ";
    // The three changed rows are ir:a, whose "Room" becomes reverb, ir:b, which becomes cab and
    // gains a tag, and nam:m, which gains metadata from its file. ir:d and wasm:w are already in
    // line and must not be counted.
    EXPECT_NE(SessionLog().find(marker + "3"), std::string::npos) << SessionLog();
    // A stored "Spring" is classified from its file and kept as a tag.
    EXPECT_TRUE(controller->Store().PutRaw(
        "resource", "ir:c", R"({"type":"ir","id":"c","category":"Spring","filePath":"irs/spring.wav"})"));
    controller->LoadResourceLibraries();
    EXPECT_NE(SessionLog().find(marker + "1"), std::string::npos);

    ResourceLibrary& library = controller->resourceLibrary;
    EXPECT_EQ(library.LookupResource("ir", "a")->category, "reverb");
    // "Room" is fully expressed by the category reverb, so no tag is left behind. "My Cabs" is not
    // a known word, so it survives as a tag after the existing "x".
    EXPECT_TRUE(library.LookupResource("ir", "a")->tags.empty());
    EXPECT_EQ(library.LookupResource("ir", "b")->category, "cab");
    EXPECT_EQ(library.LookupResource("ir", "b")->tags, (std::vector<std::string>{"x", "My Cabs"}));
    EXPECT_EQ(library.LookupResource("ir", "c")->category, "reverb");
    EXPECT_EQ(library.LookupResource("ir", "c")->tags, (std::vector<std::string>{"Spring"}));
    EXPECT_EQ(library.LookupResource("nam", "m")->metadata.at("namFileVersion"), "0.5.4");
    EXPECT_EQ(library.LookupResource("wasm", "w")->category, "Odd");
    // The change must reach the store and not only the library in memory. The path is still
    // relative there, as it was put in.
    const auto stored = controller->Store().Get("resource", "ir:c");
    EXPECT_EQ((*stored)["category"], "reverb");
    EXPECT_EQ((*stored)["filePath"], "irs/spring.wav");

    // Everything is in line now: a second pass changes and logs nothing.
    const std::size_t before = SessionLog().size();
    controller->LoadResourceLibraries();
    // The search starts at the old end of the log because the marker already occurs earlier, from
    // the two passes before.
    EXPECT_EQ(SessionLog().find(marker, before), std::string::npos);
}

}  // namespace
}  // namespace raredazo::test
