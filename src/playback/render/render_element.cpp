/*
 * Builds render elements whose status matches their payload, and prints them for log lines.
 */
#include "playback/render/render_element.h"

#include <ostream>
#include <utility>

namespace quorvel {

RenderElement RenderElement::ofFrame(MediaFramePtr frame) {
    return RenderElement{std::move(frame), mediastat::MediaPresent, Time(), streamerror::NoError};
}

RenderElement RenderElement::noMedia(const Time& nextTime) {
    return RenderElement{MediaFramePtr(), mediastat::NoMediaPresent, nextTime,
                         streamerror::NoError};
}

RenderElement RenderElement::ofError(streamerror::StreamError error) {
    return RenderElement{MediaFramePtr(), mediastat::Error, Time(), error};
}

std::ostream& operator<<(std::ostream& out, const RenderElement& element) {
    // The frame is tested first, so a frame entry prints its sample time and not its status.
    if (element.frame) {
        return out << "frame " << element.frame->getSampleInfo().time;
    }
    out << element.status;
    if (element.status == mediastat::Error) {
        return out << ' ' << element.error;
    }
    // A gap to a known time prints its end; end of stream has none and prints the status alone.
    if (element.nextTime.isValid()) {
        out << " until " << element.nextTime;
    }
    return out;
}

}  // namespace quorvel
