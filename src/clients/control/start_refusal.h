#pragma once

#include <cstdint>

#include "foundation/base/media_types.h"

namespace quorvel::ryx {

// What a client puts into its pipeline when the device refuses a start (a response
// whose status is not Ok): the end of the stream, or an error.
struct StartRefusal {
    bool endOfStream = false;
    // Meaningful only when not endOfStream.
    streamerror::StreamError error = streamerror::NoError;

    bool operator==(const StartRefusal&) const = default;
};

// StartStream: NotFound ends the stream; NotAuthorized and MaxStreams have errors
// of their own; every other status is a SenderError.
StartRefusal streamStartRefusal(uint32_t status);
// StartBackchannel: as StartStream, except that NotAuthorized is a SenderError too.
StartRefusal backchannelStartRefusal(uint32_t status);

}  // namespace quorvel::ryx
