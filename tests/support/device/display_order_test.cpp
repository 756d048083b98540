/*
 * Checks that simulated media sends its pictures in decode order, each stamped with its display
 * time. The first test encodes short clips and compares the sample times with the packet times
 * that ffprobe reads from the container. The second plays a recorded timeline from several
 * starting points and checks that it begins at the key picture and shows each later picture once.
 * Both reduce samples to one time per picture with pictureTimes(), and times are in microseconds
 * throughout.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/device/reference_device_media.h"
#include "tests/support/device/simulated_media.h"
#include "tests/support/device/stream_schedule.h"
#include "tests/support/peer_process.h"
#include "tests/support/peer_required.h"
#include "tests/support/reference_media.h"
#include "tests/support/run_process.h"
#include "tests/support/temp_dir.h"

// A device stamps every picture with the time it is shown at, while it sends the
// pictures in the order they are decoded: with B-frames the two differ.
namespace quorvel::testing::device {
namespace {

constexpr std::chrono::seconds kToolDeadline{60};
// 25 pictures a second, the rate of the encoded test clips: 1'000'000 / 25 = 40'000.
constexpr int64_t kPicture = 40'000;
constexpr int64_t kSecond = 1'000'000;

// A failing tool is recorded as a test failure, but the call still returns its output and the
// caller goes on.
std::string run(const std::string& tool, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {findProgram(tool), "-hide_banner", "-loglevel", "error"});
    const ProcessResult result = runProcess(arguments, kToolDeadline);
    EXPECT_EQ(result.exitCode, 0) << tool;
    return result.output;
}

// The picture times of the video samples, one per picture, in the order sent.
std::vector<int64_t> pictureTimes(const std::vector<Sample>& samples) {
    std::vector<int64_t> times;
    for (const Sample& sample : samples) {
        // A picture may be sent as several samples, so only the one that ends the frame is
        // counted; three slices must not give three times.
        if (sample.trackId == MediaLayout{}.videoTrackId && sample.frameEnd) {
            times.push_back(sample.time);
        }
    }
    return times;
}

TEST(DisplayOrderTest, EveryPictureCarriesTheTimeTheEncoderGaveIt) {
    TARVO_REQUIRE_AVAILABLE(referenceMediaAvailable(), kReferenceMediaTool);
    struct Case {
        std::string name;
        std::vector<std::string> options;
    };
    // Baseline has no B-frames, so its decode and display order agree. "-b_strategy 0" keeps the
    // encoder from choosing adaptively where B-frames go. Order count type 2 allows no reordering,
    // hence baseline there too.
    const Case cases[] = {
        {"baseline", {"-profile:v", "baseline"}},
        {"B-frames", {"-profile:v", "high", "-bf", "2", "-b_strategy", "0"}},
        {"pyramid B-frames", {"-profile:v", "high", "-bf", "3", "-b_strategy", "0"}},
        {"two key pictures", {"-bf", "3", "-g", "12", "-sc_threshold", "0"}},
        {"three slices a picture", {"-bf", "3", "-slices", "3"}},
        {"no order count lsb", {"-profile:v", "baseline", "-x264-params", "pic-order-cnt-type=2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string mkv = dir.file("clip.mkv");
        const std::string raw = dir.file("clip.h264");
        std::vector<std::string> encode{
            "-nostdin", "-y", "-f",   "lavfi",   "-i",       "testsrc=size=176x144:rate=25",
            "-t",       "1",  "-c:v", "libx264", "-pix_fmt", "yuv420p"};
        encode.insert(encode.end(), c.options.begin(), c.options.end());
        // The output name goes last, as ffmpeg applies options to the file that follows them.
        encode.push_back(mkv);
        run("ffmpeg", encode);
        // Copies the same pictures without encoding again. A raw H.264 file has no container
        // times, so the media has to work out the display order from the stream itself, while the
        // expected times come from the Matroska file.
        run("ffmpeg", {"-nostdin", "-y", "-i", mkv, "-c:v", "copy", "-bsf:v", "h264_mp4toannexb",
                       "-f", "h264", raw});
        // Matroska keeps the packets in decode order with their display times.
        std::vector<int64_t> expected;
        std::istringstream pts(run("ffprobe", {"-select_streams", "v", "-show_entries",
                                               "packet=pts_time", "-of", "csv=p=0", mkv}));
        const MediaLayout layout;
        for (std::string line; std::getline(pts, line);) {
            // An empty line would make stod() throw.
            if (!line.empty()) {
                // Adding 0.5 before the cast rounds to the nearest microsecond, so a product just
                // below 40'000 does not become 39'999.
                expected.push_back(layout.startTime +
                                   static_cast<int64_t>(std::stod(line) * kSecond + 0.5));
            }
        }
        SimulatedMedia media;
        media.loadH264(raw);
        ASSERT_EQ(media.pictureCount(), expected.size());
        // Compared unsorted, so the sending order counts as well: pictures shown as I B B P are
        // sent as I P B B, with times such as 0, 120'000, 40'000, 80'000.
        EXPECT_EQ(pictureTimes(media.samples(layout)), expected);
    }
}

TEST(DisplayOrderTest, ARecordingPlayedFromAnyTimeShowsEveryPictureFromItsKeyPictureOnce) {
    const std::shared_ptr<const SimulatedMedia> media = referenceDeviceMedia();
    TARVO_REQUIRE_AVAILABLE(media != nullptr, kReferenceMediaTool);
    // The reference clip reorders, or this shows nothing.
    bool reordered = false;
    for (size_t i = 0; i < media->pictureCount(); ++i) {
        reordered = reordered || media->pictureDisplayShift(i) != 0;
    }
    ASSERT_TRUE(reordered);

    // 75 pictures of 40'000 make a recording of 3 seconds.
    RecordedTimeline timeline;
    timeline.pictures = 75;
    const MediaLayout layout;
    struct Case {
        int64_t from;
        int64_t key;
    };
    // Each start lies a little or half a second after a key picture, and playing must go back to
    // that one: from 1'500'000 it begins at 1'000'000.
    for (const Case c : {Case{10'000, 0}, Case{1'010'000, kSecond}, Case{1'500'000, kSecond},
                         Case{2'010'000, 2 * kSecond}}) {
        SCOPED_TRACE(c.from);
        std::optional<StreamSchedule> schedule = StreamSchedule::recorded(
            *media, layout, timeline, timeline.begin + c.from, StreamSchedule::Direction::Forwards);
        ASSERT_TRUE(schedule.has_value());
        std::vector<Sample> samples;
        // The bound ends the loop even if the schedule never runs out; the picture count below
        // then shows the error.
        for (size_t n = 0; n < 10'000; ++n) {
            std::optional<Sample> sample = schedule->next();
            if (!sample) {
                break;
            }
            samples.push_back(std::move(*sample));
        }
        std::vector<int64_t> times = pictureTimes(samples);
        ASSERT_FALSE(times.empty());
        // Checked before sorting, as it is about the picture sent first.
        EXPECT_EQ(times.front(), timeline.begin + c.key);
        std::sort(times.begin(), times.end());
        const int64_t end = timeline.begin + static_cast<int64_t>(timeline.pictures) * kPicture;
        // From the key picture at one second this is (3'000'000 - 1'000'000) / 40'000 = 50
        // pictures. With the count fixed, the even steps checked below leave no room for a gap or
        // a duplicate.
        ASSERT_EQ(static_cast<int64_t>(times.size()), (end - timeline.begin - c.key) / kPicture);
        for (size_t i = 0; i < times.size(); ++i) {
            EXPECT_EQ(times[i], timeline.begin + c.key + static_cast<int64_t>(i) * kPicture);
        }
        for (const Sample& sample : samples) {
            if (sample.trackId == layout.videoTrackId) {
                // Media timestamps run at 90 kHz from the start of the recording, not from where
                // playing began: 40'000 * 9 / 100 = 3'600 ticks a picture. Every video sample is
                // checked, also those that do not end a frame.
                EXPECT_EQ(sample.mediaTimestamp,
                          static_cast<uint32_t>((sample.time - timeline.begin) * 9 / 100));
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::testing::device
