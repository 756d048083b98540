#include "present/headless/headless_display.h"

#include <deque>

#include <gtest/gtest.h>

#include "foundation/base/async_handle.h"
#include "foundation/reactor/asio_reactor.h"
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
    reactor->postDelayed(owner, kTestDeadline, [&] { reactor->stop(); });

    display.start();
    reactor->run();
    display.stop();

    EXPECT_EQ(display.framesShown(), 3u);
    EXPECT_EQ(display.getCurrentFrame(), last);
    display.clearCurrentFrame();
    EXPECT_FALSE(display.getCurrentFrame());
}

}  // namespace
}  // namespace quorvel
