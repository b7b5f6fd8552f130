// The factory archives the build makes (tools/factory-content from factory/):
// what a fresh profile gets from them, and that every preset in them sounds.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/FileIO.h"
#include "tests/controller/ControllerFixture.h"
#include "tests/support/SignalGenerators.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kDefaultTitle = "Black Album (Full Rig)";
constexpr double kRate = 48000.0;
constexpr int kBlock = 128;

double RmsDb(const std::vector<float>& signal, std::size_t from = 0) {
    double sum = 0.0;
    for (std::size_t i = from; i < signal.size(); ++i) sum += static_cast<double>(signal[i]) * signal[i];
    const double mean = sum / static_cast<double>(std::max<std::size_t>(1, signal.size() - from));
    return 10.0 * std::log10(std::max(mean, 1e-30));
}

// A fresh profile whose resource root is the build's factory content folder,
// as the program's "resources" folder beside it would hold it.
class FactoryContent : public ControllerFixture {
protected:
    void SetUp() override {
        ControllerFixture::SetUp();
        host.assetsPath = QM_FACTORY_CONTENT_DIR;
    }

    // An open-string riff, E2 A2 D3 G3 B3 E4 half a second apart, peaking at
    // -10 dBFS like a guitar's direct signal.
    static std::vector<float> Riff(std::size_t frames) {
        return PluckedStrings<float>({82.41, 110.0, 146.83, 196.0, 246.94, 329.63}, kRate, 0.5, frames, 0.316);
    }

    // Renders the input (the same on both channels) through the controller in
    // blocks; returns the left output.
    std::vector<float> Render(const std::vector<float>& input) {
        std::vector<float> out(input.size());
        std::vector<float> left(kBlock), right(kBlock);
        for (std::size_t start = 0; start < input.size(); start += kBlock) {
            const int n = static_cast<int>(std::min<std::size_t>(kBlock, input.size() - start));
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), n, left.begin());
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(start), n, right.begin());
            float* in[2] = {left.data(), right.data()};
            float* o[2] = {left.data(), right.data()};
            EXPECT_TRUE(controller->ProcessAudio(in, o, n));
            std::copy_n(left.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(start));
        }
        return out;
    }

    std::vector<json> PresetLists() {
        std::vector<json> lists;
        for (const json& message : host.SentJson())
            if (message["type"] == "presetList") lists.push_back(message);
        return lists;
    }
};

TEST_F(FactoryContent, AFreshProfileListsTheFactoryPresetsAndOpensOnTheDefault) {
    MakeController();
    LoadPage();
    controller->HandleUIMessage(R"({"type":"getPresetList"})");

    const std::vector<json> lists = PresetLists();
    ASSERT_FALSE(lists.empty());
    std::vector<std::string> factoryNames;
    for (const json& entry : lists.back()["presets"])
        if (entry["source"] == "factory") factoryNames.push_back(entry["name"]);
    EXPECT_GE(factoryNames.size(), 16u);
    EXPECT_NE(std::find(factoryNames.begin(), factoryNames.end(), kDefaultTitle), factoryNames.end());

    ASSERT_TRUE(controller->workingPreset);
    EXPECT_EQ(controller->workingPreset->name, kDefaultTitle);
    EXPECT_EQ(controller->activePresetId, controller->workingPreset->id);
    EXPECT_TRUE(controller->activeFactoryPresetIds.count(controller->activePresetId));
    const std::string log = SessionLog();
    EXPECT_NE(log.find(std::string("Loaded configured default preset: ") + kDefaultTitle), std::string::npos);
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;

    // The player hears the rig, not the dry guitar.
    controller->Prepare(kRate, kBlock);
    const std::vector<float> dry = Riff(static_cast<std::size_t>(3 * kRate));
    const std::vector<float> wet = Render(dry);
    ASSERT_TRUE(std::all_of(wet.begin(), wet.end(), [](float v) { return std::isfinite(v); }));
    const double dryDb = RmsDb(dry);
    const double wetDb = RmsDb(wet);
    double difference = 0.0;
    for (std::size_t i = 0; i < dry.size(); ++i)
        difference += (static_cast<double>(wet[i]) - dry[i]) * (static_cast<double>(wet[i]) - dry[i]);
    const double differenceDb = 10.0 * std::log10(difference / static_cast<double>(dry.size()));
    std::cout << "[factory] " << kDefaultTitle << ": first render " << wetDb << " dBFS RMS against the dry " << dryDb
              << " dBFS (" << wetDb - dryDb << " dB); wet minus dry " << differenceDb << " dBFS\n";
    EXPECT_GT(wetDb, dryDb - 20.0);
    // Not the dry signal passed through: what differs is about as loud as the input.
    EXPECT_GT(differenceDb, dryDb - 3.0);
}

