#include "host/Prefetcher.h"

#include <filesystem>
#include <functional>
#include <set>
#include <utility>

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

// Bounds of one rule's walk, far above any real UI folder: a folder full of
// links or a deep tree cannot keep the thread (and so quitting) busy.
constexpr int kMaxDepth = 16;
constexpr int kMaxEntries = 20000;

namespace fs = std::filesystem;

bool isWithin(const fs::path& canonicalPath, const fs::path& canonicalFolder) {
    auto p = canonicalPath.begin();
    for (auto f = canonicalFolder.begin(); f != canonicalFolder.end(); ++f, ++p)
        if (p == canonicalPath.end() || *p != *f) return false;
    return true;
}

}  // namespace

std::vector<juce::File> findPrefetchFiles(const juce::File& folder, const juce::String& patterns, bool recursive,
                                          const juce::File& uiFolder, const std::function<bool()>& shouldStop) {
    std::vector<juce::File> found;
    std::error_code error;
    const auto root = fs::canonical(fs::path(uiFolder.getFullPathName().toStdString()), error);
    if (error) return found;
    const auto start = fs::path(folder.getFullPathName().toStdString());
    const auto canonicalStart = fs::canonical(start, error);
    if (error || !isWithin(canonicalStart, root) || !fs::is_directory(canonicalStart, error)) return found;

    juce::StringArray wildcards;
    wildcards.addTokens(patterns, ";", "");
    const auto matches = [&wildcards](const fs::path& name) {
        const auto text = juce::String::fromUTF8(name.c_str());
        for (const auto& wildcard : wildcards)
            if (text.matchesWildcard(wildcard, false)) return true;
        return false;
    };

    // Depth first, each real folder once (by its resolved path), never out of the UI folder.
    std::set<fs::path> visited{canonicalStart, root};
    std::vector<std::pair<fs::path, int>> pending{{start, 0}};
    int entries = 0;
    while (!pending.empty()) {
        const auto [directory, depth] = pending.back();
        pending.pop_back();
        std::vector<std::pair<fs::path, int>> below;
        for (fs::directory_iterator it(directory, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            if (shouldStop() || ++entries > kMaxEntries) return found;
            const auto& path = it->path();
            std::error_code statusError;
            const auto status = fs::status(path, statusError);  // follows links
            if (statusError) continue;
            if (fs::is_directory(status)) {
                if (!recursive || depth + 1 > kMaxDepth) continue;
                const auto target = fs::canonical(path, statusError);
                if (statusError || !isWithin(target, root) || !visited.insert(target).second) continue;
                below.emplace_back(path, depth + 1);
            } else if (fs::is_regular_file(status) && matches(path.filename())) {
                found.emplace_back(juce::String::fromUTF8(path.c_str()));
            }
        }
        error.clear();
        // Visited in the order the folder listed them.
        pending.insert(pending.end(), below.rbegin(), below.rend());
    }
    return found;
}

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
        const auto files =
            findPrefetchFiles(folder, rule.patterns, rule.recursive, uiFolder, [this] { return threadShouldExit(); });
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
