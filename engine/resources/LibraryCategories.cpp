/*
 * Turns free category words into the fixed sets used for neural models and impulse responses, and
 * listens to an impulse response's audio when its word does not settle the matter. Words are
 * normalized first and then looked up in constant tables. For a model the metadata is asked before
 * the request; for an impulse response the order is request, audio, then reverb words in the
 * request and folder path. The audio is mixed to one channel and counts as a reverb if either of
 * two decay measurements runs long enough. Nothing is cached, so each classification that gets as
 * far as the audio reads the file again.
 */
#include "engine/resources/LibraryCategories.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/effects/cabinets/IRWav.h"
#include "engine/foundation/FileIO.h"

namespace raredazo::controller_detail {

namespace {

using Mapping = std::pair<std::string_view, std::string_view>;

// Keys must be written in normalized form, lower-case and with hyphens, or they can never match:
// "Full_Rig" and "full rig" both arrive as "full-rig".
constexpr std::array<Mapping, 17> kModelCategories = {{
    {"amp", "amp"},
    {"preamp", "preamp"},
    {"outboard", "preamp"},
    {"pedal", "pedal"},
    {"stomp", "pedal"},
    {"stompbox", "pedal"},
    {"effect", "pedal"},
    {"fx", "pedal"},
    {"cab", "cab"},
    {"cabinet", "cab"},
    {"ir", "cab"},
    {"full-rig", "full-rig"},
    {"fullrig", "full-rig"},
    {"amp-cab", "full-rig"},
    {"ampcab", "full-rig"},
    {"amp+cab", "full-rig"},
    {"amp-and-cab", "full-rig"},
}};

// A word missing here is not yet a cabinet. "spring", for example, passes on to the audio test and
// is tried as a keyword only if the file cannot be read.
constexpr std::array<Mapping, 15> kIrCategories = {{
    {"cab", "cab"},
    {"cabs", "cab"},
    {"cabinet", "cab"},
    {"cabinets", "cab"},
    {"cab-ir", "cab"},
    {"cab-irs", "cab"},
    {"reverb", "reverb"},
    {"reverbs", "reverb"},
    {"reverb-ir", "reverb"},
    {"reverb-irs", "reverb"},
    {"room", "reverb"},
    {"rooms", "reverb"},
    {"hall", "reverb"},
    {"plate", "reverb"},
    {"space", "reverb"},
}};

// Compared as whole normalized words, so "Built In" is generic while "custom shop" is not.
constexpr std::array<std::string_view, 12> kGenericIrWords = {"ir",       "irs",      "user",     "local",
                                                              "pedal",    "other",    "folder",   "custom",
                                                              "imported", "outboard", "built-in", "uncategorized"};

// Searched for as parts of a longer text, which is why "ambien" covers both "ambient" and
// "ambience".
constexpr std::array<std::string_view, 8> kReverbKeywords = {"reverb", "room",  "hall",   "plate",
                                                             "spring", "space", "ambien", "chamber"};

// Windows of 10 ms; a 30 dB energy decay this long or longer means a reverb.
constexpr double kEnvelopeWindowSeconds = 0.01;
// A fall of 30 dB in energy is a factor of 10 to the power of -3.
constexpr double kEnvelopeDecayRatio = 0.001;
constexpr double kReverbDecaySeconds = 0.14;
// The tail after the peak in which 99 % of the energy must fall for a cabinet.
constexpr double kTailSeconds = 0.4;
// The share of the tail's energy that may be left when its fall counts as complete.
constexpr double kTailResidualRatio = 0.01;
constexpr double kReverbTailSeconds = 0.15;

bool IsTrimmedWhitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The word must already be normalized. Empty keys are skipped, so an unfilled table slot cannot
// match an empty word; MapToIrLibraryCategory relies on this, having no empty check of its own.
template <std::size_t N>
std::optional<std::string> Lookup(const std::array<Mapping, N>& table, const std::string& word) {
    for (const auto& [key, value] : table)
        if (!key.empty() && key == word) return std::string(value);
    return std::nullopt;
}

// A missing key reads as an empty string, which maps to no category, so the caller simply goes on
// to its next source.
std::string MetadataValue(const LibraryResource& entry, const char* key) {
    const auto it = entry.metadata.find(key);
    return it == entry.metadata.end() ? std::string() : it->second;
}

std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The file's audio as one channel (the mean of each frame), or "cab" when the
// data is too short for a single frame; none when the file is unreadable.
struct MonoSignal {
    std::vector<float> samples;
    double sampleRate = 0.0;
    // Set for data smaller than one frame, such as a single sample in a two-channel file. samples
    // is then empty and must not reach the envelope test.
    bool tooShort = false;
};

std::optional<MonoSignal> ReadMono(const std::filesystem::path& path) {
    // Only regular files are read: opening a named pipe would wait for a writer.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;
    IRWavData data;
    const std::string extension = AsciiLower(util::PathToUtf8(path.extension()));
    // The extension alone picks the loader, in any letter case; a file with another extension or
    // none is tried as WAV.
    const bool read = (extension == ".aif" || extension == ".aiff") ? irwav::LoadAiffFile(path, data)
                                                                    : irwav::LoadWavFile(path, data);
    if (!read || data.channels == 0 || data.samples.empty()) return std::nullopt;
    MonoSignal mono;
    mono.sampleRate = data.sampleRate;
    const std::size_t channels = data.channels;
    if (channels == 1) {
        mono.samples = std::move(data.samples);
        return mono;
    }
    if (data.samples.size() < channels) {
        mono.tooShort = true;
        return mono;
    }
    // Integer division drops an incomplete last frame: 7 samples in two channels make 3 frames.
    const std::size_t frames = data.samples.size() / channels;
    mono.samples.resize(frames);
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = data.samples.data() + f * channels;
        float sum = 0.0f;
        for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
        mono.samples[f] = sum * scale;
    }
    return mono;
}

// Measures the time from the loudest window to the first one at or below a thousandth of its
// energy. x must not be empty, since the peak is read without a check. In a silent file the peak
// window itself meets the threshold of zero, which gives a decay of 0 seconds.
bool IsReverbByEnvelope(const std::vector<float>& x, double sampleRate) {
    // At least one sample, because a step of zero at a very low sample rate would keep the loop
    // below from ending.
    const std::size_t window = std::max<std::size_t>(1, static_cast<std::size_t>(kEnvelopeWindowSeconds * sampleRate));
    std::vector<double> energy;
    energy.reserve(x.size() / window + 1);
    for (std::size_t start = 0; start < x.size(); start += window) {
        const std::size_t end = std::min(start + window, x.size());
        double sum = 0.0;
        for (std::size_t i = start; i < end; ++i) sum += static_cast<double>(x[i]) * static_cast<double>(x[i]);
        energy.push_back(sum);
    }
    const std::size_t peak = static_cast<std::size_t>(std::max_element(energy.begin(), energy.end()) - energy.begin());
    const double threshold = kEnvelopeDecayRatio * energy[peak];
    // If the energy never falls that far, the end of the file counts as the decay point, so a
    // short file that stops while loud still measures short.
    std::size_t decayed = energy.size();
    for (std::size_t k = peak; k < energy.size(); ++k)
        if (energy[k] <= threshold) {
            decayed = k;
            break;
        }
    // At 48 kHz a window is 480 samples: 14 windows give 6720 / 48000 = 0.14 s, a reverb, and 13
    // give 0.13 s, not one.
    const double decaySeconds = static_cast<double>(window * (decayed - peak)) / sampleRate;
    return decaySeconds >= kReverbDecaySeconds;
}

// Adds up energy from the loudest sample on instead of looking for one quiet window, so a brief
// gap that ends the envelope measurement early does not end this one.
bool IsReverbByTailEnergy(const std::vector<float>& x, double sampleRate) {
    std::size_t peak = 0;
    // Below any magnitude, so the first sample is taken as the peak even when it is zero.
    float largest = -1.0f;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const float magnitude = std::abs(x[i]);
        if (magnitude > largest) {
            largest = magnitude;
            peak = i;
        }
    }
    const std::size_t end = std::min(x.size(), peak + static_cast<std::size_t>(kTailSeconds * sampleRate));
    if (end <= peak) return false;
    double total = 0.0;
    for (std::size_t i = peak; i < end; ++i) total += static_cast<double>(x[i]) * static_cast<double>(x[i]);
    // Written as a negation so that a NaN total is turned away along with zero.
    if (!(total > 0.0)) return false;
    double remaining = total;
    std::size_t i = peak;
    // Subtracts sample by sample until 1 % is left. A tail of constant level over the full 0.4 s
    // gets there after about 0.396 s and is a reverb; a click whose energy lies in one sample gets
    // there after that sample.
    while (i < end && remaining > kTailResidualRatio * total) {
        remaining -= static_cast<double>(x[i]) * static_cast<double>(x[i]);
        ++i;
    }
    return static_cast<double>(i - peak) / sampleRate >= kReverbTailSeconds;
}

}  // namespace

