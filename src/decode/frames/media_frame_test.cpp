/*
 * Checks planes, the builder, reference counting, object reuse and audio measurement. Most tests
 * build a frame through the builder with a deleter that either records its calls or is the generic
 * one, then look at the frame through a MediaFramePtr. Failures are compared by message text
 * through one helper. Pixel and sample memory belongs to the test itself, so it has to outlive the
 * frame that points into it.
 */
#include "decode/frames/media_frame.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "decode/frames/frame_format.h"

namespace quorvel {
namespace {

// Counts the frames it gets and the thread that handed over the last one; frees
// heap frames like the generic deleter.
class CountingDeleter : public FrameDeleter {
public:
    void deleteFrame(MediaFrame* frame) override {
        // A plain field, written before the count goes up. Tests read it only after joining the
        // threads that could write it.
        lastThread = std::this_thread::get_id();
        calls.fetch_add(1);
        delete frame;
    }

    std::atomic<int> calls{0};
    std::thread::id lastThread;
};

// Returns the message of the expected exception type. An exception of another type is not caught
// here and fails the test, and "no throw" makes a missing exception show up as a text mismatch.
template <typename Exception>
std::string thrownText(const std::function<void()>& action) {
    try {
        action();
    } catch (const Exception& e) {
        return e.what();
    }
    return "no throw";
}

TEST(MediaDataBufferTest, PlacesThePlaneInsideItsBlock) {
    struct Case {
        uint64_t size, offset, length;
        uint64_t expectedLength;
    };
    // Length 0 asks for the rest, so 100 bytes from offset 10 give 90. An offset equal to the size
    // is still allowed and leaves an empty plane, as does an empty block.
    const Case cases[] = {
        {100, 10, 0, 90}, {100, 0, 0, 100}, {100, 10, 20, 20}, {100, 100, 0, 0}, {0, 0, 0, 0},
    };
    uint8_t block[100];
    for (const Case& c : cases) {
        const MediaDataBuffer buffer(block, c.size, 7, c.offset, c.length);
        EXPECT_EQ(buffer.base, block);
        EXPECT_EQ(buffer.data, block + c.offset);
        EXPECT_EQ(buffer.length, c.expectedLength) << c.offset << "+" << c.length;
        EXPECT_EQ(buffer.size, c.size);
        EXPECT_EQ(buffer.stride, 7u);
    }
}

TEST(MediaDataBufferTest, RefusesAPlaneReachingPastItsBlock) {
    struct Case {
        uint64_t size, offset, length;
    };
    // The first offset lies past the end, which is refused even with length 0. The second misses
    // by one byte, as 10 + 91 = 101. In the last, a plain sum of offset and length would wrap
    // round to 4 and look as if it fitted.
    const Case cases[] = {{100, 101, 0}, {100, 10, 91}, {100, 0, 101}, {10, 5, UINT64_MAX}};
    uint8_t block[100];
    for (const Case& c : cases) {
        EXPECT_EQ(thrownText<std::invalid_argument>(
                      [&] { MediaDataBuffer(block, c.size, 0, c.offset, c.length); }),
                  "Plane outside its block")
            << c.offset << "+" << c.length;
    }
}

TEST(MediaFrameBuilderTest, NewFrameCarriesTheBuilderValuesAndDefaults) {
    // I420 has half-size chroma: 64 * 48 = 3072 bytes for Y and 32 * 24 = 768 each for U and V.
    std::vector<uint8_t> y(64 * 48), u(32 * 24), v(32 * 24);
    const MediaDataBuffer planes[] = {{y.data(), y.size(), 64, 0, 0},
                                      {u.data(), u.size(), 32, 0, 0},
                                      {v.data(), v.size(), 32, 0, 0}};
    CountingDeleter deleter;
    MediaFrame::Builder builder(mtype::Video, frameformat::I420, &deleter);
    // The six small values all differ, so a setter or constructor entry that mixes up two fields
    // is noticed. Audio values on a video frame are accepted, as the builder does not compare them
    // with the media type.
    builder.width(64)
        .height(48)
        .sampleRate(5)
        .channels(6)
        .cropTop(1)
        .cropBottom(2)
        .cropLeft(3)
        .cropRight(4);
    // The second call has to append at index 1 and not start over, so Y, U and V must end up in
    // this order.
    builder.buffers(planes, 1).buffers(planes + 1, 2);
    const MediaFramePtr frame(builder.buildNew());

    EXPECT_EQ(frame->getReferenceCount(), 1);
    EXPECT_EQ(frame->getMediaType(), mtype::Video);
    EXPECT_EQ(frame->getFormat(), frameformat::I420);
    EXPECT_EQ(frame->getDeleter(), &deleter);
    EXPECT_EQ(frame->getWidth(), 64u);
    EXPECT_EQ(frame->getHeight(), 48u);
    EXPECT_EQ(frame->getSampleRate(), 5u);
    EXPECT_EQ(frame->getChannels(), 6u);
    EXPECT_EQ(frame->getCropTop(), 1u);
    EXPECT_EQ(frame->getCropBottom(), 2u);
    EXPECT_EQ(frame->getCropLeft(), 3u);
    EXPECT_EQ(frame->getCropRight(), 4u);
    EXPECT_EQ(frame->getCustomData(), nullptr);
    EXPECT_EQ(frame->getCustomDataHint(), MediaFrame::CustomDataHint::None);
    // No setter ran, so these are the values of a default-constructed SampleInfo.
    EXPECT_FALSE(frame->getSampleInfo().clean);
    EXPECT_TRUE(frame->getSampleInfo().frameEnd);
    EXPECT_EQ(frame->getSampleInfo().sessionId, 0u);
    ASSERT_EQ(frame->getBufferCount(), 3u);
    const std::vector<uint8_t>* const memory[] = {&y, &u, &v};
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frame->getBuffer(i).data, memory[i]->data()) << "plane " << i << " not copied";
        EXPECT_EQ(frame->getBuffer(i).length, memory[i]->size());
        EXPECT_EQ(frame->getBuffer(i).stride, planes[i].stride);
    }
    // Index 3 equals the buffer count and is the first one refused.
    EXPECT_EQ(thrownText<std::out_of_range>([&] { frame->getBuffer(3); }),
              "Buffer index out of range");
}

