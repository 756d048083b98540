/*
 * Turns a playback state into text; the stream operator goes through the same function, so both
 * give the same result.
 */
#include "playback/player/video_player.h"

#include <ostream>

namespace quorvel {

std::string playbackStateName(VideoPlayer::PlaybackState state) {
    switch (state) {
        case VideoPlayer::NotStarted:
            return "NotStarted";
        case VideoPlayer::Seeking:
            return "Seeking";
        case VideoPlayer::Started:
            return "Started";
        case VideoPlayer::Error:
            return "Error";
    }
    // Reached by a value outside the four enumerators: 7 gives "7".
    return std::to_string(static_cast<int32_t>(state));
}

std::ostream& operator<<(std::ostream& out, VideoPlayer::PlaybackState state) {
    return out << playbackStateName(state);
}

}  // namespace quorvel