TEST_F(FactoryContent, EveryFactoryPresetLoadsItsImpulsesAndSounds) {
    MakeController();
    controller->Prepare(kRate, kBlock);
    ASSERT_GE(controller->factoryArchivePresets.size(), 16u);
    const std::vector<float> dry = Riff(static_cast<std::size_t>(2 * kRate));
    const double dryDb = RmsDb(dry);
    const std::vector<float> silence(static_cast<std::size_t>(0.5 * kRate), 0.0f);

    std::vector<std::string> ids;
    for (const auto& [id, preset] : controller->factoryArchivePresets) ids.push_back(id);
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const Preset& preset = controller->factoryArchivePresets.at(id);
        // Every impulse the preset names is installed where the library finds it.
        for (const GraphNode& node : preset.graph.nodes)
            for (const ResourceRef& ref : node.resources) {
                const auto file = controller->ResolveResourceRef(ref);
                ASSERT_TRUE(file) << node.id << " names " << ref.resourceId;
                EXPECT_FALSE(util::ReadFileBytes(*file).empty()) << *file;
            }

        host.ClearSent();
        controller->HandleUIMessage(json{{"type", "loadPreset"}, {"presetId", id}}.dump());
        ASSERT_EQ(controller->workingPreset->id, id);
        controller->OnIdle();
        // The switch's cross-fade and the last preset's tails pass first.
        Render(silence);
        const std::vector<float> wet = Render(dry);
        ASSERT_TRUE(std::all_of(wet.begin(), wet.end(), [](float v) { return std::isfinite(v); }));
        const double wetDb = RmsDb(wet);
        std::cout << "[factory] " << preset.name << ": " << wetDb << " dBFS RMS, " << wetDb - dryDb
                  << " dB against the dry input\n";
        // Neither silent nor far louder than the guitar itself.
        EXPECT_GT(wetDb, dryDb - 20.0);
        EXPECT_LT(wetDb, dryDb + 20.0);
    }
    EXPECT_EQ(SessionLog().find("ERROR"), std::string::npos);
}

// The tool gives the same bytes on every run, and the staged archives are
// what it gives.
TEST_F(FactoryContent, TheArchivesAreMadeReproducibly) {
    std::vector<fs::path> sources;
    for (const fs::directory_entry& entry : fs::directory_iterator(QM_FACTORY_SOURCES_DIR))
        if (entry.path().extension() == ".json") sources.push_back(entry.path());
    std::sort(sources.begin(), sources.end());
    ASSERT_FALSE(sources.empty());

    auto build = [&](const fs::path& folder) {
        std::string command = std::string("\"") + QM_FACTORY_CONTENT_TOOL + "\" \"" + folder.string() + "\"";
        for (const fs::path& source : sources) command += " \"" + source.string() + "\"";
        return std::system(command.c_str());
    };
    const fs::path first = home.Path() / "first";
    const fs::path second = home.Path() / "second";
    ASSERT_EQ(build(first), 0);
    ASSERT_EQ(build(second), 0);

    const fs::path staged = fs::path(QM_FACTORY_CONTENT_DIR) / "presets" / "factory";
    std::size_t archives = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(first)) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::vector<std::uint8_t> bytes = util::ReadFileBytes(entry.path());
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes, util::ReadFileBytes(second / entry.path().filename()));
        EXPECT_EQ(bytes, util::ReadFileBytes(staged / entry.path().filename()));
        ++archives;
    }
    EXPECT_EQ(archives, sources.size());
}

}  // namespace
}  // namespace raredazo::test
