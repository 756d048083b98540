/*
 * Pairs responses with requests through awaitedSequence_: numberMessage sets or clears it, and
 * takeResponse uses it up on a match.
 */
#include "clients/control/response_matcher.h"

namespace quorvel::ryx {

ResponseMatcher::ResponseMatcher(ControlCode awaitedCode) : awaitedCode_(awaitedCode) {}

uint32_t ResponseMatcher::numberMessage(ControlCode code) {
    const uint32_t sequence = counter_.next();
    awaitedSequence_.reset();
    if (code == awaitedCode_) {
        awaitedSequence_ = static_cast<uint16_t>(sequence);
    }
    return sequence;
}

bool ResponseMatcher::takeResponse(const ControlMessage& message) {
    // The test for an empty awaitedSequence_ must come before the comparison that dereferences it.
    if (message.kind != static_cast<uint32_t>(ControlKind::Response) ||
        message.code != static_cast<uint32_t>(awaitedCode_) || !awaitedSequence_ ||
        static_cast<uint16_t>(message.sequence) != *awaitedSequence_) {
        return false;
    }
    awaitedSequence_.reset();
    return true;
}

}  // namespace quorvel::ryx
