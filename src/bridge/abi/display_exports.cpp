// The host's video streams, panes and user displays in the C ABI.
#include <memory>
#include <mutex>
#include <typeinfo>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/context/native_context.h"
#include "bridge/display/native_video_stream.h"
#include "bridge/display/pane_fisheye_control.h"
#include "bridge/display/still_image.h"
#include "decode/convert/ffmpeg_frame_converter.h"
#include "foundation/reactor/reactor.h"
#include "present/d3d/d3d_render_pane.h"
#include "present/display/user_display.h"
#include "present/geometry/fill_mode.h"

using namespace quorvel;
using namespace quorvel::abi;

namespace {

// Lets one cell parameter stand for either kind of display. Whatever is not a pane, an empty cell
// included, is left to the UserDisplay lookup.
std::shared_ptr<VideoDisplay> displayOf(const tarvo_shared* cell) {
    required(cell, "display");
    // The object is tested first because an emptied cell has a null type that must not be
    // dereferenced. The comparison is exact, so a class derived from D3dRenderPane would not
    // match.
    if (cell->object && *cell->type == typeid(D3dRenderPane)) {
        return take<D3dRenderPane>(cell);
    }
    return take<UserDisplay>(cell);
}

// Hands the frame to the host's bitmap, which `allocate` makes at the frame's size.
bool giveStillImage(const MediaFramePtr& frame, tarvo_image_allocate_callback allocate,
                    void* user) {
    // The host reports the byte distance between its rows here, since its bitmap may pad them;
    // writeStillImage needs it to find the next row.
    int32_t stride = 0;
    void* pixels = allocate(user, static_cast<int32_t>(frame->getWidth()),
                            static_cast<int32_t>(frame->getHeight()), &stride);
    // A null pointer means the host declines the picture. Callers turn this into a `given` of 0,
    // not into an error.
    if (pixels == nullptr) {
        return false;
    }
    // Made anew for each picture, so calls share no converter state and need no lock for it.
    FfmpegFrameConverter converter;
    writeStillImage(converter, frame, static_cast<uint8_t*>(pixels), stride);
    return true;
}

}  // namespace

