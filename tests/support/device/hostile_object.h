#pragma once

#include <cstdint>

#include "tests/support/device/wire.h"

namespace quorvel::testing::device {

// Objects a hostile or broken device sends inside an otherwise well-framed
// stream: each is framed correctly, so a receiver reaches its body, and each
// breaks a rule of the body or of the dialogue.
enum class HostileObject {
    // A track description for track 0; ids start at 1.
    TrackIdZero,
    // A sample of track 33; a receiver keeps at most 32 tracks.
    SampleTrackIdAbove32,
    // A track description with 17 configuration blobs; 16 is the most.
    TooManyBlobs,
    // A sample whose payload would start inside its own header (data offset 35).
    SampleDataOffsetInsideHeader,
    // A LiveStatus whose "isLive" is "yes".
    LiveStatusNotANumber,
    // A NoMoreData whose "cookie" is "x".
    NoMoreDataNotANumber,
    // A notification of a code no device sends (77).
    UnknownNotification,
    // A StartStream request from the device, which only answers requests.
    RequestFromDevice,
};

const char* nameOf(HostileObject object);
// The whole object; `cookie` is the running stream's, where the object names one.
Bytes hostileObject(HostileObject object, uint16_t cookie);

}  // namespace quorvel::testing::device
