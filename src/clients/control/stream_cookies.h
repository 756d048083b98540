#pragma once

#include <cstdint>

namespace quorvel::ryx {

// The cookies that tie a stream's sections, samples and end to the request that
// asked for it. The request cookie counts the stream requests; the incoming cookie
// is that of the last section header, 0 when there is none (at construction and
// after every reset).
//
// Section headers carry cookies in 16 bits, so cookies compare in their low 16
// bits. A request cookie whose low 16 bits would be 0 is skipped, so that 0 always
// means "no section" and a reset can never pass for the current stream.
// Reactor thread only.
class StreamCookies {
public:
    // A new stream request: the next request cookie, which the request carries.
    uint32_t nextRequest();
    // A section header arrived with `cookie`.
    void sectionStarted(uint32_t cookie) { incoming_ = cookie; }
    // The stream state was reset: samples are discarded until the next section.
    void resetIncoming() { incoming_ = 0; }

    // Samples count only in a section of the latest request.
    bool samplesCount() const;
    // NoMoreData ends the stream when its cookie is the latest request's or the
    // current section's.
    bool acceptsNoMoreData(uint32_t cookie) const;

    uint32_t requestCookie() const { return request_; }
    // What every sample acknowledgement carries.
    uint32_t incomingCookie() const { return incoming_; }

private:
    uint32_t request_ = 0;
    uint32_t incoming_ = 0;
};

}  // namespace quorvel::ryx
