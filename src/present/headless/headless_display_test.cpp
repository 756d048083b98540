/*
 * Drives a HeadlessDisplay with scripted frame sources to check which frames it keeps and when it
 * wakes. The first test runs an AsioReactor until the source stops it; the timing cases run on a
 * SteppedReactor, whose time the test advances itself, so pull times can be compared to the
 * millisecond.
 */
#include "present/headless/headless_display.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/base/async_handle.h"
#include "foundation/reactor/asio_reactor.h"
#include "foundation/reactor/testing/stepped_reactor.h"
#include "present/video/render_frame_source.h"

namespace quorvel {
namespace {

const Duration kTestDeadline = Duration::seconds(5);

MediaFramePtr videoFrame() {
    return MediaFramePtr(MediaFrame::Builder(mtype::Video, 1, &GenericFrameDeleter::instance())
                             .width(16)
                             .height(16)
                             .buildNew());
}

// Hands out its frames one per pull, then stops the loop on the next pull.
class ListSource final : public RenderFrameSource {
public:
    ListSource(AsioReactor& reactor, std::deque<MediaFramePtr> frames)
        : reactor_(reactor), frames_(std::move(frames)) {}

    MediaFramePtr getFrame(const Time&) override {
        if (frames_.empty()) {
            // The empty pointer returned next leaves the display's count and latest frame as they
            // were, so this extra pull does not disturb the result.
            reactor_.stop();
            return MediaFramePtr();
        }
        MediaFramePtr frame = frames_.front();
        frames_.pop_front();
        return frame;
    }
    mediastat::MediaStatus getMediaStatus() override { return mediastat::Idle; }
    Time getNoFrameNextTime() override { return Time(); }

private:
    AsioReactor& reactor_;
    std::deque<MediaFramePtr> frames_;
};

TEST(HeadlessDisplayTest, PullsEveryDueFrameOnItsTimerAndKeepsTheLatest) {
    auto reactor = std::make_shared<AsioReactor>();
    MediaFramePtr last = videoFrame();
    ListSource source(*reactor, {videoFrame(), videoFrame(), last});
    HeadlessDisplay display(reactor);
    display.setFrameSource(&source);
    AsyncHandle owner;
    // Ends the loop if the pulls never come, so the test fails on the count below instead of
    // hanging.
    reactor->postDelayed(owner, kTestDeadline, [&] { reactor->stop(); });

    display.start();
    reactor->run();
    // The pull that stopped the loop has armed the alarm again, and it must be disarmed before the
    // display is destroyed.
    display.stop();

    EXPECT_EQ(display.framesShown(), 3u);
    EXPECT_EQ(display.getCurrentFrame(), last);
    display.clearCurrentFrame();
    EXPECT_FALSE(display.getCurrentFrame());
}

// Reports, at each pull, the next frame's due time as an offset from now (none for
// nullopt); the last offset repeats. Records when it was pulled.
class ScriptedSource final : public RenderFrameSource {
public:
    ScriptedSource(testing::SteppedReactor& reactor, std::vector<std::optional<Duration>> offsets)
        : reactor_(reactor), offsets_(std::move(offsets)) {}

    MediaFramePtr getFrame(const Time&) override {
        // Recorded before getNextFrameTime runs in the same pull, which relies on it.
        pulls_.push_back((reactor_.now() - start_).totalMilliseconds());
        return MediaFramePtr();
    }
    mediastat::MediaStatus getMediaStatus() override { return mediastat::Idle; }
    Time getNoFrameNextTime() override { return Time(); }
    Time getNextFrameTime() override {
        // pulls_ holds at least one entry here, since HeadlessDisplay asks for the frame first;
        // otherwise the subtraction would wrap. With two offsets, pulls 1, 2 and 3 use index 0, 1
        // and 1.
        const size_t index = std::min(pulls_.size(), offsets_.size()) - 1;
        const std::optional<Duration>& offset = offsets_[index];
        return offset ? reactor_.now() + *offset : Time();
    }

    const std::vector<int64_t>& pulls() const { return pulls_; }

private:
    testing::SteppedReactor& reactor_;
    // Initialised from reactor_, so it has to be declared after it.
    const Time start_ = reactor_.now();
    std::vector<std::optional<Duration>> offsets_;
    std::vector<int64_t> pulls_;
};

struct WakeCase {
    std::string name;
    std::vector<std::optional<Duration>> offsets;
    // Milliseconds from start() of every pull in the first 35 ms.
    std::vector<int64_t> pulls;
};

class HeadlessDisplayWake : public ::testing::TestWithParam<WakeCase> {};

TEST_P(HeadlessDisplayWake, WakesAtTheEarlierOfTheNextDueFrameAndThePullInterval) {
    auto reactor = std::make_shared<testing::SteppedReactor>();
    ScriptedSource source(*reactor, GetParam().offsets);
    HeadlessDisplay display(reactor);
    display.setFrameSource(&source);

    display.start();
    // Just past the pull at 34 in the 3 ms case and short of the next ones at 37 or 40.
    reactor->advance(Duration::milliseconds(35));
    display.stop();

    EXPECT_EQ(source.pulls(), GetParam().pulls);
}

const Duration k3ms = Duration::milliseconds(3);

// An offset of -3 ms is overdue at 10, so the display pulls again at 10; the second overdue answer
// in a row makes it wait until 20. In the last row the second answer is 3 ms ahead, so pulls go on
// at 13, 16 and so forth. Without a due time, or with one an hour away, the 10 ms interval
// applies.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeadlessDisplayWake,
    ::testing::Values(
        // Nothing queued, or a paused clock: the source knows no due time.
        WakeCase{"NoDueTime", {std::nullopt}, {10, 20, 30}},
        WakeCase{"DueBeforeTheInterval", {k3ms}, {10, 13, 16, 19, 22, 25, 28, 31, 34}},
        WakeCase{"DueOnceThenNothing", {k3ms, std::nullopt}, {10, 13, 23, 33}},
        // A render clock moved backwards puts the next frame far ahead.
        WakeCase{"DueFarAhead", {Duration::seconds(3600)}, {10, 20, 30}},
        WakeCase{"DueAlreadyPastIsPulledAtOnceOnly", {-k3ms}, {10, 10, 20, 20, 30, 30}},
        WakeCase{"DueNowCountsAsPast", {Duration()}, {10, 10, 20, 20, 30, 30}},
        WakeCase{"PastOnceThenAhead", {-k3ms, k3ms}, {10, 10, 13, 16, 19, 22, 25, 28, 31, 34}}),
    [](const ::testing::TestParamInfo<WakeCase>& param) { return param.param.name; });

}  // namespace
}  // namespace quorvel
