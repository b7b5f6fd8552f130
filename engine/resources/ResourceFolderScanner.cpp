/*
 * Lists a folder for the page on a background thread, then fills in file details. A request takes
 * a snapshot of the library's paths and starts a detached worker, which sends one sorted listing
 * first and the slower metadata afterwards in batches. Each request raises a shared generation
 * number, and a worker whose number is no longer current stops without a further message, so a new
 * request replaces the running one. A count of active workers lets shutdown wait until none of
 * them can touch the object any more.
 */
#include "engine/resources/ResourceFolderScanner.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>

#include "engine/controller/MessageHandlerRegistry.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/Wav.h"
#include "engine/resources/NamMetadata.h"
#include "engine/resources/ResourceFiles.h"
#include "engine/resources/ResourceLibrary.h"

namespace raredazo {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Lexically normal, UTF-8, ASCII lower case, one trailing "/" dropped: two
// paths that differ only in these ways name the same file here.
std::string MatchKey(const fs::path& path) {
    // Normalising has already merged repeated separators, so removing one "/" is enough:
    // "/Lib/IRs//" becomes "/lib/irs".
    std::string text = controller_detail::CaseFoldedLibraryPath(path);
    if (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

// "nam", "ir" or "" (not listed), from the name's text after its last dot; a
// name whose only dot is its first character has no extension.
std::string ResourceTypeOf(const std::string& fileName) {
    const std::size_t dot = fileName.rfind('.');
    // ".nam" alone is therefore not listed, while "a.b.NAM" is a model, since the extension is
    // lower-cased before the comparison.
    if (dot == std::string::npos || dot == 0) return {};
    const std::string extension = controller_detail::LowerAscii(fileName.substr(dot));
    if (extension == ".nam") return "nam";
    if (extension == ".wav" || extension == ".ir" || extension == ".aif" || extension == ".aiff" ||
        extension == ".flac")
        return "ir";
    return {};
}

json ReadFileMetadata(const fs::path& path, const std::string& resourceType) {
    json metadata = json::object();
    if (resourceType == "nam") {
        // A throwaway entry that lets the library's own metadata reader be used; only its
        // non-empty values are copied out and nothing is saved.
        LibraryResource probe;
        controller_detail::EnrichNamResourceMetadata(probe, path);
        for (const auto& [key, value] : probe.metadata)
            if (!value.empty()) metadata[key] = value;
        return metadata;
    }
    const util::WavHeaderInfo header = util::ProbeWavHeader(path);
    // A file whose header cannot be read as WAV stays in the listing and simply gets an empty
    // object.
    if (!header.valid) return metadata;
    const auto channels = static_cast<std::int16_t>(header.channels);
    const auto bits = static_cast<std::int16_t>(header.bitsPerSample);
    if (header.sampleRate != 0) metadata["sampleRate"] = std::to_string(header.sampleRate);
    if (channels != 0) metadata["channels"] = std::to_string(channels);
    if (bits != 0) metadata["bitsPerSample"] = std::to_string(bits);
    // Sent as text like the other values: 1.5 seconds becomes "1.500". A zero or unknown duration
    // is left out.
    if (header.durationSeconds > 0.0) {
        char text[64];
        std::snprintf(text, sizeof text, "%.3f", header.durationSeconds);
        metadata["durationSec"] = text;
    }
    return metadata;
}

// Puts "a.wav" before "B.wav", which a plain byte comparison would reverse. Names that differ only
// in ASCII case count as equal, and std::sort promises no order between those.
bool NameLess(const json& a, const json& b) {
    using controller_detail::LowerAscii;
    return LowerAscii(a["name"].get<std::string>()) < LowerAscii(b["name"].get<std::string>());
}

}  // namespace

ResourceFolderScanner::ResourceFolderScanner(SendCallback sendCallback, ResourceLibrary& libraryRef)
    : send(std::move(sendCallback)), library(libraryRef) {}

// Blocks until the workers have ended, because they use this object's members.
ResourceFolderScanner::~ResourceFolderScanner() {
    Shutdown();
}

void ResourceFolderScanner::RegisterMessageHandlers(MessageHandlerRegistry& registry) {
    registry.Register("listResourceFolder", [this](const json& message) { HandleListResourceFolderRequest(message); });
}

void ResourceFolderScanner::Send(const json& message) const {
    // Names from the disk need not be UTF-8: invalid sequences become U+FFFD.
    send(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

void ResourceFolderScanner::HandleListResourceFolderRequest(const json& message) {
    std::string folderText = json_read::CheckedTextOr(message, "path");
    // Taken here and moved into the thread, so the worker matches against its own copy and does
    // not use the library while it scans.
    PathIndex index = library.GetResourcePathIndex();
    // Makes every earlier scan outdated at its next check.
    const std::uint64_t scanGeneration = ++generation;
    // Counted before the thread starts; otherwise Shutdown could see zero while a worker was just
    // beginning. Every path from here must reach ReleaseWorker exactly once.
    ++activeWorkers;
    try {
        // An exception that leaves a thread function ends the process, so both handlers below turn
        // a failed scan into a message to the page.
        std::thread([this, folderText = std::move(folderText), index = std::move(index), scanGeneration] {
            try {
                ScanWorker(folderText, index, scanGeneration);
            } catch (const std::exception& e) {
                if (IsCurrent(scanGeneration))
                    Send({{"type", "resourceFolderListingFailed"},
                          {"path", folderText},
                          {"message", std::string("Unable to scan folder: ") + e.what()}});
            } catch (...) {
                if (IsCurrent(scanGeneration))
                    Send({{"type", "resourceFolderListingFailed"},
                          {"path", folderText},
                          {"message", "Unable to scan folder"}});
            }
            // Must stay the worker's last use of this: once the count is zero, Shutdown may return
            // and the object may be destroyed.
            ReleaseWorker();
        }).detach();
    } catch (const std::system_error&) {
        // No thread exists to give the count back, and without this Shutdown would wait for ever.
        ReleaseWorker();
        // The path is read from the message again because folderText has already been moved into
        // the thread's closure.
        Send({{"type", "resourceFolderListingFailed"},
              {"path", json_read::CheckedTextOr(message, "path")},
              {"message", "Unable to start folder scan"}});
    }
}

void ResourceFolderScanner::ReleaseWorker() {
    // Changing the count under the lock means Shutdown cannot miss the wake-up between testing the
    // count and going to sleep. Notifying under it as well keeps the waiter from returning, and
    // the condition variable from being destroyed, before notify_all is done.
    std::lock_guard lock(workerMutex);
    --activeWorkers;
    workersDone.notify_all();
}

void ResourceFolderScanner::Shutdown() {
    // Comes before the wait so that running scans give up at their next check instead of reading
    // the whole folder. With no workers left the wait returns at once, so a second call does no
    // harm.
    ++generation;
    std::unique_lock lock(workerMutex);
    workersDone.wait(lock, [this] { return activeWorkers.load() == 0; });
}

void ResourceFolderScanner::ScanWorker(const std::string& folderText, const PathIndex& index,
                                       std::uint64_t scanGeneration) {
    const auto fail = [&](const std::string& text) {
        if (IsCurrent(scanGeneration))
            Send({{"type", "resourceFolderListingFailed"}, {"path", folderText}, {"message", text}});
    };
    // There is no path to send back, so this failure goes out without the "path" member that the
    // others carry.
    if (folderText.empty()) {
        if (IsCurrent(scanGeneration))
            Send({{"type", "resourceFolderListingFailed"}, {"message", "Missing folder path"}});
        return;
    }
    const fs::path folder = util::PathFromUtf8(folderText);
    {
        std::error_code ec;
        const auto status = fs::status(folder, ec);
        if (ec || !fs::is_directory(status)) {
            fail("Folder not found");
            return;
        }
    }

    // Matching key to library id. When two library paths fold to the same key, emplace keeps the
    // first id.
    std::map<std::string, std::string> libraryMatches;
    for (const auto& [path, id] : index) {
        if (!IsCurrent(scanGeneration)) return;
        libraryMatches.emplace(MatchKey(util::PathFromUtf8(path)), id);
    }

    std::error_code openError;
    // With this option a folder that may not be read yields an end iterator and no error, so it is
    // reported as an empty listing and not as a failure.
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, openError);
    if (openError) {
        const std::string reason = openError.message();
        fail(reason.empty() ? "Unable to read folder" : "Unable to read folder: " + reason);
        return;
    }

    json dirs = json::array();
    json files = json::array();
    std::vector<std::pair<fs::path, std::string>> pendingMetadata;
    bool truncated = false;
    for (; it != fs::directory_iterator();) {
        if (!IsCurrent(scanGeneration)) return;
        // Only listed folders and files count towards the limit, not skipped ones. The test runs
        // before the next entry is looked at, so truncated means that the folder held at least one
        // more entry of whatever kind.
        if (dirs.size() + files.size() >= kMaxEntries) {
            truncated = true;
            break;
        }
        const fs::directory_entry& entry = *it;
        const std::string name = util::PathToUtf8(entry.path().filename());
        const fs::path entryPath = folder / entry.path().filename();
        // The status follows links, so a link to a folder is listed as a folder. A dangling link
        // or an entry whose status cannot be read is passed over.
        std::error_code statusError;
        const auto status = entry.status(statusError);
        if (!statusError && fs::is_directory(status)) {
            dirs.push_back({{"name", name}, {"path", util::PathToUtf8(entryPath)}});
        } else if (!statusError && fs::is_regular_file(status)) {
            const std::string resourceType = ResourceTypeOf(name);
            if (!resourceType.empty()) {
                // A file whose size cannot be read is still listed, with size 0.
                std::error_code sizeError;
                const std::uintmax_t size = entry.file_size(sizeError);
                json item = {{"name", name},
                             {"path", util::PathToUtf8(entryPath)},
                             {"resourceType", resourceType},
                             {"sizeBytes", sizeError ? std::uintmax_t{0} : size},
                             {"alreadyInLibrary", false},
                             {"metadata", json::object()},
                             {"metadataPending", true}};
                if (const auto match = libraryMatches.find(MatchKey(entryPath)); match != libraryMatches.end()) {
                    item["alreadyInLibrary"] = true;
                    item["libraryId"] = match->second;
                }
                files.push_back(std::move(item));
                // Kept in directory order while the listing is sorted, so the metadata items have
                // to be matched by path and not by position.
                pendingMetadata.emplace_back(entryPath, resourceType);
            }
        }
        std::error_code advanceError;
        // The error code form is used because ++ would throw and lose the entries gathered so far.
        it.increment(advanceError);
        if (advanceError) break;  // what was collected is listed
    }

    if (!IsCurrent(scanGeneration)) return;
    std::sort(dirs.begin(), dirs.end(), NameLess);
    std::sort(files.begin(), files.end(), NameLess);

    std::string parent = util::PathToUtf8(folder.parent_path());
    // An empty parent tells the page there is nothing above: "/" is its own parent, and a relative
    // "irs" has none. "/data/irs" gives "/data".
    if (folder.parent_path().empty() || folder.parent_path() == folder) parent.clear();
    std::string folderName = util::PathToUtf8(folder.filename());
    if (folderName.empty()) folderName = util::PathToUtf8(folder);
    // Has to be read before files is moved into the message below.
    const bool anyFiles = !files.empty();
    if (!IsCurrent(scanGeneration)) return;
    Send({{"type", "resourceFolderListing"},
          {"path", folderText},
          {"parent", parent},
          {"name", folderName},
          {"dirs", std::move(dirs)},
          {"files", std::move(files)},
          {"truncated", truncated},
          {"metadataPending", anyFiles}});

    json batch = json::array();
    // Returns false only when the scan is outdated, which ends the loop below; an empty batch is a
    // success that sends nothing. The batch is made a fresh array after the move so that the next
    // items start from a known state.
    const auto flush = [&] {
        if (batch.empty()) return true;
        if (!IsCurrent(scanGeneration)) return false;
        Send({{"type", "resourceFolderMetadata"}, {"path", folderText}, {"items", std::move(batch)}});
        batch = json::array();
        return true;
    };
    for (const auto& [path, resourceType] : pendingMetadata) {
        if (!IsCurrent(scanGeneration)) return;
        batch.push_back({{"path", util::PathToUtf8(path)}, {"metadata", ReadFileMetadata(path, resourceType)}});
        // Sends as soon as a batch is full, so the page gets details step by step while later
        // files are still being read.
        if (batch.size() == kMetadataBatch && !flush()) return;
    }
    // Sends the last, partly filled batch. The result no longer matters, as nothing follows.
    flush();
}

}  // namespace raredazo
