#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>

#include "foundation/base/time.h"

namespace quorvel {

class TimeProvider;

// Maps render time (a stream's media timestamps) to wall-clock time and back: while
// running, the render time at wall time w is baseRenderTime + (w - baseClockTime) x
// speed. Every change of speed or pause re-bases at the current instant, so the render
// time stays continuous. A clock that was never set ("inactive") answers "at once"
// from toClockTime; a paused clock or one at speed 0 answers "never" (Time::max()).
//
// Threads: changes come from one thread at a time (the reactor thread, or a caller
// holding the reactor lock). The readers (getTime, toClockTime, getSpeed, isPaused,
// isReversed) may run on any thread at any time, as the renderers do on the render
// thread; each sees one consistent set of base times, speed and pause flag, and never
// waits on a lock.
class RenderClock {
public:
    explicit RenderClock(std::shared_ptr<TimeProvider> timeProvider);
    RenderClock(const RenderClock&) = delete;
    RenderClock& operator=(const RenderClock&) = delete;

    Time getTime() const;
    Time toClockTime(const Time& renderTime) const;
    double getSpeed() const;
    bool isPaused() const;
    bool isReversed() const;

    // Moves the render time by d scaled by the speed, by shifting the base wall time;
    // no re-base, so on a paused clock the shift is lost at the next re-base.
    void advance(Duration d);
    void rebase();
    void clear();
    // Keeps speed and pause: a paused clock stays paused at t.
    void setTime(const Time& t);
    void setPaused(bool paused);
    void setSpeed(double speed);

    friend std::ostream& operator<<(std::ostream& out, const RenderClock& clock);

private:
    struct State {
        Time baseRenderTime;
        Time baseClockTime;
        double speed = 1.0;
        bool paused = false;
    };

    State load() const;
    void store(const State& state);
    // The state with its base moved to the current instant.
    State rebased() const;
    static Time renderTimeAt(const State& state, Time now);

    const std::shared_ptr<TimeProvider> timeProvider_;
    // A sequence lock: odd while a change is being written; a reader that saw it odd
    // or changed reads again. The fields are atomics so that a torn read is only ever
    // discarded, never undefined.
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint64_t> baseRenderTime_{0};
    std::atomic<uint64_t> baseClockTime_{0};
    std::atomic<double> speed_{1.0};
    std::atomic<bool> paused_{false};
};

}  // namespace quorvel
