/*
 * Sums graph connections into four ports with gain, pan and optional delay, then scales the total
 * by a master gain. SetParam turns a text key into a port and a setting, and RecomputePort derives
 * linear gains and a delay in samples, so the audio calls need no pow or trigonometry. In a block,
 * AccumulatePort collects a port's connections in pending buffers, FlushPorts moves that sum
 * through the ring and zeroes it, and Process applies the master gain last. Until Prepare has
 * sized the rings and buffers, ports add without delay.
 */
#include "engine/effects/framework/MixerEffect.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <numbers>
#include <optional>
#include <string_view>

namespace raredazo {
namespace {

// min with the upper bound first, then max with the lower: NaN ends at the upper bound.
double ClampNanToUpper(double value, double lo, double hi) {
    // std::min returns its first argument when the comparison fails, so hi must come first:
    // min(value, hi) would pass NaN on to max, which would then return lo.
    return std::max(lo, std::min(hi, value));
}

// Reads the port number after a key prefix the way strtol would (leading white
// space, a sign, digits up to the first other character), without exceptions.
std::optional<int> ParsePort(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // A digit must follow the sign because from_chars reads a minus of its own: without this test
    // "pan_--2" would parse as -2, be negated and name port 2.
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return std::nullopt;
    long long number = 0;
    auto [end, error] = std::from_chars(text.data() + pos, text.data() + text.size(), number);
    (void)end;
    if (error != std::errc{}) return std::nullopt;  // too large for any port
    if (negative) number = -number;
    if (number < 0 || number >= MixerEffect::kPortCount) return std::nullopt;
    return static_cast<int>(number);
}

enum class PortKey { None, Level, Pan, Delay, Mute };

struct ParsedKey {
    PortKey kind = PortKey::None;
    std::optional<int> port;
};

ParsedKey ParsePortKey(std::string_view key) {
    static constexpr std::pair<std::string_view, PortKey> kPrefixes[] = {
        {"level_", PortKey::Level}, {"pan_", PortKey::Pan}, {"delay_", PortKey::Delay}, {"mute_", PortKey::Mute}};
    for (const auto& [prefix, kind] : kPrefixes) {
        if (key.starts_with(prefix)) return {kind, ParsePort(key.substr(prefix.size()))};
    }
    return {};
}

}  // namespace

MixerEffect::MixerEffect() = default;

void MixerEffect::Prepare(double newSampleRate, int newMaxBlockSize) {
    sampleRate = newSampleRate;
    maxBlockSize = newMaxBlockSize;
    // The 0.06 s matches kMaxDelayMs and must change with it: at 48000 Hz the longest delay is
    // 2880 samples and the ring 2881, the extra one letting write and read positions differ by the
    // full delay.
    const double longest = newSampleRate > 0.0 ? std::trunc(newSampleRate * 0.06) : 0.0;
    ringLength_ = static_cast<std::size_t>(longest) + 1;
    const auto pendingLength = static_cast<std::size_t>(std::max(newMaxBlockSize, 0));
    for (Port& p : ports_) {
        p.delayLeft.assign(ringLength_, 0.0f);
        p.delayRight.assign(ringLength_, 0.0f);
        p.writePos = 0;
        p.pendingLeft.assign(pendingLength, 0.0f);
        p.pendingRight.assign(pendingLength, 0.0f);
        p.pendingSamples = 0;
        p.pendingDirect = false;
    }
    masterGain_ = static_cast<float>(std::pow(10.0, masterLevelDb_ / 20.0));
    for (int port = 0; port < kPortCount; ++port) RecomputePort(port);
}

// Silences the rings and drops any sum not yet flushed, but keeps sizes, settings and derived
// gains, so no new Prepare is needed.
void MixerEffect::Reset() {
    for (Port& p : ports_) {
        std::fill(p.delayLeft.begin(), p.delayLeft.end(), 0.0f);
        std::fill(p.delayRight.begin(), p.delayRight.end(), 0.0f);
        std::fill(p.pendingLeft.begin(), p.pendingLeft.end(), 0.0f);
        std::fill(p.pendingRight.begin(), p.pendingRight.end(), 0.0f);
        p.writePos = 0;
        p.pendingSamples = 0;
        p.pendingDirect = false;
    }
}

void MixerEffect::RecomputePort(int port) {
    Port& p = ports_[port];
    // levelDb survives a mute, so unmuting restores the old gain. The muted value shows only
    // through PortGain, since AccumulatePort and FlushPorts add no sound for a muted port.
    p.portGain = p.muted ? kMutedPortGain : static_cast<float>(std::pow(10.0, p.levelDb / 20.0));
    // Pan -1..1 becomes an angle of 0..pi/2: centre gives cos(pi/4) = sin(pi/4) = 0.707 for each
    // side, and the squares sum to 1 at every position.
    const double angle = (1.0 + p.pan) * std::numbers::pi / 4.0;
    p.panLeft = static_cast<float>(std::cos(angle));
    p.panRight = static_cast<float>(std::sin(angle));
    // The fraction is dropped: 0.01 ms at 48000 Hz is 0.48 samples, which becomes 0 and makes the
    // port direct.
    p.delaySamples = static_cast<std::uint64_t>(0.001 * sampleRate * p.delayMs);
}

std::uint64_t MixerEffect::ClampedDelay(const Port& p) const {
    // The ring holds the longest delay plus one sample; never read outside it.
    return ringLength_ == 0 ? 0 : std::min<std::uint64_t>(p.delaySamples, ringLength_ - 1);
}

void MixerEffect::SetParam(const std::string& key, double value) {
    if (key == kMasterLevelRow.key) {
        masterLevelDb_ = StoredValue(kMasterLevelRow, value).value_or(masterLevelDb_);
        masterGain_ = static_cast<float>(std::pow(10.0, masterLevelDb_ / 20.0));
        return;
    }
    const ParsedKey parsed = ParsePortKey(key);
    if (parsed.kind == PortKey::None || !parsed.port) return;
    Port& p = ports_[*parsed.port];
    switch (parsed.kind) {
        case PortKey::Level:
            p.levelDb = ClampNanToUpper(value, kMinLevelDb, kMaxLevelDb);
            break;
        case PortKey::Pan:
            p.pan = ClampNanToUpper(value, -1.0, 1.0);
            break;
        case PortKey::Delay:
            p.delayMs = ClampNanToUpper(value, 0.0, kMaxDelayMs);
            break;
        case PortKey::Mute:
            // NaN compares false and so unmutes, as does 0.5 itself.
            p.muted = value > 0.5;
            break;
        case PortKey::None:
            return;
    }
    RecomputePort(*parsed.port);
}

// Reads back the stored setting after clamping: level_0 set to 20 returns 12. An unknown key
// returns 0.0, the same as a setting that is really 0.
double MixerEffect::GetParam(const std::string& key) const {
    if (key == kMasterLevelRow.key) return masterLevelDb_;
    const ParsedKey parsed = ParsePortKey(key);
    if (parsed.kind == PortKey::None || !parsed.port) return 0.0;
    const Port& p = ports_[*parsed.port];
    switch (parsed.kind) {
        case PortKey::Level:
            return p.levelDb;
        case PortKey::Pan:
            return p.pan;
        case PortKey::Delay:
            return p.delayMs;
        case PortKey::Mute:
            return p.muted ? 1.0 : 0.0;
        case PortKey::None:
            break;
    }
    return 0.0;
}

void MixerEffect::PassThroughRing(Port& p, const float* left, const float* right, float gainL, float gainR,
                                  float* accumLeft, float* accumRight, int numSamples) {
    const std::uint64_t n = ringLength_;
    const std::uint64_t d = ClampedDelay(p);
    std::uint64_t w = p.writePos % n;
    // With n = 2881, w = 10 and d = 480 the read starts at 2411, which is 480 samples behind the
    // write after the wrap.
    std::uint64_t r = w >= d ? w - d : w + n - d;  // (w + n - d) mod n, kept in step with w
    for (int i = 0; i < numSamples; ++i) {
        // The write comes before the read so that a delay of 0, where r equals w, returns the
        // current sample. A null source writes silence, which keeps the ring in time.
        p.delayLeft[w] = left != nullptr ? left[i] : 0.0f;
        p.delayRight[w] = right != nullptr ? right[i] : 0.0f;
        if (accumLeft != nullptr) accumLeft[i] += gainL * p.delayLeft[r];
        if (accumRight != nullptr) accumRight[i] += gainR * p.delayRight[r];
        if (++w == n) w = 0;
        if (++r == n) r = 0;
    }
    p.writePos = w;
}

void MixerEffect::AccumulatePort(int port, const float* sourceLeft, const float* sourceRight, float connectionGain,
                                 float* accumLeft, float* accumRight, int numSamples) {
    // Audio path: no allocation, no lock, no throw.
    if (port < 0 || port >= kPortCount || numSamples < 1) return;
    Port& p = ports_[port];
    if (p.muted) return;  // a muted port's rings are neither written nor advanced

    const float gainL = connectionGain * p.portGain * p.panLeft;
    const float gainR = connectionGain * p.portGain * p.panRight;
    const bool direct = ringLength_ == 0 || ClampedDelay(p) == 0;

    // No ring yet (never prepared), or no room to collect the block: add at once.
    if (ringLength_ == 0 || static_cast<std::size_t>(numSamples) > p.pendingLeft.size()) {
        if (ringLength_ != 0) {
            PassThroughRing(p, sourceLeft, sourceRight, gainL, gainR, accumLeft, accumRight, numSamples);
            return;
        }
        for (int i = 0; i < numSamples; ++i) {
            if (accumLeft != nullptr) accumLeft[i] += gainL * (sourceLeft != nullptr ? sourceLeft[i] : 0.0f);
            if (accumRight != nullptr) accumRight[i] += gainR * (sourceRight != nullptr ? sourceRight[i] : 0.0f);
        }
        return;
    }

    // The first connection of the block decides for all that follow, so a delay changed between
    // two calls cannot split one port's block between the direct and the delayed route.
    if (p.pendingSamples == 0) p.pendingDirect = direct;
    // Without delay the connection sounds at once; the ring still records the
    // port's input so that a delay set later starts from recent signal.
    auto addScaled = [numSamples](float* to, const float* from, float gain) {
        if (to == nullptr || from == nullptr) return;
        for (int i = 0; i < numSamples; ++i) to[i] += gain * from[i];
    };
    if (p.pendingDirect) {
        addScaled(accumLeft, sourceLeft, gainL);
        addScaled(accumRight, sourceRight, gainR);
    }
    // Only the connection gain goes in, since the ring stores sound before port gain and pan; a
    // level change thus also affects sound already waiting in the ring.
    addScaled(p.pendingLeft.data(), sourceLeft, connectionGain);
    addScaled(p.pendingRight.data(), sourceRight, connectionGain);
    // Connections may differ in length, so the longest sets how much is flushed.
    p.pendingSamples = std::max(p.pendingSamples, numSamples);
}

void MixerEffect::FlushPorts(float* accumLeft, float* accumRight, int numSamples) {
    // Audio path: no allocation, no lock, no throw.
    for (Port& p : ports_) {
        if (p.pendingSamples == 0) continue;
        const int count = std::min(p.pendingSamples, std::max(numSamples, 0));
        const float gainL = p.portGain * p.panLeft;
        const float gainR = p.portGain * p.panRight;
        if (p.pendingDirect || p.muted) {
            // Already heard (or muted since): only record the input in the ring.
            const std::uint64_t n = ringLength_;
            std::uint64_t w = p.writePos % n;
            for (int i = 0; i < p.pendingSamples; ++i) {
                p.delayLeft[w] = p.pendingLeft[i];
                p.delayRight[w] = p.pendingRight[i];
                if (++w == n) w = 0;
            }
            p.writePos = w;
        } else {
            PassThroughRing(p, p.pendingLeft.data(), p.pendingRight.data(), gainL, gainR, accumLeft, accumRight, count);
        }
        // AccumulatePort adds onto these buffers, so a sum left here would sound again in the next
        // block.
        std::fill_n(p.pendingLeft.begin(), p.pendingSamples, 0.0f);
        std::fill_n(p.pendingRight.begin(), p.pendingSamples, 0.0f);
        p.pendingSamples = 0;
        p.pendingDirect = false;
    }
}

void MixerEffect::Process(float** inputs, float** outputs, int numSamples) {
    // Audio path: no allocation, no lock, no throw.
    if (inputs == nullptr || outputs == nullptr || numSamples < 1) return;
    for (int c = 0; c < 2; ++c) {
        float* out = outputs[c];
        if (out == nullptr) continue;
        const float* in = inputs[c];
        // A missing input writes silence instead of leaving old samples in the output.
        for (int i = 0; i < numSamples; ++i) out[i] = in != nullptr ? masterGain_ * in[i] : 0.0f;
    }
}

}  // namespace raredazo
