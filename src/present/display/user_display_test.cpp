/*
 * Drives a UserDisplay through a real VideoRenderer on a hand-moved clock and checks which frame a
 * polling host gets and what bytes it receives. Frames are stamped relative to kMediaStart, queued
 * in the renderer, pulled with tryGetNewFrame and converted to packed RGB. The expected pixels
 * come from a direct swscale call on the same picture. Further cases cover a missing source, a
 * destroyed renderer, a short buffer, a cleared frame and frames the display refuses.
 */
#include "present/display/user_display.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include "decode/codecs/frame_wrapping.h"
#include "decode/convert/ffmpeg_frame_converter.h"
#include "decode/frames/frame_deleter.h"
#include "decode/frames/frame_format.h"
#include "decode/testing/reference_decoding.h"
#include "playback/clock/render_clock.h"
#include "playback/clock/testing/manual_time_provider.h"
#include "present/video/testing/queued_reactor.h"
#include "present/video/video_renderer.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using testing::ManualTimeProvider;
using testing::QueuedReactor;

const Time kMediaStart = Time::fromSeconds(2'000'000);
constexpr uint32_t kRgb = frameformat::RGB24;

// `at` counts from kMediaStart, where the fixture also sets the render clock, so a frame stamped
// Duration() is due without advancing the time.
void stamp(const MediaFramePtr& frame, Duration at) {
    SampleInfo info;
    info.time = kMediaStart + at;
    frame->setSampleInfo(info);
}

// An I420 picture of `width` x `height` filled from `yuv`, planes packed one after
// another as the ffmpeg CLI writes raw video.
MediaFramePtr pictureFrom(const uint8_t* yuv, int width, int height) {
    MediaFramePtr frame = ffmpeg::allocFrame(frameformat::I420, width, height);
    auto* picture = static_cast<AVFrame*>(frame->getCustomData());
    for (int p = 0; p < 3; ++p) {
        // Chroma planes have half the luma size, rounded up so that an odd edge keeps its last
        // sample: a width of 5 gives 3, and 320 x 240 gives 160 x 120.
        const int w = p == 0 ? width : (width + 1) / 2;
        const int h = p == 0 ? height : (height + 1) / 2;
        for (int row = 0; row < h; ++row) {
            // Rows are copied one by one because linesize may be larger than the row. The source
            // has no such padding, so it moves on by just `w`.
            std::copy_n(yuv, w, picture->data[p] + row * picture->linesize[p]);
            yuv += w;
        }
    }
    return frame;
}

// Pictures the ffmpeg CLI decoded from the reference H.264 stream.
std::vector<MediaFramePtr> decodedPictures(int count) {
    testing::TempDir dir;
    const testing::ReferenceMedia media = testing::makeReferenceMedia(dir);
    const std::string raw = dir.file("pictures.yuv");
    testing::ffmpeg({"-i", media.h264Path, "-frames:v", std::to_string(count), "-f", "rawvideo",
                     "-pix_fmt", "yuv420p", raw});
    const testing::Bytes bytes = testing::readFile(raw);
    const int w = testing::ReferenceMedia::kWidth;
    const int h = testing::ReferenceMedia::kHeight;
    // One full-size luma plane and two quarter-size chroma planes: for 320 x 240 that is 76800 + 2
    // x 19200 = 115200 bytes. The formula holds for even sizes.
    const std::size_t pictureBytes = w * h * 3 / 2;
    std::vector<MediaFramePtr> pictures;
    // A cut-off picture at the end is left out, so the result can hold fewer than `count`
    // pictures; the caller checks the number.
    for (std::size_t offset = 0; offset + pictureBytes <= bytes.size(); offset += pictureBytes) {
        pictures.push_back(pictureFrom(bytes.data() + offset, w, h));
    }
    return pictures;
}

// The picture as swscale alone makes it: packed RGB, rows without gaps.
std::vector<uint8_t> swscaleRgb(const MediaFramePtr& frame) {
    const auto& picture = *static_cast<const AVFrame*>(frame->getCustomData());
    std::vector<uint8_t> rgb(picture.width * picture.height * 3);
    // The conversion test expects a difference of exactly 0 from this result, so the formats and
    // the scaling flag here must give the same bytes as the display's converter.
    SwsContext* context = sws_getContext(picture.width, picture.height, AV_PIX_FMT_YUV420P,
                                         picture.width, picture.height, AV_PIX_FMT_RGB24,
                                         SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    uint8_t* data[4] = {rgb.data(), nullptr, nullptr, nullptr};
    // Three bytes per pixel and no padding, the layout the host's buffer is compared in: 960 bytes
    // per row at width 320.
    int stride[4] = {picture.width * 3, 0, 0, 0};
    sws_scale(context, picture.data, picture.linesize, 0, picture.height, data, stride);
    sws_freeContext(context);
    return rgb;
}

int largestDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // Two bytes differ by 255 at most, so 256 marks lists of unequal length and cannot be taken
    // for a match, even if their shared part is equal.
    int largest = a.size() == b.size() ? 0 : 256;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        largest = std::max(largest, std::abs(a[i] - b[i]));
    }
    return largest;
}

