#pragma once

#include <cstdint>

namespace quorvel {

// Finds where a request head ends in the bytes a client has sent, and checks its
// line framing on the way: every line ends in CR LF, and no field line starts with
// blank space (an obsolete line folding, which a field parser would glue to the
// previous field's value). A client that breaks either rule could make the
// server and a proxy behind it disagree on where the body starts, so such heads
// are refused rather than repaired.
//
// Give scan the head's bytes from its first one, as many as have arrived; later
// calls may give more of the same bytes, and scanning resumes where it stopped,
// so each byte is looked at once. Total and bounded: every input gives a result,
// nothing throws, and no more than the maximum given at construction is read.
// One head per scanner; reset for the next one.
class RequestHeadScanner {
public:
    enum class State {
        // At the start of a line: the request line, a field line or the empty line.
        LineStart,
        // Inside a line.
        InLine,
        // After a CR, which must be followed by LF.
        AfterCr,
        // Terminal: the empty line ends the head at headLength().
        Complete,
        // Terminal: a line end or folding was refused, see error().
        Malformed,
        // Terminal: the maximum was reached without an empty line.
        TooLarge,
    };
    enum class Result { NeedMore, Complete, Malformed, TooLarge };

    explicit RequestHeadScanner(uint64_t maxBytes) : maxBytes_(maxBytes) {}

    Result scan(const char* data, uint64_t size);
    void reset();

    State state() const { return state_; }
    static const char* stateName(State state);
    // Complete: the head's length, its empty line included.
    uint64_t headLength() const { return state_ == State::Complete ? scanned_ : 0; }
    // Malformed: why; empty otherwise.
    const char* error() const { return error_; }

private:
    bool step(char c);
    Result result() const;
    void fail(const char* reason);

    uint64_t maxBytes_;
    State state_ = State::LineStart;
    uint64_t scanned_ = 0;
    // Whether the line being read is the request line.
    bool firstLine_ = true;
    // Whether the line being read has anything before its line end.
    bool lineHasText_ = false;
    const char* error_ = "";
};

}  // namespace quorvel