TEST(MediaFrameBuilderTest, BuildsOverMemoryOfAnyOwner) {
    uint8_t stack[48];
    std::vector<uint8_t> heap(48);
    static uint8_t global[48];
    uint8_t* const memory[] = {stack, heap.data(), global};
    for (uint8_t* pixels : memory) {
        std::memset(pixels, 0x42, 48);
        CountingDeleter deleter;
        MediaFrame::Builder builder(mtype::Video, frameformat::RGB24, &deleter);
        // 4 pixels of 3 bytes make a row of 12, and 4 rows fill the 48 bytes, so index 47 below is
        // the last byte of the picture.
        const MediaDataBuffer plane(pixels, 48, 12, 0, 0);
        builder.width(4).height(4).buffers(&plane, 1);
        MediaFrame* frame = builder.buildNew();
        EXPECT_EQ(frame->getBuffer(0).data, pixels);
        EXPECT_EQ(frame->getBuffer(0).data[47], 0x42);
        // The temporary pointer raises the count from 0 to 1 and the reset drops it to 0, which
        // runs the deleter. The raw pointer must not be used after this.
        MediaFramePtr(frame).reset();
        EXPECT_EQ(deleter.calls.load(), 1);
        EXPECT_EQ(pixels[0], 0x42) << "the deleter frees the frame object, not the pixels";
    }
}

// Gives its one block back when the frame built inside it goes, as a frame pool
// does.
class BlockDeleter : public FrameDeleter {
public:
    void deleteFrame(MediaFrame* frame) override {
        // The frame was built in foreign storage, so only its destructor runs; delete would hand
        // the block to the free list it never came from.
        frame->~MediaFrame();
        returned = reinterpret_cast<uint8_t*>(frame);
    }
    uint8_t* returned = nullptr;
};

