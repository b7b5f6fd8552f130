/*
 * Checks how the bytes of a preset archive, a zip with one JSON document and optional resource
 * files, become presets, resources, blends and folders, and how single entries are pulled out of a
 * zip. Most tests build an archive, hand it to Parse and compare the archive and the error text
 * that come back together. The later ones set tight limits or patch entry headers to see that a
 * bad archive is refused. The tests share no state.
 */
#include <gtest/gtest.h>

#include "engine/archives/ArchiveZip.h"
#include "engine/archives/PresetArchiveReader.h"
#include "tests/controller/PresetTestSupport.h"
#include "tests/support/ZipFixtures.h"

namespace raredazo::test {
namespace {

using controller_detail::ExtractFirstZipEntryWithExtension;
using controller_detail::ExtractZipEntry;
using controller_detail::ParsedFactoryPresetArchive;
using controller_detail::ParseFactoryPresetArchive;
using controller_detail::ReadArchiveEffectPresets;
using nlohmann::json;

json PresetJson(const std::string& id, const std::string& name) {
    return PresetDocument(GainChainPreset(id, name));
}

// Keeps both results of one parse side by side, because the table test holds them to one rule: an
// archive is present exactly when the error text is empty.
struct Outcome {
    std::optional<ParsedFactoryPresetArchive> archive;
    std::string error;
};

// The file name of the default path is part of one expected error, so the two must change
// together. Its folders do not appear there.
Outcome Parse(const std::vector<std::uint8_t>& bytes,
              const std::filesystem::path& path = "/x/y/My Rig.quillmoor.presets",
              const controller_detail::PresetArchiveLimits& limits = {}) {
    Outcome outcome;
    outcome.archive = ParseFactoryPresetArchive(path, bytes, outcome.error, limits);
    return outcome;
}

TEST(PresetArchiveReader, ReadsTheChosenDocumentOrFailsWithItsText) {
    const json single = {{"preset", PresetJson("a", "A")}};
    const json bundle = {{"presets", json::array({PresetJson("b", "B"), PresetJson("c", "C")})}};
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string error;
        std::size_t presets;
    };
    // preset.json is preferred to presets.json, with no fallback when it lacks a preset, even if
    // presets.json is valid. Entry names match without regard to case, but only at the top level.
    // An empty presets list is an error, while a list of two non-objects reads as an archive with
    // zero presets, so callers must handle that count themselves.
    const Case cases[] = {
        {"not a zip", std::vector<std::uint8_t>{'n', 'o', 'p', 'e'}, "Invalid zip archive", 0},
        {"empty bytes", {}, "Invalid zip archive", 0},
        {"both entries: the single one wins",
         MakeZip({{"preset.json", single.dump()}, {"presets.json", bundle.dump()}}), "", 1},
        {"preset.json without a preset, presets.json valid",
         MakeZip({{"preset.json", json({{"presets", bundle["presets"]}}).dump()}, {"presets.json", bundle.dump()}}),
         "Archive has no preset data", 0},
        {"upper-case name at the top level", MakeZip({{"PRESET.JSON", single.dump()}}), "", 1},
        {"only inside a folder", MakeZip({{"sub/preset.json", single.dump()}}),
         "Archive is missing preset.json or presets.json", 0},
        {"a top-level array", MakeZip({{"presets.json", "[1,2]"}}), "Archive JSON is invalid", 0},
        {"bundle of non-objects", MakeZip({{"presets.json", R"({"presets":[1,"x"]})"}}), "", 0},
        {"empty bundle", MakeZip({{"presets.json", R"({"presets":[]})"}}), "Archive has no presets data", 0},
        {"bundle", MakePresetArchive(bundle, false), "", 2},
        {"unreadable preset", MakeZip({{"presets.json", R"({"presets":[{"name":7}]})"}}),
         "Failed to parse preset JSON from archive My Rig.quillmoor.presets", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = Parse(c.bytes);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.archive.has_value(), c.error.empty());
        if (outcome.archive) {
            EXPECT_EQ(outcome.archive->presets.size(), c.presets);
        }
    }
    EXPECT_EQ(Parse(MakeZip({{"preset.json", single.dump()}, {"presets.json", bundle.dump()}})).archive->presets[0].id,
              "a");
}

TEST(PresetArchiveReader, AJsonCommentFailsWithTheParsersOwnMessage) {
    // nlohmann::json rejects comments unless told to accept them. A syntax error must carry the
    // parser's text, while a document that parses but has the wrong top-level type gets the fixed
    // text.
    const Outcome outcome = Parse(MakeZip({{"presets.json", "/* no */ {}"}}));
    EXPECT_FALSE(outcome.archive);
    EXPECT_NE(outcome.error.find("parse error"), std::string::npos) << outcome.error;
    EXPECT_NE(outcome.error, "Archive JSON is invalid");
}

TEST(PresetArchiveReader, ResourcesBlendsFoldersAndToneReferences) {
    // Of the five resource elements three survive: the one without a type and the bare number 7
    // are dropped without an error.
    const json document = {
        {"presets", json::array({PresetJson("p", "P")})},
        {"resources", json::array({{{"id", "amp"}, {"type", "nam"}, {"fileName", "models/amp.nam"}, {"hash", "h"}},
                                   {{"id", "twin"}, {"type", "nam"}, {"fileName", "models/amp.nam"}, {"name", "T"}},
                                   {{"id", "empty"}, {"type", "ir"}, {"fileName", "e.wav"}},
                                   {{"id", "untyped"}, {"fileName", "models/amp.nam"}},
                                   7})},
        {"blends", json::array({3, {{"id", "b1"}}})},
        {"presetFolders", {{"name", "not an array"}}},
        {"tone3000Resources", json::array({json::object(), json::object()})}};
    const Outcome outcome = Parse(MakePresetArchive(document, false, {{"models/amp.nam", "AMP"}, {"e.wav", ""}}));
    ASSERT_TRUE(outcome.archive) << outcome.error;
    const ParsedFactoryPresetArchive& archive = *outcome.archive;
    ASSERT_EQ(archive.resources.size(), 3u);
    // The first descriptor has no name, so its id stands in for it.
    EXPECT_EQ(archive.resources[0].name, "amp");
    EXPECT_EQ(archive.resources[0].hash, "h");
    EXPECT_EQ(archive.resources[1].name, "T");
    EXPECT_EQ(std::string(archive.resources[1].data.begin(), archive.resources[1].data.end()), "AMP");
    // A file of zero bytes is a valid resource, not a missing one.
    EXPECT_TRUE(archive.resources[2].data.empty());
    EXPECT_EQ(archive.blends, std::vector<json>{json({{"id", "b1"}})});
    EXPECT_EQ(archive.presetFolders, json::array());
    EXPECT_EQ(archive.tone3000ResourceCount, 2u);
    EXPECT_EQ(archive.effectPresets, json::object());
}

TEST(PresetArchiveReader, AnUnusedDescriptorsMissingFileFailsTheArchive) {
    const json document = {{"preset", PresetJson("p", "P")},
                           {"resources", json::array({{{"id", "x"}, {"type", "nam"}, {"fileName", "Amp 1.nam"}}})}};
    // No files are packed, so the descriptor points at nothing. One such gap fails the whole
    // archive instead of dropping the resource, and the text puts the resources/ folder in front
    // of the descriptor's fileName.
    const Outcome outcome = Parse(MakePresetArchive(document, true));
    EXPECT_FALSE(outcome.archive);
    EXPECT_EQ(outcome.error, "Archive resource missing: resources/Amp 1.nam");
}

TEST(PresetArchiveReader, AWronglyTypedDescriptorMemberThrows) {
    const json document = {{"preset", PresetJson("p", "P")},
                           {"resources", json::array({{{"id", 4}, {"type", "nam"}, {"fileName", "a.nam"}}})}};
    std::string error;
    // The file a.nam is packed, so only the numeric id is wrong. It surfaces as an exception and
    // not as error text, so callers need a catch as well as a check of the result.
    EXPECT_THROW(ParseFactoryPresetArchive("a.preset", MakePresetArchive(document, true, {{"a.nam", "A"}}), error),
                 nlohmann::json::type_error);
}

TEST(PresetArchiveReader, ImportedPresetsAreSanitised) {
    Preset preset = GainChainPreset("p", "P");
    preset.graph.nodes[0].id = "amp 1";
    // Edges refer to nodes by id, so both edges at this node must follow the rename for the graph
    // to hang together before it is packed.
    preset.graph.edges[0].to = "amp 1";
    preset.graph.edges[1].from = "amp 1";
    // The scene gets its copy of the graph before the resource reference is added, so it holds the
    // odd id but not the file path.
    preset.scenes[0].graph = preset.graph;
    ResourceRef ref;
    ref.resourceType = "nam";
    ref.resourceId = "amp";
    ref.filePath = "/home/someone/amp.nam";
    preset.graph.nodes[1].resources.push_back(ref);
    const Outcome outcome = Parse(MakePresetArchive({{"preset", PresetDocument(preset)}}, true));
    ASSERT_TRUE(outcome.archive) << outcome.error;
    const Preset& read = outcome.archive->presets[0];
    // The id with a space is replaced by one of 36 characters, the length of a UUID in text form.
    // Edges and the scene's copy must get the same new id, or they would point at a node that no
    // longer exists.
    EXPECT_EQ(read.graph.nodes[0].id.size(), 36u);
    EXPECT_EQ(read.graph.edges[0].to, read.graph.nodes[0].id);
    EXPECT_EQ(read.scenes[0].graph.nodes[0].id, read.graph.nodes[0].id);
    for (const GraphNode& node : read.graph.nodes)
        for (const ResourceRef& r : node.resources) EXPECT_TRUE(r.filePath.empty());
}

TEST(ArchiveEffectPresets, ReadingKeepsWellFormedPresetsOnly) {
    EXPECT_EQ(ReadArchiveEffectPresets(json::array({1})), json::object());
    EXPECT_EQ(ReadArchiveEffectPresets("text"), json::object());
    // Dropped here are the list under the empty key, the preset with an empty name and the "eq"
    // value. Preset "b" keeps the parameters 3 and 0.5 but loses the boolean and the string, its
    // resource loses filePath and embeddedId, the 5 beside it goes, and its config keeps the text
    // value but not the number 4.
    const json value = {{"", json::array({{{"id", "a"}, {"name", "A"}}})},
                        {"amp", json::array({{{"id", "a"}, {"name", ""}},
                                             {{"id", "b"},
                                              {"name", "B"},
                                              {"parameters", {{"gain", 3}, {"on", true}, {"mode", "x"}, {"mix", 0.5}}},
                                              {"resources", json::array({{{"resourceType", "nam"},
                                                                          {"resourceId", "m"},
                                                                          {"filePath", "/inside/archive.nam"},
                                                                          {"embeddedId", "e"}},
                                                                         5})},
                                              {"config", {{"blendId", "bl"}, {"n", 4}}}}})},
                        {"eq", "not a list"}};
    const json cleaned = ReadArchiveEffectPresets(value);
    EXPECT_EQ(cleaned,
              json({{"amp", json::array({{{"id", "b"},
                                          {"name", "B"},
                                          {"parameters", {{"gain", 3}, {"mix", 0.5}}},
                                          {"resources", json::array({{{"resourceType", "nam"}, {"resourceId", "m"}}})},
                                          {"config", {{"blendId", "bl"}}}}})}}));
    // The reader keeps the archive's cleaned effect presets.
    const Outcome outcome =
        Parse(MakePresetArchive({{"preset", PresetJson("p", "P")}, {"effectPresets", value}}, true));
    ASSERT_TRUE(outcome.archive);
    EXPECT_EQ(outcome.archive->effectPresets, cleaned);
}

TEST(ArchiveZip, ExtractingSingleEntries) {
    // The order of entries matters: the search takes the first match in the zip, so Models/Amp.NAM
    // wins over later.nam, and the extension matches despite its upper case.
    const std::vector<std::uint8_t> zip = MakeZip(
        {{"Models/", ""}, {"readme.txt", "r"}, {"Models/Amp.NAM", "model"}, {"later.nam", "later"}, {"empty.bin", ""}});
    const auto first = ExtractFirstZipEntryWithExtension(zip, {".nam", ".json"});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, "Models/Amp.NAM");
    EXPECT_EQ(std::string(first->second.begin(), first->second.end()), "model");
    // The folder entry Models/ comes first in the zip but is passed over.
    EXPECT_EQ(ExtractFirstZipEntryWithExtension(zip, {""})->first, "readme.txt");
    EXPECT_FALSE(ExtractFirstZipEntryWithExtension({}, {".nam"}));
    EXPECT_FALSE(ExtractFirstZipEntryWithExtension(zip, {".wav"}));
    ASSERT_TRUE(ExtractZipEntry(zip, "models/amp.nam"));
    // An empty entry gives an empty vector, which differs from the empty optional for a name that
    // is not there.
    EXPECT_EQ(ExtractZipEntry(zip, "EMPTY.BIN"), std::vector<std::uint8_t>{});
    EXPECT_FALSE(ExtractZipEntry(zip, "Amp.NAM"));
    EXPECT_FALSE(ExtractZipEntry({1, 2, 3}, "readme.txt"));

