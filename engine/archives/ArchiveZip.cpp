/*
 * Reads entries from a zip archive in memory through libzip, with bounds on the entry count, on
 * each entry and on the total handed out. ZipMemoryReader opens the archive in its constructor,
 * and a failed open leaves a null handle that the other methods answer with an empty result.
 * Extract looks a name up and passes the index to ExtractIndex, where the checks and the
 * decompression take place. The two free functions each use a short-lived reader with the default
 * limits.
 */
#include "engine/archives/ArchiveZip.h"

#include <algorithm>
#include <array>

#include <zip.h>

namespace raredazo::controller_detail {

namespace {

// Raw encoding compares the stored name bytes without converting their character set.
constexpr zip_flags_t kNameFlags = ZIP_FL_NOCASE | ZIP_FL_ENC_RAW;
constexpr std::size_t kReadChunk = 256 * 1024;

std::string LowerAsciiCopy(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

ZipMemoryReader::ZipMemoryReader(const std::vector<std::uint8_t>& bytes, const ZipReadLimits& readLimits)
    : limits(readLimits) {
    if (bytes.empty()) return;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer; it reads straight from the caller's bytes.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return;
    }
    archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (archive == nullptr) {
        // A failed open does not take over the source, so it must be freed here; after a
        // successful open the archive owns it.
        zip_source_free(source);
        return;
    }
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.maxEntries) {
        zip_discard(archive);
        archive = nullptr;
    }
}

ZipMemoryReader::~ZipMemoryReader() {
    // Discarding closes the archive without writing anything and frees the source with it.
    if (archive != nullptr) zip_discard(archive);
}

std::size_t ZipMemoryReader::EntryCount() const {
    if (archive == nullptr) return 0;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    return count < 0 ? 0 : static_cast<std::size_t>(count);
}

std::optional<std::uint64_t> ZipMemoryReader::Locate(std::string_view name) const {
    // A name with a NUL byte cannot be looked up as a C string without
    // naming another entry; no stored name matches it.
    if (archive == nullptr || name.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string text(name);
    const zip_int64_t index = zip_name_locate(archive, text.c_str(), kNameFlags);
    if (index < 0) return std::nullopt;
    return static_cast<std::uint64_t>(index);
}

bool ZipMemoryReader::Contains(std::string_view name) const {
    return Locate(name).has_value();
}

std::optional<std::string> ZipMemoryReader::FileEntryName(std::uint64_t index) const {
    if (archive == nullptr) return std::nullopt;
    const char* name = zip_get_name(archive, index, ZIP_FL_ENC_RAW);
    if (name == nullptr) return std::nullopt;
    std::string text(name);
    if (text.empty() || text.back() == '/') return std::nullopt;
    return text;
}

std::optional<std::vector<std::uint8_t>> ZipMemoryReader::Extract(std::string_view name, std::uint64_t maxBytes) {
    const std::optional<std::uint64_t> index = Locate(name);
    if (!index) return std::nullopt;
    return ExtractIndex(*index, maxBytes);
}

std::optional<std::vector<std::uint8_t>> ZipMemoryReader::ExtractIndex(std::uint64_t index, std::uint64_t maxBytes) {
    if (archive == nullptr) return std::nullopt;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) return std::nullopt;
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) return std::nullopt;
    // A call can lower the bound but not raise it: with the default limits, 0 gives 256 MiB and so
    // does a request for 512 MiB.
    const std::uint64_t entryCap = maxBytes != 0 ? std::min(maxBytes, limits.maxEntryBytes) : limits.maxEntryBytes;
    // The inner min keeps the unsigned subtraction from wrapping; with 900 MiB of 1024 handed out,
    // 124 MiB are left.
    const std::uint64_t budget = limits.maxTotalBytes - std::min(bytesHandedOut, limits.maxTotalBytes);
    const std::uint64_t declared = stat.size;
    // Both bounds are tested before any memory is reserved for the data.
    if (declared > entryCap || declared > budget) return std::nullopt;

    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (file == nullptr) return std::nullopt;
    // The header's size is only a claim: the bytes are counted as they
    // inflate, never more than it are kept, and a stream that ends early or
    // runs past it fails the entry.
    std::vector<std::uint8_t> data;
    data.reserve(static_cast<std::size_t>(declared));
    bool ok = true;
    std::uint64_t done = 0;
    while (done < declared) {
        // An entry of 600 KiB is asked for as 256, 256 and 88 KiB; a short read only moves done
        // less far, and the next pass asks again from there.
        const std::uint64_t want = std::min<std::uint64_t>(kReadChunk, declared - done);
        data.resize(static_cast<std::size_t>(done + want));
        const zip_int64_t got = zip_fread(file, data.data() + done, want);
        if (got <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::uint64_t>(got);
    }
    if (ok) {
        std::array<std::uint8_t, 1> probe{};
        // One more read must return 0: a positive result means data beyond the declared size, a
        // negative one a read error.
        if (zip_fread(file, probe.data(), probe.size()) != 0) ok = false;
    }
    zip_fclose(file);
    if (!ok) return std::nullopt;
    data.resize(static_cast<std::size_t>(done));
    // Only a complete entry is charged to the total, which later calls on this reader share.
    bytesHandedOut += done;
    return data;
}

std::optional<std::vector<std::uint8_t>> ExtractZipEntry(const std::vector<std::uint8_t>& bytes,
                                                         const std::string& entryName) {
    ZipMemoryReader reader(bytes);
    if (!reader.IsOpen()) return std::nullopt;
    return reader.Extract(entryName);
}

std::optional<std::pair<std::string, std::vector<std::uint8_t>>> ExtractFirstZipEntryWithExtension(
    const std::vector<std::uint8_t>& bytes, const std::vector<std::string_view>& extensions) {
    ZipMemoryReader reader(bytes);
    if (!reader.IsOpen()) return std::nullopt;
    const std::size_t count = reader.EntryCount();
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<std::string> name = reader.FileEntryName(i);
        if (!name) continue;
        const std::string lower = LowerAsciiCopy(*name);
        const bool matches = std::any_of(extensions.begin(), extensions.end(), [&](std::string_view extension) {
            return lower.size() >= extension.size() &&
                   lower.compare(lower.size() - extension.size(), extension.size(), extension) == 0;
        });
        if (!matches) continue;
        // Reading by index gets this very entry; a lookup by name could find another whose name
        // differs only in case.
        std::optional<std::vector<std::uint8_t>> data = reader.ExtractIndex(i);
        if (!data) return std::nullopt;
        return std::make_pair(std::move(*name), std::move(*data));
    }
    return std::nullopt;
}

}  // namespace raredazo::controller_detail
