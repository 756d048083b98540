#pragma once

/* The engine's C ABI: the only symbols libtarvo.so exports, called by the managed
 * assembly through P/Invoke. Nothing of C++ crosses it.
 *
 * Conventions every export follows (add new ones the same way):
 * - Result: every function that can fail returns a tarvo_status, TARVO_OK on success.
 *   Its last parameter, `char** message` (may be NULL), receives on failure a UTF-8
 *   text that the caller frees with tarvo_message_free; on success it is set to NULL.
 *   TARVO_NATIVE_ERROR: the engine threw a std::exception, the message is its text.
 *   TARVO_ARGUMENT_ERROR: a null or wrongly typed handle or a null required pointer
 *   (a fault of the caller, never of the host's data).
 *   TARVO_UNKNOWN_ERROR: something else was thrown ("Unknown native exception").
 *   No exception ever leaves an export (each body runs inside abi::guarded).
 * - Results travel through out-parameters; plain integers, doubles and bool as
 *   int32_t 0/1.
 * - Handles are opaque. A native shared by several owners lives in a tarvo_shared
 *   cell holding one typed std::shared_ptr: the caller makes the cell with
 *   tarvo_shared_new, a create function fills it, tarvo_shared_reset empties it (the
 *   cell stays valid and empty), tarvo_shared_free frees it. A single-owner native
 *   has its own _new and _delete.
 * - Strings are UTF-8 and NUL-terminated, borrowed for the length of the call in
 *   both directions. A string handed to a callback is valid only during it.
 * - Callbacks are a function pointer and a `void* user` handed back as the first
 *   argument. Each function says on which thread its callbacks come; none comes
 *   after the call that removes or disarms it has returned.
 * - Locks: each function says whether it takes the reactor lock; those that do
 *   release it on every path.
 * - The test controls (tarvo_testing_*) are not part of this library: they live in
 *   libtarvo_testing.so (tarvo_testing_abi.h), which carries this whole ABI as well.
 */

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TARVO_API __attribute__((visibility("default")))
#else
#define TARVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t tarvo_status;
#define TARVO_OK 0
#define TARVO_NATIVE_ERROR 1
#define TARVO_ARGUMENT_ERROR 2
#define TARVO_UNKNOWN_ERROR 3

typedef struct tarvo_shared tarvo_shared;
typedef struct tarvo_delegate_adapter tarvo_delegate_adapter;
typedef struct tarvo_crc32 tarvo_crc32;
typedef struct tarvo_reactor_hold tarvo_reactor_hold;
typedef struct tarvo_video_surface tarvo_video_surface;
typedef struct tarvo_rectangle {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
} tarvo_rectangle;

/* The ABI's version; the managed assembly checks the major number when it loads. */
TARVO_API tarvo_status tarvo_version(int32_t* major, int32_t* minor, char** message);
TARVO_API void tarvo_message_free(char* message);

/* Shared-pointer cells. Any thread; a cell is used by one thread at a time. */
TARVO_API tarvo_status tarvo_shared_new(tarvo_shared** cell, char** message);
TARVO_API void tarvo_shared_free(tarvo_shared* cell);
TARVO_API tarvo_status tarvo_shared_reset(tarvo_shared* cell, char** message);
/* `target` shares `source`'s object; target's old object loses a reference. */
TARVO_API tarvo_status tarvo_shared_assign(tarvo_shared* target, const tarvo_shared* source,
                                           char** message);
TARVO_API tarvo_status tarvo_shared_is_null(const tarvo_shared* cell, int32_t* isNull,
                                            char** message);
/* The raw address of the object (NULL when empty), for identity only. */
TARVO_API tarvo_status tarvo_shared_get(const tarvo_shared* cell, void** object, char** message);

/* The native context in `cell`. No lock (the reactor is being made). */
TARVO_API tarvo_status tarvo_context_create(tarvo_shared* cell, char** message);
/* Runs the event loop on the calling thread until tarvo_context_stop. */
TARVO_API tarvo_status tarvo_context_run(const tarvo_shared* context, char** message);
/* Any thread; a second call does nothing. */
TARVO_API tarvo_status tarvo_context_stop(const tarvo_shared* context, char** message);
/* The context's reactor into `reactor`; empty when `context` is empty. */
TARVO_API tarvo_status tarvo_context_get_reactor(const tarvo_shared* context, tarvo_shared* reactor,
                                                 char** message);
/* Trust anchors for the HTTPS clients: a PEM file or a directory of hashed PEM files. */
TARVO_API tarvo_status tarvo_context_add_trust_anchors(const tarvo_shared* context,
                                                       const char* path, char** message);

/* Whether the context has a sound device. No lock. */
TARVO_API tarvo_status tarvo_context_audio_available(const tarvo_shared* context,
                                                     int32_t* available, char** message);
/* The global volume, 0.0 to 1.0; 0.0 and ignored without a sound device. No lock. */
TARVO_API tarvo_status tarvo_context_get_global_volume(const tarvo_shared* context, double* volume,
                                                       char** message);
/* Fails with "Volume must be between 0.0 and 1.0" outside that range. */
TARVO_API tarvo_status tarvo_context_set_global_volume(const tarvo_shared* context, double volume,
                                                       char** message);
/* The decoder factory's settings; each applies to decoders made afterwards. No lock. */
TARVO_API tarvo_status tarvo_context_get_gpu_enabled(const tarvo_shared* context, int32_t* enabled,
                                                     char** message);
TARVO_API tarvo_status tarvo_context_set_gpu_enabled(const tarvo_shared* context, int32_t enabled,
                                                     char** message);
TARVO_API tarvo_status tarvo_context_get_max_gpu_decoders(const tarvo_shared* context,
                                                          int32_t* maximum, char** message);
TARVO_API tarvo_status tarvo_context_set_max_gpu_decoders(const tarvo_shared* context,
                                                          int32_t maximum, char** message);
TARVO_API tarvo_status tarvo_context_get_gpu_adapter_id(const tarvo_shared* context,
                                                        int32_t* adapter, char** message);
TARVO_API tarvo_status tarvo_context_set_gpu_adapter_id(const tarvo_shared* context,
                                                        int32_t adapter, char** message);
/* Writes the diagnostics file under the reactor lock; a file that cannot be built,
 * opened or written is not reported. */
TARVO_API tarvo_status tarvo_context_write_diagnostics(const tarvo_shared* context,
                                                       const char* path, char** message);

/* Called once per text, on the calling thread, during the call that takes it. */
typedef void (*tarvo_text_callback)(void* user, const char* text);
/* The video adapters' descriptions in adapter order; unreadable ones are left out.
 * No lock. */
TARVO_API tarvo_status tarvo_video_adapters(tarvo_text_callback add, void* user, char** message);

/* The reactor lock (recursive). Lock hands back its own hold on the reactor it
 * locked, NULL when the cell was empty (no lock taken); unlock gives the lock back
 * through that hold and frees it, whatever became of the cell in between (it may
 * have been emptied by another thread). Unlocking NULL does nothing. */
TARVO_API tarvo_status tarvo_reactor_lock(const tarvo_shared* reactor, tarvo_reactor_hold** held,
                                          char** message);
TARVO_API tarvo_status tarvo_reactor_unlock(tarvo_reactor_hold* held, char** message);

/* Callback adapters: one native object holding the entry point of a managed
 * delegate, called through native Delegates of the forms void(), void(unsigned)
 * and void(bool). reset clears the entry point: later calls do nothing. */
typedef void (*tarvo_callback)(void);
TARVO_API tarvo_status tarvo_delegate_adapter_new(tarvo_callback entry,
                                                  tarvo_delegate_adapter** adapter, char** message);
TARVO_API void tarvo_delegate_adapter_reset(tarvo_delegate_adapter* adapter);
TARVO_API void tarvo_delegate_adapter_delete(tarvo_delegate_adapter* adapter);

/* Stream-token requesters: the engine's side of one host requester, in a shared
 * cell. `request` is called on the reactor thread under the reactor lock, with the
 * number the answer must name; it must not throw, and returns 0 when the host has no
 * requester any more (the request then fails at once), else 1. `release` is called once, on the
 * thread that drops the requester's last holder; `user` is not used afterwards. */
typedef int32_t (*tarvo_token_request_callback)(void* user, uint64_t request);
typedef void (*tarvo_release_callback)(void* user);
TARVO_API tarvo_status tarvo_token_requester_create(const tarvo_shared* context,
                                                    tarvo_token_request_callback request,
                                                    tarvo_release_callback release, void* user,
                                                    tarvo_shared* requester, char** message);
/* The host's answer to request number `request`, from any thread, no lock: posted to
 * the reactor. Only the request it names receives it, once and only while that
 * request is still open; any other answer is dropped. `token` may be NULL (empty);
 * `validity` in microseconds. */
TARVO_API tarvo_status tarvo_token_requester_answer(const tarvo_shared* requester, uint64_t request,
                                                    int32_t success, const char* token,
                                                    int64_t validity, char** message);
/* After this no requester calls into the host again; later requests fail at once. */
TARVO_API tarvo_status tarvo_token_requesters_disarm(char** message);

/* The recorder forms of a camera's stream controller and of a PTZ client, each in a
 * shared cell, reaching the recorder at `host` (address and port, IPv6 in brackets)
 * over a WebSocket, https when `secure`. Every function here is called with the
 * context's reactor lock held; release the cells under it too. */
/* `rtspUrl` may be empty; `requester`, a requester's cell, may be NULL or empty for
 * a stream without tokens. */
TARVO_API tarvo_status tarvo_stream_controller_create(const tarvo_shared* context, const char* host,
                                                      int32_t secure, const char* cameraId,
                                                      const char* streamName, const char* rtspUrl,
                                                      uint32_t syncId,
                                                      const tarvo_shared* requester,
                                                      tarvo_shared* controller, char** message);
TARVO_API tarvo_status tarvo_ptz_client_create(const tarvo_shared* context, const char* host,
                                               int32_t secure, const char* cameraId,
                                               tarvo_shared* ptz, char** message);
/* Fails with "RyxPtzClient: Already connecting or connected" while an attempt is under
 * way or a connection is up. */
TARVO_API tarvo_status tarvo_ptz_client_start_connect(const tarvo_shared* ptz, char** message);
TARVO_API tarvo_status tarvo_ptz_client_set_bearer_token(const tarvo_shared* ptz, const char* token,
                                                         char** message);
/* Each axis is sent only when its has flag is 1. */
TARVO_API tarvo_status tarvo_ptz_client_move(const tarvo_shared* ptz, int32_t hasPan, double pan,
                                             int32_t hasTilt, double tilt, int32_t hasZoom,
                                             double zoom, char** message);

/* The audio back channel of a recorder's cameras, in a shared cell: one back channel
 * per request of the list, started at once. The requests list is a single-owner
 * native the caller fills, in camera order, and deletes after the create call.
 * `requester` of a request may be NULL or empty for a camera without tokens. No lock
 * for the list; the caller holds the context's reactor lock for the others and when
 * it releases the cell. */
typedef struct tarvo_backchannel_requests tarvo_backchannel_requests;
TARVO_API tarvo_status tarvo_backchannel_requests_new(tarvo_backchannel_requests** requests,
                                                      char** message);
TARVO_API void tarvo_backchannel_requests_delete(tarvo_backchannel_requests* requests);
TARVO_API tarvo_status tarvo_backchannel_requests_add(tarvo_backchannel_requests* requests,
                                                      const char* cameraId,
                                                      const tarvo_shared* requester,
                                                      char** message);
TARVO_API tarvo_status tarvo_audio_backchannel_create(const tarvo_shared* context, const char* host,
                                                      int32_t secure,
                                                      const tarvo_backchannel_requests* requests,
                                                      int32_t codecType, uint32_t sampleRate,
                                                      tarvo_shared* backchannel, char** message);
/* The cloud form: the back channel reaches the cameras through the device
 * connection's cell (see the cloud session below). Under the reactor lock. */
TARVO_API tarvo_status tarvo_cloud_audio_backchannel_create(
    const tarvo_shared* context, const tarvo_shared* connection,
    const tarvo_backchannel_requests* requests, int32_t codecType, uint32_t sampleRate,
    tarvo_shared* backchannel, char** message);
/* One encoded block stamped `time` (microseconds since 1970 UTC); the first block
 * carries the audio's description. `length` 0 (`bytes` may then be NULL) sends an
 * element without audio. */
TARVO_API tarvo_status tarvo_audio_backchannel_send(const tarvo_shared* backchannel, uint64_t time,
                                                    const uint8_t* bytes, size_t length,
                                                    char** message);

/* A single-owner liveness token: callbacks registered under it stop once it is
 * deleted. Delete it on any thread. */
typedef struct tarvo_async_handle tarvo_async_handle;
TARVO_API tarvo_status tarvo_async_handle_new(tarvo_async_handle** handle, char** message);
TARVO_API void tarvo_async_handle_delete(tarvo_async_handle* handle);

/* The host's cloud session: its service client (holding the service login) and its
 * client factory, each in a shared cell. An empty `token` logs in to nothing: the
 * service's requests then go without login. `sessionId` and `stunServer` may be
 * empty; an empty `stunServer` reaches every device through its relay. Every
 * function here is called with the context's reactor lock held; release the cells
 * under it too. */
TARVO_API tarvo_status tarvo_cloud_session_create(const tarvo_shared* context, const char* loginUrl,
                                                  const char* token, const char* sessionId,
                                                  const char* stunServer,
                                                  tarvo_shared* serviceClient,
                                                  tarvo_shared* clientFactory, char** message);
/* A header field sent with every later service request and relay sign-on. */
TARVO_API tarvo_status tarvo_cloud_session_add_header(const tarvo_shared* serviceClient,
                                                      const char* name, const char* value,
                                                      char** message);
/* The connection to one device of one company, in a shared cell; fails with "Tenant
 * ID or device ID not supplied" when either is empty. */
TARVO_API tarvo_status tarvo_cloud_device_connection_create(
    const tarvo_shared* context, const tarvo_shared* serviceClient,
    const tarvo_shared* clientFactory, const char* deviceId, const char* companyId,
    int32_t allowIce, tarvo_shared* connection, char** message);
/* 0 none, 1 local, 2 relayed, 3 peer-to-peer. */
TARVO_API tarvo_status tarvo_cloud_device_connection_type(const tarvo_shared* connection,
                                                          int32_t* type, char** message);
/* Starts or joins a connect; `done` (void(unsigned)) gets the attempt's result code
 * (0 no error ... 5 canceled) on the reactor thread, on a later turn, and only while
 * `owner` lives. */
TARVO_API tarvo_status tarvo_cloud_device_connection_connect(const tarvo_shared* connection,
                                                             const tarvo_async_handle* owner,
                                                             const tarvo_delegate_adapter* done,
                                                             char** message);
/* A changed permission disconnects the device; a running connect ends canceled. */
TARVO_API tarvo_status tarvo_cloud_device_connection_set_allow_ice(const tarvo_shared* connection,
                                                                   int32_t allowIce,
                                                                   char** message);
/* The cloud forms of the stream controller and the PTZ client: as the recorder
 * forms, reaching the camera through the device connection's cell. */
TARVO_API tarvo_status tarvo_cloud_stream_controller_create(
    const tarvo_shared* context, const tarvo_shared* connection, const char* cameraId,
    const char* streamName, const char* rtspUrl, uint32_t syncId, const tarvo_shared* requester,
    tarvo_shared* controller, char** message);
TARVO_API tarvo_status tarvo_cloud_ptz_client_create(const tarvo_shared* context,
                                                     const tarvo_shared* connection,
                                                     const char* cameraId, tarvo_shared* ptz,
                                                     char** message);

/* Playback groups: several streams played in step, in a shared cell. Every function
 * here is called with the context's reactor lock held; release the cell under it
 * too. `completion` gets each start's and step's result once, on the reactor thread
 * under the lock, with the number the host gave that operation; none comes after
 * the cell is released. A number still in flight is refused. */
typedef void (*tarvo_playback_completion_callback)(void* user, uint64_t operation, int32_t success);
TARVO_API tarvo_status tarvo_playback_group_create(const tarvo_shared* context,
                                                   tarvo_playback_completion_callback completion,
                                                   void* user, tarvo_shared* group, char** message);
/* Called on the reactor thread after every change of the playback state; NULL clears. */
TARVO_API tarvo_status tarvo_playback_group_set_state_handler(const tarvo_shared* group,
                                                              const tarvo_delegate_adapter* adapter,
                                                              char** message);
/* `controller` is a stream controller's cell; for set_index NULL or empty clears. */
TARVO_API tarvo_status tarvo_playback_group_add(const tarvo_shared* group,
                                                const tarvo_shared* controller, char** message);
TARVO_API tarvo_status tarvo_playback_group_remove(const tarvo_shared* group,
                                                   const tarvo_shared* controller, char** message);
TARVO_API tarvo_status tarvo_playback_group_set_index(const tarvo_shared* group,
                                                      const tarvo_shared* controller,
                                                      char** message);
TARVO_API tarvo_status tarvo_playback_group_start_live(const tarvo_shared* group, char** message);
/* `time` in microseconds since 1970 UTC. */
TARVO_API tarvo_status tarvo_playback_group_start(const tarvo_shared* group, uint64_t operation,
                                                  uint64_t time, int32_t skipToNext,
                                                  char** message);
/* `direction` 0 forwards, 1 backwards. */
TARVO_API tarvo_status tarvo_playback_group_step(const tarvo_shared* group, uint64_t operation,
                                                 int32_t direction, char** message);
TARVO_API tarvo_status tarvo_playback_group_set_paused(const tarvo_shared* group, int32_t paused,
                                                       char** message);
TARVO_API tarvo_status tarvo_playback_group_set_speed(const tarvo_shared* group, double speed,
                                                      char** message);
TARVO_API tarvo_status tarvo_playback_group_reset(const tarvo_shared* group, char** message);
/* The player's state (0 not started, 1 seeking, 2 started, 3 error) and settings;
 * `playbackTime` is the maximum value before the group has a time. */
typedef struct tarvo_playback_status {
    int32_t state;
    int32_t paused;
    int32_t live;
    double speed;
    uint64_t playbackTime;
} tarvo_playback_status;
TARVO_API tarvo_status tarvo_playback_group_get_status(const tarvo_shared* group,
                                                       tarvo_playback_status* status,
                                                       char** message);

/* Crc32: a single-owner native. No lock. */
TARVO_API tarvo_status tarvo_crc32_new(tarvo_crc32** crc, char** message);
TARVO_API void tarvo_crc32_delete(tarvo_crc32* crc);
TARVO_API tarvo_status tarvo_crc32_update(tarvo_crc32* crc, const uint8_t* bytes, size_t length,
                                          char** message);
TARVO_API tarvo_status tarvo_crc32_value(const tarvo_crc32* crc, uint32_t* value, char** message);

/* The host's Direct3D surface: a hidden window and a render surface with its own
 * render target, a single-owner native. _new takes no lock (the surface is new and
 * not shared); _delete takes the reactor lock itself. */
TARVO_API tarvo_status tarvo_video_surface_new(const tarvo_shared* context, int32_t width,
                                               int32_t height, int32_t adapter,
                                               int32_t textureFilter, int32_t maxAnisotropy,
                                               tarvo_video_surface** surface, char** message);
TARVO_API void tarvo_video_surface_delete(tarvo_video_surface* surface);
/* The pane list changes under the reactor lock, which the caller holds. A new pane
 * goes into the `pane` cell; removing an empty cell or a pane of another surface
 * does nothing. */
TARVO_API tarvo_status tarvo_video_surface_create_pane(tarvo_video_surface* surface,
                                                       tarvo_shared* pane, char** message);
TARVO_API tarvo_status tarvo_video_surface_remove_pane(tarvo_video_surface* surface,
                                                       const tarvo_shared* pane, char** message);
/* The render path, on the host's render thread without the reactor lock. */
/* `initialized` says whether the device and its render target were made. */
TARVO_API tarvo_status tarvo_video_surface_initialize(tarvo_video_surface* surface,
                                                      int32_t* initialized, char** message);
/* `time` in microseconds since 1970 UTC; 0 is now. */
TARVO_API tarvo_status tarvo_video_surface_render(tarvo_video_surface* surface, uint64_t time,
                                                  char** message);
/* Resize and reset take effect at the next render, which makes the device anew. */
TARVO_API tarvo_status tarvo_video_surface_resize(tarvo_video_surface* surface, int32_t width,
                                                  int32_t height, char** message);
TARVO_API tarvo_status tarvo_video_surface_reset(tarvo_video_surface* surface, char** message);
/* The current render target (an IDirect3DSurface9), NULL without a device. The
 * surface keeps the target it last handed out alive until the next call or its end. */
TARVO_API tarvo_status tarvo_video_surface_render_target(tarvo_video_surface* surface,
                                                         void** target, char** message);

/* Video streams, each in a shared cell over a display's cell (a pane of a surface or
 * a user display). _create takes no lock (the stream is new and not shared); the
 * stream's destructor takes the reactor lock itself. */
TARVO_API tarvo_status tarvo_video_stream_create(const tarvo_shared* context,
                                                 const tarvo_shared* display, tarvo_shared* stream,
                                                 char** message);
/* Clears the display's current frame. Reactor lock held by the caller. */
TARVO_API tarvo_status tarvo_video_stream_disconnect(const tarvo_shared* stream, char** message);
/* `delay` in microseconds. No lock. */
TARVO_API tarvo_status tarvo_video_stream_set_max_render_delay(const tarvo_shared* stream,
                                                               int64_t delay, char** message);
/* A pane's settings. Enabled takes no lock; the others run under the reactor lock held
 * by the caller. Fill modes: 0 keep the aspect ratio, 1 stretch. */
TARVO_API tarvo_status tarvo_pane_get_enabled(const tarvo_shared* pane, int32_t* enabled,
                                              char** message);
TARVO_API tarvo_status tarvo_pane_set_enabled(const tarvo_shared* pane, int32_t enabled,
                                              char** message);
TARVO_API tarvo_status tarvo_pane_get_fill_mode(const tarvo_shared* pane, int32_t* mode,
                                                char** message);
TARVO_API tarvo_status tarvo_pane_set_fill_mode(const tarvo_shared* pane, int32_t mode,
                                                char** message);
/* The requested position (`requested` 1) or the one applied at the last render. */
TARVO_API tarvo_status tarvo_pane_get_position(const tarvo_shared* pane, int32_t requested,
                                               tarvo_rectangle* position, char** message);
TARVO_API tarvo_status tarvo_pane_set_requested_position(const tarvo_shared* pane,
                                                         const tarvo_rectangle* position,
                                                         char** message);
TARVO_API tarvo_status tarvo_pane_clear_view_port(const tarvo_shared* pane, char** message);
/* Called once during the call with a still image's size: returns the memory of a
 * bitmap of that size the host owns and its row stride in bytes, or NULL to refuse;
 * the image is then written there as 24-bit pixels, B, G, R in memory. */
typedef void* (*tarvo_image_allocate_callback)(void* user, int32_t width, int32_t height,
                                               int32_t* stride);
/* The pane's current frame into the host's bitmap; `given` 0 without a frame. With a
 * fisheye control (`fisheye` may be NULL or empty) in another mode than plain, the
 * frame is dewarped on the CPU as the pane shows it. Takes the reactor lock only to
 * read the control. */
TARVO_API tarvo_status tarvo_pane_current_image(const tarvo_shared* context,
                                                const tarvo_shared* pane,
                                                const tarvo_shared* fisheye,
                                                tarvo_image_allocate_callback allocate, void* user,
                                                int32_t* given, char** message);
/* A pane's fisheye control: a new Direct3D dewarper for the pane, in `control`, which
 * from then on chooses the pane's frame renderer by its mode. Angles in degrees.
 * Every function here runs under the reactor lock held by the caller. Modes: 0 plain,
 * 1 panorama, 2 double panorama, 3 PTZ; mount types 0 ceiling, 1 wall; projections 0
 * equidistant, 1 stereographic, 2 equisolid. */
typedef struct tarvo_fisheye_state {
    int32_t mode;
    int32_t mountType;
    double mountAngle;
    double pan;
    double tilt;
    double fieldOfView;
} tarvo_fisheye_state;
typedef struct tarvo_fisheye_image_params {
    int32_t width;
    int32_t height;
    int32_t centerX;
    int32_t centerY;
    double focalLength;
    int32_t projection;
} tarvo_fisheye_image_params;
TARVO_API tarvo_status tarvo_pane_enable_fisheye(const tarvo_shared* pane, tarvo_shared* control,
                                                 char** message);
TARVO_API tarvo_status tarvo_fisheye_get_state(const tarvo_shared* control,
                                               tarvo_fisheye_state* state, char** message);
TARVO_API tarvo_status tarvo_fisheye_set_mode(const tarvo_shared* control, int32_t mode,
                                              char** message);
TARVO_API tarvo_status tarvo_fisheye_set_mount_type(const tarvo_shared* control, int32_t type,
                                                    char** message);
TARVO_API tarvo_status tarvo_fisheye_set_mount_angle(const tarvo_shared* control, double degrees,
                                                     char** message);
TARVO_API tarvo_status tarvo_fisheye_set_pan_tilt(const tarvo_shared* control, double pan,
                                                  double tilt, char** message);
TARVO_API tarvo_status tarvo_fisheye_set_field_of_view(const tarvo_shared* control, double degrees,
                                                       char** message);
/* The ceiling (`wall` 0: degrees from the edge and from the centre) or the wall
 * panorama (`wall` 1: degrees from the top and from the bottom). */
TARVO_API tarvo_status tarvo_fisheye_set_panorama(const tarvo_shared* control, int32_t wall,
                                                  int32_t startAngle, int32_t angularWidth,
                                                  int32_t first, int32_t second, char** message);
TARVO_API tarvo_status tarvo_fisheye_get_image_params(const tarvo_shared* control,
                                                      tarvo_fisheye_image_params* params,
                                                      char** message);
TARVO_API tarvo_status tarvo_fisheye_set_image_params(const tarvo_shared* control,
                                                      const tarvo_fisheye_image_params* params,
                                                      char** message);
/* A user display in `display`. No lock. */
TARVO_API tarvo_status tarvo_user_display_create(tarvo_shared* display, char** message);
/* When a new frame is due, it goes into the host's bitmap (`given` 1) with its
 * timestamp in microseconds since 1970 UTC (0: none). No lock. */
TARVO_API tarvo_status tarvo_user_display_get_frame(const tarvo_shared* display,
                                                    tarvo_image_allocate_callback allocate,
                                                    void* user, int32_t* given, uint64_t* timestamp,
                                                    char** message);

/* Logging. None takes the reactor lock; records reach every writer on the thread
 * that logs. */
/* `time` is microseconds since 1970 UTC (0: none); the strings are valid only
 * during the call. Must not throw into the engine. */
typedef void (*tarvo_log_write_callback)(void* user, uint64_t time, const char* channel,
                                         int32_t level, int32_t id, const char* text);
/* Called once when the engine drops the writer; `user` is not used afterwards. */
typedef void (*tarvo_log_release_callback)(void* user);
TARVO_API tarvo_status tarvo_log_add_debugger_writer(char** message);
/* Adds a writer forwarding every record to `write`; writers are never removed. */
TARVO_API tarvo_status tarvo_log_add_target(tarvo_log_write_callback write,
                                            tarvo_log_release_callback release, void* user,
                                            char** message);
/* After this no log callback is called again (the host's runtime is going away). */
TARVO_API tarvo_status tarvo_log_disarm_targets(char** message);
TARVO_API tarvo_status tarvo_log_set_level(const char* channel, int32_t level, char** message);
TARVO_API tarvo_status tarvo_log_set_root_level(int32_t level, char** message);
/* The root back to 4, every channel back to inheriting. */
TARVO_API tarvo_status tarvo_log_reset_levels(char** message);
/* One record on `channel` when its level lets `level` through. */
TARVO_API tarvo_status tarvo_log_write(const char* channel, int32_t level, const char* text,
                                       char** message);

/* The host's local reverse proxy to one device: a loopback HTTP server, the
 * proxy's own HTTP client (never the context's shared one) and the reverse proxy
 * relaying the server's requests through that client. Each is a shared native in a
 * cell. Every one of these runs under the reactor lock, which the caller holds. */
/* An HTTP server listening on 127.0.0.1:port; fails when the port cannot be bound,
 * also when another live listener holds it. */
TARVO_API tarvo_status tarvo_http_server_create(const tarvo_shared* context, int32_t port,
                                                tarvo_shared* server, char** message);
