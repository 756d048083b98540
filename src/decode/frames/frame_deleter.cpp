/*
 * Each deleter is a function-local static, built on first use, which C++ makes safe when several
 * threads ask at once.
 */
#include "decode/frames/frame_deleter.h"

extern "C" {
#include <libavutil/frame.h>
}

#include "decode/frames/media_frame.h"

namespace quorvel {

GenericFrameDeleter& GenericFrameDeleter::instance() {
    static GenericFrameDeleter deleter;
    return deleter;
}

void GenericFrameDeleter::deleteFrame(MediaFrame* frame) {
    delete frame;
}

FfmpegFrameDeleter& FfmpegFrameDeleter::instance() {
    static FfmpegFrameDeleter deleter;
    return deleter;
}

void FfmpegFrameDeleter::deleteFrame(MediaFrame* frame) {
    // The AVFrame goes first, since its pointer is read from the frame object that the delete
    // below destroys.
    if (frame->getCustomDataHint() == MediaFrame::CustomDataHint::AvFrame) {
        AVFrame* picture = static_cast<AVFrame*>(frame->getCustomData());
        av_frame_free(&picture);
    }
    delete frame;
}

NullDeleter& NullDeleter::instance() {
    static NullDeleter deleter;
    return deleter;
}

}  // namespace quorvel