extern "C" {

// Ties a new stream to a context and to a pane or user display, whichever the display cell holds.
tarvo_status tarvo_video_stream_create(const tarvo_shared* context, const tarvo_shared* display,
                                       tarvo_shared* stream, char** message) {
    return guarded("tarvo_video_stream_create", message, [&] {
        required(stream, "stream");
        store(stream, std::make_shared<NativeVideoStream>(take<NativeContext>(context),
                                                          displayOf(display)));
    });
}

// Resets only the render controller; the stream object stays in its cell.
tarvo_status tarvo_video_stream_disconnect(const tarvo_shared* stream, char** message) {
    return guarded("tarvo_video_stream_disconnect", message,
                   [&] { take<NativeVideoStream>(stream)->resetRenderController(); });
}

// `delay` is counted in Duration's own unit and is not converted here.
tarvo_status tarvo_video_stream_set_max_render_delay(const tarvo_shared* stream, int64_t delay,
                                                     char** message) {
    return guarded("tarvo_video_stream_set_max_render_delay", message,
                   [&] { take<NativeVideoStream>(stream)->setMaxRenderDelay(Duration(delay)); });
}

tarvo_status tarvo_pane_get_enabled(const tarvo_shared* pane, int32_t* enabled, char** message) {
    return guarded("tarvo_pane_get_enabled", message, [&] {
        *required(enabled, "enabled") = take<D3dRenderPane>(pane)->isEnabled() ? 1 : 0;
    });
}

tarvo_status tarvo_pane_set_enabled(const tarvo_shared* pane, int32_t enabled, char** message) {
    return guarded("tarvo_pane_set_enabled", message,
                   [&] { take<D3dRenderPane>(pane)->enable(enabled != 0); });
}

tarvo_status tarvo_pane_get_fill_mode(const tarvo_shared* pane, int32_t* mode, char** message) {
    return guarded("tarvo_pane_get_fill_mode", message, [&] {
        *required(mode, "mode") = static_cast<int32_t>(take<D3dRenderPane>(pane)->getFillMode());
    });
}

// The cast checks no range, so the number has to be one of the FillMode values, such as one read
// by tarvo_pane_get_fill_mode.
tarvo_status tarvo_pane_set_fill_mode(const tarvo_shared* pane, int32_t mode, char** message) {
    return guarded("tarvo_pane_set_fill_mode", message, [&] {
        take<D3dRenderPane>(pane)->setFillMode(static_cast<fillmode::FillMode>(mode));
    });
}

// Gives the requested position when `requested` is nonzero, otherwise the current one. The
// rectangle is written last, so a failed call leaves the caller's values alone.
tarvo_status tarvo_pane_get_position(const tarvo_shared* pane, int32_t requested,
                                     tarvo_rectangle* position, char** message) {
    return guarded("tarvo_pane_get_position", message, [&] {
        required(position, "position");
        auto native = take<D3dRenderPane>(pane);
        const auto rectangle =
            requested != 0 ? native->getRequestedPosition() : native->getPosition();
        *position = {rectangle.left, rectangle.top, rectangle.right, rectangle.bottom};
    });
}

// The four numbers are edges in the order left, top, right, bottom, not an origin with a size.
// They set what tarvo_pane_get_position returns for a nonzero `requested`.
tarvo_status tarvo_pane_set_requested_position(const tarvo_shared* pane,
                                               const tarvo_rectangle* position, char** message) {
    return guarded("tarvo_pane_set_requested_position", message, [&] {
        const auto& given = *required(position, "position");
        take<D3dRenderPane>(pane)->setRequestedPosition(
            {given.left, given.top, given.right, given.bottom});
    });
}

tarvo_status tarvo_pane_clear_view_port(const tarvo_shared* pane, char** message) {
    return guarded("tarvo_pane_clear_view_port", message,
                   [&] { take<D3dRenderPane>(pane)->clearViewPort(); });
}

// Copies the pane's current picture into a bitmap the host allocates, dewarped first if a fisheye
// control asks for it. Success with `given` at 0 means there was no frame or the host declined it.
tarvo_status tarvo_pane_current_image(const tarvo_shared* context, const tarvo_shared* pane,
                                      const tarvo_shared* fisheye,
                                      tarvo_image_allocate_callback allocate, void* user,
                                      int32_t* given, char** message) {
    return guarded("tarvo_pane_current_image", message, [&] {
        required(allocate, "allocate");
        *required(given, "given") = 0;
        // Taken before the frame is looked at, so a usable context is needed even for a pane
        // without fisheye.
        const auto reactor = take<NativeContext>(context)->getReactor();
        MediaFramePtr frame = take<D3dRenderPane>(pane)->getCurrentFrame();
        if (!frame) {
            return;
        }
        // Both a null pointer and an empty fisheye cell lead to the plain picture.
        if (const auto control = fisheye != nullptr ? peek<PaneFisheyeControl>(fisheye) : nullptr) {
            std::shared_ptr<FisheyeDewarper> dewarper;
            {
                // The reactor is locked only while the control makes the dewarper. The slower
                // dewarping and the host's callback run after the lock is released, and the shared
                // pointer keeps the dewarper alive for them.
                const std::lock_guard lock(*reactor);
                dewarper = control->makeStillDewarper();
            }
            // The control may return no dewarper, in which case the frame goes out as it is.
            if (dewarper) {
                frame = dewarpFrame(*dewarper, frame);
            }
        }
        *given = giveStillImage(frame, allocate, user) ? 1 : 0;
    });
}

// Every user display gets a converter of its own.
tarvo_status tarvo_user_display_create(tarvo_shared* display, char** message) {
    return guarded("tarvo_user_display_create", message, [&] {
        required(display, "display");
        store(display, std::make_shared<UserDisplay>(std::make_shared<FfmpegFrameConverter>()));
    });
}

// Polls for a picture the host has not yet taken. Both outputs are zeroed before the display is
// asked, so a call without a new frame leaves 0 in each.
tarvo_status tarvo_user_display_get_frame(const tarvo_shared* display,
                                          tarvo_image_allocate_callback allocate, void* user,
                                          int32_t* given, uint64_t* timestamp, char** message) {
    return guarded("tarvo_user_display_get_frame", message, [&] {
        required(allocate, "allocate");
        *required(given, "given") = 0;
        *required(timestamp, "timestamp") = 0;
        auto native = take<UserDisplay>(display);
        // A frame counts as new once: a second call with nothing shown in between stops here.
        if (!native->tryGetNewFrame()) {
            return;
        }
        // The timestamp is set even when the host declines the bitmap, so `given` can be 0 beside
        // a nonzero timestamp.
        if (const MediaFramePtr frame = native->getCurrentFrame()) {
            *given = giveStillImage(frame, allocate, user) ? 1 : 0;
            *timestamp = frame->getSampleInfo().time.toTimestamp();
        }
    });
}

}  // extern "C"