TEST(MediaFrameBuilderTest, BuildsTheFrameInFrontOfItsPixelsInOneBlock) {
    // The alignment makes the first member a proper place for a MediaFrame, and the pixels follow
    // it in the same block.
    struct alignas(MediaFrame) Block {
        uint8_t frame[sizeof(MediaFrame)];
        uint8_t pixels[48];
    };
    // Block and deleter are declared before the pointers and so are destroyed after them, as the
    // last release still needs both.
    auto block = std::make_unique<Block>();
    BlockDeleter deleter;
    MediaFrame::Builder builder(mtype::Video, frameformat::RGB24, &deleter);
    const MediaDataBuffer plane(block->pixels, sizeof block->pixels, 12, 0, 0);
    MediaFramePtr frame(builder.width(4).height(4).buffers(&plane, 1).build(block->frame));
    EXPECT_EQ(static_cast<void*>(frame.get()), static_cast<void*>(block.get()));
    EXPECT_EQ(frame->getBuffer(0).data, block->pixels);
    MediaFramePtr second = frame;
    frame.reset();
    // The second pointer still holds the frame, so dropping the first must not give the block
    // back.
    EXPECT_EQ(deleter.returned, nullptr);
    second.reset();
    EXPECT_EQ(deleter.returned, block->frame);
}

TEST(MediaFrameBuilderTest, NeverHoldsMoreThanThreeBuffers) {
    uint8_t bytes[4][8] = {};
    const MediaDataBuffer list[] = {{bytes[0], 8, 0, 0, 0},
                                    {bytes[1], 8, 0, 0, 0},
                                    {bytes[2], 8, 0, 0, 0},
                                    {bytes[3], 8, 0, 0, 0}};
    uint8_t* planes[] = {bytes[0], bytes[1], bytes[2], bytes[3]};
    const int32_t sizes[] = {8, 8, 8, 8};
    struct Case {
        const char* what;
        std::function<void(MediaFrame::Builder&)> add;
        uint64_t keptBuffers;
    };
    // The two overloads fail differently. A buffer list is taken whole or not at all, so 2 held
    // plus 2 more keeps 2. Planes are taken one by one, so 2 held plus 2 planes keeps 3 and throws
    // at the second plane.
    const Case cases[] = {
        {"three then one",
         [&](MediaFrame::Builder& b) {
             b.buffers(list, 3);
             b.buffers(list + 3, 1);
         },
         3},
        {"two then two, none of the second call appended",
         [&](MediaFrame::Builder& b) {
             b.buffers(list, 2);
             b.buffers(list + 2, 2);
         },
         2},
        {"four at once", [&](MediaFrame::Builder& b) { b.buffers(list, 4); }, 0},
        {"four planes, the first three appended",
         [&](MediaFrame::Builder& b) { b.buffers(planes, sizes, 4); }, 3},
        {"a list then two planes, one appended",
         [&](MediaFrame::Builder& b) {
             b.buffers(list, 2);
             b.buffers(planes, sizes, 2);
         },
         3},
    };
    for (const Case& c : cases) {
        MediaFrame::Builder builder(mtype::Audio, frameformat::FloatPlanar,
                                    &GenericFrameDeleter::instance());
        EXPECT_EQ(thrownText<std::logic_error>([&] { c.add(builder); }), "Too many buffers")
            << c.what;
        // The builder stays usable after the throw, and the frame built from it shows which
        // buffers were kept.
        const MediaFramePtr frame(builder.buildNew());
        EXPECT_EQ(frame->getBufferCount(), c.keptBuffers) << c.what;
    }
}

TEST(MediaFrameBuilderTest, PlaneArrayStopsAtTheFirstNullPlane) {
    uint8_t p[8], q[8];
    struct Case {
        std::array<uint8_t*, 3> planes;
        std::size_t count;
        uint64_t expected;
    };
    // A null plane ends the list and is not skipped: p, null, q gives 1 buffer, and a leading null
    // gives none. The last two cases end by count although more planes follow.
    const Case cases[] = {{{p, nullptr, q}, 3, 1},
                          {{nullptr, p, q}, 3, 0},
                          {{p, q, nullptr}, 3, 2},
                          {{p, q, p}, 2, 2},
                          {{p, q, p}, 0, 0}};
    // The sizes differ so that a buffer paired with the wrong entry is noticed.
    const int32_t sizes[] = {8, 6, 4};
    for (const Case& c : cases) {
        MediaFrame::Builder builder(mtype::Audio, frameformat::S16,
                                    &GenericFrameDeleter::instance());
        const MediaFramePtr frame(builder.buffers(c.planes.data(), sizes, c.count).buildNew());
        ASSERT_EQ(frame->getBufferCount(), c.expected);
        for (uint64_t i = 0; i < c.expected; ++i) {
            const MediaDataBuffer& buffer = frame->getBuffer(i);
            EXPECT_EQ(buffer.base, c.planes[i]);
            EXPECT_EQ(buffer.data, c.planes[i]);
            EXPECT_EQ(buffer.size, static_cast<uint64_t>(sizes[i]));
            EXPECT_EQ(buffer.length, static_cast<uint64_t>(sizes[i]));
            EXPECT_EQ(buffer.stride, 0u);
        }
    }
}

