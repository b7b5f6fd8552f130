/*
 * Finds descriptive strings and numbers by searching the text at the start of a model file, then
 * merges them into a library entry's metadata. The head is read once into a buffer local to
 * TryExtractNamMetadata, and the scanners work on views into it, so no view may outlive that call.
 * Version, architecture and sample rate are sought in the whole head, the other members inside the
 * slice that ScanObject cuts out for their object. A member that is not found gives an empty text,
 * which the merge skips.
 */
#include "engine/resources/NamMetadata.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/foundation/FileIO.h"

namespace raredazo::controller_detail {

namespace {

// A string cut off by this limit has no closing quote and is dropped, while an object cut off by
// it is still searched up to the end.
constexpr std::size_t kScanLimit = 65536;

// Takes \v and \f besides the four characters that JSON itself allows.
bool IsJsonWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Independent of the locale, and defined for negative char values, which std::isdigit must not be
// given.
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Where the value of the first "name" member starts: past the quoted name, the
// first colon after it and any white space. npos when there is none.
std::size_t ValueStart(std::string_view text, std::string_view name) {
    // The quotes are part of the search, so "name" does not match inside "model_name". The first
    // match counts, at whatever depth it lies.
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    quoted += name;
    quoted += '"';
    const std::size_t at = text.find(quoted);
    if (at == std::string_view::npos) return std::string_view::npos;
    std::size_t pos = text.find(':', at + quoted.size());
    if (pos == std::string_view::npos) return std::string_view::npos;
    ++pos;
    while (pos < text.size() && IsJsonWhitespace(text[pos])) ++pos;
    // A result other than npos is a valid index, so callers may read text[result] without checking
    // the length again.
    return pos < text.size() ? pos : std::string_view::npos;
}

// Well-formed UTF-8 is copied; each byte that does not start a well-formed
// sequence becomes U+FFFD and copying resumes after it.
std::string RepairUtf8(std::string_view text) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // char may be signed; without the cast, bytes from 0x80 up could compare as negative and
        // pass for ASCII.
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Stays 0 for bytes that cannot start a sequence, 0x80 to 0xBF and 0xF8 to 0xFF, and so
        // marks them invalid below.
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t minimum = 0;
        if (lead >= 0xC0 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
            minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
            minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF7) {
            length = 4;
            code = lead & 0x07u;
            minimum = 0x10000;
        }
        // Also refuses a sequence that runs past the end of the text, before any of its following
        // bytes are read.
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u)
                valid = false;
            else
                code = (code << 6) | (next & 0x3Fu);
        }
        // Refuses overlong forms, values above U+10FFFF and surrogates. C0 AF decodes to 0x2F,
        // below the minimum of 0x80, so each of its two bytes ends up as a U+FFFD.
        if (valid && (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
        if (!valid) {
            out += kReplacement;
            // One byte is skipped, not the announced length, so a good character after a broken
            // lead survives: C3 41 becomes U+FFFD followed by "A".
            ++i;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

// Finds the closing quote by hand, then lets the JSON parser decode that one string. A value that
// is not a string, or has no closing quote, gives "".
std::string ScanString(std::string_view text, std::string_view name) {
    const std::size_t open = ValueStart(text, name);
    if (open == std::string_view::npos || text[open] != '"') return {};
    std::size_t pos = open + 1;
    std::optional<std::size_t> close;
    while (pos < text.size()) {
        if (text[pos] == '\\') {
            // The escaped character is skipped with its backslash, so \" does not end the string.
            // pos may step past the end, which just ends the loop without a closing quote.
            pos += 2;
            continue;
        }
        if (text[pos] == '"') {
            close = pos;
            break;
        }
        ++pos;
    }
    if (!close) return {};
    // Both quotes stay in the slice, which makes it a complete JSON text. The repair comes first
    // because the parser rejects malformed UTF-8.
    const std::string repaired = RepairUtf8(text.substr(open, *close - open + 1));
    // With exceptions switched off, a failed parse gives a discarded value, for which is_string()
    // is false.
    const nlohmann::json decoded = nlohmann::json::parse(repaired, nullptr, false);
    if (decoded.is_string()) return decoded.get<std::string>();
    // Reached for strings the parser refuses, such as one with a raw line break or an unknown
    // escape: the text between the quotes is returned with its escapes undecoded.
    return repaired.substr(1, repaired.size() - 2);
}

// Copies the run of number characters as written, without checking its grammar: "-18.0," gives
// "-18.0". A quoted number or null gives "".
std::string ScanNumber(std::string_view text, std::string_view name) {
    const std::size_t start = ValueStart(text, name);
    if (start == std::string_view::npos || !(IsDigit(text[start]) || text[start] == '-')) return {};
    std::size_t end = start;
    while (end < text.size()) {
        const char c = text[end];
        if (!(IsDigit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) break;
        ++end;
    }
    return std::string(text.substr(start, end - start));
}

// The object after the quoted name, braces balanced outside strings; to the
// end of the text when it is not closed there.
std::optional<std::string_view> ScanObject(std::string_view text, std::string_view name) {
    std::string quoted = "\"" + std::string(name) + "\"";
    const std::size_t at = text.find(quoted);
    if (at == std::string_view::npos) return std::nullopt;
    // Takes the next brace after the name, without checking what lies between them.
    const std::size_t open = text.find('{', at + quoted.size());
    if (open == std::string_view::npos) return std::nullopt;
    int depth = 0;
    bool inString = false;
    for (std::size_t pos = open; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (inString) {
            // Skips the escaped character, so an escaped quote does not end the string and let its
            // braces be counted.
            if (c == '\\')
                ++pos;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0) return text.substr(open, pos - open + 1);
        }
    }
    return text.substr(open);
}

// The leading decimal integer of a number text ("2023.0" -> 2023); none for a
// text without digits or beyond the 32-bit range. An empty text is 0.
std::optional<int> LeadingInteger(const std::string& text) {
    // Lets FormatDate accept a date without a month or day: the missing part becomes 0.
    if (text.empty()) return 0;
    std::size_t pos = 0;
    const bool negative = text[0] == '-';
    if (negative) ++pos;
    if (pos >= text.size() || !IsDigit(text[pos])) return std::nullopt;
    std::int64_t value = 0;
    for (; pos < text.size() && IsDigit(text[pos]); ++pos) {
        value = value * 10 + (text[pos] - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // The limit is one above the largest int because -2147483648 is valid; the range check
        // below refuses the positive 2147483648.
        if (value > static_cast<std::int64_t>(std::numeric_limits<int>::max()) + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

// The year is required. With a year of 2023 alone the result is "2023-00-00"; a part that is
// present but not a usable integer gives "".
std::string FormatDate(std::string_view dateObject) {
    const std::string year = ScanNumber(dateObject, "year");
    if (year.empty()) return {};
    const auto y = LeadingInteger(year);
    const auto m = LeadingInteger(ScanNumber(dateObject, "month"));
    const auto d = LeadingInteger(ScanNumber(dateObject, "day"));
    if (!y || !m || !d) return {};
    // Large enough for the extreme case: three ints of 11 characters, two dashes and the
    // terminator make 36.
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", *y, *m, *d);
    std::string text(buffer);
    // A usual date such as "2023-05-14" has 10 characters and is untouched; longer texts are cut
    // to 11.
    if (text.size() > 11) text.resize(11);
    return text;
}

// At most kScanLimit bytes from the start of a regular file; empty on any failure.
std::string ReadHead(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || ec) return {};
    // A named pipe or a device is refused without waiting for it.
    const int fd = util::detail::OpenRegularFileForReading(path);
    if (fd < 0) return {};
    std::string buffer(kScanLimit, '\0');
    std::size_t done = 0;
    // read may return fewer bytes than asked for, so it is repeated until the buffer is full or
    // the file ends.
    while (done < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // An error ends the loop just as the end of the file does, and the bytes read so far are
        // kept.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Drops the unused zero bytes, so a short file's text ends where the file does.
    buffer.resize(done);
    return buffer;
}

}  // namespace

NamFileMetadata TryExtractNamMetadata(const std::filesystem::path& path) {
    NamFileMetadata record;
    const std::string head = ReadHead(path);
    if (head.empty()) return record;
    const std::string_view text(head);
    record.version = ScanString(text, "version");
    record.architecture = ScanString(text, "architecture");
    record.sampleRate = ScanNumber(text, "sample_rate");
    const auto metadata = ScanObject(text, "metadata");
    // Without a "metadata" object the three fields found above are still returned.
    if (!metadata) return record;
    record.name = ScanString(*metadata, "name");
    record.modeledBy = ScanString(*metadata, "modeled_by");
    record.gearMake = ScanString(*metadata, "gear_make");
    record.gearModel = ScanString(*metadata, "gear_model");
    record.gearType = ScanString(*metadata, "gear_type");
    record.toneType = ScanString(*metadata, "tone_type");
    record.inputLevelDbu = ScanNumber(*metadata, "input_level_dbu");
    record.outputLevelDbu = ScanNumber(*metadata, "output_level_dbu");
    if (const auto date = ScanObject(*metadata, "date")) record.date = FormatDate(*date);
    if (const auto training = ScanObject(*metadata, "training")) record.finalLoss = ScanNumber(*training, "final_loss");
    return record;
}

void EnrichNamResourceMetadata(LibraryResource& resource, const std::filesystem::path& path) {
    const NamFileMetadata record = TryExtractNamMetadata(path);
    if (!record.gearType.empty()) resource.metadata["gear_type"] = record.gearType;
    // Points into record, which lives until the end of the function, so no text is copied for a
    // key that is already there.
    const std::pair<const char*, const std::string*> fields[] = {
        {"namFileVersion", &record.version},
        {"architecture", &record.architecture},
        {"sampleRate", &record.sampleRate},
        {"namName", &record.name},
        {"modeledBy", &record.modeledBy},
        {"gearMake", &record.gearMake},
        {"gearModel", &record.gearModel},
        {"toneType", &record.toneType},
        {"inputLevelDbu", &record.inputLevelDbu},
        {"outputLevelDbu", &record.outputLevelDbu},
        {"modelDate", &record.date},
        {"trainingFinalLoss", &record.finalLoss},
    };
    // try_emplace leaves an existing key alone, even one whose value is empty.
    for (const auto& [key, value] : fields)
        if (!value->empty()) resource.metadata.try_emplace(key, *value);
}

}  // namespace raredazo::controller_detail
