/*
 * Makes zip archives in memory and alters the sizes a finished one declares. MakePresetArchive
 * lays out the entries and passes them to MakeZip, which lets libzip write into a buffer source
 * and then reads that buffer back. PatchDeclaredSize does not use libzip: it looks for header
 * signatures in the bytes and overwrites fields at their fixed offsets. Failures while an archive
 * is being built are thrown as runtime_error.
 */
#include "tests/support/ZipFixtures.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <zip.h>

namespace raredazo::test {

std::vector<std::uint8_t> MakeZip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (target == nullptr) throw std::runtime_error("zip_source_buffer_create failed");
    zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open_from_source failed");
    // zip_close gives up the archive's own reference to the target. This extra one keeps the
    // buffer readable afterwards and is released by zip_source_free below.
    zip_source_keep(target);
    for (const ZipEntry& entry : entries) {
        // The source points into the entry's string without copying it (the last argument is 0),
        // and libzip reads it in zip_close. The loop therefore takes the entry by reference, not
        // as a copy that would be gone by then.
        zip_source_t* data = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        // Adds without the overwrite flag, so a second entry of the same name fails here and
        // throws.
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_RAW);
        if (index < 0) throw std::runtime_error(std::string("zip_file_add failed: ") + zip_strerror(archive));
        if (entry.stored) zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        if (!entry.password.empty() && zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index),
                                                               ZIP_EM_TRAD_PKWARE, entry.password.c_str()) != 0)
            throw std::runtime_error(std::string("zip_file_set_encryption failed: ") + zip_strerror(archive));
    }
    // The real work happens here: entries are compressed, encrypted and written to the target on
    // close, not when they are added.
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
    std::vector<std::uint8_t> bytes;
    if (zip_source_open(target) == 0) {
        zip_source_seek(target, 0, SEEK_END);
        const zip_int64_t size = zip_source_tell(target);
        zip_source_seek(target, 0, SEEK_SET);
        bytes.resize(static_cast<std::size_t>(size));
        zip_source_read(target, bytes.data(), bytes.size());
        zip_source_close(target);
    }
    zip_source_free(target);
    zip_error_fini(&error);
    return bytes;
}

std::vector<std::uint8_t> MakePresetArchive(const nlohmann::json& document, bool single,
                                            const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ZipEntry> entries{{single ? "preset.json" : "presets.json", document.dump()}};
    for (const auto& [name, data] : files) entries.push_back({"resources/" + name, data});
    return MakeZip(entries);
}

// Changes the declared uncompressed size and nothing else, so the data and the compressed size
// still agree with each other. Values are little-endian: 0x01020304 is written as 04 03 02 01.
bool PatchDeclaredSize(std::vector<std::uint8_t>& zip, const std::string& name, std::uint32_t size) {
    auto read16 = [&](std::size_t at) { return static_cast<std::uint32_t>(zip[at] | (zip[at + 1] << 8)); };
    auto write32 = [&](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    bool found = false;
    // The bound of 46 is the fixed part of a central header. A local header needs just 30 bytes,
    // but none is missed near the end, because the central directory follows it.
    for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
        if (zip[at] == 'P' && zip[at + 1] == 'K' && zip[at + 2] == 3 && zip[at + 3] == 4 && at + 30 <= zip.size()) {
            const std::uint32_t length = read16(at + 26);
            // The comparison stops at the shorter of the two names so that it stays in bounds, and
            // the length test then turns down a mere prefix: "a.wav" does not match an entry
            // "a.wav2".
            if (at + 30 + length <= zip.size() &&
                std::memcmp(&zip[at + 30], name.data(), std::min<std::size_t>(length, name.size())) == 0 &&
                length == name.size()) {
                write32(at + 22, size);
                found = true;
            }
        } else if (zip[at] == 'P' && zip[at + 1] == 'K' && zip[at + 2] == 1 && zip[at + 3] == 2) {
            // A central header keeps its name length at 28, its size at 24 and its name at 46,
            // where the local one has 26, 22 and 30.
            const std::uint32_t length = read16(at + 28);
            if (at + 46 + length <= zip.size() && length == name.size() &&
                std::memcmp(&zip[at + 46], name.data(), length) == 0) {
                write32(at + 24, size);
                found = true;
            }
        }
    }
    return found;
}

}  // namespace raredazo::test
