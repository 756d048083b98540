#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <boost/intrusive_ptr.hpp>

#include "decode/frames/frame_deleter.h"
#include "decode/frames/media_data_buffer.h"
#include "foundation/base/media_types.h"
#include "foundation/buffers/media_sample.h"

namespace quorvel {

// One decoded picture or one block of decoded audio. Built only by
// MediaFrame::Builder, held by MediaFramePtr, and read-only once shared: the
// decoder pool builds frames, the reactor routes them and the render thread draws
// them, and only the reference count changes after the first share. When the last
// MediaFramePtr goes, the frame's deleter gets it, once, on that thread.
class MediaFrame {
public:
    static constexpr std::size_t kMaxBuffers = 3;

    // What the custom data is.
    enum class CustomDataHint : int32_t {
        None = 0,
        AvFrame = 1,  // an AVFrame that owns the planes
    };

    class Builder;

    // Frame objects kept for reuse at most (see operator new).
    static constexpr std::size_t kMaxPooledFrames = 128;

    MediaFrame(const MediaFrame&) = delete;
    MediaFrame& operator=(const MediaFrame&) = delete;
    ~MediaFrame() = default;

    // The objects of frames from Builder::buildNew come from one capped free list
    // that every thread shares: a decoder makes one per picture on a pool thread and
    // its last holder, often another thread, deletes it, so steady decoding takes no
    // frame object from the heap.
    static void* operator new(std::size_t size);
    static void operator delete(void* pointer, std::size_t size) noexcept;
    // Builder::build's placement in storage its deleter owns.
    static void* operator new(std::size_t, void* storage) noexcept { return storage; }
    static void operator delete(void*, void*) noexcept {}
    // Frame objects on the free list now. Any thread.
    static std::size_t pooledFrames();

    mtype::MediaType getMediaType() const { return mediaType_; }
    uint32_t getFormat() const { return format_; }
    FrameDeleter* getDeleter() const { return deleter_; }
    uint64_t getWidth() const { return width_; }
    uint64_t getHeight() const { return height_; }
    uint64_t getSampleRate() const { return sampleRate_; }
    uint64_t getChannels() const { return channels_; }
    uint64_t getCropTop() const { return cropTop_; }
    uint64_t getCropBottom() const { return cropBottom_; }
    uint64_t getCropLeft() const { return cropLeft_; }
    uint64_t getCropRight() const { return cropRight_; }
    const SampleInfo& getSampleInfo() const { return sampleInfo_; }
    // 0 for a picture held in a GPU surface.
    uint64_t getBufferCount() const { return bufferCount_; }
    // Throws std::out_of_range "Buffer index out of range" from the buffer count on.
    const MediaDataBuffer& getBuffer(uint64_t index) const;
    void* getCustomData() const { return customData_; }
    CustomDataHint getCustomDataHint() const { return customDataHint_; }
    int32_t getReferenceCount() const { return refCount_.load(std::memory_order_acquire); }

    // Audio: samples per channel. S16: buffer 0's length / 2; FloatPlanar: buffer
    // 0's length / 4; 0 without buffers and for any other format.
    uint64_t getSampleCount() const;
    // Audio: the largest absolute sample value, 1.0 for full scale (-32768 of S16
    // included); 0 for any format but S16 and FloatPlanar. Reads no plane past
    // its length. Throws std::out_of_range "Buffer index out of range" for an S16
    // frame without buffers.
    float getPeakAmplitude() const;

    // The writes the frame's maker does before handing the frame out (the decoder
    // fills in the sample it came from; codec helpers and converters attach their
    // FFmpeg frame and the crop of GPU pictures). Each throws std::logic_error
    // "Frame already shared" once more than one MediaFramePtr holds the frame, as
    // another thread may be reading it by then.
    void setSampleInfo(const SampleInfo& info);
    void setCustomData(void* data, CustomDataHint hint);
    void setCrop(uint64_t top, uint64_t bottom, uint64_t left, uint64_t right);

    friend void intrusive_ptr_add_ref(MediaFrame* frame) {
        frame->refCount_.fetch_add(1, std::memory_order_relaxed);
    }
    friend void intrusive_ptr_release(MediaFrame* frame) {
        if (frame->refCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            frame->deleter_->deleteFrame(frame);
        }
    }

private:
    explicit MediaFrame(const Builder& builder);
    void checkNotShared() const;

    std::atomic<int32_t> refCount_{0};
    FrameDeleter* deleter_;
    mtype::MediaType mediaType_;
    uint32_t format_;
    SampleInfo sampleInfo_;
    std::array<MediaDataBuffer, kMaxBuffers> buffers_;
    uint64_t bufferCount_;
    uint64_t width_;
    uint64_t height_;
    uint64_t sampleRate_;
    uint64_t channels_;
    uint64_t cropTop_;
    uint64_t cropBottom_;
    uint64_t cropLeft_;
    uint64_t cropRight_;
    void* customData_ = nullptr;
    CustomDataHint customDataHint_ = CustomDataHint::None;
};

// Copying adds a reference, dropping the last hands the frame to its deleter.
using MediaFramePtr = boost::intrusive_ptr<MediaFrame>;

// Gathers a frame's values on the stack; used once per frame, on one thread.
// Building copies no pixels: the buffers point into memory owned by an FFmpeg
// frame, a pool block or the caller.
class MediaFrame::Builder {
public:
    // `deleter` is not owned and must outlive every frame built with it; null
    // throws std::invalid_argument "Frame without a deleter", as the last holder
    // of the frame would have nobody to give it to.
    Builder(mtype::MediaType mediaType, uint32_t format, FrameDeleter* deleter);

    Builder& width(uint64_t value);
    Builder& height(uint64_t value);
    Builder& sampleRate(uint64_t value);
    Builder& channels(uint64_t value);
    Builder& cropTop(uint64_t value);
    Builder& cropBottom(uint64_t value);
    Builder& cropLeft(uint64_t value);
    Builder& cropRight(uint64_t value);
    // Appends `count` buffers after those held. Throws std::logic_error "Too many
    // buffers", appending none, when that would make more than three.
    Builder& buffers(const MediaDataBuffer* list, std::size_t count);
    // Audio planes: appends, in order, one buffer per plane (base and data the
    // plane, size and length its size, stride 0) until `count` are taken or a null
    // plane comes. A fourth buffer throws std::logic_error "Too many buffers" and a
    // negative size std::invalid_argument "Negative plane size"; the buffers taken
    // before stay.
    Builder& buffers(uint8_t* const* planes, const int32_t* sizes, std::size_t count);

    // A new frame on the heap, with no reference yet: wrap it in a MediaFramePtr.
    MediaFrame* buildNew() const;
    // The frame constructed in `storage` (suitably aligned room for one
    // MediaFrame), for a deleter that owns that storage, such as a frame pool that
    // puts the frame object in front of the picture's memory.
    MediaFrame* build(void* storage) const;

private:
    friend class MediaFrame;

    FrameDeleter* deleter_;
    mtype::MediaType mediaType_;
    uint32_t format_;
    std::array<MediaDataBuffer, kMaxBuffers> buffers_{};
    uint64_t bufferCount_ = 0;
    uint64_t width_ = 0;
    uint64_t height_ = 0;
    uint64_t sampleRate_ = 0;
    uint64_t channels_ = 0;
    uint64_t cropTop_ = 0;
    uint64_t cropBottom_ = 0;
    uint64_t cropLeft_ = 0;
    uint64_t cropRight_ = 0;
};

}  // namespace quorvel
