/*
 * Collects descriptions of click kits and turns a chosen one into sample data. Rebuild fills the
 * list from the manifest, or from one built-in kit when that yields nothing, and then lays the
 * caller's kits over it; AppendEntries checks each description and resolves its paths. Find picks
 * an entry by id, and Load reads its files through LoadVoice, where an unusable file simply
 * becomes an absent voice. The list must be filled before Find can return anything, and a pointer
 * from Find holds only until the list changes. Load keeps no cache, so each call reads the files
 * again.
 */
#include "engine/monitoring/MetronomeClickLibrary.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "engine/controller/IPluginHost.h"
#include "engine/foundation/AudioDecoder.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/FileSampleRates.h"
#include "engine/foundation/JsonRead.h"
#include "engine/foundation/SessionLog.h"
#include "engine/foundation/Wav.h"

namespace raredazo {

namespace {

// Looking at the first channel is enough for loaded samples, because LoadVoice cuts all channels
// to one length.
bool Present(const MetronomeClickLibrary::Channels& channels) {
    return !channels.empty() && !channels.front().empty();
}

// A path that cannot be checked counts as absent instead of throwing.
bool Exists(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec);
}

// A relative kit path that climbs out of its base folder is not looked up.
bool ClimbsOut(const std::filesystem::path& relative) {
    // Compares whole path parts: "a..b" is allowed, while "kit/../x" is refused even though it
    // would stay inside.
    for (const auto& part : relative)
        if (part == "..") return true;
    return false;
}

}  // namespace

const MetronomeClickLibrary::Channels* MetronomeClickLibrary::ClickSamples::Voice(
    controller_detail::ClickVoice voice) const {
    using controller_detail::ClickVoice;
    // High and Low stand in for each other, and Subdivision tries its own sample, then low, then
    // high. A kit with only a high sample therefore still answers for all three voices.
    const Channels* order[3] = {&low, &high, nullptr};
    if (voice == ClickVoice::High) {
        order[0] = &high;
        order[1] = &low;
    } else if (voice == ClickVoice::Subdivision) {
        order[0] = &subdivision;
        order[1] = &low;
        order[2] = &high;
    }
    for (const Channels* channels : order)
        if (channels != nullptr && Present(*channels)) return channels;
    return nullptr;
}

// A subdivision sample alone does not count, since Voice would have nothing to give for High or
// Low.
bool MetronomeClickLibrary::ClickSamples::Empty() const {
    return !Present(low) && !Present(high);
}

// The library holds the host and the folder path by reference, so both must outlive it.
MetronomeClickLibrary::MetronomeClickLibrary(IPluginHost& hostRef, const std::filesystem::path& folder)
    : host(hostRef), userDataFolder(folder) {}

// Text with a root directory comes back unchecked, even when no such file exists, so callers test
// it themselves. Relative text comes back only when a file is found, or else as an empty path. The
// bundled assets are searched before the user's folder, and "ui" before the base itself, so a
// bundled file wins over a user file of the same name.
std::filesystem::path MetronomeClickLibrary::ResolvePath(const std::string& text) const {
    if (text.empty()) return {};
    const std::filesystem::path path(text);
    if (path.has_root_directory()) return path;
    if (ClimbsOut(path)) return {};
    const std::filesystem::path bases[2] = {host.GetBundledAssetsPath(), userDataFolder};
    for (const auto& base : bases) {
        // An empty base would make the candidates relative to the working directory.
        if (base.empty()) continue;
        for (const auto& candidate : {base / "ui" / path, base / path})
            if (Exists(candidate)) return candidate;
    }
    return {};
}

