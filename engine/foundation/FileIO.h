#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace raredazo::util {

// The path in generic form ("/" separators) as UTF-8 text. A name that is not
// UTF-8 (a Latin-1 name, say) keeps its bytes: each byte that is not part of a
// valid UTF-8 sequence becomes the character U+EF00 + byte (U+EF80..U+EFFF, of
// the private use area), and so does each byte of a character of that range
// itself, so the text is always valid UTF-8 and always names the same file
// through PathFromUtf8. Every other name comes out byte for byte.
std::string PathToUtf8(const std::filesystem::path& path);

// The path whose text PathToUtf8 gives: each character of U+EF80..U+EFFF
// becomes its byte again and every other byte is kept, so text that holds none
// of them (every path text made before the escape) is taken as it stands.
std::filesystem::path PathFromUtf8(std::string_view text);

// The whole file; empty when it cannot be opened or read completely, or is empty.
std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path);

// True when the file exists and holds exactly these bytes.
bool FileContentEquals(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// Replaces the target through a temporary sibling and a rename, so readers see
// either the old or the new content whole. The data and the rename are flushed
// to disk before returning. Never creates folders. On failure the error (when
// given) is set and the target is unchanged.
bool WriteFileAtomic(const std::filesystem::path& target, std::span<const uint8_t> bytes, std::string* error = nullptr);
bool WriteTextFileAtomic(const std::filesystem::path& target, std::string_view text, std::string* error = nullptr);

// Gives the file at `from` the name `to`, which must be free: nothing already
// at `to` is ever replaced. A rename that refuses to replace where the file
// system has one; elsewhere a hard link under the new name and then the removal
// of the old one, which refuses an existing name just as well. Empty on
// success; std::errc::file_exists when `to` is taken, no_such_file_or_directory
// when `from` is gone, else the system's error.
std::error_code MoveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to);

namespace detail {
// Asks for the whole 2 MiB pages inside a large, freshly allocated buffer to be
// backed by huge pages before it is first written, which spares one page fault
// per 4 KiB. Only a hint, and nothing for buffers under a few megabytes.
void AdviseHugePages(const void* data, size_t bytes);

// A descriptor open for reading on a regular file, or -1 (errno set) for
// anything else. A named pipe, a device or a socket is refused without
// waiting: opening or reading one could block for ever.
int OpenRegularFileForReading(const std::filesystem::path& path);

// The temporary sibling WriteFileAtomic writes first: "." + 12 hex digits + ".tmp"
// beside the target. Exposed for tests.
std::filesystem::path MakeTemporarySibling(const std::filesystem::path& target);

// WriteFileAtomic with the temporary names taken from `namer`; for tests that
// need a name that is already taken.
using TemporaryNamer = std::filesystem::path (*)(const std::filesystem::path& target);
bool WriteFileAtomicNamed(const std::filesystem::path& target, std::span<const uint8_t> bytes, std::string* error,
                          TemporaryNamer namer);
}  // namespace detail

}  // namespace raredazo::util
