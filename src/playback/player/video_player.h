#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "foundation/base/delegate.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"

namespace quorvel {

// A playback group as the host drives it: start live or at a time, pause, step,
// speed and direction. Reactor thread only; a host thread calls under the reactor
// lock. Completions run on the reactor thread, each exactly once.
class VideoPlayer {
public:
    enum PlaybackState : int32_t { NotStarted = 0, Seeking = 1, Started = 2, Error = 3 };

    virtual ~VideoPlayer() = default;

    // Called after the state changes; an empty delegate clears it.
    virtual void setStateChangedHandler(const Delegate<void()>& handler) = 0;
    virtual void startLive() = 0;
    // Plays recorded video from `time`; with skipToNext from the first media at or
    // after it. `done` gets true once every stream has reached the time.
    virtual void start(const Time& time, bool skipToNext, const Delegate<void(bool)>& done) = 0;
    virtual void setForceIframes(bool force) = 0;
    virtual PlaybackState getPlaybackState() = 0;
    virtual void reset() = 0;
    virtual void removeAll() = 0;
    virtual void setPaused(bool paused) = 0;
    virtual bool isPaused() = 0;
    virtual bool isLive() = 0;
    // Shows the next frame in `direction` and leaves the group paused.
    virtual void stepOneFrame(dir::Direction direction, const Delegate<void(bool)>& done) = 0;
    virtual void setSpeed(double speed) = 0;
    virtual double getSpeed() = 0;
    virtual Time getClockTime() = 0;
    // Time::max() while playback has not started (before the first start, after a
    // reset).
    virtual Time getPlaybackTime() = 0;
    virtual void setSpeedCheckInterval(Duration interval) = 0;
    virtual double getActualSpeedRatio() = 0;
    virtual bool isSmoothPlaybackSpeed() = 0;

    bool isStarted() { return getPlaybackState() == Started; }
};

// The state's name, or its number for any other value.
std::string playbackStateName(VideoPlayer::PlaybackState state);
std::ostream& operator<<(std::ostream& out, VideoPlayer::PlaybackState state);

}  // namespace quorvel
