#pragma once

#include <cstdint>

#include "foundation/base/time.h"

namespace quorvel::ice {

// A token bucket for the answers we owe to requests that did not authenticate:
// anyone can send those, so they get a budget, and what is over it goes
// unanswered. Starts full. Not thread-safe (reactor thread).
class AnswerRateLimiter {
public:
    // `burst` answers at once, then one every `interval`.
    AnswerRateLimiter(int burst, Duration interval);

    // Whether one more answer may go at `now`; spends it when it may.
    bool take(SteadyTime now);

private:
    const int burst_;
    const Duration interval_;
    int available_;
    bool started_ = false;
    SteadyTime refilledAt_;
};

}  // namespace quorvel::ice