// Wires a renderer to the display under test with time that moves only when a test advances it.
// The renderer is declared last because it is built from the reactor and the display; it is
// therefore destroyed first, while the display still exists.
class UserDisplayTest : public ::testing::Test {
protected:
    UserDisplayTest() {
        clock->setTime(kMediaStart);
        renderer->setRenderClock(clock);
        renderer->setMaxRenderDelay(Duration::milliseconds(100));
    }

    // Passes on the renderer's answer, true when it took the frame. That does not mean the frame
    // will be shown: one the display cannot show is taken as well.
    bool queue(const MediaFramePtr& frame) {
        return renderer->render(RenderElement::ofFrame(frame), false);
    }

    std::shared_ptr<ManualTimeProvider> time = std::make_shared<ManualTimeProvider>();
    std::shared_ptr<QueuedReactor> reactor = std::make_shared<QueuedReactor>(time);
    std::shared_ptr<RenderClock> clock = std::make_shared<RenderClock>(time);
    std::shared_ptr<UserDisplay> display =
        std::make_shared<UserDisplay>(std::make_shared<FfmpegFrameConverter>());
    std::unique_ptr<VideoRenderer> renderer = std::make_unique<VideoRenderer>(reactor, display);
};

// Frames lie at 0, 40 and 80 ms. At 50 ms the first two are due and the pull must skip to the one
// at 40; at 90 ms the last one follows.
TEST_F(UserDisplayTest, HandsTheNewestDueDecodedFrameOverAsSwscaleConvertsIt) {
    TARVO_REQUIRE_AVAILABLE(testing::referenceMediaAvailable(), testing::kReferenceMediaTool);
    std::vector<MediaFramePtr> pictures = decodedPictures(3);
    ASSERT_EQ(pictures.size(), 3u);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        stamp(pictures[i], Duration::milliseconds(40 * i));
        ASSERT_TRUE(queue(pictures[i]));
    }
    time->advance(Duration::milliseconds(50));

    ASSERT_TRUE(display->tryGetNewFrame());
    const uint64_t size = display->getCurrentFrameSize(kRgb);
    EXPECT_EQ(size, 320u * 240 * 3);
    std::vector<uint8_t> buffer(size);
    UserDisplay::FrameInfo info;
    ASSERT_TRUE(display->getCurrentFrame(kRgb, info, buffer.data(), buffer.size()));
    EXPECT_EQ(info.timestamp, kMediaStart + Duration::milliseconds(40));
    EXPECT_EQ(info.width, 320u);
    EXPECT_EQ(info.height, 240u);
    EXPECT_EQ(largestDifference(buffer, swscaleRgb(pictures[1])), 0);
    // Without this, three equal pictures would pass the check above whichever frame had been
    // handed over.
    EXPECT_GT(largestDifference(buffer, swscaleRgb(pictures[0])), 0) << "pictures must differ";

    // Nothing newer is due: the host keeps the picture it has.
    EXPECT_FALSE(display->tryGetNewFrame());
    ASSERT_TRUE(display->getCurrentFrame(kRgb, info, buffer.data(), buffer.size()));
    EXPECT_EQ(info.timestamp, kMediaStart + Duration::milliseconds(40));

    time->advance(Duration::milliseconds(40));
    ASSERT_TRUE(display->tryGetNewFrame());
    ASSERT_TRUE(display->getCurrentFrame(kRgb, info, buffer.data(), buffer.size()));
    EXPECT_EQ(info.timestamp, kMediaStart + Duration::milliseconds(80));
    EXPECT_EQ(largestDifference(buffer, swscaleRgb(pictures[2])), 0);
}

// This display was never given to a renderer, so source_ is still null. The odd starting values of
// `info` and `byte` would show a write made in spite of the false result.
TEST_F(UserDisplayTest, WithoutASourceThereIsNothingToHandOver) {
    UserDisplay lonely(std::make_shared<FfmpegFrameConverter>());
    UserDisplay::FrameInfo info{Time(7), 1, 2};
    uint8_t byte = 0x5a;
    EXPECT_FALSE(lonely.tryGetNewFrame());
    EXPECT_EQ(lonely.getCurrentFrameSize(kRgb), 0u);
    EXPECT_FALSE(lonely.getCurrentFrame(kRgb, info, &byte, 1));
    EXPECT_EQ(info.timestamp, Time(7));
    EXPECT_EQ(byte, 0x5a);
}

