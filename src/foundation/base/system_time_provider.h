#pragma once

#include <cstdint>

#include "foundation/base/time_provider.h"

namespace quorvel {

// The wall clock from the system file time and the steady clock from the
// performance counter. Holds only values fixed at construction, so any number of
// threads may read it at once.
class SystemTimeProvider : public TimeProvider {
public:
    SystemTimeProvider();
    Time now() override;
    SteadyTime steadyNow() override;

private:
    int64_t frequency_ = 0;
    int64_t baseCount_ = 0;
    int64_t baseMicros_ = 0;
};

}  // namespace quorvel
