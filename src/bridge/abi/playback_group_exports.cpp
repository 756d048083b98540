// The host's playback groups in the C ABI.
#include "bridge/abi/abi_guard.h"
#include "bridge/abi/native_delegate_adapter.h"
#include "bridge/abi/shared_cell.h"
#include "bridge/context/native_context.h"
#include "bridge/stream/playback_group.h"
#include "playback/player/multi_video_player.h"
#include "playback/stream/generic_stream_controller.h"

using namespace quorvel;
using namespace quorvel::abi;

namespace {

// Throws ArgumentError for a null or empty cell or one of another type. The shared pointer from
// take ends with this function, so the returned reference relies on the cell to keep the group
// alive: the cell must not be emptied while the reference is in use.
MultiVideoPlayer& playerOf(const tarvo_shared* group) {
    return take<PlaybackGroup>(group)->player();
}

// Checks the number before the cast, so no value outside the two enumerators reaches the player: 1
// becomes Backwards, while 2 or -1 throws.
dir::Direction direction(int32_t number) {
    if (number != dir::Forwards && number != dir::Backwards) {
        throw ArgumentError("Direction must be 0 (forwards) or 1 (backwards)");
    }
    return static_cast<dir::Direction>(number);
}

}  // namespace

extern "C" {

tarvo_status tarvo_playback_group_create(const tarvo_shared* context,
                                         tarvo_playback_completion_callback completion, void* user,
                                         tarvo_shared* group, char** message) {
    return guarded("tarvo_playback_group_create", message, [&] {
        const auto native = take<NativeContext>(context);
        // Both pointers are checked before anything is built, so a null one leaves no half-made
        // group behind.
        required(completion, "completion");
        required(group, "group");
        // The lambda outlives this call, so it copies the function pointer and `user` instead of
        // referring to the parameters. What `user` points to must stay valid for as long as the
        // group can still complete an operation.
        auto made =
            PlaybackGroup::make(*native, [completion, user](uint64_t operation, bool success) {
                completion(user, operation, success ? 1 : 0);
            });
        // The aliasing constructor makes a pointer to the player that shares ownership of the
        // whole group, so whoever holds it keeps the group alive too. This has to come before the
        // next line, which moves `made` away and leaves it null.
        native->reportPlayer(std::shared_ptr<MultiVideoPlayer>(made, &made->player()));
        // The cell is filled last: if an earlier step throws, it keeps what it held before.
        store(group, std::move(made));
    });
}

tarvo_status tarvo_playback_group_set_state_handler(const tarvo_shared* group,
                                                    const tarvo_delegate_adapter* adapter,
                                                    char** message) {
    return guarded("tarvo_playback_group_set_state_handler", message, [&] {
        // An empty Delegate clears the handler. Otherwise the Delegate carries the bare adapter
        // pointer without owning it, so the adapter has to outlive the handler.
        take<PlaybackGroup>(group)->setStateChangedHandler(
            adapter != nullptr ? voidDelegate(adapter) : Delegate<void()>());
    });
}

tarvo_status tarvo_playback_group_add(const tarvo_shared* group, const tarvo_shared* controller,
                                      char** message) {
    // The controller comes through take, so an empty cell is an error here, unlike in set_index.
    return guarded("tarvo_playback_group_add", message,
                   [&] { playerOf(group).add(take<GenericStreamController>(controller)); });
}

tarvo_status tarvo_playback_group_remove(const tarvo_shared* group, const tarvo_shared* controller,
                                         char** message) {
    return guarded("tarvo_playback_group_remove", message,
                   [&] { playerOf(group).remove(take<GenericStreamController>(controller)); });
}

tarvo_status tarvo_playback_group_set_index(const tarvo_shared* group,
                                            const tarvo_shared* controller, char** message) {
    return guarded("tarvo_playback_group_set_index", message, [&] {
        // There are two ways to clear: a null cell is caught here because peek would throw on it,
        // and an empty cell becomes a null pointer inside peek. A cell of another type still
        // throws.
        playerOf(group).setIndexStreamController(
            controller != nullptr ? peek<GenericStreamController>(controller) : nullptr);
    });
}

tarvo_status tarvo_playback_group_start_live(const tarvo_shared* group, char** message) {
    // Goes to the group itself, as start, step and reset do; the remaining controls act directly
    // on its player.
    return guarded("tarvo_playback_group_start_live", message,
                   [&] { take<PlaybackGroup>(group)->startLive(); });
}

tarvo_status tarvo_playback_group_start(const tarvo_shared* group, uint64_t operation,
                                        uint64_t time, int32_t skipToNext, char** message) {
    // `operation` is the number that comes back through the completion given at creation: a start
    // with 7 that succeeds ends in completion(user, 7, 1). Any nonzero skipToNext counts as true.
    return guarded("tarvo_playback_group_start", message, [&] {
        take<PlaybackGroup>(group)->start(operation, Time(time), skipToNext != 0);
    });
}

tarvo_status tarvo_playback_group_step(const tarvo_shared* group, uint64_t operation,
                                       int32_t direction, char** message) {
    return guarded("tarvo_playback_group_step", message, [&] {
        // The leading :: is needed because the parameter hides the function of the same name. The
        // number is checked before the group is taken, so direction 2 on an emptied cell reports
        // the direction, not the released object.
        const dir::Direction checked = ::direction(direction);
        take<PlaybackGroup>(group)->step(operation, checked);
    });
}

tarvo_status tarvo_playback_group_set_paused(const tarvo_shared* group, int32_t paused,
                                             char** message) {
    // Any nonzero value pauses, and 0 resumes.
    return guarded("tarvo_playback_group_set_paused", message,
                   [&] { playerOf(group).setPaused(paused != 0); });
}

tarvo_status tarvo_playback_group_set_speed(const tarvo_shared* group, double speed,
                                            char** message) {
    return guarded("tarvo_playback_group_set_speed", message,
                   [&] { playerOf(group).setSpeed(speed); });
}

tarvo_status tarvo_playback_group_reset(const tarvo_shared* group, char** message) {
    return guarded("tarvo_playback_group_reset", message,
                   [&] { take<PlaybackGroup>(group)->reset(); });
}

tarvo_status tarvo_playback_group_get_status(const tarvo_shared* group,
                                             tarvo_playback_status* status, char** message) {
    return guarded("tarvo_playback_group_get_status", message, [&] {
        required(status, "status");
        // A bad cell throws here, before any field of `status` is written. The fields then come
        // from separate getters, so they describe one moment only because the caller holds the
        // reactor lock throughout.
        MultiVideoPlayer& player = playerOf(group);
        status->state = player.getPlaybackState();
        status->paused = player.isPaused() ? 1 : 0;
        status->live = player.isLive() ? 1 : 0;
        status->speed = player.getSpeed();
        status->playbackTime = player.getPlaybackTime().toTimestamp();
    });
}

}  // extern "C"
