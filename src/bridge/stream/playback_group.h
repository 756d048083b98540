#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "foundation/base/delegate.h"
#include "foundation/base/media_types.h"
#include "foundation/base/time.h"

namespace quorvel {

class MultiVideoPlayer;
class NativeContext;

// The native half of a host's playback group: a multi-stream player over a
// synchronising timing manager, reported to the context for its diagnostics. Each
// start and step carries the host's number for it, and its completion comes back
// with that number, so a superseded operation's result reaches the operation it
// belongs to and never its successor. The host hears of every change of the
// group's state or live mode, also of those the player makes without telling
// (a live start, a reset). Reactor thread or under the reactor lock.
class PlaybackGroup {
public:
    // Called once per operation, on the reactor thread, with the operation's number.
    using Completion = std::function<void(uint64_t operation, bool success)>;

    // More operations in flight than this are refused; the player supersedes each
    // one by the next, so the host never comes near it.
    static constexpr size_t kMaxPendingOperations = 16;

    PlaybackGroup(const NativeContext& context, Completion completion);
    // A group for holders on any thread, a host's finalizer among them: the last
    // one destroys it under the reactor lock, as the player it holds detaches from
    // streams and cancels timers the reactor thread uses.
    static std::shared_ptr<PlaybackGroup> make(const NativeContext& context, Completion completion);
    ~PlaybackGroup();
    PlaybackGroup(const PlaybackGroup&) = delete;
    PlaybackGroup& operator=(const PlaybackGroup&) = delete;

    MultiVideoPlayer& player() { return *player_; }

    // Called after each change of the state or the live mode; an empty delegate
    // clears it.
    void setStateChangedHandler(const Delegate<void()>& handler);
    // As the player's own, and the handler is called when the state changed.
    void startLive();
    void reset();

    // Throw what the player throws, and std::invalid_argument for a number already in
    // flight or too many in flight; the operation then never completes.
    void start(uint64_t operation, const Time& time, bool skipToNext);
    void step(uint64_t operation, dir::Direction direction);

private:
    struct Pending {
        PlaybackGroup* group;
        uint64_t operation;
    };

    // What the host sees of the player's state.
    struct Seen {
        int state;
        bool live;
        bool operator==(const Seen&) const = default;
    };

    Seen seen() const;
    void notifyIfChanged(const Seen& before);
    Pending& open(uint64_t operation);
    static void finish(void* pending, bool success);

    Completion completion_;
    Delegate<void()> stateChanged_;
    std::map<uint64_t, std::unique_ptr<Pending>> pending_;
    // Declared last so that it goes first, with the completions it still holds.
    std::shared_ptr<MultiVideoPlayer> player_;
};

}  // namespace quorvel
