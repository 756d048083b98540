// A playback group of two recorded streams from the simulated device on loopback
// TCP, each shown by a renderer the test refreshes: starts, superseded starts and
// steps each complete under their own number, once.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/context/native_context.h"
#include "bridge/context/tarvo_decoder_factory.h"
#include "bridge/stream/playback_group.h"
#include "bridge/stream/recorder_clients.h"
#include "playback/control/generic_render_controller.h"
#include "playback/player/multi_video_player.h"
#include "playback/player/testing/clocked_renderer.h"
#include "ryx/connect/socket_ryx_connect_client.h"
#include "tests/support/device/device_simulator.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::device::DeviceSimulator;
using Result = std::pair<uint64_t, bool>;

constexpr auto kWait = 20s;

class PlaybackGroupDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
        const auto files = testing::makeReferenceMedia(directory_);
        auto media = std::make_shared<testing::device::SimulatedMedia>();
        media->loadH264(files.h264Path);
        testing::device::StreamOptions options;
        options.timeline = timeline_;
        device_.streamOnStart(media, options);
        loop_ = std::thread([this] { context_.run(); });
        locked([&] {
            group_.emplace(context_, [this](uint64_t operation, bool success) {
                std::lock_guard lock(mutex_);
                results_.emplace_back(operation, success);
            });
            for (int camera = 1; camera <= 2; ++camera) {
                addCamera("camera-" + std::to_string(camera), static_cast<uint32_t>(camera));
            }
            group_->player().setIndexStreamController(controllers_.front());
        });
    }

    void TearDown() override {
        if (loop_.joinable()) {
            locked([&] {
                group_.reset();
                controllers_.clear();
                renderers_.clear();
            });
            context_.stop();
            loop_.join();
        }
    }

    void addCamera(const std::string& camera, uint32_t syncId) {
        auto client = std::make_shared<SocketRyxConnectClient>(
            context_.getReactor(), context_.getSocketFactory(), context_.getSamplePool(),
            SocketAddress(inet::IPv4, device_.host(), device_.port()));
        auto controller =
            makeRyxStreamController(context_, client, {camera, "main", "", syncId, {}});
        auto renderer =
            std::make_shared<testing::ClockedRenderer>(context_.getReactor()->timeProvider());
        controller->addRenderController(
            mtype::Video, std::make_shared<GenericRenderController>(context_.getReactor(), renderer,
                                                                    context_.getDecoderFactory()));
        renderers_.push_back(renderer);
        group_->player().add(controller);
        controllers_.push_back(controller);
    }

    template <typename Function>
    void locked(Function&& function) {
        const auto reactor = context_.getReactor();
        reactor->lock();
        function();
        reactor->unlock();
    }

    // Refreshes the renderers until `count` operations completed; returns all
    // results so far.
    std::vector<Result> waitForResults(size_t count) {
        EXPECT_TRUE(testing::waitUntil(
            [&] {
                locked([&] {
                    for (const auto& renderer : renderers_) {
                        renderer->present();
                    }
                });
                std::lock_guard lock(mutex_);
                return results_.size() >= count;
            },
            kWait));
        std::lock_guard lock(mutex_);
        return results_;
    }

    // Refreshes the renderers until the latest picture of each is the one at
    // `time`; false, with what each shows, when one never gets there.
    bool everyPaneShows(const Time& time) {
        const bool shown = testing::waitUntil(
            [&] {
                bool all = true;
                locked([&] {
                    for (const auto& renderer : renderers_) {
                        renderer->present();
                        all = all && !renderer->shown().empty() &&
                              renderer->shown().back().frameTime == time;
                    }
                });
                return all;
            },
            kWait);
        locked([&] {
            for (size_t pane = 0; pane < renderers_.size(); ++pane) {
                const auto& shownFrames = renderers_[pane]->shown();
                const int64_t last =
                    shownFrames.empty()
                        ? -1
                        : static_cast<int64_t>(shownFrames.back().frameTime.toTimestamp()) -
                              timeline_.begin;
                EXPECT_TRUE(shown) << "pane " << pane << " shows " << last << " us, not "
                                   << static_cast<int64_t>(time.toTimestamp()) - timeline_.begin;
            }
        });
        return shown;
    }

    Time at(int64_t milliseconds) const {
        return Time(static_cast<uint64_t>(timeline_.begin + milliseconds * 1000));
    }

    const testing::device::RecordedTimeline timeline_{};
    const testing::TempDir directory_;
    DeviceSimulator device_;
    NativeContext context_;
    std::thread loop_;
    std::optional<PlaybackGroup> group_;
    std::vector<std::shared_ptr<GenericStreamController>> controllers_;
    std::vector<std::shared_ptr<testing::ClockedRenderer>> renderers_;
    std::mutex mutex_;
    std::vector<Result> results_;
};

