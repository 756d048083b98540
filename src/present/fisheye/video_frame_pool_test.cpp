/*
 * Exercises the pool through acquire(), frame release and the two counters, covering plane layout,
 * reuse order, refusals and frames that outlive the pool. Where buffers must be told apart, raw
 * frame addresses are kept and compared after release, which works because a recycled buffer keeps
 * its frame record in place.
 */
#include "present/fisheye/video_frame_pool.h"

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "decode/frames/frame_format.h"

namespace quorvel {
namespace {

TEST(VideoFramePoolTest, DescribesThePlanesOfEachFormat) {
    VideoFramePool pool;
    const MediaFramePtr i420 = pool.acquire(frameformat::I420, 64, 48);
    ASSERT_EQ(i420->getBufferCount(), 3u);
    const MediaDataBuffer& y = i420->getBuffer(0);
    const MediaDataBuffer& u = i420->getBuffer(1);
    const MediaDataBuffer& v = i420->getBuffer(2);
    EXPECT_EQ(y.stride, 64u);
    EXPECT_EQ(y.length, 64u * 48);
    EXPECT_EQ(u.stride, 32u);
    EXPECT_EQ(u.data, y.data + 64 * 48) << "U directly behind Y";
    EXPECT_EQ(v.data, u.data + 32 * 24) << "V directly behind U";
    EXPECT_EQ(v.length, 32u * 24);
    EXPECT_EQ(i420->getWidth(), 64u);
    EXPECT_EQ(i420->getMediaType(), mtype::Video);
    // Y, U and V lie back to back, so 4608 bytes from y.data run over the three planes.
    for (uint64_t i = 0; i < 64 * 48 * 3 / 2; ++i) {
        ASSERT_EQ(y.data[i], 0) << "zero-filled at " << i;
    }
    VideoFramePool other;
    const MediaFramePtr rgb = other.acquire(frameformat::RGB24, 10, 4);
    EXPECT_EQ(rgb->getBufferCount(), 1u);
    EXPECT_EQ(rgb->getBuffer(0).stride, 30u);
    // The shape changes while rgb is still out; its buffer stays valid, as a shape change frees
    // just the free list.
    const MediaFramePtr yuy2 = other.acquire(frameformat::YUYV, 10, 4);
    EXPECT_EQ(yuy2->getBuffer(0).stride, 20u);
}

// Frames of one shape come back in the order they were released; a new shape frees
// the buffers of the old one, also those released afterwards.
TEST(VideoFramePoolTest, ReusesBuffersOfOneShapeOldestFirst) {
    VideoFramePool pool;
    MediaFramePtr first = pool.acquire(frameformat::I420, 640, 480);
    MediaFramePtr second = pool.acquire(frameformat::I420, 640, 480);
    MediaFrame* const firstFrame = first.get();
    MediaFrame* const secondFrame = second.get();
    // A mark in the pixels that shows below whether the buffer was cleared on reuse.
    first->getBuffer(0).data[0] = 77;
    first.reset();
    second.reset();
    EXPECT_EQ(pool.framesInUse(), 0u);
    EXPECT_EQ(pool.freeBuffers(), 2u);
    MediaFramePtr again = pool.acquire(frameformat::I420, 640, 480);
    EXPECT_EQ(again.get(), firstFrame);
    EXPECT_EQ(again->getBuffer(0).data[0], 77) << "a reused buffer keeps its pixels";
    // The temporary goes back at the end of this statement, so one free buffer waits when the
    // shape changes next.
    EXPECT_EQ(pool.acquire(frameformat::I420, 640, 480).get(), secondFrame);

    const MediaFramePtr small = pool.acquire(frameformat::I420, 320, 240);
    EXPECT_EQ(pool.freeBuffers(), 0u) << "the new shape frees the free buffers";
    again.reset();
    EXPECT_EQ(pool.freeBuffers(), 0u) << "a frame of the old shape is freed, not kept";
    EXPECT_EQ(pool.framesInUse(), 1u);
}

TEST(VideoFramePoolTest, RefusesOtherFormatsAndFramesOverItsLimit) {
    VideoFramePool pool(2);
    try {
        // The refused call raises no count, so two frames still fit under the limit afterwards.
        pool.acquire(4, 16, 16);
        ADD_FAILURE() << "format 4 accepted";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "Unsupported format");
    }
    const MediaFramePtr a = pool.acquire(frameformat::I420, 16, 16);
    MediaFramePtr b = pool.acquire(frameformat::I420, 16, 16);
    try {
        pool.acquire(frameformat::I420, 16, 16);
        ADD_FAILURE() << "a third frame handed out";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Frame pool allocation limit reached");
    }
    // Brings the count down to 1; at 2, both calls below would fail on the limit before reaching
    // reuse or the size check.
    b.reset();
    EXPECT_NO_THROW(pool.acquire(frameformat::I420, 16, 16));
    EXPECT_THROW(pool.acquire(frameformat::I420, VideoFramePool::kMaxSide + 1, 2),
                 std::invalid_argument);
}

// Frames outlive their pool and are released on other threads; the sanitizers see
// any buffer freed twice or never.
TEST(VideoFramePoolTest, FramesOutliveThePoolOnAnyThread) {
    std::vector<MediaFramePtr> frames;
    {
        VideoFramePool pool;
        for (int i = 0; i < 4; ++i) {
            frames.push_back(pool.acquire(frameformat::I420, 32, 32));
        }
        // Released while the pool lives, so it joins the free list; three frames remain out.
        frames.pop_back();
        EXPECT_EQ(pool.freeBuffers(), 1u);
    }
    // The pool is gone here, so deleteFrame() frees the buffers itself, the last one taking State
    // with it.
    std::thread releaser([&] { frames.clear(); });
    releaser.join();
    EXPECT_TRUE(frames.empty());
}

}  // namespace
}  // namespace quorvel
