#include "engine/foundation/FileIO.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>  // renameat2
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace raredazo::util {

namespace {

// Closes the descriptor on every path.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    // The result of close(), which reports delayed write errors on some file systems.
    int Close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Reads exactly `size` bytes; false on an error or an early end.
bool ReadExactly(int fd, uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Makes a finished rename survive a power cut. Best effort: some file systems
// refuse fsync on folders, and the replace itself has already happened.
void SyncFolderOf(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Valid()) ::fsync(fd.Get());
}

void RemoveQuietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

uint32_t RandomWord(std::random_device* device) {
    if (device == nullptr) return 0;
    try {
        return static_cast<uint32_t>((*device)());
    } catch (...) {
        return 0;
    }
}

}  // namespace

namespace detail {

void AdviseHugePages(const void* data, size_t bytes) {
    constexpr size_t kHugePage = size_t{2} << 20;
    if (data == nullptr || bytes < 4 * kHugePage) return;
    const auto start = reinterpret_cast<uintptr_t>(data);
    const uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t last = (start + bytes) & ~(kHugePage - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

int OpenRegularFileForReading(const std::filesystem::path& path) {
    int fd;
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the
    // type is then judged on the opened descriptor, not on the name, which could
    // be replaced in between.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Regular files ignore the flag; cleared all the same so reads behave as usual.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::filesystem::path MakeTemporarySibling(const std::filesystem::path& target) {
    static std::atomic<uint64_t> counter{0};
    static constexpr char kHex[] = "0123456789abcdef";

    uint64_t r1 = 0;
    uint64_t r2 = 0;
    try {
        std::random_device device("default");
        r1 = RandomWord(&device);
        r2 = RandomWord(&device);
    } catch (...) {
        // No random device: the counter and the clock still make the name unique here.
    }
    const uint64_t c = counter.fetch_add(1);
    const auto t = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    const uint64_t seed = t ^ (r1 << 32) ^ r2 ^ (c * 0x9e3779b97f4a7c15ULL);

    std::string name = ".";
    for (int i = 0; i < 12; ++i) name += kHex[(seed >> (4 * i)) & 15];
    name += ".tmp";
    return target.parent_path() / name;
}

}  // namespace detail

namespace {

// A byte of a name that is carried as a character: U+EF00 + byte, that is
// U+EF80..U+EFFF of the private use area, written as EE BE xx or EE BF xx.
constexpr unsigned char kEscapeLead = 0xEE;

bool IsContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at `at` (the table of
// well-formed byte sequences of the Unicode standard: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when there is none.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const size_t left = text.size() - at;
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && IsContinuation(byte(1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !IsContinuation(byte(1)) || !IsContinuation(byte(2))) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;  // overlong
        if (lead == 0xED && byte(1) > 0x9F) return 0;  // a surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !IsContinuation(byte(1)) || !IsContinuation(byte(2)) || !IsContinuation(byte(3))) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;  // overlong
        if (lead == 0xF4 && byte(1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

// Whether the three bytes at `at` are the character that carries one byte.
bool IsEscapedByte(std::string_view text, size_t at) {
    return text.size() - at >= 3 && static_cast<unsigned char>(text[at]) == kEscapeLead &&
           (static_cast<unsigned char>(text[at + 1]) & 0xFE) == 0xBE && IsContinuation(text[at + 2]);
}

}  // namespace

std::string PathToUtf8(const std::filesystem::path& path) {
    const std::string bytes = path.generic_string();
    std::string text;
    text.reserve(bytes.size());
    for (size_t at = 0; at < bytes.size();) {
        const size_t length = Utf8SequenceLength(bytes, at);
        if (length > 0 && !IsEscapedByte(bytes, at)) {
            text.append(bytes, at, length);
            at += length;
            continue;
        }
        // Not UTF-8, or a character of the escape range itself: each byte is
        // carried alone, so that every escape in the text stands for one byte.
        const auto byte = static_cast<unsigned char>(bytes[at++]);
        text += static_cast<char>(kEscapeLead);
        text += static_cast<char>(byte < 0xC0 ? 0xBE : 0xBF);
        text += static_cast<char>(0x80 | (byte & 0x3F));
    }
    return text;
}

std::filesystem::path PathFromUtf8(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        if (IsEscapedByte(text, at)) {
            const auto second = static_cast<unsigned char>(text[at + 1]);
            const auto third = static_cast<unsigned char>(text[at + 2]);
            bytes += static_cast<char>((second == 0xBE ? 0x80 : 0xC0) | (third & 0x3F));
            at += 3;
        } else {
            bytes += text[at++];
        }
    }
    return std::filesystem::path(std::move(bytes));
}

std::vector<uint8_t> ReadFileBytes(const std::filesystem::path& path) {
    Fd fd(detail::OpenRegularFileForReading(path));
    if (!fd.Valid()) return {};
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || info.st_size < 1) return {};
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(info.st_size));
    detail::AdviseHugePages(bytes.data(), bytes.capacity());
    bytes.resize(static_cast<size_t>(info.st_size));
    // A file that shrank or failed part-way is a failure, not zero-padded content.
    if (!ReadExactly(fd.Get(), bytes.data(), bytes.size())) return {};
    return bytes;
}

bool FileContentEquals(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size != bytes.size()) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    if (bytes.empty()) return in.peek() == std::ifstream::traits_type::eof();

    constexpr size_t kMaxBlock = 256 * 1024;
    std::vector<char> block(std::min(bytes.size(), kMaxBlock));
    size_t offset = 0;
    while (offset < bytes.size()) {
        const size_t want = std::min(block.size(), bytes.size() - offset);
        in.read(block.data(), static_cast<std::streamsize>(want));
        if (static_cast<size_t>(in.gcount()) != want) return false;
        if (std::memcmp(block.data(), bytes.data() + offset, want) != 0) return false;
        offset += want;
    }
    return in.peek() == std::ifstream::traits_type::eof();
}

bool WriteFileAtomic(const std::filesystem::path& target, std::span<const uint8_t> bytes, std::string* error) {
    return detail::WriteFileAtomicNamed(target, bytes, error, detail::MakeTemporarySibling);
}

bool detail::WriteFileAtomicNamed(const std::filesystem::path& target, std::span<const uint8_t> bytes,
                                  std::string* error, TemporaryNamer namer) {
    const auto fail = [error](const std::string& text) {
        if (error != nullptr) *error = text;
        return false;
    };

    // The new file keeps the permissions of the one it replaces (a document the
    // user made private stays private); a new target gets the usual 0666 less
    // the umask. Only the permission bits: never set-user-ID and the like.
    mode_t mode = 0666;
    bool keepMode = false;
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 0777;
        keepMode = true;
    }

    // O_EXCL: the temporary file is always a new file of our own. A name that
    // is already taken (by chance, or by a link planted where the name would
    // fall) is never opened, truncated or followed; another name is tried.
    constexpr int kNameAttempts = 8;
    std::filesystem::path temporary;
    int created = -1;
    for (int attempt = 0; attempt < kNameAttempts && created < 0; ++attempt) {
        temporary = namer(target);
        do {
            created = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        } while (created < 0 && errno == EINTR);
        if (created < 0 && errno != EEXIST) break;
    }
    {
        Fd fd(created);
        if (!fd.Valid()) return fail("could not create a temporary file beside the target");
        // open() applied the umask; the replaced file's bits are set exactly.
        bool written = !keepMode || ::fchmod(fd.Get(), mode) == 0;
        // fsync before the rename: otherwise a power cut can leave the renamed
        // target empty or half-written where a good document stood.
        written = written && WriteAll(fd.Get(), bytes.data(), bytes.size()) && ::fsync(fd.Get()) == 0;
        if (fd.Close() != 0 || !written) {
            RemoveQuietly(temporary);
            return fail("could not write the temporary file");
        }
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto backoff = std::chrono::milliseconds(1);
    for (;;) {
        if (::rename(temporary.c_str(), target.c_str()) == 0) {
            SyncFolderOf(target);
            return true;
        }
        int renameError = errno;
        if (renameError == EEXIST) {
            if (FileContentEquals(target, bytes)) {
                RemoveQuietly(temporary);
                return true;
            }
            if (::rename(temporary.c_str(), target.c_str()) == 0) {
                SyncFolderOf(target);
                return true;
            }
            renameError = errno;
        }
        if (FileContentEquals(target, bytes)) {
            RemoveQuietly(temporary);
            return true;
        }
        if (renameError == EBUSY && std::chrono::steady_clock::now() < deadline) {
            // sleep_for resumes after a signal until the whole back-off has passed.
            std::this_thread::sleep_for(backoff);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
            continue;
        }
        RemoveQuietly(temporary);
        return fail(std::string("could not replace the target: ") + std::strerror(renameError));
    }
}

bool WriteTextFileAtomic(const std::filesystem::path& target, std::string_view text, std::string* error) {
    return WriteFileAtomic(target, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                           error);
}

std::error_code MoveWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    const auto lastError = [] { return std::error_code(errno, std::generic_category()); };
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL: a file system without the no-replace rename (NFS among them);
    // ENOSYS: a kernel or sandbox without renameat2.
    if (errno != EINVAL && errno != ENOSYS) return lastError();
    if (::link(from.c_str(), to.c_str()) != 0) return lastError();
    if (::unlink(from.c_str()) != 0) {
        const std::error_code error = lastError();
        ::unlink(to.c_str());  // the file keeps its old name only
        return error;
    }
    return {};
}

}  // namespace raredazo::util
