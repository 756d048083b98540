#pragma once

#include <cstdint>
#include <memory>

#include "foundation/base/time.h"

namespace quorvel {

class Reactor;

// usrsctp is one library per process: its associations, its addresses and its
// timers are shared by every service. The first use initialises it (no UDP
// encapsulation, no timer thread) and starts one timer drive on that use's reactor;
// later uses share both, so the library's clock advances once per period however
// many services exist. The last use to end stops the drive and shuts the library
// down, after which a new first use starts it afresh.
class SctpLibrary {
public:
    // The nominal step of the library's timers, and how often they are advanced.
    static constexpr Duration kTimerPeriod = Duration::milliseconds(10);

    // One use of the library; destroy it on the reactor thread or any thread that
    // can take the reactor lock (it takes the lock to stop the drive).
    class Use {
    public:
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use();

    private:
        friend class SctpLibrary;
        Use() = default;
        // The reactor whose lock keeps the drive's tick and the shutdown apart.
        std::shared_ptr<Reactor> reactor_;
    };

    // Any thread; takes the reactor lock. Every use drives on the first use's reactor; all callers
    // of usrsctp must run there.
    static std::unique_ptr<Use> acquire(const std::shared_ptr<Reactor>& reactor);

    // For supervision and tests: whether the library is initialised, how often it
    // was initialised in this process, and how many ticks it has been given.
    static bool isRunning();
    static uint64_t startCount();
    static uint64_t tickCount();
};

}  // namespace quorvel
