/*
 * Drives a small state machine over a request head, one byte at a time. scan() feeds the bytes not
 * yet seen to step(), which moves state_ along until the empty line completes the head or fail()
 * refuses it, and result() folds the three unfinished states into NeedMore. scanned_ survives
 * between calls as the index of the next byte, and becomes the head's length once the state is
 * Complete.
 */
#include "httpserver/server/request_head_scanner.h"

namespace quorvel {

namespace {

constexpr char kCr = '\r';
constexpr char kLf = '\n';

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

const char* RequestHeadScanner::stateName(State state) {
    switch (state) {
        case State::LineStart:
            return "LineStart";
        case State::InLine:
            return "InLine";
        case State::AfterCr:
            return "AfterCr";
        case State::Complete:
            return "Complete";
        case State::Malformed:
            return "Malformed";
        case State::TooLarge:
            return "TooLarge";
    }
    return "Unknown";
}

void RequestHeadScanner::reset() {
    state_ = State::LineStart;
    scanned_ = 0;
    firstLine_ = true;
    lineHasText_ = false;
    error_ = "";
}

RequestHeadScanner::Result RequestHeadScanner::scan(const char* data, uint64_t size) {
    if (size > maxBytes_) {
        size = maxBytes_;
    }
    // In a terminal state step() returns false without counting the byte, so a further call after
    // Complete leaves headLength() as it was.
    while (scanned_ < size && step(data[scanned_])) {
    }
    // Checked after the loop, so a head whose last LF is exactly byte maxBytes_ stays Complete.
    if (state_ != State::Complete && state_ != State::Malformed && scanned_ >= maxBytes_) {
        state_ = State::TooLarge;
    }
    return result();
}

// Takes one byte; false once the head has ended or failed.
bool RequestHeadScanner::step(char c) {
    switch (state_) {
        case State::LineStart:
            if (isBlank(c) && !firstLine_) {
                fail("folded field line");
                return false;
            }
            // The byte is passed on to InLine uncounted; counting it here too would advance
            // scanned_ twice.
            state_ = State::InLine;
            lineHasText_ = false;
            return step(c);
        case State::InLine:
            ++scanned_;
            if (c == kCr) {
                state_ = State::AfterCr;
            } else if (c == kLf) {
                fail("line ends in a bare LF");
                return false;
            } else {
                lineHasText_ = true;
            }
            return true;
        case State::AfterCr:
            ++scanned_;
            if (c != kLf) {
                fail("CR without LF");
                return false;
            }
            // For "GET / HTTP/1.1\r\n\r\n" the first LF brings scanned_ to 16 and starts a new
            // line; the second follows a line without text and completes the head at 18.
            if (!lineHasText_) {
                if (firstLine_) {
                    fail("empty request line");
                    return false;
                }
                state_ = State::Complete;
                return false;
            }
            firstLine_ = false;
            state_ = State::LineStart;
            return true;
        case State::Complete:
        case State::Malformed:
        case State::TooLarge:
            return false;
    }
    return false;
}

RequestHeadScanner::Result RequestHeadScanner::result() const {
    switch (state_) {
        case State::Complete:
            return Result::Complete;
        case State::Malformed:
            return Result::Malformed;
        case State::TooLarge:
            return Result::TooLarge;
        case State::LineStart:
        case State::InLine:
        case State::AfterCr:
            break;
    }
    return Result::NeedMore;
}

// Only the pointer is kept, so reason must outlive the scanner; step() passes string literals.
void RequestHeadScanner::fail(const char* reason) {
    state_ = State::Malformed;
    error_ = reason;
}

}  // namespace quorvel