TEST(MediaFrameBuilderTest, RefusesAFrameWithoutADeleter) {
    EXPECT_EQ(thrownText<std::invalid_argument>(
                  [] { MediaFrame::Builder(mtype::Video, frameformat::I420, nullptr); }),
              "Frame without a deleter");
}

TEST(MediaFrameBuilderTest, RefusesANegativePlaneSize) {
    uint8_t p[8], q[8];
    uint8_t* planes[] = {p, q};
    // The first plane is appended before the negative size is reached, so one buffer is left in
    // the builder afterwards.
    const int32_t sizes[] = {8, -1};
    MediaFrame::Builder builder(mtype::Audio, frameformat::S16, &GenericFrameDeleter::instance());
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { builder.buffers(planes, sizes, 2); }),
              "Negative plane size");
    EXPECT_EQ(MediaFramePtr(builder.buildNew())->getBufferCount(), 1u);
}

TEST(MediaFrameTest, DeleterRunsOnceWhenTheLastHolderGoes) {
    CountingDeleter deleter;
    MediaFramePtr first(MediaFrame::Builder(mtype::Video, frameformat::DXVA2, &deleter).buildNew());
    MediaFramePtr second = first;
    // A move passes the reference on without changing the count: the copy made it 2 and it stays
    // 2.
    MediaFramePtr third = std::move(second);
    EXPECT_EQ(first->getReferenceCount(), 2);
    first.reset();
    EXPECT_EQ(deleter.calls.load(), 0);
    third.reset();
    EXPECT_EQ(deleter.calls.load(), 1);
}

TEST(MediaFrameTest, LastHolderOnAnotherThreadRunsTheDeleterThere) {
    constexpr int kThreads = 8;
    constexpr int kCopiesPerThread = 1000;
    CountingDeleter deleter;
    std::vector<std::thread::id> workers;
    {
        // The frame starts with one reference here, and each thread's lambda gets its own before
        // the thread starts.
        MediaFramePtr frame(
            MediaFrame::Builder(mtype::Video, frameformat::I420, &deleter).buildNew());
        std::vector<std::thread> threads;
        std::atomic<bool> go{false};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([held = frame, &go]() mutable {
                // Holds the workers back until the main thread has dropped its reference, so that
                // the last release must happen on one of them.
                while (!go.load()) {
                    std::this_thread::yield();
                }
                // Each copy adds and drops a reference. With 8 threads doing this 1000 times, a
                // count that was not atomic would be likely to run the deleter too early, twice or
                // not at all.
                for (int i = 0; i < kCopiesPerThread; ++i) {
                    MediaFramePtr copy = held;
                }
                held.reset();
            });
            // The id has to be taken now, as a joined thread reports an empty one.
            workers.push_back(threads.back().get_id());
        }
        // This reset must come before the flag is set. Otherwise the main thread could be the last
        // holder and the check on the worker ids would fail by chance.
        frame.reset();
        go = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    // All workers are joined by now, so their writes to the deleter are visible here. Which worker
    // came last is open, so any of their ids will do.
    EXPECT_EQ(deleter.calls.load(), 1);
    EXPECT_NE(std::find(workers.begin(), workers.end(), deleter.lastThread), workers.end());
}

