/*
 * Maps a refused start's status to what the pipeline gets. The stream variant handles the one
 * status it treats differently and leaves the rest to the back channel variant, so a change there
 * affects both.
 */
#include "clients/control/start_refusal.h"

#include "clients/control/control_status.h"

namespace quorvel::ryx {
namespace {

// constexpr, because the results serve as case labels below.
constexpr uint32_t statusValue(ControlStatus status) {
    return static_cast<uint32_t>(status);
}

StartRefusal error(streamerror::StreamError error) {
    return StartRefusal{false, error};
}

}  // namespace

StartRefusal streamStartRefusal(uint32_t status) {
    if (status == statusValue(ControlStatus::NotAuthorized)) {
        return error(streamerror::NotAuthorized);
    }
    return backchannelStartRefusal(status);
}

StartRefusal backchannelStartRefusal(uint32_t status) {
    switch (status) {
        case statusValue(ControlStatus::NotFound):
            return StartRefusal{true, streamerror::NoError};
        case statusValue(ControlStatus::MaxStreams):
            return error(streamerror::StreamLimitReached);
        default:
            return error(streamerror::SenderError);
    }
}

}  // namespace quorvel::ryx
