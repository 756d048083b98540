/*
 * Drives a StepState with frames, gaps, end of stream and errors, then checks two records: what
 * the renderer accepted and what the done delegate was told. Three table tests cover the choice of
 * result; each case gets its own renderer, reports and step, so nothing carries over. The tests
 * after them make the renderer refuse, and follow a result from the refusal through the repeated
 * offers to its single report. The rest check what a finished step does with later frames and
 * markers, and the empty delegate and empty renderer.
 */
#include "playback/render/step_state.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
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

constexpr dir::Direction kFwd = dir::Forwards;
constexpr dir::Direction kBwd = dir::Backwards;

Time at(uint64_t millis) {
    return Time(millis * 1000);
}

struct Report {
    Time time;
    mediastat::MediaStatus status;
    // Comparing whole vectors of reports checks the number of done calls, their order and both
    // fields at once.
    bool operator==(const Report&) const = default;
};

// GoogleTest uses this to print a report when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Report& report) {
    return out << '(' << report.time << ", " << report.status << ')';
}

// Collects every call of a step's done.
class Reports {
public:
    // The delegate is bound to this object, so the object must stay at its address while a step
    // can still report. Assigning a new Reports to the fixture's member empties the list but keeps
    // the address.
    StepDone delegate() { return makeDelegate<&Reports::record>(this); }
    const std::vector<Report>& all() const { return reports_; }

private:
    void record(const Time& time, mediastat::MediaStatus status) {
        reports_.push_back(Report{time, status});
    }
    std::vector<Report> reports_;
};

class StepStateTest : public ::testing::Test {
protected:
    StepState& makeStep(uint64_t targetMillis, dir::Direction step, dir::Direction stream,
                        bool strict, bool screenCounts = false) {
        // Destroys the step made by an earlier call, so a reference returned then must no longer
        // be used. The new step keeps the renderer that renderer_ points to now, which is why the
        // table loops replace renderer_ before they call this.
        state_.emplace(renderer_, StepRequest{at(targetMillis), step, stream, strict,
                                              reports_.delegate(), screenCounts});
        return *state_;
    }

    std::shared_ptr<RecordingRenderer> renderer_ = std::make_shared<RecordingRenderer>();
    Reports reports_;
    // As the last member it is destroyed first, while the reports its delegate points to still
    // exist.
    std::optional<StepState> state_;
};

