/*
 * Refills lazily: take() first turns the whole intervals since the refill mark into answers, up to
 * the burst, then spends one if it can.
 */
#include "p2p/ice/answer_rate_limiter.h"

namespace quorvel::ice {

AnswerRateLimiter::AnswerRateLimiter(int burst, Duration interval)
    : burst_(burst), interval_(interval), available_(burst) {}

bool AnswerRateLimiter::take(SteadyTime now) {
    if (!started_) {
        started_ = true;
        refilledAt_ = now;
    }
    const int64_t step = interval_.totalMicroseconds();
    const int64_t elapsed = (now - refilledAt_).totalMicroseconds();
    if (step > 0 && elapsed >= step) {
        const int64_t earned = elapsed / step;
        // Compared in 64 bits before the cast below, so a long silence cannot overflow the int.
        if (earned >= burst_ - available_) {
            available_ = burst_;
            refilledAt_ = now;
        } else {
            available_ += static_cast<int>(earned);
            // Moves the mark by whole intervals only, so the remainder still counts: at 100 ms per
            // answer, a refill at 150 ms leaves the mark at 100.
            refilledAt_ = refilledAt_ + Duration(earned * step);
        }
    }
    if (available_ == 0) {
        return false;
    }
    --available_;
    return true;
}

}  // namespace quorvel::ice
