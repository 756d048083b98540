#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tests/support/device/backchannel_sink.h"
#include "tests/support/device/device_objects.h"

namespace quorvel::testing::device {

// What a device answers to each control request. A test scripts the answer per
// code, or for the next request of a code only; a code without a script gets the
// device's usual answer: success for StartStream (NotAuthorized when a stream
// token is required and the request lacks it), ChangeStream and KeepAlive,
// success with one entry per camera for StartBackchannel, its status as the
// back channels' sink gives it (Ok unless told otherwise), UnknownCommand
// for any other request. Responses and notifications are never answered. Safe to
// use from any thread.
class ControlScript {
public:
    struct Reply {
        uint16_t status = kOk;
        std::map<std::string, std::string> parameters;
        // Send nothing at all, as a device that drops the request.
        bool silent = false;
    };

    // Replies for single requests that a test queues; more are refused.
    static constexpr size_t kMaxNextReplies = 64;

    void script(uint16_t code, Reply reply);
    void clear(uint16_t code);
    // The answer to the next request of `code` only, ahead of its script; replies
    // queued for one code go out in order. Throws std::length_error past
    // kMaxNextReplies.
    void scriptNext(uint16_t code, Reply reply);
    // From now on a StartStream without this "authToken" is refused with
    // NotAuthorized, unless its answer is scripted; empty accepts every request.
    void requireStreamToken(std::string token);

    // The response to `request`, or nothing when none goes out. Takes a reply
    // queued by scriptNext.
    std::optional<Control> answer(const Control& request);

    BackchannelSink& backchannels() { return backchannels_; }

private:
    Reply usualReply(const Control& request) const;
    std::optional<Reply> takeNextReply(uint16_t code);

    mutable std::mutex mutex_;
    std::map<uint16_t, Reply> replies_;
    std::deque<std::pair<uint16_t, Reply>> nextReplies_;
    std::string requiredToken_;
    BackchannelSink backchannels_;
};

}  // namespace quorvel::testing::device
