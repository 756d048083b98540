#pragma once

#include "foundation/base/time.h"

namespace quorvel {

// A delayed call armed again and again, as a timer is. However often it is re-armed
// it keeps at most one wait queued on the reactor, so an owner that re-arms on every
// event does not pile up waits until they expire. Arm, disarm and destroy it on the
// loop thread or under the reactor lock; its function runs there under the lock,
// once per arming, never after disarm(), a later arm() or the alarm's destruction.
class ReactorAlarm {
public:
    virtual ~ReactorAlarm() = default;

    // Calls the function once `delay` has passed from now; replaces any earlier arming.
    virtual void arm(const Duration& delay) = 0;
    virtual void disarm() = 0;
};

}  // namespace quorvel
