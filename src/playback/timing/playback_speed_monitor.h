#pragma once

#include <cstddef>
#include <memory>

#include <boost/circular_buffer.hpp>

#include "foundation/base/time.h"
#include "playback/clock/render_clock.h"

namespace quorvel {

class TimeProvider;

// How fast a playback group really plays: the render time its clock advances per unit
// of wall time, averaged over the latest kWindow measurements, against the speed asked
// for. Only forward progress counts; a paused or reversed clock adds nothing. Reactor
// thread only.
class PlaybackSpeedMonitor {
public:
    static constexpr std::size_t kWindow = 10;

    PlaybackSpeedMonitor(std::shared_ptr<TimeProvider> timeProvider,
                         std::shared_ptr<RenderClock> clock);

    // One measurement since the previous check; the first after a reset only records
    // where the clocks stand.
    void check();
    // 0 while no measurement is held.
    double getAverageSpeed() const;
    // 1.0 until the window is full, then the average over the clock's current speed.
    double getSpeedRatio() const;
    void reset();

private:
    const std::shared_ptr<TimeProvider> timeProvider_;
    const std::shared_ptr<RenderClock> clock_;
    Time lastRenderTime_;
    Time lastWallTime_;
    boost::circular_buffer<double> samples_;
};

}  // namespace quorvel
