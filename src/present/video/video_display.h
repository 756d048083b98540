#pragma once

#include "decode/frames/media_frame.h"

namespace quorvel {

class RenderFrameSource;

// Whatever shows a stream's frames: a Direct3D pane or a user display. Its video
// renderer registers itself as the frame source when it is made and detaches when
// it goes; the display guards its state with its own mutex, so a renderer that
// detaches waits for a pull in progress.
class VideoDisplay {
public:
    virtual ~VideoDisplay() = default;
    // Whether the display can show frames of this kind; the renderer discards the rest.
    virtual bool canDisplay(const MediaFrame& frame) = 0;
    // `source` is not owned; null detaches.
    virtual void setFrameSource(RenderFrameSource* source) = 0;
    // The frame shown now; may be empty.
    virtual MediaFramePtr getCurrentFrame() = 0;
    virtual void clearCurrentFrame() = 0;
};

}  // namespace quorvel
