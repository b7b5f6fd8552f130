#include "tools/demo-clips/DemoClips.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/effects/framework/Biquad.h"
#include "engine/foundation/FileIO.h"
#include "engine/foundation/Wav.h"

namespace quillmoor::demo_clips {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Standard tuning, the low string first: E2 A2 D3 G3 B3 E4 as MIDI notes.
constexpr std::array<int, 6> kOpenStrings = {40, 45, 50, 55, 59, 64};
constexpr int kHighString = 5;
// A chord shape: the fret of each string, low string first, kMuted where it is not played.
constexpr int kMuted = -1;
using Shape = std::array<int, 6>;

double Hz(int midiNote) {
    return 440.0 * std::exp2((midiNote - 69) / 12.0);
}

// Lays plucks out on six strings as one pair of hands plays them: a new
// pluck on a string ends the note that string rang, and a player's small
// unevenness in time and force (seeded) keeps repeats from sounding machined.
class Score {
public:
    explicit Score(std::uint32_t seed) : seed_(seed) { ringing_.fill(kNone); }

    // Plucks `string` at `note` (a MIDI note) `at` seconds in. The style's
    // ring is that of an A string (110 Hz); higher notes ring shorter, as on a
    // guitar. Returns the pluck, to shape further before the next Play.
    Pluck& Play(int string, int note, double at, double velocity, double length, const Pluck& style) {
        Pluck pluck = style;
        pluck.start = std::max(0.0, at + Jitter(0.003));
        pluck.velocity = std::clamp(velocity * (1.0 + Jitter(0.06)), 0.05, 1.0);
        pluck.frequency = Hz(note);
        pluck.length = length;
        pluck.ringSeconds = style.ringSeconds * std::sqrt(110.0 / pluck.frequency);
        Damp(string, pluck.start);
        ringing_[static_cast<std::size_t>(string)] = plucks_.size();
        plucks_.push_back(pluck);
        return plucks_.back();
    }
    // Ends what `string` rings `at` seconds in (a finger lifting, the palm).
    void Damp(int string, double at) {
        std::size_t& index = ringing_[static_cast<std::size_t>(string)];
        if (index == kNone) return;
        Pluck& ringing = plucks_[index];
        ringing.length = std::clamp(at - ringing.start, 0.0, ringing.length);
        index = kNone;
    }
    std::vector<Pluck> Take() { return std::move(plucks_); }

private:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    // Uniform within +-amount.
    double Jitter(double amount) {
        seed_ = seed_ * 1664525u + 1013904223u;
        return amount * (static_cast<double>(seed_ >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0);
    }

    std::vector<Pluck> plucks_;
    std::array<std::size_t, 6> ringing_{};
    std::uint32_t seed_;
};

// A strum of a shape `at` seconds in: down from the low string, or up over
// the top four strings, the pick reaching each string `spread` seconds after
// the last and a little lighter.
void Strum(Score& score, const Shape& shape, double at, bool down, double velocity, double length, const Pluck& style,
           double spread) {
    int struck = 0;
    for (int i = 0; i < 6; ++i) {
        const int string = down ? i : kHighString - i;
        if (!down && string < 2) break;
        const int fret = shape[static_cast<std::size_t>(string)];
        if (fret == kMuted) continue;
        score.Play(string, kOpenStrings[static_cast<std::size_t>(string)] + fret, at + struck * spread,
                   velocity * (1.0 - 0.04 * struck), length, style);
        ++struck;
    }
}

// How a part is played: where the pick strikes, how bright the strings ring
// and for how long (an A string's ring; see Score::Play).
Pluck Touch(double pickPosition, double brightness, double ringSeconds) {
    Pluck pluck;
    pluck.pickPosition = pickPosition;
    pluck.brightness = brightness;
    pluck.ringSeconds = ringSeconds;
    return pluck;
}

// A chord change: the strings the new shape leaves out fall silent under the fretting hand.
void Change(Score& score, const Shape& shape, double at) {
    for (int string = 0; string < 6; ++string)
        if (shape[static_cast<std::size_t>(string)] == kMuted) score.Damp(string, at);
}

// G, Em, C and D at 100 BPM, a bar each, strummed down, down-up, up-down-up;
// then G rings out.
DemoClip CleanChords() {
    constexpr double kEighth = 60.0 / 100.0 / 2.0;
    constexpr Shape kG{3, 2, 0, 0, 0, 3}, kEm{0, 2, 2, 0, 0, 0}, kC{kMuted, 3, 2, 0, 1, 0},
        kD{kMuted, kMuted, 0, 2, 3, 2};
    const Pluck style = Touch(0.2, 0.55, 4.5);
    struct Stroke {
        int eighth;
        bool down;
        double velocity;
    };
    constexpr Stroke kPattern[] = {{0, true, 0.8},  {2, true, 0.7}, {3, false, 0.5},
                                   {5, false, 0.5}, {6, true, 0.7}, {7, false, 0.5}};
    Score score(11);
    const Shape* bars[] = {&kG, &kEm, &kC, &kD};
    for (std::size_t bar = 0; bar < std::size(bars); ++bar) {
        const double at = static_cast<double>(bar) * 8.0 * kEighth;
        Change(score, *bars[bar], at);
        for (const Stroke& stroke : kPattern)
            Strum(score, *bars[bar], at + stroke.eighth * kEighth, stroke.down, stroke.velocity, 8.0, style,
                  stroke.down ? 0.012 : 0.009);
    }
    const double end = static_cast<double>(std::size(bars)) * 8.0 * kEighth;
    Change(score, kG, end);
    Strum(score, kG, end, true, 0.8, 1.6, style, 0.014);
    return {"clean-chords", "Clean chords", "clean-chords.wav", 101, score.Take()};
}

// E5 chugged on the low strings under the palm at 132 BPM, with ringing G5
// and A5 accents, four bars; then E5 rings.
DemoClip PalmMutedRiff() {
    constexpr double kEighth = 60.0 / 132.0 / 2.0;
    constexpr Shape kE5{0, 2, kMuted, kMuted, kMuted, kMuted}, kG5{3, 5, kMuted, kMuted, kMuted, kMuted},
        kA5{kMuted, 0, 2, kMuted, kMuted, kMuted}, kE5Full{0, 2, 2, kMuted, kMuted, kMuted};
    // The palm on the strings by the bridge: a short, dark thud with the pitch in it.
    const Pluck palm = Touch(0.08, 0.05, 0.45);
    const Pluck open = Touch(0.12, 0.45, 3.0);
    struct Hit {
        int eighth;
        const Shape* shape;
        bool muted;
        int eighths;
    };
    const std::vector<Hit> barA{{0, &kE5, true, 1},  {1, &kE5, true, 1}, {2, &kE5, true, 1}, {3, &kE5, true, 1},
                                {4, &kG5, false, 2}, {6, &kE5, true, 1}, {7, &kE5, true, 1}};
    const std::vector<Hit> barB{{0, &kE5, true, 1}, {1, &kE5, true, 1},  {2, &kE5, true, 1},
                                {3, &kE5, true, 1}, {4, &kA5, false, 2}, {6, &kG5, false, 2}};
    const std::vector<Hit> barC{{0, &kE5, true, 1},  {1, &kE5, true, 1},  {2, &kE5, true, 1}, {3, &kE5, true, 1},
                                {4, &kA5, false, 1}, {5, &kG5, false, 1}, {6, &kE5, true, 1}, {7, &kE5, true, 1}};
    Score score(23);
    const std::vector<Hit>* bars[] = {&barA, &barB, &barA, &barC};
    for (std::size_t bar = 0; bar < std::size(bars); ++bar)
        for (const Hit& hit : *bars[bar]) {
            const double at = (static_cast<double>(bar) * 8.0 + hit.eighth) * kEighth;
            Change(score, *hit.shape, at);
            const double length = hit.muted ? 0.9 * kEighth : hit.eighths * kEighth - 0.02;
            const double velocity = hit.muted ? (hit.eighth == 0 ? 0.95 : 0.85) : 0.9;
            Strum(score, *hit.shape, at, true, velocity, length, hit.muted ? palm : open, 0.005);
        }
    const double end = static_cast<double>(std::size(bars)) * 8.0 * kEighth;
    Change(score, kE5Full, end);
    Strum(score, kE5Full, end, true, 0.9, 1.3, open, 0.008);
    return {"palm-muted-riff", "Palm-muted riff", "palm-muted-riff.wav", 202, score.Take()};
}

// A minor pentatonic on the high string at 96 BPM: a whole-step bend with
// vibrato, a slide up, and a long A with vibrato at the end.
DemoClip LeadLine() {
    constexpr double kBeat = 60.0 / 96.0;
    const Pluck style = Touch(0.15, 0.75, 4.0);
    struct Note {
        double beat;
        double beats;
        int note;
    };
    constexpr Note kLine[] = {{0.0, 0.5, 69}, {0.5, 0.5, 72}, {1.0, 1.0, 74}, {2.0, 0.5, 72}, {2.5, 0.5, 69},
                              {3.0, 1.0, 67}, {4.0, 0.5, 69}, {4.5, 0.5, 72}, {5.0, 0.5, 76}, {5.5, 0.5, 74},
                              {6.0, 0.5, 72}, {6.5, 0.5, 69}, {7.0, 1.0, 67}, {8.0, 0.5, 64}, {8.5, 2.5, 69}};
    Score score(31);
    for (const Note& n : kLine) {
        const bool onBeat = n.beat == std::floor(n.beat);
        Pluck& pluck = score.Play(kHighString, n.note, n.beat * kBeat, onBeat ? 0.8 : 0.65, n.beats * kBeat, style);
        if (n.beat == 1.0) {  // D bent up to E, then shaken
            pluck.glideSemitones = 2.0;
            pluck.glideStart = 0.12;
            pluck.glideEnd = 0.32;
            pluck.vibratoCents = 20.0;
            pluck.vibratoStart = 0.4;
        } else if (n.beat == 4.5) {  // C slid up to D
            pluck.glideSemitones = 2.0;
            pluck.glideStart = 0.12;
            pluck.glideEnd = 0.2;
        } else if (n.beats >= 1.0) {
            pluck.vibratoCents = n.beats > 2.0 ? 30.0 : 15.0;
            pluck.vibratoStart = 0.3;
        }
    }
    return {"lead-line", "Lead line", "lead-line.wav", 303, score.Take()};
}

}  // namespace

std::vector<DemoClip> DemoClipScores() {
    return {CleanChords(), PalmMutedRiff(), LeadLine()};
}

std::vector<float> RenderClip(const DemoClip& clip) {
    std::vector<double> mix;
    for (std::size_t i = 0; i < clip.plucks.size(); ++i) {
        const Pluck& pluck = clip.plucks[i];
        const std::vector<double> note =
            RenderPluck(pluck, clip.seed * 7919u + static_cast<std::uint32_t>(i) * 104729u);
        const auto at = static_cast<std::size_t>(std::lround(pluck.start * kSampleRate));
        if (mix.size() < at + note.size()) mix.resize(at + note.size(), 0.0);
        for (std::size_t k = 0; k < note.size(); ++k) mix[at + k] += note[k];
    }
    // The pickup's coil and the cable's capacitance: a gentle rise before the highs fall away.
    raredazo::biquad::Section pickup{raredazo::biquad::LowPass(4500.0, 1.2, kSampleRate)};
    double peak = 0.0;
    for (double& v : mix) {
        v = pickup.Process(v);
        peak = std::max(peak, std::abs(v));
    }
    if (!(peak > 0.0) || !std::isfinite(peak))
        throw DemoClipError(clip.id + ": the rendered clip is silent or not finite");
    const double scale = std::pow(10.0, kClipPeakDb / 20.0) / peak;
    std::vector<float> out(mix.size());
    for (std::size_t i = 0; i < mix.size(); ++i) out[i] = static_cast<float>(mix[i] * scale);
    return out;
}

void WriteDemoFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw DemoClipError(folder.string() + ": " + error.message());
    json clips = json::array();
    for (const DemoClip& clip : DemoClipScores()) {
        const std::vector<float> samples = RenderClip(clip);
        const std::vector<float>* channels[] = {&samples};
        const std::vector<std::uint8_t> bytes = raredazo::util::Encode16BitWav(channels, static_cast<int>(kSampleRate));
        const auto decoded = raredazo::util::DecodePcmWav(bytes);
        if (!decoded || decoded->channels != 1 || decoded->sampleRate != kSampleRate ||
            decoded->samples[0].size() != samples.size())
            throw DemoClipError(clip.fileName + ": the encoded clip does not read back");
        std::string why;
        if (!raredazo::util::WriteFileAtomic(folder / clip.fileName, bytes, &why))
            throw DemoClipError(clip.fileName + ": " + why);
        clips.push_back({{"id", clip.id}, {"title", clip.title}, {"file", clip.fileName}});
    }
    std::string why;
    if (!raredazo::util::WriteTextFileAtomic(folder / "clips.json", json{{"clips", clips}}.dump(2) + "\n", &why))
        throw DemoClipError("clips.json: " + why);
}

}  // namespace quillmoor::demo_clips