// Trimming comes before the replacement, or outer blanks would turn into hyphens: " Full Rig "
// becomes "full-rig". Two inner spaces give two hyphens.
std::string NormalizeCategoryToken(const std::string& text) {
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && IsTrimmedWhitespace(text[first])) ++first;
    while (last > first && IsTrimmedWhitespace(text[last - 1])) --last;
    std::string token = text.substr(first, last - first);
    for (char& c : token) {
        if (c == '_' || c == ' ')
            c = '-';
        else if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return token;
}

std::optional<std::string> MapToLibraryCategory(const std::string& text) {
    const std::string word = NormalizeCategoryToken(text);
    if (word.empty()) return std::nullopt;
    return Lookup(kModelCategories, word);
}

std::string ResolveResourceLibraryCategory(const LibraryResource& entry, const std::string& requested) {
    if (entry.type == "nam") {
        // The keys are tried in this order, and a value that maps to nothing is passed over. With
        // gear "amp+cab" and a request for "pedal" the result is "full-rig".
        for (const char* key : {"tone3000Category", "gear", "gear_type"})
            if (auto category = MapToLibraryCategory(MetadataValue(entry, key))) return *category;
        if (auto category = MapToLibraryCategory(requested)) return *category;
        return "amp";
    }
    if (entry.type == "ir") return ResolveIrLibraryCategory(entry, requested);
    return requested;
}

