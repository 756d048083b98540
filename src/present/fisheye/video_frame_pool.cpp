/*
 * Recycles picture buffers through two intrusive lists, so reuse needs no allocation. acquire()
 * takes the front free buffer or builds a new one; deleteFrame() steps back from the frame to its
 * header to find the pool state, then queues or frees the buffer. Pool and buffers share ownership
 * of State, whose mutex guards the lists, shape, count and alive flag. A buffer must be off its
 * list before freeBuffer() runs, and the lock must be released first where the buffer's reference
 * to State may be the last.
 */
#include "present/fisheye/video_frame_pool.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include <boost/intrusive/list.hpp>

#include "decode/frames/frame_format.h"
#include "foundation/base/media_types.h"

namespace quorvel {

namespace {

constexpr size_t kPixelAlignment = 64;

// layoutOf() fills bytes and count before the allocation; describePlanes() fills planes
// afterwards, when the pixel address is known.
struct PlaneLayout {
    uint64_t bytes = 0;
    MediaDataBuffer planes[3];
    size_t count = 0;
};

}  // namespace

constexpr size_t roundUp(size_t value, size_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// One allocation: this header, the frame record behind it, then the pixels.
struct PoolBuffer : boost::intrusive::list_base_hook<> {
    std::shared_ptr<VideoFramePool::State> pool;
    uint32_t format = 0;
    uint64_t width = 0;
    uint64_t height = 0;

    static constexpr size_t frameOffset();
    void* frameStorage() { return reinterpret_cast<unsigned char*>(this) + frameOffset(); }
    MediaFrame* frame() { return std::launder(static_cast<MediaFrame*>(frameStorage())); }
    uint8_t* pixels() { return reinterpret_cast<uint8_t*>(this) + pixelOffset(); }

    static constexpr size_t pixelOffset() {
        return roundUp(frameOffset() + sizeof(MediaFrame), kPixelAlignment);
    }
    // Undoes frameStorage(), so it holds just for frames that acquire() built inside a PoolBuffer.
    static PoolBuffer* of(MediaFrame* frame) {
        return reinterpret_cast<PoolBuffer*>(reinterpret_cast<unsigned char*>(frame) -
                                             frameOffset());
    }
};

constexpr size_t PoolBuffer::frameOffset() {
    return roundUp(sizeof(PoolBuffer), alignof(MediaFrame));
}
// The block is aligned to kPixelAlignment and no further, so header and frame record must not need
// more.
static_assert(alignof(PoolBuffer) <= kPixelAlignment && alignof(MediaFrame) <= kPixelAlignment);

namespace {

using BufferList = boost::intrusive::list<PoolBuffer>;

// The frame record lies inside the block and goes first; the header's destructor then drops a
// reference to State, which may destroy State and its mutex.
void freeBuffer(PoolBuffer* buffer) {
    buffer->frame()->~MediaFrame();
    buffer->~PoolBuffer();
    std::free(buffer);
}

PlaneLayout layoutOf(uint32_t format, uint64_t w, uint64_t h) {
    PlaneLayout layout;
    switch (format) {
        case frameformat::I420:
            layout.bytes = w * h * 3 / 2;
            layout.count = 3;
            break;
        case frameformat::RGB24:
            layout.bytes = w * h * 3;
            layout.count = 1;
            break;
        case frameformat::YUYV:
            layout.bytes = w * h * 2;
            layout.count = 1;
            break;
        default:
            throw std::logic_error("Unsupported format");
    }
    return layout;
}

void describePlanes(PlaneLayout& layout, uint32_t format, uint8_t* pixels, uint64_t w, uint64_t h) {
    if (format == frameformat::I420) {
        const uint64_t luma = w * h;
        const uint64_t chroma = w * h / 4;
        layout.planes[0] = MediaDataBuffer(pixels, layout.bytes, w, 0, luma);
        layout.planes[1] = MediaDataBuffer(pixels, layout.bytes, w / 2, luma, chroma);
        layout.planes[2] = MediaDataBuffer(pixels, layout.bytes, w / 2, luma + chroma, chroma);
        return;
    }
    // A packed picture is one plane: 10 x 4 in RGB24 is 120 bytes, stride 30. Height 0 would
    // divide by zero.
    layout.planes[0] =
        MediaDataBuffer(pixels, layout.bytes, h == 0 ? 0 : layout.bytes / h, 0, layout.bytes);
}

}  // namespace

struct VideoFramePool::State {
    explicit State(uint64_t allocationLimit) : limit(allocationLimit) {}

    std::mutex mutex;
    BufferList inUse;
    BufferList free;
    uint32_t format = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t count = 0;
    const uint64_t limit;
    bool alive = true;

    void dropFree() { free.clear_and_dispose(freeBuffer); }
};

VideoFramePool::StaticDeleter& VideoFramePool::StaticDeleter::instance() {
    static StaticDeleter deleter;
    return deleter;
}

void VideoFramePool::StaticDeleter::deleteFrame(MediaFrame* frame) {
    PoolBuffer* buffer = PoolBuffer::of(frame);
    // The buffer holds its pool's state, so the state outlives this call.
    State& state = *buffer->pool;
    std::unique_lock lock(state.mutex);
    // The pool's destructor has already unlinked this buffer, so there is nothing to erase.
    if (!state.alive) {
        lock.unlock();
        freeBuffer(buffer);
        return;
    }
    state.inUse.erase(state.inUse.iterator_to(*buffer));
    --state.count;
    if (buffer->format == state.format && buffer->width == state.width &&
        buffer->height == state.height) {
        state.free.push_back(*buffer);
        return;
    }
    // Once unlocked, the pool may go on another thread, leaving this buffer with the last
    // reference to State; freeing it under the lock could destroy a held mutex.
    lock.unlock();
    freeBuffer(buffer);
}

VideoFramePool::VideoFramePool(uint64_t limit) : state_(std::make_shared<State>(limit)) {}

VideoFramePool::~VideoFramePool() {
    const std::lock_guard lock(state_->mutex);
    // Free buffers hold references to State, which holds their list; emptying it breaks that
    // cycle, or State would stay allocated.
    state_->dropFree();
    // Frames still out free their own buffers when they go.
    state_->inUse.clear();
    state_->alive = false;
}

MediaFramePtr VideoFramePool::acquire(uint32_t format, uint64_t width, uint64_t height) {
    State& state = *state_;
    const std::lock_guard lock(state.mutex);
    // Checked before the shape changes, so a refusal here leaves the free buffers as they were.
    if (state.limit != 0 && state.count >= state.limit) {
        throw std::runtime_error("Frame pool allocation limit reached");
    }
    const bool sameShape = format == state.format && width == state.width && height == state.height;
    if (sameShape && !state.free.empty()) {
        PoolBuffer& buffer = state.free.front();
        state.free.pop_front();
        state.inUse.push_back(buffer);
        ++state.count;
        return MediaFramePtr(buffer.frame());
    }
    if (!sameShape) {
        state.dropFree();
        state.format = format;
        state.width = width;
        state.height = height;
    }
    // Bounding the sides first keeps the products in layoutOf() small: at most 16384 * 16384 * 3
    // bytes, about 805 million.
    if (width > kMaxSide || height > kMaxSide) {
        throw std::invalid_argument("Frame size too large");
    }
    PlaneLayout layout = layoutOf(format, width, height);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const size_t total = roundUp(PoolBuffer::pixelOffset() + layout.bytes, kPixelAlignment);
    void* memory = std::aligned_alloc(kPixelAlignment, total);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    // Has to precede the placement new, whose header it would otherwise wipe.
    std::memset(memory, 0, total);
    auto* buffer = new (memory) PoolBuffer;
    buffer->pool = state_;
    buffer->format = format;
    buffer->width = width;
    buffer->height = height;
    describePlanes(layout, format, buffer->pixels(), width, height);
    MediaFrame::Builder(mtype::Video, format, &StaticDeleter::instance())
        .buffers(layout.planes, layout.count)
        .width(width)
        .height(height)
        .build(buffer->frameStorage());
    // Linked and counted after the frame is built, so a throw above leaves inUse and count
    // unchanged.
    state.inUse.push_back(*buffer);
    ++state.count;
    return MediaFramePtr(buffer->frame());
}

uint64_t VideoFramePool::framesInUse() const {
    const std::lock_guard lock(state_->mutex);
    return state_->count;
}

uint64_t VideoFramePool::freeBuffers() const {
    const std::lock_guard lock(state_->mutex);
    return state_->free.size();
}

}  // namespace quorvel
