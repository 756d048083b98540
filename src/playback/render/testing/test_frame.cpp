/*
 * Makes a minimal 16 by 16 video frame and puts the time into its sample info, which is where
 * renderedBy reads it back.
 */
#include "playback/render/testing/test_frame.h"

#include "decode/frames/frame_deleter.h"

namespace quorvel::testing {

MediaFramePtr frameAt(const Time& time) {
    MediaFramePtr frame(MediaFrame::Builder(mtype::Video, 1, &GenericFrameDeleter::instance())
                            .width(16)
                            .height(16)
                            .buildNew());
    SampleInfo info;
    info.time = time;
    frame->setSampleInfo(info);
    return frame;
}

}  // namespace quorvel::testing
