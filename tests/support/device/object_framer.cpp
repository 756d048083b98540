/*
 * Collects a byte stream into whole objects with a small state machine. feed hands the unread rest
 * of its input to readHeader or readBody, each of which takes what the current object lacks, so an
 * object may be spread over several calls and one call may complete several. current_ carries the
 * partial object between calls; complete resets it for the next header, while fail leaves a state
 * that nothing here clears.
 */
#include "tests/support/device/object_framer.h"

#include <algorithm>

#include "tests/support/device/device_objects.h"

namespace quorvel::testing::device {

const char* ObjectFramer::stateName(State state) {
    switch (state) {
        case State::Header:
            return "Header";
        case State::Body:
            return "Body";
        case State::Failed:
            return "Failed";
    }
    return "?";
}

bool ObjectFramer::feed(const uint8_t* data, size_t size, std::vector<Bytes>& objects) {
    size_t used = 0;
    while (used < size && state_ != State::Failed) {
        switch (state_) {
            case State::Header:
                used += readHeader(data + used, size - used, objects);
                break;
            case State::Body:
                used += readBody(data + used, size - used, objects);
                break;
            case State::Failed:
                break;
        }
    }
    return state_ != State::Failed;
}

size_t ObjectFramer::readHeader(const uint8_t* data, size_t size, std::vector<Bytes>& objects) {
    // The difference cannot wrap: in the Header state the object is shorter than a header, since
    // reaching the full header completes it, fails or moves on to Body.
    const size_t take = std::min(size, kObjectHeaderLength - current_.object.size());
    current_.object.insert(current_.object.end(), data, data + take);
    if (current_.object.size() < kObjectHeaderLength) {
        return take;
    }
    current_.length = lengthOf(current_.object);
    const std::string tag = tagOf(current_.object);
    // The length counts the header too. The limit itself is allowed: 262144 passes and 262145
    // fails.
    if (current_.length < kObjectHeaderLength) {
        fail("object \"" + tag + "\" has length " + std::to_string(current_.length) +
             ", shorter than its header (state " + stateName(state_) + ")");
    } else if (current_.length > kMaxObjectLength) {
        fail("object \"" + tag + "\" has length " + std::to_string(current_.length) +
             ", over the limit of " + std::to_string(kMaxObjectLength) + " (state " +
             stateName(state_) + ")");
    } else if (current_.length == kObjectHeaderLength) {
        // An object without a body is completed here; left to readBody, it would be held back
        // until more input came.
        complete(objects);
    } else {
        state_ = State::Body;
    }
    return take;
}

size_t ObjectFramer::readBody(const uint8_t* data, size_t size, std::vector<Bytes>& objects) {
    const size_t take = std::min(size, current_.length - current_.object.size());
    current_.object.insert(current_.object.end(), data, data + take);
    if (current_.object.size() == current_.length) {
        complete(objects);
    }
    return take;
}

void ObjectFramer::complete(std::vector<Bytes>& objects) {
    objects.push_back(std::move(current_.object));
    current_ = Exchange{};
    state_ = State::Header;
}

void ObjectFramer::fail(const std::string& why) {
    error_ = why;
    current_ = Exchange{};
    state_ = State::Failed;
}

}  // namespace quorvel::testing::device
