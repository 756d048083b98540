#include "bridge/stream/playback_group.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/context/native_context.h"
#include "foundation/base/async_handle.h"
#include "foundation/reactor/reactor.h"
#include "playback/player/multi_video_player.h"

namespace quorvel {
namespace {

constexpr auto kDeadline = std::chrono::seconds(10);
// How long a test holding the lock watches for a release that must wait for it.
constexpr auto kHeldLockWait = std::chrono::milliseconds(200);
const Time kRecorded = Time::fromSeconds(1'700'000'000);

using Result = std::pair<uint64_t, bool>;

// A context whose loop runs on a thread of its own, and the completions a group
// delivered to the host, in order.
class PlaybackGroupTest : public ::testing::Test {
protected:
    PlaybackGroupTest() : loop_([this] { context_.run(); }) {}

    ~PlaybackGroupTest() override {
        context_.stop();
        loop_.join();
    }

    PlaybackGroup::Completion recorder() {
        return [this](uint64_t operation, bool success) {
            std::lock_guard lock(mutex_);
            results_.emplace_back(operation, success);
        };
    }

    // Runs `function` under the reactor lock, as the host's calls do.
    template <typename F>
    void locked(F&& function) {
        Reactor& reactor = *context_.getReactor();
        reactor.lock();
        try {
            function();
        } catch (...) {
            reactor.unlock();
            throw;
        }
        reactor.unlock();
    }

    // Every completion already queued on the loop has run when this returns.
    std::vector<Result> resultsAfterQueuedWork() {
        AsyncHandle owner;
        bool reached = false;
        context_.getReactor()->post(owner, [&] {
            std::lock_guard lock(mutex_);
            reached = true;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, kDeadline, [&] { return reached; }));
        return results_;
    }

    NativeContext context_;
    std::thread loop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Result> results_;
};

TEST_F(PlaybackGroupTest, ASupersededStartCompletesUnderItsOwnNumberAndTheNewerOnceAfterIt) {
    std::optional<PlaybackGroup> group;
    locked([&] {
        group.emplace(context_, recorder());
        group->start(1, kRecorded, false);
        group->start(2, kRecorded, true);
    });
    EXPECT_EQ(resultsAfterQueuedWork(), (std::vector<Result>{{1, false}, {2, true}}));
    locked([&] { group.reset(); });
}

TEST_F(PlaybackGroupTest, RefusedOperationsNeverComplete) {
    std::optional<PlaybackGroup> group;
    locked([&] {
        group.emplace(context_, recorder());
        // Without streams there is nothing to step; the number stays free.
        EXPECT_THROW(group->step(7, dir::Forwards), std::logic_error);
        group->start(7, kRecorded, false);
    });
    EXPECT_EQ(resultsAfterQueuedWork(), (std::vector<Result>{{7, true}}));
    locked([&] {
        group->start(8, kRecorded, false);
        EXPECT_THROW(group->start(8, kRecorded, false), std::invalid_argument);
    });
    EXPECT_EQ(resultsAfterQueuedWork(), (std::vector<Result>{{7, true}, {8, true}}));
    locked([&] { group.reset(); });
}

// The states a group's handler heard, each read when the handler was called.
struct StateListener {
    static void heardOf(void* target) {
        auto* listener = static_cast<StateListener*>(target);
        listener->heard.push_back(listener->group->player().getPlaybackState());
    }

    PlaybackGroup* group = nullptr;
    std::vector<VideoPlayer::PlaybackState> heard;
};

// The player itself stays silent about a live start and a reset; the group is not.
TEST_F(PlaybackGroupTest, TheHandlerHearsOfTheLiveStartAndTheResetOnlyWhenTheyChangeSomething) {
    std::optional<PlaybackGroup> group;
    StateListener listener;
    locked([&] {
        group.emplace(context_, recorder());
        listener.group = &*group;
        group->setStateChangedHandler(Delegate<void()>(&StateListener::heardOf, &listener));
        group->reset();
        group->startLive();
        group->startLive();
        group->reset();
        group->setStateChangedHandler(Delegate<void()>());
        group->startLive();
        group->reset();
    });
    EXPECT_EQ(listener.heard, (std::vector<VideoPlayer::PlaybackState>{VideoPlayer::Started,
                                                                       VideoPlayer::NotStarted}));
    locked([&] { group.reset(); });
}

// A host's finalizer lets go of a group on a thread of its own without the lock;
// the group must not go while another thread holds it. What the group holds goes
// with it: the completion's capture shows when.
TEST_F(PlaybackGroupTest, TheLastHolderReleasesTheGroupUnderTheReactorLock) {
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    auto group = PlaybackGroup::make(context_, [held = std::move(held)](uint64_t, bool) {});
    std::mutex releasing;
    std::condition_variable released;
    std::thread finalizer;
    locked([&] {
        finalizer = std::thread([&] {
            group.reset();
            std::lock_guard lock(releasing);
            released.notify_all();
        });
        std::unique_lock lock(releasing);
        EXPECT_FALSE(released.wait_for(lock, kHeldLockWait, [&] { return watched.expired(); }));
    });
    finalizer.join();
    EXPECT_TRUE(watched.expired());
}

TEST_F(PlaybackGroupTest, AGroupReleasedWithAStartInFlightDeliversNothingMore) {
    locked([&] {
        PlaybackGroup group(context_, recorder());
        group.start(1, kRecorded, false);
    });
    EXPECT_TRUE(resultsAfterQueuedWork().empty());
}

}  // namespace
}  // namespace quorvel
