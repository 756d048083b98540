#pragma once

#include <memory>

#include "decode/codecs/track_info.h"
#include "decode/frames/media_frame.h"
#include "decode/pool/decode_handler.h"
#include "decode/pool/frame_transformer.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"
#include "foundation/buffers/media_sample.h"

namespace quorvel {

// Decodes the samples of one track asynchronously for its render controller.
// Every operation is called on the reactor thread and returns at once; the codec
// work runs elsewhere and its results come back through the DecodeHandler.
//
// Flow control: queueSample refuses a sample while two wait and then calls
// unblockDecode once when there is room again. One decoded frame waits in getFrame
// at a time; nothing more is decoded until frameRead.
class Decoder {
public:
    virtual ~Decoder() = default;

    // Not owned; must outlive the decoder or be cleared first.
    virtual void setDecodeHandler(DecodeHandler* handler) = 0;
    // Notifications already posted then call nothing.
    virtual void clearDecodeHandler() = 0;
    // Fixed for the decoder's life.
    virtual mtype::CodecType getCodecType() = 0;
    // Applied before the next sample that queueSample accepts; a later call before
    // that sample replaces it.
    virtual void setTrackInfo(const TrackInfo& info) = 0;
    // False, leaving the sample with the caller, while two samples wait.
    virtual bool queueSample(MediaSamplePtr sample) = 0;
    // Delivers the frames still inside the codec, one per onFrameDecoded; when
    // none is left, isFlushed turns true and onFrameDecoded is called once more.
    virtual void flush() = 0;
    // The decoded frame waiting to be read, or null.
    virtual MediaFramePtr getFrame() = 0;
    // The waiting frame is dealt with; decoding goes on.
    virtual void frameRead() = 0;
    // How long the last decode step took.
    virtual Duration getDecodeTime() = 0;
    // Drops the waiting samples and frame and the codec's pictures; the sender is
    // woken with unblockDecode.
    virtual void clear() = 0;
    // A flush has run dry and no sample has been accepted since.
    virtual bool isFlushed() = 0;
    // Applied to every frame decoded from now on; may be empty.
    virtual void setFrameTransformer(const std::shared_ptr<FrameTransformer>& transformer) = 0;
    // Nothing is decoded from now on. With `wait`, returns once no decode step is
    // running (never call it so from a decode step).
    virtual void stop(bool wait) = 0;
};

}  // namespace quorvel
