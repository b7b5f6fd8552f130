/*
 * Turns the meter, grouping, accent pattern and subdivision into a flat list of beats that can be
 * played without further parsing. BuildBarPlan limits the beat count and passes it to
 * NormaliseBeatPattern, which either tiles the letters it was given or derives accents from
 * ParseGrouping; each resulting letter then becomes a voice, a gain and a level. The functions
 * keep no state, and text that cannot be used leads to a default instead of an error.
 */
#include "engine/monitoring/BarPlan.h"

#include <cctype>

namespace raredazo::controller_detail {

namespace {

// Limits a count to 1 to 16, so callers can index the first beat without a check: 0 gives 1 and 40
// gives 16.
std::int32_t ClampBeats(std::int32_t n) {
    if (n <= 0) return 1;
    return n > 16 ? 16 : n;
}

}  // namespace

std::vector<std::int32_t> ParseGrouping(const std::string& text, std::int32_t beatsPerBar) {
    std::vector<std::int32_t> groups;
    if (text.empty()) return groups;
    // A group larger than a full bar can never be valid; stop accumulating
    // there so long digit runs cannot overflow.
    constexpr std::int32_t kTooLarge = 1000;
    std::int32_t number = 0;
    bool digits = false;
    bool tooLarge = false;
    auto flush = [&] {
        if (digits) groups.push_back(tooLarge ? kTooLarge : number);
        number = 0;
        digits = false;
        tooLarge = false;
    };
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            if (!tooLarge) {
                // The number is below 1000 here, so this step cannot overflow. "1200" sets the
                // flag at its fourth digit, is flushed as 1000 and then fails the range check.
                number = number * 10 + (c - '0');
                if (number >= kTooLarge) tooLarge = true;
            }
            digits = true;
        } else if (c == '+' || c == ',' || c == '-' || c == ' ') {
            // A separator with no digits before it adds nothing, so "3 + 2" and "3++2" both give
            // {3, 2}. A written 0 is kept and rejected below.
            flush();
        } else {
            return {};
        }
    }
    // The last group has no separator after it.
    flush();
    const std::int32_t n = ClampBeats(beatsPerBar);
    std::int32_t sum = 0;
    for (const std::int32_t g : groups) {
        // In a bar of 7, "2+2+3" passes, "8" fails here and "2+2" fails on the sum.
        if (g < 1 || g > n) return {};
        sum += g;
    }
    if (groups.empty() || sum != n) return {};
    return groups;
}

std::string NormaliseGrouping(const std::string& text, std::int32_t beatsPerBar) {
    const auto groups = ParseGrouping(text, beatsPerBar);
    std::string out;
    for (const std::int32_t g : groups) {
        if (!out.empty()) out += '+';
        out += std::to_string(g);
    }
    return out;
}

// The comparison is exact, so "1/8t" also gives "1/4".
std::string NormaliseSubdivisionId(std::string_view text) {
    for (const auto& entry : kMetronomeSubdivisions)
        if (entry.id == text) return std::string(entry.id);
    return "1/4";
}

std::string NormaliseBeatPattern(std::string_view pattern, std::int32_t beatsPerBar, std::int32_t denominator,
                                 const std::string& grouping) {
    const std::int32_t n = ClampBeats(beatsPerBar);
    std::string filtered;
    // Other characters are dropped without cutting the pattern short: "h l-x" becomes "HLS".
    for (const char raw : pattern) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
        if (c == 'H' || c == 'L' || c == 'M' || c == 'S')
            filtered += c;
        else if (c == '-' || c == '.')
            filtered += 'S';
    }
    std::string letters(static_cast<std::size_t>(n), 'L');
    if (!filtered.empty()) {
        // "HL" in a bar of 5 becomes "HLHLH".
        for (std::int32_t i = 0; i < n; ++i)
            letters[static_cast<std::size_t>(i)] = filtered[static_cast<std::size_t>(i) % filtered.size()];
        return letters;
    }
    auto groups = ParseGrouping(grouping, n);
    // Bars of 6, 9, 12 or 15 eighths fall into threes; 3/8 stays a single group.
    if (groups.empty() && denominator == 8 && n > 3 && n % 3 == 0) groups.assign(static_cast<std::size_t>(n / 3), 3);
    letters[0] = 'H';
    std::int32_t p = 0;
    // The last group ends at the bar line, so it is left out. "2+2+3" puts accents on beats 2 and
    // 4, giving "HLMLMLL".
    for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
        p += groups[g];
        if (p > 0 && p < n) letters[static_cast<std::size_t>(p)] = 'M';
    }
    return letters;
}

MetronomeBarPlan BuildBarPlan(std::int32_t beatsPerBar, std::int32_t denominator, const std::string& grouping,
                              const std::string& beatPattern, const std::string& subdivisionId) {
    MetronomeBarPlan plan;
    const std::int32_t n = ClampBeats(beatsPerBar);
    plan.beatsPerBar = n;
    const bool listed =
        denominator == 1 || denominator == 2 || denominator == 4 || denominator == 8 || denominator == 16;
    // A denominator of 8 gives 0.5 and 2 gives 2.0; an unlisted one counts as a quarter.
    plan.beatLength = listed ? 4.0 / denominator : 1.0;
    plan.ticksPerBeat = 1;
    for (const auto& entry : kMetronomeSubdivisions)
        if (entry.id == subdivisionId) plan.ticksPerBeat = entry.ticksPerBeat;
    plan.subdivisionGain = 0.3f;
    const std::string pattern = NormaliseBeatPattern(beatPattern, n, denominator, grouping);
    plan.beats.reserve(pattern.size());
    for (const char raw : pattern) {
        const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(raw)));
        MetronomeBarPlan::Beat beat;
        if (c == 'H')
            beat = {ClickVoice::High, 1.0f, false, BeatLevel::Accent};
        else if (c == 'M')
            beat = {ClickVoice::High, 0.7f, false, BeatLevel::Medium};
        else if (c == 'S' || c == '-' || c == '.')
            beat = {ClickVoice::Low, 0.0f, true, BeatLevel::Silent};
        else
            beat = {ClickVoice::Low, 0.55f, false, BeatLevel::Normal};
        plan.beats.push_back(beat);
    }
    return plan;
}

}  // namespace raredazo::controller_detail
