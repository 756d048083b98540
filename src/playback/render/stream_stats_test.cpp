/*
 * Feeds StreamStats hand-made samples and checks the published averages against sums worked out by
 * hand. The fixture turns each Fed entry into a pooled sample, and kTwoSeconds or frames supplies
 * an evenly spaced run. Such a run stops one frame short of the window's end, so a test must feed
 * one more frame end to see an average.
 */
#include "playback/render/stream_stats.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffers/buffer_pool.h"
#include "foundation/buffers/sample_pool.h"

namespace quorvel {
namespace {

constexpr uint64_t kClockRate = 90000;

// One sample as StreamStats sees it.
struct Fed {
    uint32_t timestamp;
    uint64_t bytes;
    bool frameEnd = true;
};

class StreamStatsTest : public ::testing::Test {
protected:
    void feed(const std::vector<Fed>& samples) {
        for (const Fed& fed : samples) {
            // An entry of no bytes gets an empty chain: it still counts as a frame and can close a
            // window, but adds no bits.
            MediaSamplePtr sample = fed.bytes == 0 ? samples_->makeSample(1, BufferChain())
                                                   : samples_->allocateSample(1, fed.bytes);
            sample->info.sampleNumber = fed.timestamp;
            sample->info.frameEnd = fed.frameEnd;
            stats_.addSample(sample);
        }
    }

    // `frames` frame-ending samples spread evenly from `start`, `bytes` in all.
    static std::vector<Fed> frames(uint32_t start, uint32_t spacing, uint64_t count,
                                   uint64_t bytes) {
        std::vector<Fed> result;
        for (uint64_t i = 0; i < count; ++i) {
            // Taking differences of the running total spreads the rounding, so the sizes add up to
            // exactly `bytes`: 100000 over 30 frames gives 3333, 3333, 3334 and so on.
            const uint64_t size = (i + 1) * bytes / count - i * bytes / count;
            result.push_back(Fed{static_cast<uint32_t>(start + i * spacing), size});
        }
        return result;
    }

