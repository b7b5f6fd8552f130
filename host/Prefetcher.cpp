#include "host/Prefetcher.h"

#include "host/ResourceProvider.h"

namespace quillmoor::editor {
namespace {

struct PrefetchRule {
    const char* subfolder;  // "" is the UI folder itself
    const char* patterns;
    bool recursive;
};

// In the order the page needs them: the page, styles and fonts, scripts, data, icons.
constexpr PrefetchRule kRules[] = {
    {"", "index.html;build-flags.js", false},
    {"css", "*.css;*.ttf;*.woff2", true},
    {"dist", "*.js", true},
    {"data", "*.json", false},
    {"images/icons", "*.svg", false},
    {"images", "icon.png", false},
};

}  // namespace

JUCE_IMPLEMENT_SINGLETON(Prefetcher)

Prefetcher::Prefetcher() : juce::Thread("UI resource prefetch") {}

Prefetcher::~Prefetcher() {
    stopThread(-1);
    clearSingletonInstance();
}

void Prefetcher::startFor(const juce::File& folder) {
    if (!folder.isDirectory()) return;
    if (folder.getFullPathName() == uiFolder.getFullPathName()) {
        if (isThreadRunning()) return;
        std::lock_guard lock(cacheLock);
        if (!cache.empty()) return;
    }
    stopThread(-1);
    {
        std::lock_guard lock(cacheLock);
        cache.clear();
    }
    uiFolder = folder;
    ++startCount_;
    startThread(juce::Thread::Priority::normal);
}

void Prefetcher::stopAndDrop() {
    signalThreadShouldExit();
    std::lock_guard lock(cacheLock);
    cache.clear();
}

std::optional<std::vector<std::byte>> Prefetcher::take(const juce::String& fullPath) {
    std::lock_guard lock(cacheLock);
    const auto it = cache.find(fullPath);
    if (it == cache.end()) return std::nullopt;
    auto bytes = std::move(it->second);
    cache.erase(it);
    return bytes;
}

std::size_t Prefetcher::cachedFileCount() {
    std::lock_guard lock(cacheLock);
    return cache.size();
}

void Prefetcher::run() {
    for (const auto& rule : kRules) {
        const auto folder = juce::String(rule.subfolder).isEmpty() ? uiFolder : uiFolder.getChildFile(rule.subfolder);
        const auto files = folder.findChildFiles(juce::File::findFiles, rule.recursive, rule.patterns,
                                                 juce::File::FollowSymlinks::noCycles);
        for (const auto& file : files) {
            if (threadShouldExit()) return;
            // The same containment rule as the resource provider: a link out of the
            // UI folder is never read, so a cache hit needs no second look at the disk.
            if (!isCanonicallyInside(file, uiFolder)) continue;

            auto bytes = readWholeFile(file);
            if (!bytes.has_value()) continue;  // left to the resource provider, which reads the disk

            std::lock_guard lock(cacheLock);
            if (threadShouldExit()) return;
            cache.try_emplace(file.getFullPathName(), std::move(*bytes));
        }
    }
}

void prefetchUiResources(const juce::File& uiFolder) {
    if (auto* prefetcher = Prefetcher::getInstance()) prefetcher->startFor(uiFolder);
}

void stopPrefetchAndDropCache() {
    if (auto* prefetcher = Prefetcher::getInstanceWithoutCreating()) prefetcher->stopAndDrop();
}

std::optional<std::vector<std::byte>> takePrefetchedFile(const juce::String& fullPath) {
    if (auto* prefetcher = Prefetcher::getInstanceWithoutCreating()) return prefetcher->take(fullPath);
    return std::nullopt;
}

}  // namespace quillmoor::editor
