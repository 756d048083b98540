/*
 * Runs a small state machine over buffered input: feed appends the new bytes, then calls the
 * reader for the current state until one needs more bytes or the stream fails. Prefix settles the
 * channel, Header checks the length, and Body copies the object out and returns to Prefix. The
 * readers share the offset at_, which moves only past prefixes and whole objects, so an object's
 * header stays part of its bytes.
 */
#include "tests/support/device/web_element_reader.h"

namespace quorvel::testing::device {

const char* WebElementReader::stateName(State state) {
    switch (state) {
        case State::Prefix:
            return "Prefix";
        case State::Header:
            return "Header";
        case State::Body:
            return "Body";
        case State::Failed:
            return "Failed";
    }
    return "?";
}

bool WebElementReader::feed(const uint8_t* data, size_t size, std::vector<Element>& elements) {
    if (state_ == State::Failed) {
        return false;
    }
    pending_.insert(pending_.end(), data, data + size);
    bool going = true;
    while (going) {
        switch (state_) {
            case State::Prefix:
                going = readPrefix();
                break;
            case State::Header:
                going = readHeader();
                break;
            case State::Body:
                going = readBody(elements);
                break;
            case State::Failed:
                return false;
        }
    }
    // The consumed bytes go in one erase per call instead of one per element; at_ must return to 0
    // with it, since it indexes pending_.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(at_));
    at_ = 0;
    return true;
}

bool WebElementReader::readPrefix() {
    // Channel 0 has to be restored here, or a bare object would inherit the channel of the
    // prefixed element before it.
    current_ = Exchange{};
    if (available() == 0) {
        return false;
    }
    if (prefixed_ && pending_[at_] == kPrefixMark) {
        if (available() < kPrefixBytes) {
            return false;
        }
        current_.channel = pending_[at_ + 3];
        at_ += kPrefixBytes;
    }
    state_ = State::Header;
    return true;
}

bool WebElementReader::readHeader() {
    if (available() < kHeaderBytes) {
        return false;
    }
    // The length field follows the four type bytes and counts the header too, so 8 is the smallest
    // valid value: an object without a body.
    WireReader reader(pending_.data() + at_ + 4, pending_.data() + at_ + kHeaderBytes);
    current_.length = reader.u32();
    if (current_.length < kHeaderBytes || current_.length > kMaxObjectLength) {
        error_ = "element of channel " + std::to_string(current_.channel) + " claims " +
                 std::to_string(current_.length) + " bytes in state " + stateName(state_);
        state_ = State::Failed;
        // Returning true sends the loop round once more, where the Failed case makes feed return
        // false.
        return true;
    }
    state_ = State::Body;
    return true;
}

bool WebElementReader::readBody(std::vector<Element>& elements) {
    if (available() < current_.length) {
        return false;
    }
    const auto begin = pending_.begin() + static_cast<ptrdiff_t>(at_);
    elements.push_back(Element{current_.channel, Bytes(begin, begin + current_.length)});
    at_ += current_.length;
    state_ = State::Prefix;
    return true;
}

}  // namespace quorvel::testing::device
