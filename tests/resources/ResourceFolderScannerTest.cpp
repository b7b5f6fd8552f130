/*
 * Exercises the folder scanner with real files in a temporary folder. A list request starts a scan
 * on a worker thread, which sends one listing and then, if resource files were found, their
 * metadata in batches, all as JSON text through the callback given to the scanner. The fixture
 * parses and collects the messages under a mutex, and List waits until no worker is left before it
 * reads them. The concurrency test instead sends a second request, or shuts down, while a scan may
 * still be running and bounds what the older scan can still send.
 */
#include "engine/resources/ResourceFolderScanner.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/resources/ResourceLibrary.h"
#include "tests/foundation/FoundationTestFolder.h"
#include "tests/resources/ResourceTestFiles.h"

namespace raredazo::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using raredazo::testing::WriteFile;

class ResourceFolderScanning : public ::testing::Test {
protected:
    // Scan threads call this; the test reads under the same lock.
    std::vector<json> Messages() {
        std::lock_guard lock(mutex);
        return messages;
    }

    std::size_t MessageCount() {
        std::lock_guard lock(mutex);
        return messages.size();
    }

    // Polls until no scan is counted, for 60 seconds at most, so a hung scan is reported here as a
    // failure. ASSERT_EQ leaves only this helper: after a timeout the caller carries on with the
    // messages so far.
    void WaitForScans() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (scanner.ActiveWorkers() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(scanner.ActiveWorkers(), 0);
    }

    // Every message of one finished scan.
    std::vector<json> List(const json& request) {
        {
            // The lock has to end before the wait: a scan delivers under the same mutex, so it
            // could never finish while the test held it.
            std::lock_guard lock(mutex);
            messages.clear();
        }
        scanner.HandleListResourceFolderRequest(request);
        WaitForScans();
        return Messages();
    }

    std::vector<json> ListPath(const fs::path& folder) { return List({{"path", folder.string()}}); }

    static std::vector<std::string> Names(const json& list) {
        std::vector<std::string> names;
        for (const json& item : list) names.push_back(item["name"]);
        return names;
    }

    raredazo::testing::TempFolder folder;
    ResourceLibrary library;
    std::mutex mutex;
    std::vector<json> messages;
    // Declared last so that it is destroyed first: its callback uses mutex and messages, and
    // library must still exist while a scan looks for matches.
    ResourceFolderScanner scanner{[this](const std::string& text) {
                                      std::lock_guard lock(mutex);
                                      messages.push_back(json::parse(text));
                                  },
                                  library};
};

TEST_F(ResourceFolderScanning, FailuresNameTheirCause) {
    EXPECT_EQ(List(json::object()),
              (std::vector<json>{{{"type", "resourceFolderListingFailed"}, {"message", "Missing folder path"}}}));
    WriteFile(folder / "file.wav", "x");
    const std::string file = (folder / "file.wav").string();
    EXPECT_EQ(List({{"path", file}}),
              (std::vector<json>{
                  {{"type", "resourceFolderListingFailed"}, {"path", file}, {"message", "Folder not found"}}}));
    EXPECT_EQ(List({{"path", (folder / "missing").string()}})[0]["message"], "Folder not found");
}

