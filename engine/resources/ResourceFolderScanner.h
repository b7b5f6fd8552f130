#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace raredazo {

class MessageHandlerRegistry;
class ResourceLibrary;

// Lists one folder of the user's disk for the page's resource browser
// ("listResourceFolder"): its sub-folders and its model and impulse files,
// each marked when the library already holds that file, then the files'
// metadata in batches of 40.
//
// Each request runs on a detached thread of its own, which touches only its
// copies and the disk; the request handler reads the library's path index on
// the message thread. A newer request (or Shutdown) raises the generation, and
// an older scan falls silent at its next test. Shutdown waits for every scan
// thread to end, so none outlives the scanner.
class ResourceFolderScanner {
public:
    using SendCallback = std::function<void(const std::string&)>;

    // At most this many folders and files are listed.
    static constexpr std::size_t kMaxEntries = 5000;
    // Metadata items per "resourceFolderMetadata" message.
    static constexpr std::size_t kMetadataBatch = 40;

    // The callback must accept calls from any thread.
    ResourceFolderScanner(SendCallback sendCallback, ResourceLibrary& libraryRef);
    ~ResourceFolderScanner();
    ResourceFolderScanner(const ResourceFolderScanner&) = delete;
    ResourceFolderScanner& operator=(const ResourceFolderScanner&) = delete;

    void RegisterMessageHandlers(MessageHandlerRegistry& registry);
    // Starts one scan and returns at once.
    void HandleListResourceFolderRequest(const nlohmann::json& message);
    // Silences every scan and returns once none runs.
    void Shutdown();
    // Scan threads started and not yet ended.
    std::int32_t ActiveWorkers() const { return activeWorkers.load(); }

private:
    using PathIndex = std::vector<std::pair<std::string, std::string>>;

    void ScanWorker(const std::string& folderText, const PathIndex& index, std::uint64_t scanGeneration);
    void ReleaseWorker();
    bool IsCurrent(std::uint64_t scanGeneration) const { return generation.load() == scanGeneration; }
    void Send(const nlohmann::json& message) const;

    SendCallback send;
    ResourceLibrary& library;
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::int32_t> activeWorkers{0};
    std::mutex workerMutex;
    std::condition_variable workersDone;
};

}  // namespace raredazo