// Accepts either an object with a "kits" array or a bare array. Every failure gives a JSON null,
// which AppendEntries ignores, so Rebuild can pass the result on unchecked.
nlohmann::json MetronomeClickLibrary::LoadManifest() const {
    const auto path = ResolvePath("metronome/kits.json");
    if (!Exists(path)) return nullptr;
    const auto bytes = util::ReadFileBytes(path);
    if (bytes.empty()) return nullptr;
    const auto parsed = json_read::ParseDocumentOrDiscarded(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (parsed.is_discarded()) {
        util::AppendSessionLog("Metronome kit manifest is not valid JSON: " + util::PathToUtf8(path));
        return nullptr;
    }
    if (parsed.is_object()) {
        const auto it = parsed.find("kits");
        if (it != parsed.end() && it->is_array()) return *it;
        return nullptr;
    }
    if (parsed.is_array()) return parsed;
    return nullptr;
}

void MetronomeClickLibrary::AppendEntries(const nlohmann::json& value) {
    if (!value.is_array()) return;
    for (const auto& element : value) {
        if (!element.is_object()) continue;
        // A key that is present but not text makes the whole description
        // unusable: skip it and say why, keeping every other kit.
        bool malformed = false;
        ClickTypeConfig entry;
        entry.id = json_read::FlaggedTextOr(element, "id", "", malformed);
        // The label falls back to the id, so the id has to be read first.
        entry.label = json_read::FlaggedTextOr(element, "label", entry.id, malformed);
        const std::string low = json_read::FlaggedTextOr(element, "lowPath", "", malformed);
        const std::string high = json_read::FlaggedTextOr(element, "highPath", "", malformed);
        const std::string sub = json_read::FlaggedTextOr(element, "subPath", "", malformed);
        if (malformed) {
            util::AppendSessionLog("Metronome kit skipped, a key is not text: " + element.dump());
            continue;
        }
        if (entry.id.empty()) continue;
        entry.lowPath = ResolvePath(low);
        entry.highPath = ResolvePath(high);
        entry.subPath = ResolvePath(sub);
        // One of the two files is enough, because Voice substitutes one for the other. A kit with
        // nothing but a subdivision sample is dropped.
        if (!Exists(entry.lowPath) && !Exists(entry.highPath)) continue;
        // A later description replaces an earlier one with the same id in its old position. This
        // lets the caller's kits override the manifest without changing the order, which matters
        // because Find falls back to the first entry.
        const auto same =
            std::find_if(entries.begin(), entries.end(), [&](const ClickTypeConfig& e) { return e.id == entry.id; });
        if (same != entries.end())
            *same = std::move(entry);
        else
            entries.push_back(std::move(entry));
    }
}

void MetronomeClickLibrary::Rebuild(const nlohmann::json* extra) {
    entries.clear();
    AppendEntries(LoadManifest());
    // The built-in kit passes the same file checks, so the list can still be empty afterwards.
    if (entries.empty())
        AppendEntries(nlohmann::json::array({{{"id", "kit1"},
                                              {"label", "Drum Kit"},
                                              {"lowPath", "metronome/kit1/Low.wav"},
                                              {"highPath", "metronome/kit1/High.wav"}}}));
    if (extra != nullptr) AppendEntries(*extra);
}

// An unknown id gives the first kit, so callers that care must compare the returned id with the
// one they asked for. Null means that the list is empty.
const MetronomeClickLibrary::ClickTypeConfig* MetronomeClickLibrary::Find(const std::string& id) const {
    for (const auto& entry : entries)
        if (entry.id == id) return &entry;
    return entries.empty() ? nullptr : &entries.front();
}

namespace {

// The longest click sample taken. A click is a transient of some tens of
// milliseconds, a ringing bell or a spoken count a second or two, and every
// beat starts the sample again: at 30 BPM, the slowest tempo, quarter-note
// beats are 2 s apart and half-note beats 4 s, so beyond 4 s only whole-note
// beats at the slowest tempos would ever play more of it. The cap is checked in
// the header before a sample is read, so a long recording chosen by mistake is
// refused at once instead of being decoded and converted whole.
constexpr double kMaxClickSeconds = 4.0;

// Reads one voice and converts it to sampleRate. The checks run from cheap to costly: existence,
// size, header, then the full decode. An empty result affects this voice only, and the rest of the
// kit can still load.
MetronomeClickLibrary::Channels LoadVoice(const std::filesystem::path& path, const char* name, double sampleRate) {
    if (path.empty()) return {};
    const std::string where = std::string(name) + " sample ";
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    // A file that does not exist leaves ec clear, so a real access error gets its own log message.
    if (ec) {
        util::AppendSessionLog("Metronome " + where + "cannot be checked: " + util::PathToUtf8(path));
        return {};
    }
    if (!exists) {
        util::AppendSessionLog("Metronome " + where + "not found: " + util::PathToUtf8(path));
        return {};
    }
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0) {
        util::AppendSessionLog("Metronome " + where + "empty: " + util::PathToUtf8(path));
        return {};
    }
    const auto header = util::ProbeWavData(path);
    if (!header) {
        util::AppendSessionLog("Metronome " + where + "unsupported WAV: " + util::PathToUtf8(path));
        return {};
    }
    // The rate first: a rate beyond the range would let a short duration stand
    // for billions of frames.
    if (!util::IsFileSampleRate(header->sampleRate)) {
        util::AppendSessionLog("Metronome " + where + "refused (" + util::FileSampleRateRefusal(header->sampleRate) +
                               "): " + util::PathToUtf8(path));
        return {};
    }
    if (header->DurationSeconds() > kMaxClickSeconds) {
        char length[64];
        std::snprintf(length, sizeof length, "%.1f s, at most %g s", header->DurationSeconds(), kMaxClickSeconds);
        util::AppendSessionLog("Metronome " + where + "too long (" + length + "): " + util::PathToUtf8(path));
        return {};
    }
    const auto decoded = util::DecodeAudioFile(path);
    if (!decoded) {
        util::AppendSessionLog("Metronome " + where + "unsupported WAV: " + util::PathToUtf8(path));
        return {};
    }
    auto channels = util::ConvertToSampleRate(*decoded, sampleRate);
    if (channels.empty() || channels.front().empty()) {
        util::AppendSessionLog("Metronome " + where + "empty after resample: " + util::PathToUtf8(path));
        return {};
    }
    // Render checks its position against the first channel only and reads the second at the same
    // index, so the lengths must agree: 480 and 478 frames both become 478.
    std::size_t shortest = channels.front().size();
    for (const auto& channel : channels) {
        if (channel.empty()) return {};
        shortest = std::min(shortest, channel.size());
    }
    for (auto& channel : channels) channel.resize(shortest);
    return channels;
}

}  // namespace

std::shared_ptr<const MetronomeClickLibrary::ClickSamples> MetronomeClickLibrary::Load(const ClickTypeConfig& entry,
                                                                                       double sampleRate) const {
    // Written as a negation so that NaN is refused as well.
    if (!(sampleRate > 0.0)) return nullptr;
    auto samples = std::make_shared<ClickSamples>();
    samples->low = LoadVoice(entry.lowPath, "low", sampleRate);
    samples->high = LoadVoice(entry.highPath, "high", sampleRate);
    samples->subdivision = LoadVoice(entry.subPath, "subdivision", sampleRate);
    // Null tells the caller that the kit has nothing to play, and Render then synthesises its
    // clicks.
    if (samples->Empty()) return nullptr;
    return samples;
}

}  // namespace raredazo