TEST_F(ResourceFolderScanning, ListsFoldersAndResourceFilesSortedWithLibraryMatches) {
    const fs::path dir = folder / "Rigs";
    WriteFile(dir / "b.WAV", "x");
    WriteFile(dir / "a.NAM", test::MakeNamFileText(R"({"name": "Lead", "gear_type": "amp"})"));
    // std::filesystem takes a name like this as a stem with no extension, so it is not listed as a
    // model.
    WriteFile(dir / ".nam", "x");
    WriteFile(dir / "notes.txt", "x");
    WriteFile(dir / "C.aiff", "FORM");
    // 96000 samples in 2 channels are 48000 frames; at 48000 frames a second that is the 1.000
    // seconds expected below.
    test::WriteFloatWav(dir / "room.wav", std::vector<float>(48000 * 2, 0.f), 2, 48000);
    fs::create_directories(dir / "x.nam");
    fs::create_directories(dir / "Amps");
    LibraryResource entry;
    entry.type = "ir";
    entry.id = "lib-room";
    // A doubled slash, a step through a folder that doesn't exist and other letter case: the entry
    // must still match room.wav, so the paths can't be compared as plain text.
    entry.filePath = dir.string() + "//sub/../ROOM.wav";
    library.AddResource(entry);

    const std::vector<json> sent = ListPath(dir);
    ASSERT_EQ(sent.size(), 2u);
    const json& listing = sent[0];
    EXPECT_EQ(listing["type"], "resourceFolderListing");
    EXPECT_EQ(listing["path"], dir.string());
    EXPECT_EQ(listing["parent"], folder.Path().generic_string());
    EXPECT_EQ(listing["name"], "Rigs");
    EXPECT_EQ(listing["dirs"], (json{{{"name", "Amps"}, {"path", (dir / "Amps").generic_string()}},
                                     {{"name", "x.nam"}, {"path", (dir / "x.nam").generic_string()}}}));
    // Sorted without regard to case; byte order would put C.aiff first. notes.txt and .nam are
    // left out, and the folder x.nam is among the dirs.
    EXPECT_EQ(Names(listing["files"]), (std::vector<std::string>{"a.NAM", "b.WAV", "C.aiff", "room.wav"}));
    const json& room = listing["files"][3];
    EXPECT_EQ(room, (json{{"name", "room.wav"},
                          {"path", (dir / "room.wav").generic_string()},
                          {"resourceType", "ir"},
                          {"sizeBytes", fs::file_size(dir / "room.wav")},
                          {"alreadyInLibrary", true},
                          {"libraryId", "lib-room"},
                          {"metadata", json::object()},
                          {"metadataPending", true}}));
    EXPECT_EQ(listing["files"][0]["resourceType"], "nam");
    EXPECT_EQ(listing["files"][0]["alreadyInLibrary"], false);
    EXPECT_FALSE(listing["files"][0].contains("libraryId"));
    EXPECT_EQ(listing["truncated"], false);
    EXPECT_EQ(listing["metadataPending"], true);

    const json& metadata = sent[1];
    EXPECT_EQ(metadata["type"], "resourceFolderMetadata");
    EXPECT_EQ(metadata["path"], dir.string());
    ASSERT_EQ(metadata["items"].size(), 4u);
    // Items are told apart by path, so their order is free. Files whose contents can't be parsed
    // still get an item, with empty metadata.
    for (const json& item : metadata["items"]) {
        const std::string path = item["path"];
        if (path.ends_with("room.wav"))
            EXPECT_EQ(
                item["metadata"],
                (json{{"sampleRate", "48000"}, {"channels", "2"}, {"bitsPerSample", "32"}, {"durationSec", "1.000"}}));
        else if (path.ends_with("C.aiff") || path.ends_with("b.WAV"))
            EXPECT_EQ(item["metadata"], json::object()) << path;
        else
            EXPECT_EQ(item["metadata"].value("gear_type", ""), "amp") << item.dump();
    }
}

TEST_F(ResourceFolderScanning, EdgesOfTheListing) {
    fs::create_directories(folder / "empty");
    // With no files there is no metadata to read: pending is false and the listing is the sole
    // message.
    EXPECT_EQ(ListPath(folder / "empty"), (std::vector<json>{{{"type", "resourceFolderListing"},
                                                              {"path", (folder / "empty").string()},
                                                              {"parent", folder.Path().generic_string()},
                                                              {"name", "empty"},
                                                              {"dirs", json::array()},
                                                              {"files", json::array()},
                                                              {"truncated", false},
                                                              {"metadataPending", false}}}));
    // After a trailing slash the file name part of a path is empty, so the whole given path serves
    // as the name, and the parent is the same folder without the slash.
    const json trailing = List({{"path", (folder / "empty").string() + "/"}})[0];
    EXPECT_EQ(trailing["name"], (folder / "empty").string() + "/");
    EXPECT_EQ(trailing["parent"], (folder / "empty").generic_string());
    // In std::filesystem the parent of / is / itself; the listing gives an empty parent instead,
    // so going up ends here.
    const json root = List({{"path", "/"}})[0];
    EXPECT_EQ(root["parent"], "");
    EXPECT_EQ(root["name"], "/");

    // Root reads folders whatever their permission bits, so this case would fail there. An
    // unreadable folder gives an empty listing, not a failure message.
    if (!raredazo::testing::RunningAsRoot()) {
        fs::create_directories(folder / "locked");
        WriteFile(folder / "locked" / "a.wav", "x");
        fs::permissions(folder / "locked", fs::perms::none);
        const json locked = ListPath(folder / "locked")[0];
        fs::permissions(folder / "locked", fs::perms::owner_all);
        EXPECT_EQ(locked["type"], "resourceFolderListing");
        EXPECT_EQ(locked["files"], json::array());
    }
}