    std::shared_ptr<BufferPool> buffers_ = std::make_shared<BufferPool>(1024);
    std::shared_ptr<SamplePool> samples_ = std::make_shared<SamplePool>(buffers_);
    StreamStats stats_;
};

// 30 frames a second at 90 kHz: 2 s of frames carry 500000 bytes.
const std::vector<Fed> kTwoSeconds = [] {
    std::vector<Fed> result;
    for (uint64_t i = 0; i < 60; ++i) {
        result.push_back(
            Fed{static_cast<uint32_t>(i * 3000), (i + 1) * 500000 / 60 - i * 500000 / 60});
    }
    return result;
}();

TEST_F(StreamStatsTest, AveragesOverTwoSecondsOfMediaTime) {
    struct Case {
        std::string name;
        std::vector<Fed> after;  // fed after the first two seconds
        double bitRate;
        double frameRate;
    };
    // The 60 frames end at 177000, and 4000000 bits over 2 s make 2000000. In the third case the
    // sample at 180000 adds 8000 bits but no frame, and the window closes at 183000, after 2.033
    // s.
    const Case cases[] = {
        {"the frame end at the window's end closes it", {{180000, 1000}}, 2000000, 30},
        {"a sample past the end without a frame end does not close it",
         {{180000, 1000, false}},
         0,
         0},
        {"its bits count in the window the next frame end closes",
         {{180000, 1000, false}, {183000, 1000}},
         (4000000.0 + 8000) / (183000.0 / kClockRate),
         60 / (183000.0 / kClockRate)},
        {"before the window's end nothing is published", {}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Setting the same clock rate again would keep the previous case's counts and averages, so
        // each case needs a new meter.
        stats_ = StreamStats();
        stats_.setClockRate(kClockRate);
        feed(kTwoSeconds);
        feed(c.after);
        EXPECT_DOUBLE_EQ(stats_.getAvgBitRate(), c.bitRate);
        EXPECT_DOUBLE_EQ(stats_.getAvgFrameRate(), c.frameRate);
    }
}

TEST_F(StreamStatsTest, TimestampJumpsRestartTheWindowAndKeepTheAverages) {
    struct Case {
        std::string name;
        uint32_t restartAt;
    };
    // The frame end at 180000 has opened a window there, so the restart limit is 180000 + 540000 =
    // 720000. The first case lands one tick past it, the second before the window's start.
    const Case cases[] = {
        {"more than three windows ahead", 180000 + 540001},
        {"backwards", 90000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stats_ = StreamStats();
        stats_.setClockRate(kClockRate);
        feed(kTwoSeconds);
        feed({{180000, 0}});
        ASSERT_DOUBLE_EQ(stats_.getAvgFrameRate(), 30);

        // Fifteen frames a second from the restart on.
        feed(frames(c.restartAt, 6000, 30, 100000));
        // The last of the 30 frames lies 174000 ticks after the restart, short of the 180000 that
        // close a window, so the old averages must still stand.
        EXPECT_DOUBLE_EQ(stats_.getAvgFrameRate(), 30);
        EXPECT_DOUBLE_EQ(stats_.getAvgBitRate(), 2000000);
        // This closes the restarted window after 2 s: 30 frames make 15 a second and 800000 bits
        // make 400000.
        feed({{c.restartAt + 180000, 0}});
        EXPECT_DOUBLE_EQ(stats_.getAvgFrameRate(), 15);
        EXPECT_DOUBLE_EQ(stats_.getAvgBitRate(), 400000);
    }
}

TEST_F(StreamStatsTest, ThreeWindowsAheadExactlyStillClosesTheWindow) {
    stats_.setClockRate(kClockRate);
    // The limit is exclusive, so 541000 closes the window opened at 1000 instead of restarting it.
    // One frame of 4000 bits is then averaged over the 6 s that really passed, not over 2 s.
    feed({{1000, 500}, {1000 + 540000, 0}});
    EXPECT_DOUBLE_EQ(stats_.getAvgFrameRate(), 1 / 6.0);
    EXPECT_DOUBLE_EQ(stats_.getAvgBitRate(), 4000 / 6.0);
}

TEST_F(StreamStatsTest, ClockRateSwitchesTheMeter) {
    feed(kTwoSeconds);
    feed({{180000, 0}});
    EXPECT_EQ(stats_.getAvgFrameRate(), 0);  // off until a rate is set
    EXPECT_EQ(stats_.getAvgBitRate(), 0);

    stats_.setClockRate(kClockRate);
    feed(kTwoSeconds);
    feed({{180000, 0}});
    ASSERT_DOUBLE_EQ(stats_.getAvgFrameRate(), 30);

    stats_.setClockRate(kClockRate);  // the same rate changes nothing
    EXPECT_DOUBLE_EQ(stats_.getAvgFrameRate(), 30);
    EXPECT_DOUBLE_EQ(stats_.getAvgBitRate(), 2000000);

    stats_.setClockRate(8000);  // another rate starts over
    EXPECT_EQ(stats_.getAvgFrameRate(), 0);
    EXPECT_EQ(stats_.getAvgBitRate(), 0);
    // At 8 kHz a window is 16000 ticks, which 20 frames spaced 800 apart fill. Their 32000 bits
    // over 2 s give 16000.
    feed(frames(0, 800, 20, 4000));  // 10 frames a second at 8 kHz
    feed({{16000, 0}});
    EXPECT_DOUBLE_EQ(stats_.getAvgFrameRate(), 10);
    EXPECT_DOUBLE_EQ(stats_.getAvgBitRate(), 16000);

    // Zero is a change of rate as well, so it clears the averages before the samples that follow
    // are ignored.
    stats_.setClockRate(0);
    feed(kTwoSeconds);
    EXPECT_EQ(stats_.getAvgFrameRate(), 0);
}

}  // namespace
}  // namespace quorvel
