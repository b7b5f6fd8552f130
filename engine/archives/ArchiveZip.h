#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct zip;

namespace raredazo::controller_detail {

// Archives come from outside (downloads, the page, the assets folder), so what
// a read may cost is bounded whatever the archive's headers claim. An entry
// over a bound reads as one that cannot be decompressed.
struct ZipReadLimits {
    // Entries in the central directory; an archive with more does not open.
    std::size_t maxEntries = 10'000;
    // Bytes of one entry, counted while inflating.
    std::uint64_t maxEntryBytes = 256ull * 1024 * 1024;
    // Bytes of all entries one reader hands out together.
    std::uint64_t maxTotalBytes = 1024ull * 1024 * 1024;
};

// A read-only view of a zip archive held in memory (the caller's bytes, which
// must outlive it). Names are compared as stored, ASCII case ignored.
class ZipMemoryReader {
public:
    ZipMemoryReader(const std::vector<std::uint8_t>& bytes, const ZipReadLimits& limits = {});
    ~ZipMemoryReader();
    ZipMemoryReader(const ZipMemoryReader&) = delete;
    ZipMemoryReader& operator=(const ZipMemoryReader&) = delete;

    bool IsOpen() const { return archive != nullptr; }
    bool Contains(std::string_view name) const;
    // The entry's bytes; none when it is missing, a folder, encrypted, over a
    // bound, or does not inflate to exactly the size its header gives.
    // maxBytes lowers the per-entry bound for this call when not 0.
    std::optional<std::vector<std::uint8_t>> Extract(std::string_view name, std::uint64_t maxBytes = 0);
    std::optional<std::vector<std::uint8_t>> ExtractIndex(std::uint64_t index, std::uint64_t maxBytes = 0);
    std::size_t EntryCount() const;
    // The stored name of a file entry; none for folders and unreadable entries.
    std::optional<std::string> FileEntryName(std::uint64_t index) const;

private:
    std::optional<std::uint64_t> Locate(std::string_view name) const;

    ::zip* archive = nullptr;
    ZipReadLimits limits;
    std::uint64_t bytesHandedOut = 0;
};

// The entry's content; none when the bytes are not a readable zip archive, the
// entry is missing or cannot be decompressed. An empty entry gives an empty vector.
std::optional<std::vector<std::uint8_t>> ExtractZipEntry(const std::vector<std::uint8_t>& bytes,
                                                         const std::string& entryName);

// The first file entry, in archive order, whose lower-cased stored name ends
// with one of the extensions (given in lower case; "" matches any), with its
// stored name and bytes. When that entry cannot be decompressed: none, and no
// later entry is tried.
std::optional<std::pair<std::string, std::vector<std::uint8_t>>> ExtractFirstZipEntryWithExtension(
    const std::vector<std::uint8_t>& bytes, const std::vector<std::string_view>& extensions);

}  // namespace raredazo::controller_detail
