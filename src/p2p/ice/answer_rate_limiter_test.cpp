/*
 * Drives the limiter with a table of timed requests and checks how many pass at each step.
 */
#include "p2p/ice/answer_rate_limiter.h"

#include <vector>

#include <gtest/gtest.h>

namespace quorvel::ice {
namespace {

constexpr Duration kInterval = Duration::milliseconds(100);

// How many of `asked` answers at `atMs` (after the ones before) may go.
struct Step {
    int64_t atMs;
    int asked;
    int allowed;
};

TEST(AnswerRateLimiter, SpendsTheBurstThenEarnsOnePerIntervalUpToTheBurst) {
    // In the second case the call at 150 ms earns one answer and moves the mark to 100 ms, so 200
    // ms earns another and 290 ms, only 90 ms on, earns none.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a burst at once, then nothing", {{0, 15, 3}, {50, 2, 0}}},
        {"one per interval, fractions kept", {{0, 3, 3}, {150, 3, 1}, {200, 3, 1}, {290, 1, 0}}},
        {"a long silence refills only the burst", {{0, 3, 3}, {10'000, 10, 3}}},
        {"steady at the rate never runs dry", {{0, 1, 1}, {100, 1, 1}, {200, 1, 1}, {300, 1, 1}}},
    };
    for (const auto& c : cases) {
        // The steps of a case share one limiter, so what a step leaves unspent carries into the
        // next.
        AnswerRateLimiter limiter(3, kInterval);
        // The first take() sets the refill mark, so this nonzero start earns nothing by itself.
        const SteadyTime start(5'000'000);
        for (const Step& step : c.steps) {
            int allowed = 0;
            for (int i = 0; i < step.asked; ++i) {
                allowed += limiter.take(start + Duration::milliseconds(step.atMs)) ? 1 : 0;
            }
            EXPECT_EQ(allowed, step.allowed) << c.name << " at " << step.atMs << " ms";
        }
    }
}

}  // namespace
}  // namespace quorvel::ice
