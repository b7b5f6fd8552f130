/*
 * Appends time-stamped lines to a session log under a settings folder and turns control characters
 * into visible escapes. An append resolves the folder, then under one process-wide mutex creates
 * the directories, opens the file, writes the line and closes it, so no descriptor is kept between
 * calls. Failures are swallowed and the line is lost. Appending does not escape: a newline inside
 * the text starts another line in the file.
 */
#include "engine/foundation/SessionLog.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <type_traits>

#include <fcntl.h>
#include <unistd.h>

#include "engine/foundation/FileSystem.h"

namespace raredazo::util {

namespace {

// Constant-initialised and trivially destroyed: usable while the process shuts
// down, and nothing is left behind when a host unloads the plug-in.
constinit std::mutex gLogMutex;
static_assert(std::is_trivially_destructible_v<std::mutex>);

std::mutex& LogMutex() {
    return gLogMutex;
}

std::string LocalTimeStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    // On failure the stamp is empty, and the log line then begins with the separating space.
    if (::localtime_r(&now, &local) == nullptr) return {};
    char text[32];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, length);
}

}  // namespace

std::filesystem::path SessionLogPath(const std::filesystem::path& dir) {
    return dir / "logs" / "session-log.txt";
}

void AppendSessionLog(const std::filesystem::path& dir, std::string_view text) {
    if (text.empty()) return;
    try {
        const std::filesystem::path folder = dir.empty() ? FileSystem().ResolveSettingsDirectory() : dir;
        const std::filesystem::path file = SessionLogPath(folder);

        std::lock_guard lock(LogMutex());
        std::error_code ec;
        // The error code overload does not throw; if the folder is still missing, the open below
        // fails and the call returns.
        std::filesystem::create_directories(file.parent_path(), ec);

        int fd;
        do {
            fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return;

        std::string line = LocalTimeStamp();
        line += ' ';
        line.append(text);
        line += '\n';
        // One write per line, so other processes appending to the same file
        // cannot split it.
        size_t done = 0;
        // Resumes after a short write: if 30 of 50 bytes went out, the next pass writes the
        // remaining 20 from offset 30.
        while (done < line.size()) {
            const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    } catch (...) {
        // Logging never fails for the caller.
    }
}

void AppendSessionLog(std::string_view text) {
    AppendSessionLog(std::filesystem::path(), text);
}

std::string EscapeForLog(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test;
        // unsigned, UTF-8 text goes through unchanged.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            // Doubled so that a literal backslash followed by n differs from an escaped newline.
            case '\\':
                out += "\\\\";
                break;
            default:
                // Byte 0x1b gives high digit 1 and low digit b, written as \x1b.
                if (c < 0x20 || c == 0x7f) {
                    out += "\\x";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                } else {
                    out += ch;
                }
        }
    }
    return out;
}

}  // namespace raredazo::util