TEST_F(ResourceFolderScanning, ListingsStopAtFiveThousandEntriesAndMetadataComesInForties) {
    const fs::path many = folder / "many";
    fs::create_directories(many);
    // Exactly 5000 entries are still complete; truncated is set only once a 5001st has to be left
    // out.
    for (int i = 0; i < 5000; ++i) fs::create_directory(many / ("d" + std::to_string(i)));
    json listing = ListPath(many)[0];
    EXPECT_EQ(listing["dirs"].size(), 5000u);
    EXPECT_EQ(listing["truncated"], false);
    fs::create_directory(many / "one-more");
    listing = ListPath(many)[0];
    EXPECT_EQ(listing["dirs"].size(), 5000u);
    EXPECT_EQ(listing["truncated"], true);

    const fs::path batch = folder / "batch";
    // 95 files make two full batches of 40 and a last one of 15.
    for (int i = 0; i < 95; ++i) WriteFile(batch / ("ir" + std::to_string(i) + ".wav"), "x");
    std::vector<std::size_t> sizes;
    for (const json& message : ListPath(batch))
        if (message["type"] == "resourceFolderMetadata") sizes.push_back(message["items"].size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{40, 40, 15}));
}

// Run again under ThreadSanitizer with the other *Concurrency suites.
class ResourceFolderScannerConcurrency : public ResourceFolderScanning {};

TEST_F(ResourceFolderScannerConcurrency, ANewerRequestAndShutdownSilenceOlderScans) {
    const fs::path big = folder / "big";
    // Left alone, a scan of 400 models would send a listing and ten metadata batches of 40, 11
    // messages in all.
    for (int i = 0; i < 400; ++i)
        WriteFile(big / ("m" + std::to_string(i) + ".nam"), test::MakeNamFileText(R"({"name": "x"})"));
    fs::create_directories(folder / "small");

    for (int round = 0; round < 5; ++round) {
        {
            std::lock_guard lock(mutex);
            messages.clear();
        }
        scanner.HandleListResourceFolderRequest({{"path", big.string()}});
        // Waits of 0, 200, 400, 600 and 800 microseconds let the newer request arrive at different
        // stages of the older scan.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        scanner.HandleListResourceFolderRequest({{"path", (folder / "small").string()}});
        // Counted after the newer request was taken, so what comes from big later was sent by a
        // scan already replaced. One such message is allowed, as it may have been on its way out
        // at that moment.
        const std::size_t handled = MessageCount();
        WaitForScans();
        std::size_t lateFromBig = 0;
        const std::vector<json> sent = Messages();
        for (std::size_t i = handled; i < sent.size(); ++i) lateFromBig += sent[i]["path"] == big.string() ? 1 : 0;
        EXPECT_LE(lateFromBig, 1u) << "round " << round;
    }

    {
        std::lock_guard lock(mutex);
        messages.clear();
    }
    scanner.HandleListResourceFolderRequest({{"path", big.string()}});
    scanner.Shutdown();
    // Every scan sends before it counts itself out, and Shutdown returns once
    // none is counted: with no scan left, nothing can come later.
    EXPECT_EQ(scanner.ActiveWorkers(), 0);
    EXPECT_LE(MessageCount(), 1u);
    scanner.Shutdown();  // again: returns at once
}

}  // namespace
}  // namespace raredazo::test
