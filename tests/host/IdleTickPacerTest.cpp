// The idle tick on the window's vertical blank: the tick rate a display of
// each refresh rate gives, counted over ten seconds of blanks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/IdleTickPacer.h"

namespace {

using quillmoor::editor::IdleTickPacer;

struct Ticks {
    int count = 0;
    double longestGapMs = 0.0;
};

// Blanks at the given times; counts the ticks and the longest gap between two.
Ticks TicksOver(const std::vector<double>& blanksMs) {
    IdleTickPacer pacer(16.0);
    Ticks ticks;
    double last = -1.0;
    for (double now : blanksMs) {
        if (!pacer.due(now)) continue;
        if (last >= 0.0) ticks.longestGapMs = std::max(ticks.longestGapMs, now - last);
        last = now;
        ++ticks.count;
    }
    return ticks;
}

std::vector<double> BlanksAt(double hz, double seconds) {
    std::vector<double> times;
    const int n = static_cast<int>(std::lround(hz * seconds));
    for (int i = 0; i < n; ++i) times.push_back(i * 1000.0 / hz);
    return times;
}

TEST(IdleTickPacer, TicksEvery16MsOnAverageOnAnyDisplayRate) {
    struct Case {
        double hz;
        int ticks;          // over 10 s
        double longestGap;  // ms
    };
    // 62.5 ticks a second where the blanks come faster than 16 ms; one on
    // every blank where they come slower. No gap is longer than two blanks.
    const Case cases[] = {
        {100.0, 625, 20.0},  // a display that reports no rate: JUCE's 100 Hz
        {60.0, 600, 16.67},  // every blank
        {144.0, 625, 20.9}, {240.0, 625, 16.7}, {30.0, 300, 33.4},
    };
    for (const auto& c : cases) {
        const Ticks ticks = TicksOver(BlanksAt(c.hz, 10.0));
        EXPECT_NEAR(ticks.count, c.ticks, 1) << c.hz << " Hz";
        EXPECT_LE(ticks.longestGapMs, c.longestGap) << c.hz << " Hz";
    }
}

TEST(IdleTickPacer, AStallGivesOneTickNotABurst) {
    std::vector<double> blanks = BlanksAt(100.0, 1.0);
    // Half a second without blanks (the message thread was busy), then 100 Hz again.
    for (int i = 0; i < 100; ++i) blanks.push_back(1500.0 + i * 10.0);
    IdleTickPacer pacer(16.0);
    int afterStall = 0;
    for (double now : blanks)
        if (pacer.due(now) && now >= 1500.0 && now < 1550.0) ++afterStall;
    // 1500, then 1520 and 1540 at the usual pace: no ticks to make up the stall.
    EXPECT_EQ(afterStall, 3);
}

}  // namespace
