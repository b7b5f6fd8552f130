#include "engine/foundation/ModelHasher.h"

#include <array>
#include <cerrno>

#include <unistd.h>

#include "engine/foundation/FileIO.h"

namespace raredazo {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

uint64_t Fnv1a(uint64_t hash, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= kFnvPrime;
    }
    return hash;
}

// Lower-case hex without leading zeros: the stored form of resource hashes.
std::string ToHex(uint64_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (value == 0) return "0";
    std::string text;
    while (value != 0) {
        text.insert(text.begin(), kHex[value & 15]);
        value >>= 4;
    }
    return text;
}

}  // namespace

std::string ModelHasher::HashBytes(std::span<const uint8_t> bytes) const {
    return ToHex(Fnv1a(kFnvOffsetBasis, bytes.data(), bytes.size()));
}

std::string ModelHasher::HashFile(const std::filesystem::path& path) const {
    // Only a regular file: a named pipe would hold the caller until a writer came.
    const int fd = util::detail::OpenRegularFileForReading(path);
    if (fd < 0) return {};

    uint64_t hash = kFnvOffsetBasis;
    std::array<uint8_t, 4096> block{};
    bool readError = false;
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            readError = true;
            break;
        }
        if (n == 0) break;
        hash = Fnv1a(hash, block.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    // The hash of a partial file would pass for the real one in a library entry.
    if (readError) return {};
    return ToHex(hash);
}

}  // namespace raredazo
