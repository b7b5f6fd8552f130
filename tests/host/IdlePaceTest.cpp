#include "host/IdlePace.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quillmoor::editor {
namespace {

constexpr int kFast = IdlePace::kTickMs;
constexpr int kSlow = IdlePace::kRestingTickMs;

// The tick slows only with the page loaded, the engine resting and a second
// without a message either way; any message brings the fast pace back.
TEST(IdlePace, SlowsOnlyWhenTheEngineRestsAndThePageIsQuiet) {
    const struct {
        const char* name;
        bool loaded;
        bool resting;
        std::uint32_t sinceTraffic;
        int period;
    } cases[] = {
        {"resting and quiet", true, true, 1000, kSlow},
        {"a message 999 ms ago", true, true, 999, kFast},
        {"playing", true, false, 5000, kFast},
        {"the page still loading", false, true, 5000, kFast},
    };
    for (const auto& c : cases) {
        IdlePace pace;
        const std::uint32_t at = 0xFFFFFF00u;  // the counter wraps in between
        pace.traffic(at);
        EXPECT_EQ(pace.period(at + c.sinceTraffic, c.loaded, c.resting), c.period) << c.name;
    }
    IdlePace fresh;
    EXPECT_EQ(fresh.period(10, true, true), kSlow) << "no message yet";
    fresh.traffic(20);
    EXPECT_EQ(fresh.period(20, true, true), kFast);
}

}  // namespace
}  // namespace quillmoor::editor