    // A damaged first match ends the search.
    std::vector<std::uint8_t> damaged = MakeZip({{"a.nam", std::string(4000, 'a')}, {"b.nam", "b"}});
    // The entry holds 4000 bytes but now declares 10, so reading it fails.
    ASSERT_TRUE(PatchDeclaredSize(damaged, "a.nam", 10));
    EXPECT_FALSE(ExtractFirstZipEntryWithExtension(damaged, {".nam"}));
}

// Archives come from outside: every bound holds whatever the headers claim.
TEST(ArchiveZip, HostileArchivesFailWithinTheirBounds) {
    const json single = {{"preset", PresetJson("p", "P")}};
    const json withResource = {{"preset", PresetJson("p", "P")},
                               {"resources", json::array({{{"id", "m"}, {"type", "nam"}, {"fileName", "m.nam"}}})}};
    json twice = withResource;
    twice["resources"].push_back({{"id", "n"}, {"type", "nam"}, {"fileName", "m.nam"}});
    controller_detail::PresetArchiveLimits small;
    small.zip.maxEntryBytes = 1000;
    // Sized from the larger of the two resource documents, so that both pass this bound and the
    // checks below meet the entry and total bounds instead.
    small.maxDocumentBytes = twice.dump().size() + 10;
    // The document counts towards the total as well, which leaves about 1510 bytes for resources.
    // Two copies of 800 bytes make 1600 and fail, two of 700 make 1400 and fit, and each copy
    // alone stays under the entry bound of 1000.
    small.zip.maxTotalBytes = small.maxDocumentBytes + 1500;

    // An entry inflating past the per-entry bound (the compressed form is tiny).
    EXPECT_EQ(Parse(MakePresetArchive(withResource, true, {{"m.nam", std::string(5000, 0)}}), "a", small).error,
              "Archive resource missing: resources/m.nam");
    // Two copies of one file past the total bound.
    EXPECT_EQ(Parse(MakePresetArchive(twice, true, {{"m.nam", std::string(800, 1)}}), "a", small).error,
              "Archive resource missing: resources/m.nam");
    EXPECT_TRUE(Parse(MakePresetArchive(twice, true, {{"m.nam", std::string(700, 1)}}), "a", small).archive);
    // A document past its bound.
    json big = single;
    big["padding"] = std::string(small.maxDocumentBytes, 'x');
    EXPECT_EQ(Parse(MakePresetArchive(big, true), "a", small).error, "Archive JSON is invalid");

    // A header that understates what the entry inflates to.
    std::vector<std::uint8_t> lying = MakePresetArchive(withResource, true, {{"m.nam", std::string(5000, 'z')}});
    ASSERT_TRUE(PatchDeclaredSize(lying, "resources/m.nam", 100));
    // The default limits apply here, so the refusal comes from declaring 100 bytes for 5000 and
    // not from the small bounds above.
    EXPECT_EQ(Parse(lying).error, "Archive resource missing: resources/m.nam");
    // And one that overstates it.
    std::vector<std::uint8_t> boasting = MakePresetArchive(withResource, true, {{"m.nam", "abc"}});
    ASSERT_TRUE(PatchDeclaredSize(boasting, "resources/m.nam", 200'000'000));
    EXPECT_EQ(Parse(boasting).error, "Archive resource missing: resources/m.nam");

    // An encrypted entry cannot be decompressed.
    EXPECT_EQ(Parse(MakeZip({{"preset.json", single.dump()}, {"resources/m.nam", "M", false, "secret"}}), "a").error,
              "");
    // The check above passes because its document lists no resources, so the encrypted entry is
    // not needed. This document names it, and the failure reads like a missing file.
    const Outcome encrypted =
        Parse(MakeZip({{"preset.json", withResource.dump()}, {"resources/m.nam", "M", false, "pw"}}));
    EXPECT_EQ(encrypted.error, "Archive resource missing: resources/m.nam");

    // A document nested beyond any preset's needs.
    std::string deep = R"({"preset":)" + PresetJson("p", "P").dump() + R"(,"x":)" + std::string(100'000, '[') +
                       std::string(100'000, ']') + "}";
    // The nesting sits in an extra member beside a complete preset, so the limit covers the whole
    // document.
    EXPECT_NE(Parse(MakeZip({{"preset.json", deep}})).error.find("nested deeper than 512 levels"), std::string::npos);
}

TEST(ArchiveZip, TooManyEntriesIsNotAnArchive) {
    std::vector<ZipEntry> entries{{"preset.json", json({{"preset", PresetJson("p", "P")}}).dump()}};
    // With preset.json this makes 100,001 entries. The document itself is valid, so the refusal
    // comes from the number of entries alone.
    for (int i = 0; i < 100'000; ++i) entries.push_back({"f" + std::to_string(i), "", true});
    const std::vector<std::uint8_t> zip = MakeZip(entries);
    EXPECT_EQ(Parse(zip).error, "Invalid zip archive");
    EXPECT_FALSE(ExtractZipEntry(zip, "preset.json"));
}

TEST(ArchiveZip, EntryNamesOnlyFindEntries) {
    // Names that would climb out of a folder, are absolute or hold a NUL byte
    // find at most their own entry; no path is formed from them here.
    for (const std::string& name :
         {std::string("../../x.nam"), std::string("/abs/x"), std::string("a\0../b.nam", 10)}) {
        SCOPED_TRACE(name);
        const json document = {{"preset", PresetJson("p", "P")},
                               {"resources", json::array({{{"id", "m"}, {"type", "nam"}, {"fileName", name}}})}};
        // The entry is packed under the part of the name before the NUL byte, "a" in the third
        // case. A lookup that stopped at the NUL would find it, so the failure shows that the full
        // name counts.
        const Outcome outcome = Parse(MakePresetArchive(document, true, {{name.substr(0, name.find('\0')), "M"}}));
        if (name.find('\0') != std::string::npos) {
            EXPECT_EQ(outcome.error, "Archive resource missing: resources/" + name);
        } else {
            ASSERT_TRUE(outcome.archive) << outcome.error;
            // The name is handed on unchanged, climbing parts included, so code that writes a
            // resource to disk must form its own path.
            EXPECT_EQ(outcome.archive->resources[0].fileName, name);
        }
    }
}

}  // namespace
}  // namespace raredazo::test
