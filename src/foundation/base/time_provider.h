#pragma once

#include "foundation/base/time.h"

namespace quorvel {

// The clocks a component reads; no component reads the system clock directly.
// Implementations may be read from any thread.
class TimeProvider {
public:
    virtual ~TimeProvider() = default;
    // The wall clock.
    virtual Time now() = 0;
    // The monotonic clock, microseconds since the provider was made.
    virtual SteadyTime steadyNow() = 0;
};

}  // namespace quorvel
