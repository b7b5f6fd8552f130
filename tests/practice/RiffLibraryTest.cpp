/*
 * Checks how riff takes are stored, listed, previewed and deleted, and how demo clips are found
 * and rendered through the effect chain. Most riff tests import noise as the held take, save it,
 * and then compare three views of it: the file on disk, the document in the store, and the library
 * state sent to the host. Saving uses up the held take, so a later step that needs one imports
 * again. Some tests edit the stored document or the index directly to bring in values that the
 * requests would not write. The demo tests work on a temporary assets folder and answer the save
 * dialog in advance.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/foundation/FileIO.h"
#include "engine/practice/RiffTakePaths.h"
#include "tests/practice/PracticeTestSignals.h"
#include "tests/practice/RiffFixture.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using RiffLibrary = RiffFixture;

// A 4/4 bar at 120 BPM lasts 2 s, so 480000 frames at 48 kHz are 10 s or 5 bars, and an empty take
// still counts as 1. With a beat unit of 1 a beat is a whole note of 2 s, so 384000 frames (8 s)
// fill one bar of four.
TEST(RiffTakePaths, BarsAndPathForms) {
    using namespace controller_detail;
    EXPECT_EQ(ComputeBarsFromFrames(96000, 48000, 120, 4, 4), 1);
    EXPECT_EQ(ComputeBarsFromFrames(480000, 48000, 120, 4, 4), 5);
    EXPECT_EQ(ComputeBarsFromFrames(0, 48000, 120, 4, 4), 1);
    EXPECT_EQ(ComputeBarsFromFrames(384000, 48000, 120, 4, 0), 1);  // a beat unit of 0 counts as 1
    // A segment counts as climbing when it is exactly "..": a name that merely starts with two
    // dots is fine, and an absolute path is not judged by this check.
    EXPECT_TRUE(HasUnsafeRelativeSegments("a/../b"));
    EXPECT_FALSE(HasUnsafeRelativeSegments("a/..b"));
    EXPECT_FALSE(HasUnsafeRelativeSegments("/x/../y"));
    raredazo::testing::TempFolder root;
    const fs::path library = root.Path() / "lib";
    fs::create_directories(library / "r1" / "takes");
    // A path under the library is stored relative to it and joined again on reading; one outside
    // stays absolute. A relative path that climbs out comes back unchanged instead of being joined
    // to the library. The take files need not exist for this.
    EXPECT_EQ(BuildRiffTakePathForStorage(library / "r1/takes/t.wav", library), fs::path("r1/takes/t.wav"));
    EXPECT_EQ(ResolveRiffTakePathForRuntime("r1/takes/t.wav", library), library / "r1/takes/t.wav");
    EXPECT_EQ(BuildRiffTakePathForStorage(root.Path() / "sibling/t.wav", library), root.Path() / "sibling/t.wav");
    EXPECT_EQ(ResolveRiffTakePathForRuntime("../x.wav", library), fs::path("../x.wav"));
}

TEST_F(RiffLibrary, SavedTakesAreStoredRelativeListedAbsoluteAndReadByANewController) {
    const std::vector<float> l = Noise(24000, 11), r = Noise(24000, 12);
    Import(util::EncodeStereo16BitWav(l, r, 48000), {{"patternId", "p7"}});
    // The empty title is kept as sent in the riff, while the file name falls back to "New_Riff".
    Send({{"type", "saveRiffTake"}, {"riffId", ".."}, {"title", ""}, {"tags", {"a"}}, {"favorite", true}});
    const json saved = Sent("riffSaved").back();
    const std::string riffId = saved["riffId"];
    EXPECT_EQ(riffId.rfind("riff-", 0), 0u);  // ".." is not a folder name: a new id
    const fs::path folder = SettingsFolder() / "riff-library";
    const fs::path file = saved["path"].get<std::string>();
    EXPECT_EQ(file.parent_path(), folder / "takes" / riffId);
    EXPECT_EQ(file.filename().string().rfind("New_Riff_take-", 0), 0u);
    const json stored = *controller->Store().Get("document", "riff-library");
    // The store holds the path relative to the library folder, with forward slashes, and the
    // listing sent to the host turns it into an absolute one. This is what lets the library folder
    // be changed without rewriting the takes.
    EXPECT_EQ(stored["riffs"][0]["takes"][0]["filePath"], "takes/" + riffId + "/" + file.filename().string());
    const json listed = Sent("riffLibraryState").back();
    EXPECT_EQ(listed["library"]["riffs"][0]["takes"][0]["filePath"], file.string());
    EXPECT_EQ(listed["library"]["riffs"][0]["title"], "");
    EXPECT_EQ(listed["library"]["riffs"][0]["favorite"], true);
    EXPECT_EQ(listed["library"]["riffs"][0]["takes"][0]["patternId"], "p7");
    // Saving used up the held take, so the capture part of the state has no take id.
    EXPECT_EQ(listed["capture"]["active"], false);
    EXPECT_EQ(listed["capture"]["takeId"], "");
    const std::string takeId = saved["takeId"];

    // A second take in the same riff.
    Import(util::EncodeStereo16BitWav(r, l, 48000));
    Send({{"type", "saveRiffTake"}, {"riffId", riffId}});
    const json riff = Sent("riffLibraryState").back()["library"]["riffs"][0];
    EXPECT_EQ(riff["takes"].size(), 2u);
    // A save that sends no title writes the default "New Riff" over the empty one, and the newest
    // take becomes the preferred one.
    EXPECT_EQ(riff["title"], "New Riff");
    EXPECT_EQ(riff["preferredTakeId"], Sent("riffSaved").back()["takeId"]);

    // Another controller on the same folder lists it and loads it bit-exact.
    controller.reset();
    MakeController();
    host.ClearSent();
    Send({{"type", "getRiffLibrary"}});
    ASSERT_EQ(Sent("riffLibraryState").back()["library"]["riffs"].size(), 1u);
    Send({{"type", "loadRiffTakeForEdit"}, {"takeId", takeId}});
    const json loaded = Sent("riffCaptureStopped").back();
    EXPECT_EQ(loaded["source"], "editLoad");
    EXPECT_EQ(loaded["originalTakeId"], takeId);
    // Loading for edit makes a new held take with its own id; originalTakeId is the link back to
    // the saved one.
    EXPECT_NE(loaded["takeId"], takeId);
    // 16-bit storage rounds the noise, so the expected samples take the same trip through the
    // encoder and decoder before they are compared exactly.
    const auto decoded = util::DecodePcmWav(util::EncodeStereo16BitWav(l, r, 48000));
    ASSERT_EQ(controller->riffCapture->left.size(), decoded->samples[0].size());
    for (std::size_t i = 0; i < decoded->samples[0].size(); ++i) {
        ASSERT_EQ(controller->riffCapture->left[i], static_cast<float>(decoded->samples[0][i]));
        ASSERT_EQ(controller->riffCapture->right[i], static_cast<float>(decoded->samples[1][i]));
    }
}

// The riff ends up with three takes: one real file in its own folder and two entries that point
// elsewhere. The delete must drop the riff and its folder but leave keep.wav alone.
TEST_F(RiffLibrary, DeletingRemovesOnlyFilesInsideTakes) {
    raredazo::testing::TempFolder outside;
    const fs::path keep = outside.Path() / "keep.wav";
    const std::vector<float> x = Noise(4800, 5);
    ASSERT_TRUE(util::WriteStereo16BitWav(keep, x, x, 48000));
    Import(util::EncodeStereo16BitWav(x, x, 48000));
    Send({{"type", "saveRiffTake"}, {"riffId", "r1"}});
    const fs::path inside = Sent("riffSaved").back()["path"].get<std::string>();
    // A riff whose index entry names a file outside the library.
    {
        // The index is shared state guarded by this mutex, and the lock is released before the
        // delete request is sent.
        std::lock_guard lock(controller->riffLibraryMutex);
        controller->riffLibraryIndex["riffs"][0]["takes"].push_back({{"id", "take-x"}, {"filePath", keep.string()}});
        controller->riffLibraryIndex["riffs"][0]["takes"].push_back({{"id", "take-y"}, {"filePath", "../keep.wav"}});
    }
    Send({{"type", "deleteRiff"}, {"riffId", "r1"}});
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_FALSE(fs::exists(inside.parent_path()));
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_TRUE(Sent("riffLibraryState").back()["library"]["riffs"].empty());
}

TEST_F(RiffLibrary, MarksFavouritesAndPathErrors) {
    const std::vector<float> x = Noise(4800, 6);
    Import(util::EncodeStereo16BitWav(x, x, 48000));
    Send({{"type", "saveRiffTake"}, {"riffId", "song"}, {"title", "Song"}});
    Send({{"type", "markRiffUsed"}, {"riffId", "song"}, {"used", true}});
    json riff = Sent("riffLibraryState").back()["library"]["riffs"][0];
    // Marking a riff as used without a song title stores an empty one and adds usedAt. The request
    // below leaves out the used flag, which counts as false and takes usedAt away again.
    EXPECT_EQ(riff["usedSongTitle"], "");
    EXPECT_TRUE(riff.contains("usedAt"));
    Send({{"type", "markRiffUsed"}, {"riffId", "song"}});
    riff = Sent("riffLibraryState").back()["library"]["riffs"][0];
    EXPECT_EQ(riff["used"], false);
    EXPECT_FALSE(riff.contains("usedAt"));
    // No riff has the id "other", so the favourite flag of "song" must stay false.
    Send({{"type", "setRiffFavorite"}, {"riffId", "other"}, {"favorite", true}});
    EXPECT_EQ(Sent("riffLibraryState").back()["library"]["riffs"][0]["favorite"], false);

    // Earlier messages are dropped so that the list below holds just the two path errors.
    host.ClearSent();
    Send({{"type", "setRiffLibraryPath"}, {"path", ""}});
    raredazo::testing::TempFolder elsewhere;
    const fs::path aFile = elsewhere.Path() / "file";
    // The temporary stream closes at the end of the statement, so a plain file stands where the
    // next request wants a folder.
    std::ofstream(aFile) << "x";
    Send({{"type", "setRiffLibraryPath"}, {"path", aFile.string()}});
    const auto errors = ErrorDetails();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Riff Library / Path is required");
    // Only the start of the second message is compared, which leaves the wording of the detail
    // open. Neither refused path may reach the settings.
    EXPECT_EQ(errors[1].rfind("Riff Library / ", 0), 0u);
    EXPECT_FALSE(controller->appSettings.contains("riffLibrary.path"));

    // Moved: the relative take paths now point into the new folder.
    Send({{"type", "setRiffLibraryPath"}, {"path", elsewhere.Path().string()}});
    const json moved = Sent("riffLibraryState").back()["library"];
    EXPECT_EQ(moved["path"], elsewhere.Path().string());
    EXPECT_EQ(fs::path(moved["riffs"][0]["takes"][0]["filePath"].get<std::string>()).parent_path(),
              elsewhere.Path() / "takes" / "song");
}

// A mark the store cannot take is told; the stored index stays as it was.
TEST_F(RiffLibrary, MarksTheStoreCannotTakeAreTold) {
    const std::vector<float> x = Noise(4800, 6);
    Import(util::EncodeStereo16BitWav(x, x, 48000));
    Send({{"type", "saveRiffTake"}, {"riffId", "song"}, {"title", "Song"}});
    // Taken before the failing writes, so the comparison at the end covers the whole document and
    // not just the two marks.
    const std::optional<json> stored = controller->Store().Get("document", "riff-library");
    ASSERT_TRUE(stored.has_value());
    host.ClearSent();
    WithWritesFailing([&] {
        Send({{"type", "setRiffFavorite"}, {"riffId", "song"}, {"favorite", true}});
        Send({{"type", "markRiffUsed"}, {"riffId", "song"}, {"used", true}});
    });
    // Each of the two requests reports its own failure, hence two equal entries.
    EXPECT_EQ(ErrorDetails(), std::vector<std::string>(2, "Riff Library / Failed to save riff library"));
    EXPECT_EQ(controller->Store().Get("document", "riff-library"), stored);
}

TEST_F(RiffLibrary, AStoredPathThatClimbsOutIsNeverOpened) {
    const std::vector<float> x = Noise(4800, 6);
    Import(util::EncodeStereo16BitWav(x, x, 48000));
    Send({{"type", "saveRiffTake"}, {"riffId", "r"}});
    // A store document written elsewhere with a take path that climbs out.
    json index = *controller->Store().Get("document", "riff-library");
    index["riffs"][0]["takes"][0]["filePath"] = "../../x.wav";
    const std::string takeId = index["riffs"][0]["takes"][0]["id"];
    EXPECT_TRUE(controller->Store().Put("document", "riff-library", index));
    // This request brings the edited document into the controller, as the listing shows. The
    // climbing path is listed just as stored, not joined to the library folder.
    Send({{"type", "getRiffLibrary"}});
    EXPECT_EQ(Sent("riffLibraryState").back()["library"]["riffs"][0]["takes"][0]["filePath"], "../../x.wav");
    host.ClearSent();
    // Both ways of opening the take end in the same "missing" detail, each under the heading of
    // its own request.
    Send({{"type", "loadRiffTakeForEdit"}, {"takeId", takeId}});
    Send({{"type", "previewRiffTake"}, {"takeId", takeId}});
    EXPECT_EQ(ErrorDetails(), (std::vector<std::string>{"Riff Library / Take WAV file is missing",
                                                        "Riff preview / Take WAV file is missing"}));
}

// A preview of the whole take, held or saved, loops it sample for sample:
// each loop starts again at the take's first frame. The lengths are ones whose
// end, turned into seconds and back, falls short of the last frame; the
// 44.1 kHz takes are heard in the 48 kHz engine.
TEST_F(RiffLibrary, WholeTakePreviewsLoopWithNoFrameSkipped) {
    // Plays the current preview for at least three full loops and compares it with the preview's
    // own buffer. That buffer is the reference because a 44.1 kHz take no longer has the imported
    // samples once it is heard at 48 kHz.
    const auto expectWholeTakeLoops = [&](const std::string& where) {
        const auto clip = controller->demoPreview->CurrentBuffer();
        const auto region = controller->demoPreview->CurrentRegion();
        ASSERT_TRUE(clip && region && region->looping) << where;
        const std::vector<float>& take = clip->channels[0];
        EXPECT_EQ(region->endFrame, take.size()) << where;
        // Read before mixing, so the comparison starts from wherever the preview stands.
        const std::size_t first = controller->demoPreview->Position();
        std::vector<float> heard, l(256), r(256);
        while (heard.size() < 3 * take.size() + 300) {
            // The preview is mixed into what the buffers hold, so they are cleared for each block
            // to hear it alone.
            std::fill(l.begin(), l.end(), 0.0f);
            std::fill(r.begin(), r.end(), 0.0f);
            float* in[2] = {l.data(), r.data()};
            controller->demoPreview->MixIntoInput(in, 256);
            heard.insert(heard.end(), l.begin(), l.end());
        }
        // A result equal to the heard length means that no frame strayed from the loop.
        EXPECT_EQ(FirstFrameOffTheLoop(heard, take, first), heard.size()) << where;
    };
    // Frame count and file rate. If the end of the 49-frame take came back as just under 49 and
    // were cut to a whole number, the loop would turn after 48 frames and skip the last one.
    const std::pair<std::size_t, int> takes[] = {{49, 48000}, {96001, 48000}, {46, 44100}, {44109, 44100}};
    for (const auto& [frames, rate] : takes) {
        const std::string where = std::to_string(frames) + " at " + std::to_string(rate);
        const std::vector<float> x = Noise(frames, 31);
        Import(util::EncodeStereo16BitWav(x, x, rate));
        Send({{"type", "previewCapturedRiff"}, {"repeat", true}});
        expectWholeTakeLoops(where + ", held take");
        Send({{"type", "setRiffPreviewRegion"}, {"startRatio", 0}, {"endRatio", 1}, {"repeat", true}});
        expectWholeTakeLoops(where + ", held take's region");
        Send({{"type", "saveRiffTake"}});
        // The id comes from the save just made. No repeat flag is sent, yet the helper expects a
        // loop, because a saved take loops by default.
        Send({{"type", "previewRiffTake"}, {"takeId", Sent("riffSaved").back()["takeId"]}});
        expectWholeTakeLoops(where + ", saved take");
    }
}

TEST_F(RiffLibrary, PreviewsPlayTheRightRegionWithGuidance) {
    host.standalone = true;
    const std::vector<float> x = Noise(4 * 48000, 21);
    Import(util::EncodeStereo16BitWav(x, x, 48000), {{"tempoBpm", 90}});
    // Ratios are taken of the 192000 frames: 0.25 gives 48000 and 0.75 gives 144000. Guidance runs
    // at the take's own 90 BPM.
    Send({{"type", "previewCapturedRiff"}, {"startRatio", 0.25}, {"endRatio", 0.75}, {"repeat", true}});
    auto region = controller->demoPreview->CurrentRegion();
    ASSERT_TRUE(region);
    EXPECT_EQ(region->startFrame, 48000u);
    EXPECT_EQ(region->endFrame, 144000u);
    EXPECT_EQ(controller->demoPreview->CurrentBuffer()->title, "Captured Riff");
    EXPECT_TRUE(controller->metronome->GuidanceActive());
    EXPECT_EQ(controller->metronome->GuidanceTempoBpm(), 90.0);
    // A start below 0 is raised to 0, and 0.5 of 192000 gives 96000.
    Send({{"type", "setRiffPreviewRegion"}, {"startRatio", -1}, {"endRatio", 0.5}});
    region = controller->demoPreview->CurrentRegion();
    EXPECT_EQ(region->startFrame, 0u);
    EXPECT_EQ(region->endFrame, 96000u);

    Send({{"type", "saveRiffTake"}, {"riffId", "r"}, {"tempoBpm", 200}});
    json index = *controller->Store().Get("document", "riff-library");
    // The tempo is changed in the store and read in again by getRiffLibrary, so the preview meets
    // 400 BPM and guidance is held at 300.
    index["riffs"][0]["takes"][0]["tempoBpm"] = 400;
    const std::string takeId = index["riffs"][0]["takes"][0]["id"];
    EXPECT_TRUE(controller->Store().Put("document", "riff-library", index));
    Send({{"type", "getRiffLibrary"}});
    Send({{"type", "previewRiffTake"}, {"takeId", takeId}});
    EXPECT_EQ(controller->metronome->GuidanceTempoBpm(), 300.0);
    EXPECT_EQ(controller->demoPreview->CurrentBuffer()->id, takeId);
    EXPECT_TRUE(controller->demoPreview->CurrentRegion()->looping);
    // The held take is gone (saved): the region request leaves the saved take alone.
    Send({{"type", "setRiffPreviewRegion"}, {"startRatio", 0.5}});
    EXPECT_EQ(controller->demoPreview->CurrentRegion()->startFrame, 0u);
    // Starting a preview with guidance turned off also ends the guidance of the preview before it.
    Send({{"type", "previewRiffTake"}, {"takeId", takeId}, {"enableGuidance", false}});
    EXPECT_FALSE(controller->metronome->GuidanceActive());
    Send({{"type", "previewCapturedRiff"}});
    EXPECT_EQ(ErrorDetails().back(), "Riff preview / No captured take available yet");

    // A preview that is refused starts no guidance.
    controller->signalTest->running = true;
    // A fresh take is held again, so the refusal comes from the running signal test and not from a
    // missing take. Guidance was already off, so any found afterwards would come from the refused
    // request.
    Import(util::EncodeStereo16BitWav(x, x, 48000));
    Send({{"type", "previewCapturedRiff"}});
    EXPECT_FALSE(controller->metronome->GuidanceActive());
    controller->signalTest->running = false;
}

// Sets up a demo folder with one real clip and a manifest, and renders requests to files that can
// be read back. UseGainPreset puts a known gain in the chain, so a change in level shows whether a
// render went through it.
class DemoRequests : public RiffFixture {
protected:
    void SetUp() override {
        // Set before the base SetUp, which makes the controller.
        host.assetsPath = assets.Path();
        RiffFixture::SetUp();
        fs::create_directories(assets.Path() / "ui" / "demo");
        clip = Noise(48000, 31, 0.3f);
        ASSERT_TRUE(util::WriteStereo16BitWav(assets.Path() / "ui" / "demo" / "x.wav", clip, clip, 48000));
        // Three entries for the lookup: a path that climbs out, one that ends in a slash and so
        // has no file name, and a second "up" without a file.
        std::ofstream(assets.Path() / "ui" / "demo" / "clips.json")
            << R"({"clips":[{"id":"up","file":"../x.wav","title":"Up"},{"id":"slash","file":"dir/"},{"id":"up","file":""}]})";
    }

    // Renders the request into a file and returns its samples (left).
    std::vector<double> Render(json request) {
        // The counter gives each render its own file, so a result cannot be read from an earlier
        // one.
        const fs::path out = assets.Path() / ("render-" + std::to_string(renders++) + ".wav");
        // The save dialog's answer is queued before the request, and the pending tasks are run
        // after it, before the file is read.
        host.dialogAnswers.push_back({true, out});
        request["type"] = "renderDemoAudio";
        Send(request);
        host.RunPendingTasks();
        const auto decoded = util::DecodePcmWav(util::ReadFileBytes(out));
        return decoded ? decoded->samples[0] : std::vector<double>{};
    }

    // The chain: one "gain" node at `db`.
    void UseGainPreset(double db) {
        // Removing the old preset first lets a test call this again with another gain. The nodes
        // are then joined in a line from input through gain to output.
        controller->RemoveActivePreset("g");
        Preset preset;
        preset.id = preset.name = "g";
        for (const char* id : {"__input__", "g", "__output__"}) {
            GraphNode node;
            node.id = id;
            node.type = std::string(id) == "g" ? "gain" : (std::string(id) == "__input__" ? "input" : "output");
            if (node.id == "g") node.params["gainDb"] = db;
            preset.graph.nodes.push_back(node);
        }
        preset.graph.edges.push_back({"__input__", "g"});
        preset.graph.edges.push_back({"g", "__output__"});
        ASSERT_TRUE(controller->AddActivePreset(preset, "g", "g"));
    }

    raredazo::testing::TempFolder assets;
    std::vector<float> clip;
    int renders = 0;
};

TEST_F(DemoRequests, ClipsAreLookedUpInTheDemoFolderOnly) {
    std::string title;
    // "../x.wav" resolves to the x.wav inside the demo folder, since just the file name is used;
    // "dir/" has none and gives an empty path. The title pointer may be null.
    EXPECT_EQ(controller->FindDemoClipFile("up", &title), assets.Path() / "ui" / "demo" / "x.wav");
    EXPECT_EQ(title, "Up");
    EXPECT_TRUE(controller->FindDemoClipFile("slash", nullptr).empty());
    EXPECT_EQ(controller->LoadDemoClipManifest().size(), 3u);
    Send({{"type", "previewDemoAudio"}, {"clipId", "up"}, {"repeat", true}});
    EXPECT_EQ(controller->demoPreview->CurrentBuffer()->id, "up");
    // An unknown clip is reported and leaves the running preview in place, so the stop below still
    // names "up".
    Send({{"type", "previewDemoAudio"}, {"clipId", "nope"}});
    EXPECT_EQ(ErrorDetails().back(), "Demo preview unavailable / Unknown demo clip: nope");
    Send({{"type", "stopDemoAudio"}});
    EXPECT_EQ(Sent("previewStopped").back()["id"], "up");
}

TEST_F(DemoRequests, RendersGoThroughTheChainAndReportEveryFailure) {
    UseGainPreset(0.0);
    const std::vector<double> dry = Render({{"clipId", "up"}});
    ASSERT_GE(dry.size(), 48000u);
    EXPECT_EQ(Sent("demoAudioRenderSaved").back()["sampleRate"], 48000.0);
    // The suggested file name carries the render rate in kHz.
    EXPECT_EQ(host.dialogs.back().defaultName, "demo-audio-48.wav");
    UseGainPreset(-6.0);
    const std::vector<double> quieter = Render({{"clipId", "up"}});
    // Measures frames 4800 to 43199, leaving out the first and last 0.1 s of the one-second clip;
    // that is the 38400 frames it divides by.
    auto rms = [](const std::vector<double>& x) {
        double sum = 0.0;
        for (std::size_t i = 4800; i < 43200; ++i) sum += x[i] * x[i];
        return std::sqrt(sum / 38400.0);
    };
    ASSERT_GE(quieter.size(), 43200u);
    // The ratio of the two levels in decibels must match the gain change, so the clip's own
    // loudness cancels out.
    EXPECT_NEAR(20.0 * std::log10(rms(quieter) / rms(dry)), -6.0, 0.05);

    host.ClearSent();
    // The sources are tried in the order take, clip, audio payload, and the first usable one
    // decides which error is reported.
    Render({{"takeId", "missing"}, {"clipId", "up"}});  // the take wins
    Render({{"takeId", 5}, {"clipId", "nope"}});        // not text: the clip is next
    Render(json::object());
    Render({{"audio", {{"data", 7}}}});  // malformed: reported, never thrown
    // An answer of false stands for a closed dialog and is reported as a failure too.
    host.dialogAnswers.push_back({false, {}});
    Send({{"type", "renderDemoAudio"}, {"clipId", "up"}});
    host.RunPendingTasks();
    // No dialog answer is queued and no tasks are run after this one, so the unsupported rate must
    // be reported during the request itself.
    Send({{"type", "renderDemoAudio"}, {"renderSampleRate", 32000}});
    std::vector<std::string> failures;
    for (const json& f : Sent("demoAudioRenderFailed")) failures.push_back(f["message"]);
    EXPECT_EQ(failures, (std::vector<std::string>{"Take not found", "Unknown demo clip: nope",
                                                  "Audio payload is missing", "Failed to render demo audio",
                                                  "Save cancelled", "Unsupported render sample rate"}));
}

TEST_F(DemoRequests, ARenderIsNotMutedByTheTuner) {
    UseGainPreset(0.0);
    {
        // The mixer is shared with the engine, so its tuner is set under the engine mutex, and the
        // lock is released before the render.
        std::lock_guard lock(controller->engineMutex);
        controller->mixer.Tuner().enabled = true;
        controller->mixer.Tuner().liveMode = false;
    }
    const std::vector<double> out = Render({{"clipId", "up"}});
    double peak = 0.0;
    for (double v : out) peak = std::max(peak, std::fabs(v));
    // The clip is noise of up to 0.3 at unchanged gain, so its peak lies well above 0.2, while a
    // muted render would stay at 0.
    EXPECT_GT(peak, 0.2);
    // The render must leave the live tuner's setting as it found it.
    EXPECT_FALSE(controller->mixer.Tuner().liveMode.load());
}

}  // namespace
}  // namespace raredazo::test