// Destroying the renderer must detach it as the source, or the next pull would use a dead object.
// The frame already pulled belongs to the display and stays available.
TEST_F(UserDisplayTest, DestroyedRendererDetachesAndTheLastPictureStays) {
    MediaFramePtr frame = ffmpeg::allocFrame(frameformat::I420, 16, 16);
    stamp(frame, Duration());
    ASSERT_TRUE(queue(frame));
    ASSERT_TRUE(display->tryGetNewFrame());
    renderer.reset();
    EXPECT_FALSE(display->tryGetNewFrame());
    EXPECT_EQ(display->getCurrentFrame(), frame);
}

// A 16 x 16 picture needs 16 x 16 x 3 = 768 bytes, so 767 is the largest buffer that must still be
// refused.
TEST_F(UserDisplayTest, BufferOneByteShortThrowsAndLeavesInfoUnfilled) {
    MediaFramePtr frame = ffmpeg::allocFrame(frameformat::I420, 16, 16);
    stamp(frame, Duration());
    ASSERT_TRUE(queue(frame));
    ASSERT_TRUE(display->tryGetNewFrame());
    EXPECT_EQ(display->getCurrentFrameSize(kRgb), 768u);
    std::vector<uint8_t> buffer(767);
    UserDisplay::FrameInfo info{Time(7), 1, 2};
    try {
        display->getCurrentFrame(kRgb, info, buffer.data(), buffer.size());
        FAIL() << "nothing thrown";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Buffer too small");
    }
    EXPECT_EQ(info.timestamp, Time(7));
    EXPECT_EQ(info.width, 1u);
    // The size query reaches the converter too, and an unsupported target format throws there even
    // though a current frame exists.
    EXPECT_THROW(display->getCurrentFrameSize(frameformat::DXVA2), std::invalid_argument);
}

TEST_F(UserDisplayTest, ClearedFrameIsNoLongerHandedOver) {
    MediaFramePtr frame = ffmpeg::allocFrame(frameformat::I420, 16, 16);
    stamp(frame, Duration());
    ASSERT_TRUE(queue(frame));
    ASSERT_TRUE(display->tryGetNewFrame());
    // Sized before the clear, since the size is 0 afterwards. The false result below then comes
    // from the missing frame and not from a small buffer.
    std::vector<uint8_t> buffer(display->getCurrentFrameSize(kRgb));
    display->clearCurrentFrame();
    UserDisplay::FrameInfo info;
    EXPECT_FALSE(display->getCurrentFrame(kRgb, info, buffer.data(), buffer.size()));
}

// Makes an 8 x 8 frame with a chosen format and 0 to 3 planes, 3 being the length of `buffers`.
// The planes share one static array that outlives the frames; its content does not matter, as
// these frames are not converted.
MediaFramePtr framePlanes(uint32_t format, std::size_t planes) {
    static uint8_t bytes[64];
    MediaDataBuffer buffers[3];
    for (std::size_t i = 0; i < planes; ++i) {
        buffers[i] = MediaDataBuffer(bytes, sizeof bytes, 8, 0, 0);
    }
    MediaFramePtr frame(MediaFrame::Builder(mtype::Video, format, &GenericFrameDeleter::instance())
                            .width(8)
                            .height(8)
                            .buffers(buffers, planes)
                            .buildNew());
    stamp(frame, Duration());
    return frame;
}

TEST_F(UserDisplayTest, OnlyThreePlaneYuvReachesTheHost) {
    struct Case {
        uint32_t format;
        std::size_t planes;
        bool shown;
    };
    // I420 with two planes fails on the plane count alone, the last three on their format. The
    // I420 frame with three planes shows that the path through the renderer works.
    for (const Case& c : {Case{frameformat::I420, 3, true}, Case{frameformat::I420, 2, false},
                          Case{frameformat::YUYV, 1, false}, Case{frameformat::DXVA2, 0, false},
                          Case{frameformat::RGB24, 1, false}}) {
        SCOPED_TRACE(c.format);
        MediaFramePtr frame = framePlanes(c.format, c.planes);
        EXPECT_EQ(display->canDisplay(*frame), c.shown);
        EXPECT_TRUE(queue(frame)) << "a frame the display cannot show is accepted and dropped";
        EXPECT_EQ(display->tryGetNewFrame(), c.shown);
        display->clearCurrentFrame();
    }
}

TEST(UserDisplay, RefusesAnEmptyConverter) {
    EXPECT_THROW(UserDisplay(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel
