#pragma once

/* The test controls of the engine's C ABI: they drive the platform stand-ins, the
 * injected failures and the engine's side of callbacks for the tests. Only
 * libtarvo_testing.so exports them; it is built from the same engine as libtarvo.so
 * and exports the whole of tarvo_abi.h too, so a test process loads it in place of
 * libtarvo.so and the controls reach the very engine the API calls run in. A host
 * never loads it. The conventions are tarvo_abi.h's.
 */

#include "bridge/abi/tarvo_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* As tarvo_log_write, on a new native thread that is joined before this returns. */
TARVO_API tarvo_status tarvo_testing_log_on_new_thread(const char* channel, int32_t level,
                                                       const char* text, char** message);
/* The next `times` Direct3D calls of kind `call` (0 device creation, 1 render target,
 * 2 offscreen surface, 3 texture, 4 vertex buffer, 5 surface lock, 6 BeginScene,
 * 7 StretchRect, 8 Present) answer `result` and do nothing; times 0 clears them all. */
TARVO_API tarvo_status tarvo_testing_fail_direct3d(int32_t call, uint32_t result, int32_t times,
                                                   char** message);
/* Hands the stream's renderer a decoded YUV picture of the given size (its pixels made
 * from `seed`, stamped `time`) to show at once, as a render controller would, and
 * writes into `converted` (when not NULL) the converter's packed B, G, R form of it,
 * rows without padding. Takes the reactor lock. */
TARVO_API tarvo_status tarvo_testing_video_stream_show_picture(
    const tarvo_shared* context, const tarvo_shared* stream, int32_t width, int32_t height,
    int32_t seed, uint64_t time, uint8_t* converted, uint64_t size, char** message);
/* The size of a render target and, up to `capacity` of them, its pixels as
 * 0xAARRGGBB row after row (`pixels` may be NULL to ask for the size). */
TARVO_API tarvo_status tarvo_testing_read_render_target(void* target, int32_t* width,
                                                        int32_t* height, uint32_t* pixels,
                                                        int32_t capacity, char** message);
/* The next `times` calls of the export named `function` fail with TARVO_NATIVE_ERROR
 * and `text`, before doing anything; times 0 clears every injected failure. */
TARVO_API tarvo_status tarvo_testing_fail_call(const char* function, const char* text,
                                               int32_t times, char** message);
/* Calls the adapter's native Delegate of the given form (0 void(), 1 void(unsigned),
 * 2 void(bool)) with `argument` on the calling thread, or, with `onNewThread`, on a
 * new native thread that is joined before this returns. */
TARVO_API tarvo_status tarvo_testing_call_delegate(const tarvo_delegate_adapter* adapter,
                                                   int32_t form, uint32_t argument,
                                                   int32_t onNewThread, char** message);
/* Windows of the class "QvDummyWnd" that exist now, and how often it was registered. */
TARVO_API tarvo_status tarvo_testing_dummy_windows(int32_t* windows, int32_t* registrations,
                                                   char** message);
/* The Direct3D object reports `count` adapters, of which `unreadable` (when in
 * range; -1 for none) cannot report its identifier. */
TARVO_API tarvo_status tarvo_testing_set_video_adapters(int32_t count, int32_t unreadable,
                                                        char** message);
/* The next `times` sound devices cannot be created. */
TARVO_API tarvo_status tarvo_testing_fail_sound_device(int32_t times, char** message);
/* A stand-in for the engine's users of a token requester: each request has an owner
 * of its own, as a stream's has. A single-owner native; delete it under no lock. */
typedef struct tarvo_token_probe tarvo_token_probe;
TARVO_API tarvo_status tarvo_testing_token_probe_new(tarvo_token_probe** probe, char** message);
TARVO_API void tarvo_testing_token_probe_delete(tarvo_token_probe* probe);
/* Asks `requester` for a token under the reactor lock; `index` numbers the probe's
 * requests from 0. */
TARVO_API tarvo_status tarvo_testing_token_probe_request(tarvo_token_probe* probe,
                                                         const tarvo_shared* requester,
                                                         int32_t* index, char** message);
/* Ends the owner of request `index`, as a stream that gave up on it. Reactor lock. */
TARVO_API tarvo_status tarvo_testing_token_probe_abandon(tarvo_token_probe* probe, int32_t index,
                                                         char** message);
/* The answers delivered so far, in order, each once to `add` during the call.
 * Reactor lock. */
typedef void (*tarvo_token_answer_callback)(void* user, int32_t index, int32_t success,
                                            const char* token, int64_t validity);
TARVO_API tarvo_status tarvo_testing_token_probe_answers(const tarvo_token_probe* probe,
                                                         tarvo_token_answer_callback add,
                                                         void* user, char** message);

/* Starts a stream controller live as a playback group would, without a
 * render clock. Reactor lock held by the caller. */
TARVO_API tarvo_status tarvo_testing_stream_controller_start_live(const tarvo_shared* controller,
                                                                  char** message);

#ifdef __cplusplus
}
#endif
