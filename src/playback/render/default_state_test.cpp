/*
 * Plays frames and markers into a DefaultState and compares what the recording renderer accepted
 * with the order of arrival. Refusal is switched on and off to show where each kind waits: a
 * refused frame goes back to the caller, while a refused marker is held by the state and goes out
 * before the next frame. The last tests cover a state without a renderer and the three makers of
 * RenderElement.
 */
#include "playback/render/default_state.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "playback/render/testing/recording_renderer.h"
#include "playback/render/testing/rendered_entry.h"
#include "playback/render/testing/test_frame.h"

namespace quorvel::renderstate {
namespace {

using testing::frameAt;
using testing::RecordingRenderer;
using testing::renderedBy;
using testing::RenderedEntry;

// Scales by 1000, so at(1040) builds Time(1040000).
Time at(uint64_t millis) {
    return Time(millis * 1000);
}

class DefaultStateTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
    DefaultState state_{renderer_};
};

TEST_F(DefaultStateTest, FramesGapsEndOfStreamAndErrorsReachTheRendererInOrder) {
    EXPECT_TRUE(state_.tryRenderNextFrame(frameAt(at(1000))));
    state_.handleGap(at(1040), at(5000));
    EXPECT_TRUE(state_.tryRenderNextFrame(frameAt(at(5000))));
    state_.handleEndOfStream();
    state_.handleError(streamerror::ConnectionLost);

    EXPECT_EQ(renderedBy(*renderer_),
              (std::vector<RenderedEntry>{
                  RenderedEntry::frame(at(1000)), RenderedEntry::noMedia(at(5000)),
                  RenderedEntry::frame(at(5000)), RenderedEntry::noMedia(Time()),
                  RenderedEntry::failure(streamerror::ConnectionLost)}));
    EXPECT_TRUE(state_.isDefault());
    EXPECT_FALSE(state_.isComplete());
}

TEST_F(DefaultStateTest, RefusedFrameStaysWithTheCaller) {
    renderer_->setRefusing(true);
    const MediaFramePtr frame = frameAt(at(1000));
    EXPECT_FALSE(state_.tryRenderNextFrame(frame));

    renderer_->setRefusing(false);
    EXPECT_TRUE(state_.tryRenderNextFrame(frame));
    EXPECT_EQ(renderedBy(*renderer_), std::vector<RenderedEntry>{RenderedEntry::frame(at(1000))});
}

TEST_F(DefaultStateTest, RefusedStatusIsOfferedAgainBeforeTheFrameBehindIt) {
    renderer_->setRefusing(true);
    state_.handleGap(at(1000), at(3000));
    // The held gap is offered first and refused again, so render is not even called for this
    // frame.
    EXPECT_FALSE(state_.tryRenderNextFrame(frameAt(at(3000))));
    EXPECT_TRUE(renderedBy(*renderer_).empty());

    renderer_->setRefusing(false);
    // One call delivers both entries: the gap leaves the held queue, and only then is the frame
    // rendered.
    EXPECT_TRUE(state_.tryRenderNextFrame(frameAt(at(3000))));
    EXPECT_EQ(renderedBy(*renderer_), (std::vector<RenderedEntry>{RenderedEntry::noMedia(at(3000)),
                                                                  RenderedEntry::frame(at(3000))}));
}

TEST_F(DefaultStateTest, RefusedEndOfStreamAndErrorAreOfferedAgainWhenTheRendererUnblocks) {
    renderer_->setRefusing(true);
    state_.handleEndOfStream();
    state_.handleError(streamerror::SenderError);  // goes behind the refused one
    EXPECT_TRUE(renderedBy(*renderer_).empty());

    renderer_->setRefusing(false);
    EXPECT_TRUE(state_.offerRefused());
    EXPECT_EQ(renderedBy(*renderer_),
              (std::vector<RenderedEntry>{RenderedEntry::noMedia(Time()),
                                          RenderedEntry::failure(streamerror::SenderError)}));
    // Nothing is held any more, so the second call renders nothing and the count below stays at
    // two.
    EXPECT_TRUE(state_.offerRefused());
    EXPECT_EQ(renderer_->taken().size(), 2u);
}

TEST_F(DefaultStateTest, HoldsAtMostTheNewestRefusedStatusesWhileTheRendererKeepsRefusing) {
    renderer_->setRefusing(true);
    // With a limit of 16 this makes 21 gaps. From the 17th on, each new one pushes out the oldest,
    // so gaps 1 to 5 are lost.
    const uint64_t count = HeldRenderElements::kMaxHeld + 5;
    for (uint64_t i = 1; i <= count; ++i) {
        state_.handleGap(at(i * 100), at(i * 100 + 50));
    }
    renderer_->setRefusing(false);
    EXPECT_TRUE(state_.offerRefused());

    const std::vector<RenderedEntry> seen = renderedBy(*renderer_);
    ASSERT_EQ(seen.size(), HeldRenderElements::kMaxHeld);
    // The oldest survivor is gap 21 - 16 + 1 = 6, which ends at 650 ms; the newest is gap 21,
    // which ends at 2150 ms.
    EXPECT_EQ(seen.front(),
              RenderedEntry::noMedia(at((count - HeldRenderElements::kMaxHeld + 1) * 100 + 50)));
    EXPECT_EQ(seen.back(), RenderedEntry::noMedia(at(count * 100 + 50)));
}

TEST(DefaultStateWithoutRenderer, DropsFramesAndIgnoresMarkers) {
    DefaultState state(nullptr);
    const MediaFramePtr frame = frameAt(at(1000));
    EXPECT_FALSE(state.tryRenderNextFrame(frame));
    // The argument passed by value gave up its reference on return, so the test's own handle is
    // the only one left.
    EXPECT_EQ(frame->getReferenceCount(), 1);
    state.handleGap(at(0), at(1000));
    state.handleEndOfStream();
    state.handleError(streamerror::DecodeError);
    // Without a renderer the markers never enter the held queue, so it is empty and the answer is
    // true.
    EXPECT_TRUE(state.offerRefused());
}

TEST(RenderElementTest, StatusSaysWhatTheElementStandsFor) {
    const MediaFramePtr frame = frameAt(at(1000));
    const RenderElement shown = RenderElement::ofFrame(frame);
    EXPECT_EQ(shown.frame, frame);
    EXPECT_EQ(shown.status, mediastat::MediaPresent);
    // The frame's own time stays in its sample info; nextTime is filled only for a gap.
    EXPECT_EQ(shown.nextTime, Time());
    EXPECT_EQ(shown.error, streamerror::NoError);

    const RenderElement gap = RenderElement::noMedia(at(2000));
    EXPECT_FALSE(gap.frame);
    EXPECT_EQ(gap.status, mediastat::NoMediaPresent);
    EXPECT_EQ(gap.nextTime, at(2000));

    const RenderElement failed = RenderElement::ofError(streamerror::NotAuthorized);
    EXPECT_FALSE(failed.frame);
    EXPECT_EQ(failed.status, mediastat::Error);
    EXPECT_EQ(failed.error, streamerror::NotAuthorized);
}

}  // namespace
}  // namespace quorvel::renderstate
