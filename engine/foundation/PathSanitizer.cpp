/*
 * Turns free text into path elements. Each segment is filtered byte by byte, stripped of outer
 * dots, replaced by a fallback when nothing is left, and prefixed when Windows reserves it.
 * Subfolder text is first split at either kind of slash, and its pieces take the same route.
 */
#include "engine/foundation/PathSanitizer.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace raredazo::util {

namespace {

bool IsAsciiWhitespace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsAsciiAlnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Names Windows refuses as files whatever their extension; kept out so that
// folders stay portable to users who copy them there.
bool IsWindowsReservedName(const std::string& name) {
    static constexpr std::array<std::string_view, 22> kReserved = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    // Cut at the first dot, so "nul.tar.gz" is compared as "NUL".
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::find(kReserved.begin(), kReserved.end(), stem) != kReserved.end();
}

}  // namespace

std::string SanitizePathSegment(const std::string& text, bool allowDots) {
    std::string result;
    result.reserve(text.size());
    // Bytes of non-ASCII UTF-8 characters match no branch and vanish, so different texts can give
    // the same name.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsAsciiAlnum(c) || c == '-' || c == '_')
            result += ch;
        else if (c == '.' && allowDots)
            result += ch;
        else if (IsAsciiWhitespace(c))
            result += '_';
    }
    // Trimmed after filtering, because dropped characters can expose dots: "?..a." ends as "a".
    const size_t first = result.find_first_not_of('.');
    if (first == std::string::npos)
        result.clear();
    else
        result = result.substr(first, result.find_last_not_of('.') - first + 1);

    if (result.empty() || result == "." || result == "..") result = "resource";
    // Checked on the trimmed text: ".con" has become "con" and gets "_con".
    if (IsWindowsReservedName(result)) result.insert(result.begin(), '_');
    return result;
}

std::string SanitizeFilename(const std::string& text) {
    return SanitizePathSegment(text, true);
}

std::filesystem::path SanitizeSubfolderPath(const std::string& text) {
    std::filesystem::path result;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string::npos) end = text.size();
        // Leading, doubled or trailing slashes give empty pieces, which would otherwise each
        // become "resource".
        if (end > start) {
            // A ".." piece comes back as "resource", so "a/../b" gives "a/resource/b".
            const std::string piece = SanitizePathSegment(text.substr(start, end - start), true);
            if (!piece.empty() && piece != "." && piece != "..") result /= piece;
        }
        start = end + 1;
    }
    return result;
}

}  // namespace raredazo::util
