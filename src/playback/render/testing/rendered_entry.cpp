/*
 * Builds the entries a test expects and reduces a recorder's calls to the same form, so that the
 * two lists can be compared directly and printed when they differ.
 */
#include "playback/render/testing/rendered_entry.h"

#include <ostream>

namespace quorvel::testing {

RenderedEntry RenderedEntry::frame(const Time& time, bool immediate) {
    return RenderedEntry{true, time, mediastat::MediaPresent, streamerror::NoError, immediate};
}

RenderedEntry RenderedEntry::noMedia(const Time& nextTime, bool immediate) {
    return RenderedEntry{false, nextTime, mediastat::NoMediaPresent, streamerror::NoError,
                         immediate};
}

RenderedEntry RenderedEntry::failure(streamerror::StreamError error, bool immediate) {
    // The time stays at its default, so a rendered error equals this entry only if its nextTime
    // was left at the default too.
    return RenderedEntry{false, Time(), mediastat::Error, error, immediate};
}

std::ostream& operator<<(std::ostream& out, const RenderedEntry& entry) {
    out << (entry.hasFrame ? "{frame " : "{status ") << entry.time << ' ' << entry.status << ' '
        << entry.error;
    return out << (entry.immediate ? " immediate}" : "}");
}

std::vector<RenderedEntry> renderedBy(const RecordingRenderer& renderer) {
    std::vector<RenderedEntry> result;
    for (const RecordingRenderer::Call& call : renderer.calls()) {
        // An element refused once and taken on a later try therefore appears once.
        if (!call.taken) {
            continue;
        }
        const RenderElement& e = call.element;
        // nextTime is read only when there is no frame.
        result.push_back(RenderedEntry{static_cast<bool>(e.frame),
                                       e.frame ? e.frame->getSampleInfo().time : e.nextTime,
                                       e.status, e.error, call.immediate});
    }
    return result;
}

}  // namespace quorvel::testing