TARVO_API tarvo_status tarvo_http_server_set_request_handler(const tarvo_shared* server,
                                                             const tarvo_shared* proxy,
                                                             char** message);
/* A client of its own over the context's sockets, TLS and resolver, at most 32
 * connections in use and no limit per destination. */
TARVO_API tarvo_status tarvo_http_client_create(const tarvo_shared* context, tarvo_shared* client,
                                                char** message);
/* Digest, then Basic, for one user; replaces what an earlier call installed. The
 * strings are copied into the client and held nowhere else. */
TARVO_API tarvo_status tarvo_http_client_set_credentials(const tarvo_shared* context,
                                                         const tarvo_shared* client,
                                                         const char* username, const char* password,
                                                         char** message);
/* Gives the client a new cookie store and makes the reverse proxy keep the
 * device's Set-Cookie fields from the web view from now on. */
TARVO_API tarvo_status tarvo_http_client_use_cookie_store(const tarvo_shared* context,
                                                          const tarvo_shared* client,
                                                          const tarvo_shared* proxy,
                                                          char** message);
/* A session cookie of `domain` in the client's cookie store. */
TARVO_API tarvo_status tarvo_http_client_store_session_cookie(const tarvo_shared* client,
                                                              const char* domain, const char* name,
                                                              const char* value, char** message);
/* Relays to `authority` with `scheme` through `client`, as a proxy (it adds the
 * forwarding head fields). Only requests whose Host names the server's own loopback
 * address and port are relayed; others get 421. */
TARVO_API tarvo_status tarvo_http_reverse_proxy_create(const tarvo_shared* context,
                                                       const tarvo_shared* client,
                                                       const char* authority, const char* scheme,
                                                       tarvo_shared* proxy, char** message);

/* A pane's normalised view port, 0 to 1 on each axis. */
typedef struct tarvo_view_port {
    double left;
    double top;
    double right;
    double bottom;
} tarvo_view_port;

/* What a video stream's video render controller reports; all 0 while disconnected.
 * `renderedTime` in microseconds since the epoch, 0 for none. */
typedef struct tarvo_render_info {
    int32_t connected;
    int32_t codec;
    uint64_t renderedTime;
    int32_t width;
    int32_t height;
    double bitRate;
    double frameRate;
} tarvo_render_info;

/* Connects a video stream to a stream controller: installs `statusChanged` (may be
 * null) as the controller's status handler, called on the reactor thread inside the
 * reactor lock, and adds the stream's render controllers. Reactor lock held by the
 * caller. */
TARVO_API tarvo_status tarvo_video_stream_connect(const tarvo_shared* stream,
                                                  const tarvo_shared* controller,
                                                  const tarvo_delegate_adapter* statusChanged,
                                                  int32_t audioEnabled, char** message);
/* Any thread, no lock held: takes the reactor lock itself. */
TARVO_API tarvo_status tarvo_video_stream_set_audio_enabled(const tarvo_shared* stream,
                                                            int32_t enabled, char** message);
/* Reactor lock held by the caller. */
TARVO_API tarvo_status tarvo_video_stream_render_info(const tarvo_shared* stream,
                                                      tarvo_render_info* info, char** message);
/* Stream controller calls; reactor lock held by the caller. A null `url` is empty. */
TARVO_API tarvo_status tarvo_stream_controller_clear_status_handler(const tarvo_shared* controller,
                                                                    char** message);
TARVO_API tarvo_status tarvo_stream_controller_switch_live_stream(const tarvo_shared* controller,
                                                                  const char* url, char** message);
TARVO_API tarvo_status tarvo_stream_controller_status(const tarvo_shared* controller,
                                                      int32_t* status, int32_t* error,
                                                      char** message);
/* A pane's view port and video position; reactor lock held by the caller. */
TARVO_API tarvo_status tarvo_pane_get_view_port(const tarvo_shared* pane, tarvo_view_port* viewPort,
                                                char** message);
TARVO_API tarvo_status tarvo_pane_set_view_port(const tarvo_shared* pane,
                                                const tarvo_view_port* viewPort, char** message);
TARVO_API tarvo_status tarvo_pane_get_video_position(const tarvo_shared* pane,
                                                     tarvo_rectangle* position, char** message);

#ifdef __cplusplus
}
#endif
