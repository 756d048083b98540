// A video stream's connection to a stream controller, its status and the pane's
// view port in the C ABI.
#include <string>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/native_delegate_adapter.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/display/native_video_stream.h"
#include "http/message/uri.h"
#include "playback/control/render_controller.h"
#include "playback/stream/generic_stream_controller.h"
#include "present/d3d/d3d_render_pane.h"

using namespace quorvel;
using namespace quorvel::abi;

extern "C" {

// Joins a stream to a controller. The status handler is installed before the render controller is
// set up, so a status change raised during the setup already reaches the host.
tarvo_status tarvo_video_stream_connect(const tarvo_shared* stream, const tarvo_shared* controller,
                                        const tarvo_delegate_adapter* statusChanged,
                                        int32_t audioEnabled, char** message) {
    return guarded("tarvo_video_stream_connect", message, [&] {
        const auto native = take<GenericStreamController>(controller);
        // A null adapter installs an empty delegate instead of leaving the handler alone, so
        // connecting without a callback also replaces one set earlier.
        native->setStatusChangedHandler(statusChanged != nullptr ? voidDelegate(statusChanged)
                                                                 : Delegate<void()>());
        take<NativeVideoStream>(stream)->initRenderController(*native, audioEnabled != 0);
    });
}

tarvo_status tarvo_video_stream_set_audio_enabled(const tarvo_shared* stream, int32_t enabled,
                                                  char** message) {
    return guarded("tarvo_video_stream_set_audio_enabled", message,
                   [&] { take<NativeVideoStream>(stream)->setAudioEnabled(enabled != 0); });
}

// A stream that has no render controller is not an error: the call succeeds with `connected` at 0
// and the other fields zeroed. The host has to look at `connected` before it uses the rest.
tarvo_status tarvo_video_stream_render_info(const tarvo_shared* stream, tarvo_render_info* info,
                                            char** message) {
    return guarded("tarvo_video_stream_render_info", message, [&] {
        auto& out = *required(info, "info");
        // Cleared before the stream is asked, so the early return below leaves no values from an
        // earlier call in the host's struct.
        out = {};
        // Fetched once and held for the whole call, so the values below come from the same
        // controller even if the stream gets another one meanwhile.
        const auto controller = take<NativeVideoStream>(stream)->getVideoRenderController();
        if (!controller) {
            return;
        }
        out.connected = 1;
        // Passed on as the enum's number, so the host's codec values have to match the native
        // ones.
        out.codec = static_cast<int32_t>(controller->getCodecType());
        out.renderedTime = controller->getCurrentTime().toTimestamp();
        out.width = static_cast<int32_t>(controller->getVideoInfo().width);
        out.height = static_cast<int32_t>(controller->getVideoInfo().height);
        out.bitRate = controller->getStreamStats().getAvgBitRate();
        out.frameRate = controller->getStreamStats().getAvgFrameRate();
    });
}

// Installs the same empty delegate that connecting with a null adapter does, but needs no stream
// and leaves the render controller alone.
tarvo_status tarvo_stream_controller_clear_status_handler(const tarvo_shared* controller,
                                                          char** message) {
    return guarded("tarvo_stream_controller_clear_status_handler", message, [&] {
        take<GenericStreamController>(controller)->setStatusChangedHandler(Delegate<void()>());
    });
}

// A null `url` is treated as an empty one, since a string cannot be built from a null pointer. The
// controller then receives that empty Uri; it is not turned away here.
tarvo_status tarvo_stream_controller_switch_live_stream(const tarvo_shared* controller,
                                                        const char* url, char** message) {
    return guarded("tarvo_stream_controller_switch_live_stream", message, [&] {
        take<GenericStreamController>(controller)->switchLiveStream(Uri(url != nullptr ? url : ""));
    });
}

// Both results are the plain numbers of native enums, so renumbering either enum changes what the
// host reads. Both output pointers are required, even if the host wants only one value.
tarvo_status tarvo_stream_controller_status(const tarvo_shared* controller, int32_t* status,
                                            int32_t* error, char** message) {
    return guarded("tarvo_stream_controller_status", message, [&] {
        const auto native = take<GenericStreamController>(controller);
        *required(status, "status") = static_cast<int32_t>(native->getMediaStatus());
        *required(error, "error") = static_cast<int32_t>(native->getStreamError());
    });
}

// The braces fill the host's struct by position, so its fields must stay in the order left, top,
// right, bottom. The values are edges, not a size: a port from 10 to 110 has 110 as its right, not
// its width of 100.
tarvo_status tarvo_pane_get_view_port(const tarvo_shared* pane, tarvo_view_port* viewPort,
                                      char** message) {
    return guarded("tarvo_pane_get_view_port", message, [&] {
        const auto given = take<D3dRenderPane>(pane)->getViewPort();
        *required(viewPort, "viewPort") = {given.left, given.top, given.right, given.bottom};
    });
}

// Takes the edges in the same order as the getter gives them, so a view port that was read can be
// handed back unchanged.
tarvo_status tarvo_pane_set_view_port(const tarvo_shared* pane, const tarvo_view_port* viewPort,
                                      char** message) {
    return guarded("tarvo_pane_set_view_port", message, [&] {
        const auto& given = *required(viewPort, "viewPort");
        take<D3dRenderPane>(pane)->setViewPort({given.left, given.top, given.right, given.bottom});
    });
}

// Uses a rectangle type of its own but the same order of edges as the view port. The position can
// only be read here.
tarvo_status tarvo_pane_get_video_position(const tarvo_shared* pane, tarvo_rectangle* position,
                                           char** message) {
    return guarded("tarvo_pane_get_video_position", message, [&] {
        const auto given = take<D3dRenderPane>(pane)->getVideoPosition();
        *required(position, "position") = {given.left, given.top, given.right, given.bottom};
    });
}

}  // extern "C"