// Frame objects go back to the shared free list when their last holder goes, on
// whichever thread that is, and later frames reuse them; a burst keeps no more
// than the cap.
TEST(MediaFrameTest, FrameObjectsAreReusedAcrossThreadsWithinTheCap) {
    std::vector<MediaFramePtr> burst;
    std::set<const MediaFrame*> objects;
    // 128 + 16 = 144 frames are alive at once, so they occupy 144 different objects, more than the
    // free list may keep.
    for (std::size_t i = 0; i < MediaFrame::kMaxPooledFrames + 16; ++i) {
        burst.emplace_back(
            MediaFrame::Builder(mtype::Video, frameformat::I420, &GenericFrameDeleter::instance())
                .buildNew());
        objects.insert(burst.back().get());
    }
    // Clearing on another thread releases every frame there, while the objects were allocated
    // here. Joining at once means the list is settled before it is counted.
    std::thread([&burst] { burst.clear(); }).join();
    EXPECT_EQ(MediaFrame::pooledFrames(), MediaFrame::kMaxPooledFrames);

    MediaFramePtr again(
        MediaFrame::Builder(mtype::Audio, frameformat::S16, &GenericFrameDeleter::instance())
            .sampleRate(8000)
            .buildNew());
    // Only the address is compared. The set holds pointers to frames that are gone, so they must
    // not be dereferenced.
    EXPECT_TRUE(objects.contains(again.get()));
    // One object left the list for the new frame, 128 - 1 = 127. The checks below show that it
    // carries nothing over from the video frame that used it before.
    EXPECT_EQ(MediaFrame::pooledFrames(), MediaFrame::kMaxPooledFrames - 1);
    EXPECT_EQ(again->getMediaType(), mtype::Audio);
    EXPECT_EQ(again->getSampleRate(), 8000u);
    EXPECT_EQ(again->getReferenceCount(), 1);
    again.reset();
    EXPECT_EQ(MediaFrame::pooledFrames(), MediaFrame::kMaxPooledFrames);
}

TEST(MediaFrameTest, MakerWritesAreRefusedOnceTheFrameIsShared) {
    MediaFramePtr frame(
        MediaFrame::Builder(mtype::Video, frameformat::DXVA2, &GenericFrameDeleter::instance())
            .buildNew());
    int picture = 0;
    SampleInfo info;
    info.sessionId = 9;
    info.clean = true;
    // With a single holder the count is 1, and all three writes go through.
    frame->setSampleInfo(info);
    frame->setCustomData(&picture, MediaFrame::CustomDataHint::None);
    frame->setCrop(1, 8, 2, 4);
    EXPECT_EQ(frame->getSampleInfo().sessionId, 9u);
    EXPECT_TRUE(frame->getSampleInfo().clean);
    EXPECT_EQ(frame->getCustomData(), &picture);
    EXPECT_EQ(frame->getCropTop(), 1u);
    EXPECT_EQ(frame->getCropBottom(), 8u);
    EXPECT_EQ(frame->getCropLeft(), 2u);
    EXPECT_EQ(frame->getCropRight(), 4u);

    // A second pointer on the same thread is enough to close the frame for writing, as the check
    // looks at the count and not at who holds it.
    const MediaFramePtr reader = frame;
    const std::function<void()> writes[] = {
        [&] { frame->setSampleInfo(SampleInfo{}); },
        [&] { frame->setCustomData(nullptr, MediaFrame::CustomDataHint::None); },
        [&] { frame->setCrop(0, 0, 0, 0); },
    };
    for (const auto& write : writes) {
        EXPECT_EQ(thrownText<std::logic_error>(write), "Frame already shared");
    }
    // Each setter checks before it assigns, so a refused write leaves the earlier values whole.
    EXPECT_EQ(reader->getSampleInfo().sessionId, 9u);
    EXPECT_EQ(reader->getCustomData(), &picture);
    EXPECT_EQ(reader->getCropBottom(), 8u);
}

// Builds an audio frame over channel planes of raw bytes.
MediaFramePtr audioFrame(uint32_t format, std::vector<std::vector<uint8_t>>& planes) {
    // The frame points into the caller's vectors, which must therefore outlive it and must not be
    // resized meanwhile. More than three planes would throw.
    MediaFrame::Builder builder(mtype::Audio, format, &GenericFrameDeleter::instance());
    for (std::vector<uint8_t>& plane : planes) {
        const MediaDataBuffer buffer(plane.data(), plane.size(), 0, 0, plane.size());
        builder.buffers(&buffer, 1);
    }
    return MediaFramePtr(builder.buildNew());
}

