/*
 * Provides the controller's handlers with small helpers that keep no state between calls:
 * redaction of credentials in JSON, a text hash for logs, clamping, UTC timestamps, random ids and
 * two JSON builders. The redaction walk puts each object key it meets to the key test. Preset ids
 * are built on the UUID text, which draws on the system's random source, so a failure to read that
 * source reaches the caller of either as an exception.
 */
#include "engine/controller/ControllerUtils.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

#include "engine/effects/catalog/EffectCatalogJson.h"

namespace raredazo::controller_detail {

namespace {

// getrandom may deliver fewer bytes than asked, so the loop goes on where it stopped: with 10 of
// 16 bytes filled, the next call asks for 6 at offset 10.
void FillRandom(std::uint8_t* bytes, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
        if (got < 0) {
            // A signal that interrupts the call is no failure; the same request is simply made
            // again.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(got);
    }
}

}  // namespace

bool IsSensitiveDebugKey(std::string_view key) {
    if (key.empty()) return false;
    std::string lowered(key);
    // Lowering by hand keeps the result independent of the locale and leaves bytes above 127, as
    // in UTF-8 keys, unchanged.
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    static constexpr std::string_view needles[] = {"token",         "sessionid", "session_id", "session-id",
                                                   "api_key",       "apikey",    "secret",     "password",
                                                   "authorization", "cookie",    "credential"};
    for (const std::string_view needle : needles)
        if (lowered.find(needle) != std::string::npos) return true;
    return false;
}

// The key is the name the value itself is stored under: a sensitive one replaces the whole value,
// whatever its type, while an empty one only has the contents searched.
void ScrubSensitiveJson(nlohmann::json& value, std::string_view key) {
    if (IsSensitiveDebugKey(key)) {
        value = "<redacted>";
        return;
    }
    // The documents scrubbed come from the page and the host: walked with a
    // list of pending values rather than by recursion, however deep they are.
    std::vector<nlohmann::json*> pending{&value};
    while (!pending.empty()) {
        nlohmann::json& next = *pending.back();
        pending.pop_back();
        if (next.is_object()) {
            for (auto it = next.begin(); it != next.end(); ++it) {
                if (IsSensitiveDebugKey(it.key()))
                    it.value() = "<redacted>";
                else if (it.value().is_structured())
                    pending.push_back(&it.value());
            }
        } else if (next.is_array()) {
            // Plain elements have no key to judge by and stay: in ["a", {"token": "x"}] only "x"
            // is replaced.
            for (nlohmann::json& element : next)
                if (element.is_structured()) pending.push_back(&element);
        }
    }
}

std::string HashStringForLog(std::string_view text) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : text) {
        // Without the cast, a negative char would be sign-extended and flip the upper bits of the
        // hash as well.
        hash ^= static_cast<std::uint8_t>(c);
        hash *= 1099511628211ull;
    }
    // Room for "0x", 16 digits and the terminating null: 2 + 16 + 1 = 19.
    char buffer[19];
    std::snprintf(buffer, sizeof buffer, "0x%016llx", static_cast<unsigned long long>(hash));
    return buffer;
}

double ClampValue(double value, double lo, double hi) {
    // std::max(NaN, lo) keeps NaN; the spelled-out comparison gives lo.
    const double raised = (value > lo) ? value : lo;
    // The upper limit is applied last and wins when the limits cross: value 5 with lo 10 and hi 3
    // gives 3.
    return (raised < hi) ? raised : hi;
}

std::string BuildUtcIsoTimestamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    // gmtime_r fills the local struct, whereas gmtime would use a buffer shared between threads.
    gmtime_r(&now, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

std::string GenerateGuidV4String() {
    std::array<std::uint8_t, 16> bytes{};
    FillRandom(bytes.data(), bytes.size());
    // The masks keep the low bits random: 0xff becomes 0x4f here and 0xbf in the next line, so the
    // variant digit is 8, 9, a or b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits; 32 digits and 4
        // hyphens fill the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

std::string GenerateUserPresetId() {
    return "user-" + GenerateGuidV4String();
}

nlohmann::json SerializeEffectParameter(const ParameterDef& def) {
    return effect_catalog::ParameterToJson(def);
}

}  // namespace raredazo::controller_detail

namespace raredazo::controller_detail {

std::string BuildNotAvailableErrorJson(std::string_view messageType) {
    const nlohmann::json error = {
        {"type", "error"},
        {"message", "Not available yet"},
        {"detail", "The message \"" + std::string(messageType) + "\" is not available in this build yet."}};
    return error.dump();
}

}  // namespace raredazo::controller_detail
