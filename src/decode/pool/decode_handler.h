#pragma once

namespace quorvel {

// What a Decoder tells its owner (the render controller). Every call arrives on
// the reactor thread, through a task the decoder posted, in the order posted.
class DecodeHandler {
public:
    virtual ~DecodeHandler() = default;
    // A frame waits in getFrame, or a flush has run dry (isFlushed).
    virtual void onFrameDecoded() = 0;
    // Room for a sample again after queueSample refused one; offer it again.
    virtual void unblockDecode() = 0;
    // A track description, a decode or a transform failed; decoding goes on.
    virtual void onDecodeError() = 0;
};

}  // namespace quorvel
