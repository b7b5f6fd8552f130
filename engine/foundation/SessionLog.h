#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace raredazo::util {

// dir / "logs" / "session-log.txt".
std::filesystem::path SessionLogPath(const std::filesystem::path& dir);

// Appends "<local time> <text>\n" to the session log of dir (the settings
// directory when dir is empty). Never throws; a line that cannot be written is
// lost silently. Not for the audio thread: it opens the file on every call.
void AppendSessionLog(const std::filesystem::path& dir, std::string_view text);
void AppendSessionLog(std::string_view text);

// Text quoted in a log line or a message: newlines, tabs, backslashes and other
// control characters written as escapes ("\\n", "\\x1b"), so that what came from
// outside stays one printable line.
std::string EscapeForLog(std::string_view text);

}  // namespace raredazo::util