bool IsIrLibraryCategory(const std::string& category) {
    return category == "cab" || category == "reverb";
}

std::optional<std::string> MapToIrLibraryCategory(const std::string& text) {
    return Lookup(kIrCategories, NormalizeCategoryToken(text));
}

std::optional<std::string> IrCategoryToKeepAsTag(const std::string& text) {
    const std::string word = NormalizeCategoryToken(text);
    if (word.empty() || MapToIrLibraryCategory(text)) return std::nullopt;
    if (std::find(kGenericIrWords.begin(), kGenericIrWords.end(), word) != kGenericIrWords.end()) return std::nullopt;
    // Returns the user's own spelling, not the normalized word: " Dark Tones " is kept as "Dark
    // Tones". Vertical tab and form feed are not trimmed here.
    const auto trimmed = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t first = 0;
    std::size_t last = text.size();
    while (first < last && trimmed(text[first])) ++first;
    while (last > first && trimmed(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::optional<std::string> ClassifyIrFileCategory(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    const std::optional<MonoSignal> mono = ReadMono(path);
    if (!mono) return std::nullopt;
    // Readable data without a full frame or a usable sample rate is settled as "cab", so folder
    // words are not consulted for it. The rate test also protects the divisions in both
    // measurements.
    if (mono->tooShort || !(mono->sampleRate > 0.0)) return std::string("cab");
    if (IsReverbByEnvelope(mono->samples, mono->sampleRate)) return std::string("reverb");
    return std::string(IsReverbByTailEnergy(mono->samples, mono->sampleRate) ? "reverb" : "cab");
}

std::string ResolveIrLibraryCategory(const LibraryResource& entry, const std::string& requested) {
    if (auto category = MapToIrLibraryCategory(requested)) return *category;
    if (auto category = ClassifyIrFileCategory(entry.filePath)) return *category;
    // Joined and normalized so that one search covers both in any letter case: an unreadable file
    // in "Large Hall" gives "reverb". The file's own name is not part of the text.
    const std::string text = NormalizeCategoryToken(requested + " " + util::PathToUtf8(entry.filePath.parent_path()));
    for (std::string_view keyword : kReverbKeywords)
        if (text.find(keyword) != std::string::npos) return "reverb";
    return "cab";
}

}  // namespace raredazo::controller_detail
