// The host's fisheye control of a pane in the C ABI.
#include <memory>

#include "bridge/abi/abi_guard.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/display/pane_fisheye_control.h"
#include "present/d3d/d3d_render_pane.h"

using namespace quorvel;
using namespace quorvel::abi;

namespace {

// Taking the control from its cell happens inside guarded, so a bad cell is reported through the
// same status and message as an error thrown by the body. The result of take lives until the body
// returns, so the reference given to the body is valid for the call and must not be kept after it.
template <typename Body>
tarvo_status onControl(const char* function, const tarvo_shared* control, char** message,
                       Body&& body) {
    return guarded(function, message, [&] { body(*take<PaneFisheyeControl>(control)); });
}

}  // namespace

extern "C" {

tarvo_status tarvo_pane_enable_fisheye(const tarvo_shared* pane, tarvo_shared* control,
                                       char** message) {
    return guarded("tarvo_pane_enable_fisheye", message, [&] {
        // The output cell is checked before the control is made, so a null cell fails without the
        // pane being taken.
        required(control, "control");
        // The cell is written last: if taking the pane or making the control throws, store is not
        // reached and the cell keeps what it had.
        store(control, std::make_shared<PaneFisheyeControl>(take<D3dRenderPane>(pane)));
    });
}

tarvo_status tarvo_fisheye_get_state(const tarvo_shared* control, tarvo_fisheye_state* state,
                                     char** message) {
    // The six values are matched to the fields of the state by position, so their order here must
    // follow the order of the fields in tarvo_fisheye_state.
    return onControl("tarvo_fisheye_get_state", control, message, [&](PaneFisheyeControl& c) {
        *required(state, "state") = {c.getMode(), c.getMountType(), c.getMountAngle(),
                                     c.getPan(),  c.getTilt(),      c.getFieldOfView()};
    });
}

tarvo_status tarvo_fisheye_set_mode(const tarvo_shared* control, int32_t mode, char** message) {
    return onControl("tarvo_fisheye_set_mode", control, message, [&](PaneFisheyeControl& c) {
        // The mode crosses the C ABI as a plain integer, so the host must pass the numbers of
        // fisheye::FisheyeMode.
        c.setMode(static_cast<fisheye::FisheyeMode>(mode));
    });
}

tarvo_status tarvo_fisheye_set_mount_type(const tarvo_shared* control, int32_t type,
                                          char** message) {
    return onControl("tarvo_fisheye_set_mount_type", control, message, [&](PaneFisheyeControl& c) {
        // As with the mode, the integer must be one of the values of fisheye::FisheyeMountType.
        c.setMountType(static_cast<fisheye::FisheyeMountType>(type));
    });
}

tarvo_status tarvo_fisheye_set_mount_angle(const tarvo_shared* control, double degrees,
                                           char** message) {
    return onControl("tarvo_fisheye_set_mount_angle", control, message,
                     [&](PaneFisheyeControl& c) { c.setMountAngle(degrees); });
}

tarvo_status tarvo_fisheye_set_pan_tilt(const tarvo_shared* control, double pan, double tilt,
                                        char** message) {
    // Both angles go to the control in one call, so a host that changes only one of them passes
    // the current value of the other, which it can read from tarvo_fisheye_get_state.
    return onControl("tarvo_fisheye_set_pan_tilt", control, message,
                     [&](PaneFisheyeControl& c) { c.setPanTilt(pan, tilt); });
}

tarvo_status tarvo_fisheye_set_field_of_view(const tarvo_shared* control, double degrees,
                                             char** message) {
    return onControl("tarvo_fisheye_set_field_of_view", control, message,
                     [&](PaneFisheyeControl& c) { c.setFieldOfView(degrees); });
}

tarvo_status tarvo_fisheye_set_panorama(const tarvo_shared* control, int32_t wall,
                                        int32_t startAngle, int32_t angularWidth, int32_t first,
                                        int32_t second, char** message) {
    return onControl("tarvo_fisheye_set_panorama", control, message, [&](PaneFisheyeControl& c) {
        // Any value but 0 selects the wall panorama. The other four numbers go to the chosen
        // setter in the same order: wall 1 with 0, 180, 10, 20 calls setWallPanoramaParams(0, 180,
        // 10, 20), and wall 0 with the same numbers calls setCeilingPanoramaParams(0, 180, 10,
        // 20). What first and second mean therefore depends on the kind of panorama.
        if (wall != 0) {
            c.setWallPanoramaParams(startAngle, angularWidth, first, second);
        } else {
            c.setCeilingPanoramaParams(startAngle, angularWidth, first, second);
        }
    });
}

tarvo_status tarvo_fisheye_get_image_params(const tarvo_shared* control,
                                            tarvo_fisheye_image_params* params, char** message) {
    return onControl("tarvo_fisheye_get_image_params", control, message,
                     [&](PaneFisheyeControl& c) {
                         // The parameters are fetched once, so all six output fields come from the
                         // same call. The nested size and centre are flattened by position, and
                         // the order must follow the fields of tarvo_fisheye_image_params.
                         const auto native = c.getImageParams();
                         *required(params, "params") = {native.size.width,  native.size.height,
                                                        native.center.x,    native.center.y,
                                                        native.focalLength, native.projection};
                     });
}

tarvo_status tarvo_fisheye_set_image_params(const tarvo_shared* control,
                                            const tarvo_fisheye_image_params* params,
                                            char** message) {
    return onControl(
        "tarvo_fisheye_set_image_params", control, message, [&](PaneFisheyeControl& c) {
            // The reference points at the caller's own struct, which has to stay valid and
            // unchanged only until the call returns.
            const auto& given = *required(params, "params");
            // The flat fields are paired again into a size and a centre: width 1920, height 1080
            // and centre 960, 540 go in as {1920, 1080} and {960, 540}. This is the reverse of
            // tarvo_fisheye_get_image_params, so a field added to one belongs in the other.
            c.setImageParams({given.width, given.height}, {given.centerX, given.centerY},
                             given.focalLength,
                             static_cast<fisheye::FisheyeProjection>(given.projection));
        });
}

}  // extern "C"
