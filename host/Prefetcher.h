#pragma once

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace quillmoor::editor {

// Reads the page's first-needed files into memory on a background thread, so
// the web view's first requests do not wait on the disk. One per process, made
// on first use, never made again after the framework deleted it at shutdown.
class Prefetcher : public juce::DeletedAtShutdown, public juce::Thread {
public:
    Prefetcher();
    ~Prefetcher() override;

    void run() override;

    // The body of prefetchUiResources (message thread).
    void startFor(const juce::File& folder);
    // Asks the thread to stop without waiting and empties the cache.
    void stopAndDrop();
    // Takes one file's bytes out of the cache (served once, then read from disk).
    std::optional<std::vector<std::byte>> take(const juce::String& fullPath);

    // How often a read was started; lets tests see that a repeated request cost nothing.
    int startCount() const { return startCount_; }
    std::size_t cachedFileCount();

    JUCE_DECLARE_SINGLETON(Prefetcher, true)

private:
    juce::File uiFolder;
    std::mutex cacheLock;
    std::map<juce::String, std::vector<std::byte>> cache;
    int startCount_ = 0;
};

// The files in `folder` (and, when recursive, below it) whose names match one
// of the ';'-separated wildcards. The walk follows links only to folders inside
// `uiFolder` that it has not entered yet, goes at most 16 folders deep and
// looks at no more than 20000 entries; it ends early, with what it found so
// far, once shouldStop answers true.
std::vector<juce::File> findPrefetchFiles(const juce::File& folder, const juce::String& patterns, bool recursive,
                                          const juce::File& uiFolder, const std::function<bool()>& shouldStop);

// Starts reading the UI folder ahead: nothing when it is not a folder, or when
// that folder is being read or was read and not dropped yet; otherwise any
// running read is stopped, the cache emptied and the read started over.
void prefetchUiResources(const juce::File& uiFolder);

// Once the page has loaded (and when an editor goes): stop reading, drop the cache.
void stopPrefetchAndDropCache();

// A cached file's bytes, taken out of the cache; none when there is no prefetcher or no entry.
std::optional<std::vector<std::byte>> takePrefetchedFile(const juce::String& fullPath);

}  // namespace quillmoor::editor
