#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace raredazo::controller_detail {

// The click voice of a metronome click.
enum class ClickVoice : std::int32_t { High = 0, Low = 1, Subdivision = 2 };

// The accent level of a beat; packed into two bits of the beat word.
enum class BeatLevel : std::int32_t { Accent = 0, Normal = 1, Medium = 2, Silent = 3 };

// One bar of the metronome, compiled from the meter, grouping, pattern and
// subdivision. Built once, never changed; the audio thread only walks it.
struct MetronomeBarPlan {
    struct Beat {
        ClickVoice voice = ClickVoice::Low;
        float gain = 0.55f;
        bool silent = false;
        BeatLevel level = BeatLevel::Normal;
    };
    std::int32_t beatsPerBar = 4;
    double beatLength = 1.0;  // quarter notes per beat
    std::int32_t ticksPerBeat = 1;
    float subdivisionGain = 0.3f;
    std::vector<Beat> beats;
};

struct MetronomeSubdivision {
    std::string_view id;
    std::int32_t ticksPerBeat;
};

// In the order the UI lists them; "1/4" is the default.
inline constexpr std::array<MetronomeSubdivision, 6> kMetronomeSubdivisions{{
    {"1/4", 1},
    {"1/8", 2},
    {"1/8T", 3},
    {"1/16", 4},
    {"1/16T", 6},
    {"1/32", 8},
}};

// Group sizes of a grouping text such as "2+2+3" ("+", ",", "-" and blanks
// separate); empty unless the groups are all positive and fill the bar.
std::vector<std::int32_t> ParseGrouping(const std::string& text, std::int32_t beatsPerBar);
// The canonical grouping ("2+2+3"), or "" when the text is not valid for the bar.
std::string NormaliseGrouping(const std::string& text, std::int32_t beatsPerBar);
// One of the subdivision ids, "1/4" for any other text.
std::string NormaliseSubdivisionId(std::string_view text);
// Exactly beatsPerBar letters of "HMLS": the pattern repeated or cut to the
// bar, or the meter's default accents when the pattern holds no valid letter.
std::string NormaliseBeatPattern(std::string_view pattern, std::int32_t beatsPerBar, std::int32_t denominator,
                                 const std::string& grouping);
MetronomeBarPlan BuildBarPlan(std::int32_t beatsPerBar, std::int32_t denominator, const std::string& grouping,
                              const std::string& beatPattern, const std::string& subdivisionId);

}  // namespace raredazo::controller_detail
