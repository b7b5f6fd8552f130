/*
 * Builds a model per request and keeps the parsed contents of its file, so that the next request
 * for the same file skips reading and parsing. A lookup compares the file's size and write time
 * with those stored, then either copies the cached data or loads the file and stores the result.
 * One mutex guards the map, the recency list and the counters, but is released while a model is
 * parsed or built, so a slow load doesn't hold up other threads. Helpers ending in Locked expect
 * the caller to hold it.
 */
#include "engine/effects/neural/NamModelCache.h"

#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "engine/foundation/FileIO.h"
#include "engine/foundation/SessionLog.h"

#include "engine/nam/activations.h"
#include "engine/nam/get_dsp.h"

namespace raredazo::nammodelcache {

namespace {

struct Entry {
    std::shared_ptr<const nam::dspData> data;
    std::uint64_t fileSize = 0;
    std::filesystem::file_time_type modified{};
    std::uint64_t bytes = 0;
};

struct CacheState {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    // Holds the same keys as entries; eviction relies on this, since a key here without an entry
    // would never be removed and its loop would not end.
    std::list<std::string> lru;  // most recently used first
    std::unordered_map<std::string, std::list<std::string>::iterator> lruIndex;
    std::uint64_t bytes = 0;
    std::uint64_t budget = 536870912;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t evictions = 0;
};

CacheState& State() {
    static CacheState state;
    return state;
}

void EraseLocked(CacheState& s, const std::string& key) {
    const auto it = s.entries.find(key);
    if (it == s.entries.end()) return;
    // The min keeps the unsigned total from wrapping below zero.
    s.bytes -= std::min(it->second.bytes, s.bytes);
    s.entries.erase(it);
    const auto pos = s.lruIndex.find(key);
    if (pos != s.lruIndex.end()) {
        s.lru.erase(pos->second);
        s.lruIndex.erase(pos);
    }
}

void TouchLocked(CacheState& s, const std::string& key) {
    const auto pos = s.lruIndex.find(key);
    if (pos != s.lruIndex.end()) s.lru.erase(pos->second);
    s.lru.push_front(key);
    s.lruIndex[key] = s.lru.begin();
}

void EvictLocked(CacheState& s) {
    while (s.bytes > s.budget && !s.lru.empty()) {
        // A copy, because EraseLocked destroys the list node that holds this string.
        const std::string key = s.lru.back();
        EraseLocked(s, key);
        ++s.evictions;
    }
}

void EnableFastTanhOnce() {
    static std::once_flag once;
    std::call_once(once, [] { nam::activations::Activation::enable_fast_tanh(); });
}

// Counts the JSON parts by their serialized text and each weight as 4 bytes, so 10,000 weights add
// 40,000. This is an estimate, not the memory really held.
std::uint64_t EstimateBytes(const nam::dspData& d) {
    return d.version.size() + d.architecture.size() + d.config.dump().size() + d.metadata.dump().size() +
           4ull * d.weights.size();
}

}  // namespace

std::unique_ptr<nam::DSP> GetModel(const std::filesystem::path& path) {
    EnableFastTanhOnce();
    std::error_code ec;
    // Size and time are taken before the file is read. If it is rewritten during the load, the
    // entry carries the old stamp and the next lookup reads the file again.
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return nullptr;
    const auto modified = std::filesystem::last_write_time(path, ec);
    if (ec) return nullptr;
    std::string key;
    {
        std::error_code canonicalError;
        const auto canonical = std::filesystem::weakly_canonical(path, canonicalError);
        // Different spellings of one path share an entry; if resolving fails, the path as given
        // serves as key.
        key = canonicalError ? path.string() : canonical.string();
    }
    CacheState& s = State();
    try {
        std::shared_ptr<const nam::dspData> shared;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            const auto it = s.entries.find(key);
            if (it != s.entries.end()) {
                if (it->second.fileSize == size && it->second.modified == modified) {
                    shared = it->second.data;
                    TouchLocked(s, key);
                    ++s.hits;
                } else {
                    EraseLocked(s, key);
                }
            }
            // A stale entry counts as a miss too, and its removal is not counted as an eviction.
            if (!shared) ++s.misses;
        }
        if (shared) {
            // The copy is made outside the lock; the shared pointer keeps the data alive if
            // another thread evicts the entry meanwhile.
            nam::dspData copy = *shared;
            return nam::get_dsp(copy);
        }
        nam::dspData loaded;
        std::unique_ptr<nam::DSP> model = nam::get_dsp(path, loaded);
        if (!model) return nullptr;
        // Every node loads through here. A file refused here is never cached,
        // so a model built on a hit has passed this check.
        CheckNamModelChannels(*model);
        // Must come before the move below, which takes the contents of loaded.
        const std::uint64_t bytes = EstimateBytes(loaded);
        std::lock_guard<std::mutex> lock(s.mutex);
        // Another thread may have stored the same file since the lookup. Without this, emplace
        // would keep that entry while its bytes were added twice.
        EraseLocked(s, key);
        Entry entry;
        entry.data = std::make_shared<const nam::dspData>(std::move(loaded));
        entry.fileSize = size;
        entry.modified = modified;
        entry.bytes = bytes;
        s.entries.emplace(key, std::move(entry));
        s.bytes += bytes;
        TouchLocked(s, key);
        // An entry larger than the whole budget pushes out the others and then itself; the caller
        // still gets its model.
        EvictLocked(s);
        return model;
    } catch (const std::exception& e) {
        // One line: the message, then the file.
        std::string what = e.what();
        while (!what.empty() && (what.back() == '\n' || what.back() == '\r')) what.pop_back();
        util::AppendSessionLog("[NamModelCache] ERROR: failed to load model: " + what + ": " + util::PathToUtf8(path));
    } catch (...) {
        util::AppendSessionLog("[NamModelCache] ERROR: unknown failure loading model: " + util::PathToUtf8(path));
    }
    return nullptr;
}

void SetBudgetBytes(std::uint64_t bytes) {
    CacheState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.budget = bytes;
    // A lower budget takes effect at once, not at the next load.
    EvictLocked(s);
}

std::uint64_t GetBudgetBytes() {
    CacheState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.budget;
}

Stats GetStats() {
    CacheState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return {s.entries.size(), s.bytes, s.hits, s.misses, s.evictions};
}

void ResetStats() {
    CacheState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hits = s.misses = s.evictions = 0;
}

void Clear() {
    CacheState& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.entries.clear();
    s.lru.clear();
    s.lruIndex.clear();
    s.bytes = 0;
}

}  // namespace raredazo::nammodelcache