template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& values) {
    // Keeps the machine's own byte order, which is also how the peak functions copy the samples
    // back out.
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST(MediaFrameAudioTest, SampleCountAndPeakAmplitude) {
    struct Case {
        const char* what;
        uint32_t format;
        std::vector<std::vector<uint8_t>> planes;
        uint64_t sampleCount;
        float peak;
    };
    // 320 samples of 2 bytes make 640 bytes. The only non-zero one is the last, so a loop that
    // stopped one short would find 0 and not 16384 / 32768 = 0.5.
    std::vector<int16_t> quiet(320, 0);
    quiet[319] = -16384;
    // In the odd-byte case 3 / 2 leaves 1 sample, and 00 40 is 0x4000 = 16384 in little-endian
    // order, hence 0.5. S16 is measured on plane 0 alone, while FloatPlanar takes the largest
    // value of all planes. In the short-plane case plane 0 sets the count to 3, but only 1 sample
    // is read from the second plane. Formats that are not audio give 0 however loud their bytes
    // would be.
    const Case cases[] = {
        {"S16, 640 bytes", frameformat::S16, {bytesOf(quiet)}, 320, 0.5f},
        {"S16 full scale negative",
         frameformat::S16,
         {bytesOf(std::vector<int16_t>{3, -32768, 7})},
         3,
         1.0f},
        {"S16 largest positive",
         frameformat::S16,
         {bytesOf(std::vector<int16_t>{32767, -2})},
         2,
         32767.0f / 32768.0f},
        {"S16, odd byte left out", frameformat::S16, {{0x00, 0x40, 0xff}}, 1, 0.5f},
        {"S16, later planes not read",
         frameformat::S16,
         {bytesOf(std::vector<int16_t>{1}), bytesOf(std::vector<int16_t>{-32768})},
         1,
         1.0f / 32768.0f},
        {"float planar, 4096 bytes",
         frameformat::FloatPlanar,
         {bytesOf(std::vector<float>(1024, 0.125f))},
         1024,
         0.125f},
        {"float planar, peak across planes",
         frameformat::FloatPlanar,
         {bytesOf(std::vector<float>{0.1f, -0.5f}), bytesOf(std::vector<float>{0.25f, 0.0f})},
         2,
         0.5f},
        {"float planar, short plane read as far as it goes",
         frameformat::FloatPlanar,
         {bytesOf(std::vector<float>{0.1f, 0.2f, 0.3f}), bytesOf(std::vector<float>{-0.4f})},
         3,
         0.4f},
        {"float planar, no buffers", frameformat::FloatPlanar, {}, 0, 0.0f},
        {"video", frameformat::I420, {bytesOf(std::vector<int16_t>(8, -32768))}, 0, 0.0f},
        {"unknown audio format", 0, {bytesOf(std::vector<int16_t>(8, -32768))}, 0, 0.0f},
    };
    for (const Case& c : cases) {
        // The frame needs writable planes, and this copy is declared before it so that it is
        // destroyed after it.
        std::vector<std::vector<uint8_t>> planes = c.planes;
        const MediaFramePtr frame = audioFrame(c.format, planes);
        EXPECT_EQ(frame->getSampleCount(), c.sampleCount) << c.what;
        // Exact comparison works here: dividing a 16-bit value by 32768 loses nothing in a float,
        // and float samples are returned with only their sign removed.
        EXPECT_EQ(frame->getPeakAmplitude(), c.peak) << c.what;
    }
}

// The sample count treats a missing buffer as 0 samples, but the S16 peak asks for buffer 0
// through the checked getter. The FloatPlanar case without buffers above gives 0 instead.
TEST(MediaFrameAudioTest, PeakOfS16WithoutBuffersThrows) {
    std::vector<std::vector<uint8_t>> none;
    const MediaFramePtr frame = audioFrame(frameformat::S16, none);
    EXPECT_EQ(frame->getSampleCount(), 0u);
    EXPECT_EQ(thrownText<std::out_of_range>([&] { frame->getPeakAmplitude(); }),
              "Buffer index out of range");
}

}  // namespace
}  // namespace quorvel
