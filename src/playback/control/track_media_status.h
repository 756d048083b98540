#pragma once

#include <string>

#include "foundation/base/delegate.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "playback/control/error_status_hold.h"

namespace quorvel {

// The media status of one track, as the stream controller and the host read it,
// with the error behind an Error status. The renderer's reports set it, and a
// stream error sets Error at once; the handler hears of every change but the
// return to Idle on a reset. Reactor thread only.
class TrackMediaStatus {
public:
    mediastat::MediaStatus status() const { return status_; }
    const Time& nextTime() const { return nextTime_; }
    // NoError unless the status is Error; UnknownError when nothing said why.
    streamerror::StreamError error() const;

    // An empty handler removes it.
    void setHandler(Delegate<void()> handler) { handler_ = handler; }
    // Prefix of the change's log line.
    void setLogTag(const std::string& tag) { logTag_ = tag; }

    // The renderer showed a picture of the current session.
    void pictureShown(const Time& frameTime);
    // The renderer reported a status.
    void rendererReported(mediastat::MediaStatus status, const Time& nextTime);
    // A stream error arrived at the track: Error at once.
    void streamError(streamerror::StreamError error);
    // A picture went to the render state.
    void pictureHandedOver(const Time& frameTime) { hold_.pictureOffered(frameTime); }
    // An error element went to the render state; the renderer will report it.
    void errorHandedOver(streamerror::StreamError error) { lastError_ = error; }
    // The stream error's marker acted, behind every picture handed over so far.
    void streamErrorActed() { hold_.errorOffered(); }
    // The renderer's queue was emptied or a new session begins: what it shows
    // next is no picture from before the error.
    void restart() { hold_.release(); }
    // Back to Idle without telling the handler.
    void resetToIdle() { status_ = mediastat::Idle; }

private:
    void set(mediastat::MediaStatus status, const Time& nextTime);

    mediastat::MediaStatus status_ = mediastat::Idle;
    Time nextTime_;
    // The error last set as the status or handed to the render state.
    streamerror::StreamError lastError_ = streamerror::NoError;
    ErrorStatusHold hold_;
    Delegate<void()> handler_;
    std::string logTag_;
};

}  // namespace quorvel