// Covers the four pairings of step and stream direction. For a backwards step on a forwards
// stream, 9960 is held, 9980 replaces it, and 10020 passes the 10 s target: 9980 is shown, and
// 10020 is answered with false because it stays in the decoder.
TEST_F(StepStateTest, FramesShowOneResultAtOnceAndReportIt) {
    struct Case {
        std::string name;
        dir::Direction step;
        dir::Direction stream;
        bool strict;
        std::vector<uint64_t> frames;  // ms, in arrival order; the target is 10 s
        // True also stands for a frame that is only held back: the step has it, and the decoder
        // need not offer it again.
        std::vector<bool> handled;     // what tryRenderNextFrame answers for each
        // The true in an entry stands for the immediate flag, with which a step renders its
        // result.
        std::vector<RenderedEntry> shown;
        // When no frame is shown the two times differ: in the strict backwards case the renderer
        // gets no media until 10.02 s, while the report carries the target, 10 s.
        std::vector<Report> reports;
    };
    // Two rows are easy to misread. A first frame of 10020 is shown and still answered with false,
    // so it stays in the decoder as well. A frame exactly at the target is shown whatever the
    // directions, and the held 9980 is released.
    const Case cases[] = {
        {"forwards step on a forwards stream holds the early frames",
         kFwd,
         kFwd,
         false,
         {9960, 9980, 10000, 10020},
         {true, true, true, false},
         {RenderedEntry::frame(at(10000), true)},
         {{at(10000), mediastat::MediaPresent}}},
        {"backwards step on a forwards stream shows the frame before the target",
         kBwd,
         kFwd,
         false,
         {9960, 9980, 10020},
         {true, true, false},
         {RenderedEntry::frame(at(9980), true)},
         {{at(9980), mediastat::MediaPresent}}},
        {"the same strict",
         kBwd,
         kFwd,
         true,
         {9960, 9980, 10020},
         {true, true, false},
         {RenderedEntry::frame(at(9980), true)},
         {{at(9980), mediastat::MediaPresent}}},
        {"backwards step whose first frame passed the target shows it",
         kBwd,
         kFwd,
         false,
         {10020},
         {false},
         {RenderedEntry::frame(at(10020), true)},
         {{at(10020), mediastat::MediaPresent}}},
        {"strict backwards step with no frame before the target reports no media",
         kBwd,
         kFwd,
         true,
         {10020, 10040},
         {false, false},
         {RenderedEntry::noMedia(at(10020), true)},
         {{at(10000), mediastat::NoMediaPresent}}},
        {"strict forwards step on a backwards stream with no frame after the target",
         kFwd,
         kBwd,
         true,
         {9980},
         {false},
         {RenderedEntry::noMedia(at(9980), true)},
         {{at(10000), mediastat::NoMediaPresent}}},
        {"a frame at the target is shown against the stream",
         kBwd,
         kFwd,
         true,
         {9980, 10000},
         {true, true},
         {RenderedEntry::frame(at(10000), true)},
         {{at(10000), mediastat::MediaPresent}}},
        {"backwards stream reaches the target from above",
         kBwd,
         kBwd,
         false,
         {10040, 10020, 9980},
         {true, true, true},
         {RenderedEntry::frame(at(9980), true)},
         {{at(9980), mediastat::MediaPresent}}},
        {"forwards step on a backwards stream shows the frame after the target",
         kFwd,
         kBwd,
         true,
         {10040, 10020, 9980},
         {true, true, false},
         {RenderedEntry::frame(at(10020), true)},
         {{at(10020), mediastat::MediaPresent}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_ = std::make_shared<RecordingRenderer>();
        reports_ = Reports();
        StepState& step = makeStep(10000, c.step, c.stream, c.strict);
        std::vector<bool> handled;
        for (uint64_t frame : c.frames) {
            // Frames go on being offered after the step has ended: in the first case 10000
            // completes it, and 10020 is then declined.
            handled.push_back(step.tryRenderNextFrame(frameAt(at(frame))));
        }
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(renderedBy(*renderer_), c.shown);
        EXPECT_EQ(reports_.all(), c.reports);
        EXPECT_TRUE(step.isComplete());
        EXPECT_FALSE(step.isDefault());
    }
}

TEST_F(StepStateTest, CompleteStepLeavesLaterFramesInTheDecoder) {
    StepState& step = makeStep(10000, kFwd, kFwd, false);
    ASSERT_TRUE(step.tryRenderNextFrame(frameAt(at(10000))));
    const MediaFramePtr later = frameAt(at(10040));
    EXPECT_FALSE(step.tryRenderNextFrame(later));
    // A declined frame leaves no reference behind in the step.
    EXPECT_EQ(later->getReferenceCount(), 1);
    EXPECT_EQ(renderer_->calls().size(), 1u);
    EXPECT_EQ(reports_.all().size(), 1u);
}

// A gap includes its start but not its end, where media resumes. For the 6 s target, the gaps 5 to
// 8 s and 6 to 8 s hold it and 5 to 6 s does not; on a backwards stream 8 to 5 s holds it and 8 to
// 6 s does not.
TEST_F(StepStateTest, GapsDecideTheStepWhenTheyHoldTheTarget) {
    struct Case {
        std::string name;
        dir::Direction step;
        dir::Direction stream;
        bool strict;
        // It must lie short of the target in stream direction, 4900 forwards or 8100 backwards, or
        // it would end the step before the gap arrives.
        std::optional<uint64_t> heldFrame;  // ms, offered before the gap
        uint64_t from;
        uint64_t to;
        std::vector<RenderedEntry> shown;
        std::vector<Report> reports;  // the target is 6 s
    };
    // Strictness decides what becomes of the held 4900 when the gap holds the target: a strict
    // step drops it and shows no media until 8 s, while a step against the stream that is not
    // strict shows it.
    const Case cases[] = {
        {"strict shows no media until the gap's end",
         kFwd,
         kFwd,
         true,
         4900,
         5000,
         8000,
         {RenderedEntry::noMedia(at(8000), true)},
         {{at(6000), mediastat::NoMediaPresent}}},
        {"strict against the stream as well",
         kBwd,
         kFwd,
         true,
         4900,
         5000,
         8000,
         {RenderedEntry::noMedia(at(8000), true)},
         {{at(6000), mediastat::NoMediaPresent}}},
        {"not strict with the stream waits for the frame after it",
         kFwd,
         kFwd,
         false,
         4900,
         5000,
         8000,
         {},
         {}},
        {"not strict against the stream shows the held frame",
         kBwd,
         kFwd,
         false,
         4900,
         5000,
         8000,
         {RenderedEntry::frame(at(4900), true)},
         {{at(4900), mediastat::MediaPresent}}},
        {"not strict against the stream with nothing held shows no media",
         kBwd,
         kFwd,
         false,
         std::nullopt,
         5000,
         8000,
         {RenderedEntry::noMedia(Time(), true)},
         {{at(6000), mediastat::NoMediaPresent}}},
        {"a gap ending at the target does not hold it", kFwd, kFwd, true, 4900, 5000, 6000, {}, {}},
        {"a gap starting at the target holds it",
         kFwd,
         kFwd,
         true,
         std::nullopt,
         6000,
         8000,
         {RenderedEntry::noMedia(at(8000), true)},
         {{at(6000), mediastat::NoMediaPresent}}},
        {"a backwards gap holds the target above its end",
         kBwd,
         kBwd,
         true,
         8100,
         8000,
         5000,
         {RenderedEntry::noMedia(at(5000), true)},
         {{at(6000), mediastat::NoMediaPresent}}},
        {"a backwards gap ending at the target does not hold it",
         kBwd,
         kBwd,
         true,
         8100,
         8000,
         6000,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_ = std::make_shared<RecordingRenderer>();
        reports_ = Reports();
        StepState& step = makeStep(6000, c.step, c.stream, c.strict);
        if (c.heldFrame) {
            ASSERT_TRUE(step.tryRenderNextFrame(frameAt(at(*c.heldFrame))));
        }
        step.handleGap(at(c.from), at(c.to));
        EXPECT_EQ(renderedBy(*renderer_), c.shown);
        EXPECT_EQ(reports_.all(), c.reports);
        // An empty report list doubles as the expectation that the step is still waiting.
        EXPECT_EQ(step.isComplete(), !c.reports.empty());
    }
}

TEST_F(StepStateTest, StepWaitingThroughAGapTakesTheFirstFrameAfterIt) {
    StepState& step = makeStep(6000, kFwd, kFwd, false);
    ASSERT_TRUE(step.tryRenderNextFrame(frameAt(at(4900))));
    step.handleGap(at(5000), at(8000));
    // This frame is past the target and runs the same way as the step, so it is shown in place of
    // the held 4900 and reported with its own time, 8 s, not the target's 6 s.
    EXPECT_TRUE(step.tryRenderNextFrame(frameAt(at(8000))));
    EXPECT_EQ(renderedBy(*renderer_), std::vector{RenderedEntry::frame(at(8000), true)});
    EXPECT_EQ(reports_.all(), (std::vector<Report>{{at(8000), mediastat::MediaPresent}}));
}

// At end of stream the choices are tried in a fixed order: a strict step shows no media, then
// comes the held frame, then the picture on screen if it counts, and last no media. An error
// passes over all of these, even with 9980 held and 12 s on screen.
TEST_F(StepStateTest, EndOfStreamAndErrorsEndTheStep) {
    struct Case {
        std::string name;
        bool strict;
        std::optional<uint64_t> heldFrame;
        uint64_t shownByRenderer;                       // ms, 0 when nothing is on screen
        bool screenCounts;                              // it is this stream's picture
        std::optional<streamerror::StreamError> error;  // else end of stream
        // Empty when the picture on screen is kept: nothing is rendered, yet done still hears its
        // time, 12 s.
        std::vector<RenderedEntry> shown;
        std::vector<Report> reports;  // the target is 10 s
    };
    const Case cases[] = {
        {"strict end of stream shows no media",
         true,
         9980,
         0,
         true,
         std::nullopt,
         {RenderedEntry::noMedia(Time(), true)},
         {{at(10000), mediastat::NoMediaPresent}}},
        {"end of stream shows the held frame",
         false,
         9980,
         0,
         true,
         std::nullopt,
         {RenderedEntry::frame(at(9980), true)},
         {{at(9980), mediastat::MediaPresent}}},
        {"end of stream keeps the frame on screen",
         false,
         std::nullopt,
         12000,
         true,
         std::nullopt,
         {},
         {{at(12000), mediastat::MediaPresent}}},
        {"end of stream clears a picture left from before a reset",
         false,
         std::nullopt,
         12000,
         false,
         std::nullopt,
         {RenderedEntry::noMedia(Time(), true)},
         {{at(10000), mediastat::NoMediaPresent}}},
        {"end of stream with nothing on screen shows no media",
         false,
         std::nullopt,
         0,
         true,
         std::nullopt,
         {RenderedEntry::noMedia(Time(), true)},
         {{at(10000), mediastat::NoMediaPresent}}},
        {"an error shows and reports the error",
         false,
         9980,
         12000,
         true,
         streamerror::ConnectionLost,
         {RenderedEntry::failure(streamerror::ConnectionLost, true)},
         {{at(10000), mediastat::Error}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer_ = std::make_shared<RecordingRenderer>();
        // at(0) is not a valid time, so the step takes it as an empty screen even where
        // screenCounts is true.
        renderer_->setCurrentTime(at(c.shownByRenderer));
        reports_ = Reports();
        // Both directions stay forwards because neither end of stream nor an error looks at them
        // once the step is waiting.
        StepState& step = makeStep(10000, kFwd, kFwd, c.strict, c.screenCounts);
        if (c.heldFrame) {
            ASSERT_TRUE(step.tryRenderNextFrame(frameAt(at(*c.heldFrame))));
        }
        if (c.error) {
            step.handleError(*c.error);
        } else {
            step.handleEndOfStream();
        }
        EXPECT_EQ(renderedBy(*renderer_), c.shown);
        EXPECT_EQ(reports_.all(), c.reports);
        EXPECT_TRUE(step.isComplete());
    }
}

TEST_F(StepStateTest, RefusedResultIsOfferedAgainAndReportedOnceWhenTaken) {
    StepState& step = makeStep(10000, kBwd, kFwd, false);
    ASSERT_TRUE(step.tryRenderNextFrame(frameAt(at(9980))));
    renderer_->setRefusing(true);
    // The frame passes the target and makes the held 9980 the result, which is refused. The answer
    // would be false for an accepted result too; only the missing report and isComplete tell the
    // two apart.
    EXPECT_FALSE(step.tryRenderNextFrame(frameAt(at(10020))));
    EXPECT_TRUE(reports_.all().empty());
    EXPECT_FALSE(step.isComplete());  // the controller keeps the step until it is shown

    // Offered again by the frame the decoder still holds: refused again, nothing new.
    EXPECT_FALSE(step.tryRenderNextFrame(frameAt(at(10020))));
    EXPECT_TRUE(reports_.all().empty());

    renderer_->setRefusing(false);
    // Taking the held result is what triggers the report, so done is called from within this call.
    EXPECT_TRUE(step.offerRefused());
    EXPECT_EQ(renderedBy(*renderer_), std::vector{RenderedEntry::frame(at(9980), true)});
    EXPECT_EQ(reports_.all(), (std::vector<Report>{{at(9980), mediastat::MediaPresent}}));
    EXPECT_TRUE(step.isComplete());
    // The step is complete and holds nothing, so a further offer must not report again.
    EXPECT_TRUE(step.offerRefused());
    EXPECT_EQ(reports_.all().size(), 1u);
}

TEST_F(StepStateTest, RefusedStatusResultKeepsItsPlaceBeforeLaterMarkers) {
    StepState& step = makeStep(6000, kFwd, kFwd, true);
    renderer_->setRefusing(true);
    step.handleGap(at(5000), at(8000));
    // The result is still undelivered, so this marker queues behind it as an ordinary entry
    // without the immediate flag.
    step.handleEndOfStream();
    EXPECT_TRUE(reports_.all().empty());

    renderer_->setRefusing(false);
    renderer_->refuseNext(1);  // the result is taken only at the second try
    // Offering stops at the first refusal, so the end of stream is not tried ahead of the result,
    // and with nothing taken there is no report.
    EXPECT_FALSE(step.offerRefused());
    EXPECT_TRUE(reports_.all().empty());
    // Offering a frame also retries the held entries: both are taken now and the result is
    // reported, but the frame itself is still declined and left for the next state.
    EXPECT_FALSE(step.tryRenderNextFrame(frameAt(at(8000))));
    EXPECT_EQ(renderedBy(*renderer_), (std::vector{RenderedEntry::noMedia(at(8000), true),
                                                   RenderedEntry::noMedia(Time(), false)}));
    EXPECT_EQ(reports_.all(), (std::vector<Report>{{at(6000), mediastat::NoMediaPresent}}));
    EXPECT_TRUE(step.isComplete());
}

TEST_F(StepStateTest, MarkersAfterTheResultReachTheRendererWithoutASecondReport) {
    StepState& step = makeStep(10000, kBwd, kFwd, false);
    ASSERT_TRUE(step.tryRenderNextFrame(frameAt(at(9980))));
    ASSERT_FALSE(step.tryRenderNextFrame(frameAt(at(10020))));  // shows 9.98 s
    // This gap holds the 10 s target, but the step is already complete, so the gap is passed on
    // like any other marker and decides nothing.
    step.handleGap(at(10000), at(12000));
    step.handleEndOfStream();
    step.handleError(streamerror::DecodeError);

    EXPECT_EQ(renderedBy(*renderer_),
              (std::vector{RenderedEntry::frame(at(9980), true), RenderedEntry::noMedia(at(12000)),
                           RenderedEntry::noMedia(Time()),
                           RenderedEntry::failure(streamerror::DecodeError)}));
    EXPECT_EQ(reports_.all(), (std::vector<Report>{{at(9980), mediastat::MediaPresent}}));
}

TEST_F(StepStateTest, CompletesWithoutADoneDelegate) {
    // An empty delegate is skipped when the result is reported; the step is marked complete before
    // that check.
    StepState step(renderer_, StepRequest{at(10000), kFwd, kFwd, false, StepDone(), false});
    EXPECT_TRUE(step.tryRenderNextFrame(frameAt(at(10000))));
    EXPECT_TRUE(step.isComplete());
}

TEST(StepStateWithoutRenderer, IsRefusedAtConstruction) {
    // The step calls its renderer without testing for null, so an empty one has to be turned away
    // here, unlike in DefaultState, which accepts it.
    EXPECT_THROW(StepState(nullptr, StepRequest{}), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::renderstate
