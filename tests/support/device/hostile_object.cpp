/*
 * Builds the encoded bytes of one malformed or misplaced object. hostileObject picks the case,
 * fills a wire struct and runs it through encode, so the framing is right and only the chosen
 * field or the direction of the exchange is wrong. notification and sampleOf make the parts that
 * several cases share, and nameOf turns a case into text.
 */
#include "tests/support/device/hostile_object.h"

#include <string>

#include "tests/support/device/device_objects.h"

namespace quorvel::testing::device {

namespace {

constexpr uint16_t kFirstTrackIdBeyondTable = 33;
constexpr uint16_t kUnknownCode = 77;
constexpr uint32_t kVideoClockRate = 90000;
constexpr size_t kDataOffsetByte = 10;
constexpr uint8_t kDataOffsetInsideHeader = kSampleHeaderLength - 1;

Bytes notification(uint16_t code, std::map<std::string, std::string> parameters) {
    Control control;
    control.kind = kNotification;
    control.code = code;
    control.parameters = std::move(parameters);
    return encode(control);
}

Bytes sampleOf(uint16_t trackId) {
    Sample sample;
    sample.trackId = trackId;
    sample.clean = true;
    sample.payload = {0x65, 0x88, 0x84};
    return encode(sample);
}

}  // namespace

const char* nameOf(HostileObject object) {
    switch (object) {
        case HostileObject::TrackIdZero:
            return "TrackIdZero";
        case HostileObject::SampleTrackIdAbove32:
            return "SampleTrackIdAbove32";
        case HostileObject::TooManyBlobs:
            return "TooManyBlobs";
        case HostileObject::SampleDataOffsetInsideHeader:
            return "SampleDataOffsetInsideHeader";
        case HostileObject::LiveStatusNotANumber:
            return "LiveStatusNotANumber";
        case HostileObject::NoMoreDataNotANumber:
            return "NoMoreDataNotANumber";
        case HostileObject::UnknownNotification:
            return "UnknownNotification";
        case HostileObject::RequestFromDevice:
            return "RequestFromDevice";
    }
    // Reached only by a value that is none of the enumerators, since each case above returns.
    return "?";
}

Bytes hostileObject(HostileObject object, uint16_t cookie) {
    switch (object) {
        case HostileObject::TrackIdZero: {
            // trackId is not set here, so the case rests on Track's default id being 0; another
            // default would turn this into an ordinary track.
            Track track;
            track.mediaType = kVideo;
            track.codecType = kH264;
            track.clockRate = kVideoClockRate;
            return encode(track);
        }
        case HostileObject::SampleTrackIdAbove32:
            return sampleOf(kFirstTrackIdBeyondTable);
        case HostileObject::TooManyBlobs: {
            Track track;
            track.trackId = 1;
            track.mediaType = kVideo;
            track.codecType = kH264;
            // Each blob is one byte long, so it is the count alone, 16 + 1 = 17, that goes over
            // the limit.
            track.blobs.assign(kMaxBlobs + 1, Bytes{0x67});
            return encode(track);
        }
        case HostileObject::SampleDataOffsetInsideHeader: {
            Bytes sample = sampleOf(1);
            // The offset is patched after encoding because sampleOf yields a well-formed sample.
            // One byte is replaced in place, so the object keeps its size; the offset becomes 35,
            // the last byte of a 36-byte header.
            sample[kDataOffsetByte] = kDataOffsetInsideHeader;
            return sample;
        }
        case HostileObject::LiveStatusNotANumber:
            // liveTime stays a number, so isLive is the one value that fails to parse.
            return notification(kLiveStatus, {{"isLive", "yes"}, {"liveTime", "0"}});
        case HostileObject::NoMoreDataNotANumber:
            return notification(kNoMoreData, {{"cookie", "x"}, {"error", "0"}});
        case HostileObject::UnknownNotification:
            return notification(kUnknownCode, {{"cookie", std::to_string(cookie)}});
        case HostileObject::RequestFromDevice: {
            Control request;
            request.kind = kRequest;
            request.code = kStartStream;
            request.sequence = 1;
            request.parameters = {{"cookie", std::to_string(cookie)}};
            return encode(request);
        }
    }
    return {};
}

}  // namespace quorvel::testing::device
