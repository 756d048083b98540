/*
 * Runs a multi-stream player on behalf of a host and hands each start or step result back under
 * the number the host chose. Such an operation is first recorded in pending_, then the player gets
 * a delegate bound to that record, and finish reads the number from it, drops it and tells the
 * host. Live starts and resets have no number; the state is compared before and after them
 * instead.
 */
#include "bridge/stream/playback_group.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "bridge/context/native_context.h"
#include "foundation/reactor/reactor.h"
#include "playback/player/multi_video_player.h"
#include "playback/timing/default_render_timing_strategy_factory.h"
#include "playback/timing/synching_render_timing_manager.h"

namespace quorvel {

PlaybackGroup::PlaybackGroup(const NativeContext& context, Completion completion)
    : completion_(std::move(completion)) {
    const auto reactor = context.getReactor();
    const auto timeProvider = reactor->timeProvider();
    auto timing = std::make_shared<SynchingRenderTimingManager>(
        timeProvider, std::make_shared<DefaultRenderTimingStrategyFactory>(timeProvider));
    player_ = std::make_shared<MultiVideoPlayer>(reactor, std::move(timing));
}

std::shared_ptr<PlaybackGroup> PlaybackGroup::make(const NativeContext& context,
                                                   Completion completion) {
    // The deleter keeps its own handle to the reactor, so the last holder can take the lock
    // without the context at hand.
    const auto reactor = context.getReactor();
    return std::shared_ptr<PlaybackGroup>(new PlaybackGroup(context, std::move(completion)),
                                          [reactor](PlaybackGroup* group) {
                                              std::lock_guard lock(*reactor);
                                              delete group;
                                          });
}

PlaybackGroup::~PlaybackGroup() = default;

void PlaybackGroup::setStateChangedHandler(const Delegate<void()>& handler) {
    // Kept twice: the player calls its copy for the changes it reports, and this one serves
    // notifyIfChanged.
    stateChanged_ = handler;
    player_->setStateChangedHandler(handler);
}

void PlaybackGroup::startLive() {
    const Seen before = seen();
    player_->startLive();
    notifyIfChanged(before);
}

void PlaybackGroup::reset() {
    const Seen before = seen();
    player_->reset();
    notifyIfChanged(before);
}

PlaybackGroup::Seen PlaybackGroup::seen() const {
    return Seen{static_cast<int>(player_->getPlaybackState()), player_->isLive()};
}

void PlaybackGroup::notifyIfChanged(const Seen& before) {
    // A second live start in a row leaves both snapshots equal, so the handler stays quiet.
    if (stateChanged_ && seen() != before) {
        stateChanged_();
    }
}

void PlaybackGroup::start(uint64_t operation, const Time& time, bool skipToNext) {
    // Nothing may read this reference after the player call, since a completion arriving within it
    // would already have freed the record.
    Pending& pending = open(operation);
    try {
        player_->start(time, skipToNext, Delegate<void(bool)>(&PlaybackGroup::finish, &pending));
    } catch (...) {
        // Gives the number back, so the host can use it again after a refusal.
        pending_.erase(operation);
        throw;
    }
}

void PlaybackGroup::step(uint64_t operation, dir::Direction direction) {
    Pending& pending = open(operation);
    try {
        player_->stepOneFrame(direction, Delegate<void(bool)>(&PlaybackGroup::finish, &pending));
    } catch (...) {
        pending_.erase(operation);
        throw;
    }
}

PlaybackGroup::Pending& PlaybackGroup::open(uint64_t operation) {
    // Checked before inserting: a sixteenth operation still fits, a seventeenth is refused.
    if (pending_.size() >= kMaxPendingOperations) {
        throw std::invalid_argument("Too many playback operations in flight");
    }
    // Inserting a null first detects a duplicate without touching the record the player may still
    // point at.
    auto [entry, added] = pending_.emplace(operation, nullptr);
    if (!added) {
        throw std::invalid_argument("Playback operation already in flight");
    }
    entry->second = std::make_unique<Pending>(Pending{this, operation});
    return *entry->second;
}

void PlaybackGroup::finish(void* target, bool success) {
    auto* pending = static_cast<Pending*>(target);
    PlaybackGroup& group = *pending->group;
    // Both are taken out before the erase below, which frees the record.
    const uint64_t operation = pending->operation;
    // The player calls each completion once; the entry goes before the host hears of
    // it, so a new operation the host starts from the callback finds room.
    group.pending_.erase(operation);
    if (group.completion_) {
        group.completion_(operation, success);
    }
}

}  // namespace quorvel