TEST_F(PlaybackGroupDeviceTest, StartsAndStepsCompleteUnderTheirOwnNumbersOnceEach) {
    locked([&] { group_->start(1, at(1000), false); });
    ASSERT_EQ(waitForResults(1), (std::vector<Result>{{1, true}}));
    locked([&] {
        EXPECT_EQ(group_->player().getPlaybackState(), VideoPlayer::Started);
        // Paused, the group holds the picture the start landed on.
        group_->player().setPaused(true);
        group_->start(2, at(2000), false);
        group_->start(3, at(1500), false);
    });
    ASSERT_EQ(waitForResults(3), (std::vector<Result>{{1, true}, {2, false}, {3, true}}));
    // The start at 1500 ms shows the first picture at or after it in every pane; a
    // step forwards shows the next picture and a step back the one before it
    // again, in every pane.
    const Time firstAfterStart = at(1520);
    const Time next = at(1560);
    locked([&] {
        EXPECT_TRUE(group_->player().isPaused());
        EXPECT_EQ(group_->player().getPlaybackTime(), firstAfterStart);
    });
    EXPECT_TRUE(everyPaneShows(firstAfterStart));
    locked([&] { group_->step(4, dir::Forwards); });
    ASSERT_EQ(waitForResults(4).back(), Result(4, true));
    locked([&] { EXPECT_EQ(group_->player().getPlaybackTime(), next); });
    EXPECT_TRUE(everyPaneShows(next));
    locked([&] { group_->step(5, dir::Backwards); });
    ASSERT_EQ(waitForResults(5).back(), Result(5, true));
    locked([&] {
        EXPECT_EQ(group_->player().getPlaybackTime(), firstAfterStart);
        EXPECT_TRUE(group_->player().isPaused());
    });
    EXPECT_TRUE(everyPaneShows(firstAfterStart));
    EXPECT_EQ(waitForResults(5).size(), 5u);
}

TEST_F(PlaybackGroupDeviceTest, ARecordedStartShowsTheFirstPictureAtOrAfterItInEveryPane) {
    struct Case {
        int64_t start;
        int64_t shown;
    };
    // Pictures every 40 ms from the timeline's begin, a key picture every second;
    // starts on a key picture, just after one, and deep between two.
    const Case cases[] = {{0, 0},       {10, 40},     {500, 520},   {1000, 1000},
                          {1010, 1040}, {1050, 1080}, {1210, 1240}, {2010, 2040}};
    locked([&] { group_->player().setPaused(true); });
    uint64_t operation = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("start at " + std::to_string(c.start) + " ms");
        locked([&] { group_->start(++operation, at(c.start), false); });
        ASSERT_EQ(waitForResults(operation).back(), Result(operation, true));
        locked([&] { EXPECT_EQ(group_->player().getPlaybackTime(), at(c.shown)); });
        EXPECT_TRUE(everyPaneShows(at(c.shown)));
    }
}

// Outside the recording every pane shows what is at the group's time and says so:
// before it the first picture, also in the index pane, whose own seek found
// nothing at the requested time; after it no media, whatever a pane showed before.
TEST_F(PlaybackGroupDeviceTest, AStartOutsideTheRecordingShowsWhatIsAtTheGroupsTimeInEveryPane) {
    locked([&] { group_->player().setPaused(true); });
    locked([&] { group_->start(1, at(1000), false); });
    ASSERT_EQ(waitForResults(1).back(), Result(1, true));
    ASSERT_TRUE(everyPaneShows(at(1000)));

    locked([&] { group_->start(2, at(-60'000), false); });
    ASSERT_EQ(waitForResults(2).back(), Result(2, true));
    EXPECT_TRUE(everyPaneShows(at(0)));
    locked([&] {
        EXPECT_EQ(group_->player().getPlaybackState(), VideoPlayer::Started);
        EXPECT_EQ(group_->player().getPlaybackTime(), at(0));
        for (size_t pane = 0; pane < controllers_.size(); ++pane) {
            EXPECT_EQ(controllers_[pane]->getMediaStatus(), mediastat::MediaPresent)
                << "pane " << pane;
        }
    });

    const int64_t end = static_cast<int64_t>(timeline_.pictures) * 1000 /
                        static_cast<int64_t>(timeline_.picturesPerSecond);
    std::vector<size_t> shownBefore;
    locked([&] {
        for (const auto& renderer : renderers_) {
            shownBefore.push_back(renderer->shown().size());
        }
        group_->start(3, at(end + 60'000), false);
    });
    // No stream has media there, so the start fails as any start that finds none.
    ASSERT_EQ(waitForResults(3).back(), Result(3, false));
    const bool noMedia = testing::waitUntil(
        [&] {
            bool all = true;
            locked([&] {
                for (size_t pane = 0; pane < controllers_.size(); ++pane) {
                    renderers_[pane]->present();
                    all = all && controllers_[pane]->getMediaStatus() == mediastat::NoMediaPresent;
                }
            });
            return all;
        },
        kWait);
    EXPECT_TRUE(noMedia);
    locked([&] {
        EXPECT_EQ(group_->player().getPlaybackState(), VideoPlayer::Error);
        for (size_t pane = 0; pane < controllers_.size(); ++pane) {
            EXPECT_EQ(controllers_[pane]->getMediaStatus(), mediastat::NoMediaPresent)
                << "pane " << pane;
            EXPECT_EQ(controllers_[pane]->getCurrentMediaTime(), Time()) << "pane " << pane;
            EXPECT_EQ(renderers_[pane]->shown().size(), shownBefore[pane])
                << "pane " << pane << " showed a picture after the end";
        }
    });
}

}  // namespace
}  // namespace quorvel
