#pragma once

#include <cstdint>
#include <optional>

#include "clients/control/command_counter.h"
#include "clients/control/control_code.h"
#include "ryx/objects/ryx_records.h"

namespace quorvel::ryx {

// One client's command counter and the wait for the answer to its latest request.
// Every numbered message takes the next count (the first is 1); the one response
// evaluated is the first that carries the awaited code and the latest count. A
// response to an earlier request, a second response to the same request, and any
// response of another code are left alone. Keep-alives are not numbered here.
//
// The wire carries sequences in 16 bits while the counter has 32, so sequences
// compare in their low 16 bits: the counter keeps matching past 65535 requests.
// Reactor thread only.
class ResponseMatcher {
public:
    explicit ResponseMatcher(ControlCode awaitedCode);

    // Counts one outgoing message of `code` and returns its sequence. A request of
    // the awaited code waits for its response; any other message ends the wait for
    // an earlier one.
    uint32_t numberMessage(ControlCode code);

    // True once for the response to the latest request of the awaited code; that
    // response ends the wait.
    bool takeResponse(const ControlMessage& message);

    // The last sequence handed out; 0 before the first.
    uint32_t counter() const { return counter_.current(); }
    bool awaitingResponse() const { return awaitedSequence_.has_value(); }

private:
    const ControlCode awaitedCode_;
    CommandCounter counter_;
    std::optional<uint16_t> awaitedSequence_;
};

}  // namespace quorvel::ryx
